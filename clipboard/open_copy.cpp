#include "clipboard/open_copy.h"

#include <QFile>
#include <memory>
#include <sys/stat.h>

#include "clipboard/mime_data.h"
#include "extract/file_data_object.h"
#include "platform/clipboard.h"

namespace clipboard {

namespace {

// A selection of one entry, for the data object the paste is written from.
class COneEntry final : public IEntrySelection {
public:
    explicit COneEntry(IStream* entry) : m_spEntry(ComPtr<IStream>::Share(entry)) {}
    int SelectedCount() override { return 1; }
    int NextSelected(int index) override { return index < 0 ? 0 : -1; }
    IStream* ItemEntry(int index) override { return index == 0 ? m_spEntry.Get() : nullptr; }

private:
    ComPtr<IStream> m_spEntry;
};

}  // namespace

QString WriteOpenCopy(IStream* entry) {
    if (!entry) return {};
    auto one = std::make_shared<COneEntry>(entry);
    CFileDataObject* object = nullptr;
    if (FAILED(CFileDataObject::Create(platform::ProcessClipboardFormats(), &object))) return {};
    object->SetList(one);
    ComPtr<IDataObject> data;
    // The object starts with no reference: the one taken here is its only one.
    if (FAILED(object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(data.Put())))) return {};
    const CClipboardMimeData mime(data.Get());
    const QList<QUrl> files = mime.WrittenApart();
    if (files.size() != 1) return {};
    const QString path = files.front().toLocalFile();
    // Read-only for everyone: the copy is the backup's, not a file to edit.
    if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IRGRP | S_IROTH) != 0) return {};
    return path;
}

}  // namespace clipboard
