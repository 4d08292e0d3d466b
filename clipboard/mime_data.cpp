#include "clipboard/mime_data.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <new>

#include "extract/file_data_object.h"
#include "platform/clipboard.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kHeader = offsetof(FILEGROUPDESCRIPTORA, fgd);
constexpr std::size_t kRecord = sizeof(FILEDESCRIPTORA);

// The data we last put on the clipboard; Qt deletes it when the clipboard lets it go.
QPointer<CClipboardMimeData> g_current;

}  // namespace

CClipboardMimeData::CClipboardMimeData(IDataObject* object)
    : m_spObject(ComPtr<IDataObject>::Share(object)),
      m_cfGroupDescriptor(RegisterClipboardFormatA(CFileDataObject::kGroupDescriptorName)),
      m_cfContents(RegisterClipboardFormatA(CFileDataObject::kContentsName)),
      m_cfDropEffect(RegisterClipboardFormatA(CFileDataObject::kDropEffectName)) {}

CClipboardMimeData::~CClipboardMimeData() = default;

// "FileContents" is left out: a selection names one piece of data, with no index to say which
// file, and the first file alone would drop the others without a word. The files reach other
// programs whole through the URI list.
// Text is offered in its own right: Qt offers it for the URI list anyway (and the X text targets
// with it), and would answer it from the URI list, writing every file.
QStringList CClipboardMimeData::formats() const {
    return {QString::fromLatin1(clipboard::kGroupDescriptor), QString::fromLatin1(clipboard::kDropEffect),
            QString::fromLatin1(clipboard::kUriList), QString::fromLatin1(clipboard::kGnomeCopiedFiles),
            QString::fromLatin1(clipboard::kText)};
}

bool CClipboardMimeData::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QVariant CClipboardMimeData::retrieveData(const QString& mimeType, QMetaType) const {
    if (!m_spObject) return {};
    QByteArray bytes;
    if (mimeType == QLatin1String(clipboard::kGroupDescriptor)) {
        bytes = GlobalFormat(m_cfGroupDescriptor);
    } else if (mimeType == QLatin1String(clipboard::kDropEffect)) {
        bytes = GlobalFormat(m_cfDropEffect);
    } else if (mimeType == QLatin1String(clipboard::kText)) {
        bytes = Names();
    } else if (mimeType == QLatin1String(clipboard::kUriList)) {
        if (clipboard::RequestIsLink()) return {};
        for (const QUrl& url : Files()) bytes += url.toEncoded() + "\r\n";
    } else if (mimeType == QLatin1String(clipboard::kGnomeCopiedFiles)) {
        const QList<QUrl> files = Files();
        if (!files.isEmpty()) {
            bytes = "copy";
            for (const QUrl& url : files) bytes += '\n' + url.toEncoded();
        }
    }
    // Nothing to give (the list is gone, nothing selected): no data rather than an empty list.
    if (bytes.isEmpty()) return {};
    return bytes;
}

QByteArray CClipboardMimeData::GlobalFormat(UINT format) const {
    FORMATETC request{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(m_spObject->GetData(&request, &medium))) return {};
    QByteArray bytes;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
        const void* p = GlobalLock(medium.hGlobal);
        bytes = QByteArray(static_cast<const char*>(p), static_cast<qsizetype>(GlobalSize(medium.hGlobal)));
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    return bytes;
}

QByteArray CClipboardMimeData::Described(std::vector<ComPtr<IStream>>& streams) const {
    const QByteArray descriptor = GlobalFormat(m_cfGroupDescriptor);
    if (descriptor.size() < static_cast<qsizetype>(kHeader)) return {};
    UINT count = 0;
    std::memcpy(&count, descriptor.constData(), sizeof count);
    // Never past the block, whatever the count says.
    const std::size_t records = std::min<std::size_t>(count, (descriptor.size() - kHeader) / kRecord);

    streams.clear();
    streams.resize(records);
    for (std::size_t i = 0; i < records; ++i) {
        FORMATETC request{static_cast<CLIPFORMAT>(m_cfContents), nullptr, DVASPECT_CONTENT, static_cast<LONG>(i),
                          TYMED_ISTREAM};
        STGMEDIUM medium{};
        if (FAILED(m_spObject->GetData(&request, &medium))) continue;
        if (medium.tymed == TYMED_ISTREAM && !medium.pUnkForRelease) {
            streams[i] = ComPtr<IStream>::Adopt(medium.pstm);
        } else {
            ReleaseStgMedium(&medium);
        }
    }
    return descriptor;
}

QByteArray CClipboardMimeData::Names() const {
    std::vector<ComPtr<IStream>> streams;
    Described(streams);
    QByteArray text;
    for (const ComPtr<IStream>& stream : streams) {
        STATSTG st{};
        if (!stream || FAILED(stream->Stat(&st, STATFLAG_DEFAULT))) continue;
        if (st.pwcsName) {
            if (!text.isEmpty()) text += '\n';
            text += QByteArray::fromStdString(platform::ToNarrow(st.pwcsName));
        }
        CoTaskMemFree(st.pwcsName);
    }
    return text;
}

QList<QUrl> CClipboardMimeData::Files() const {
    // A request that arrives while a paste is being written (the window's events go on meanwhile)
    // starts no second copy: it is answered with the files of the one being written.
    if (clipboard::PasteRunning()) return clipboard::JoinPaste();
    // The streams the records describe, which tell two descriptors of equal bytes apart.
    std::vector<ComPtr<IStream>> streams;
    const QByteArray descriptor = Described(streams);
    if (descriptor.isEmpty()) return {};
    return clipboard::PasteFiles(descriptor, std::move(streams));
}

QList<QUrl> CClipboardMimeData::WrittenApart() const {
    if (clipboard::PasteRunning()) clipboard::JoinPaste();
    std::vector<ComPtr<IStream>> streams;
    const QByteArray descriptor = Described(streams);
    if (descriptor.isEmpty()) return {};
    return clipboard::PasteFiles(descriptor, std::move(streams), false);
}

namespace clipboard {

bool CopySelection(const std::weak_ptr<IEntrySelection>& list) {
    const std::shared_ptr<IEntrySelection> locked = list.lock();
    if (!locked || !CFileDataObject::SelectionHasEntry(*locked)) return false;
    if (PasteWaiting()) {
        // Done once the paste being written has been handed over.
        DeferUntilPasted([list] { CopySelection(list); });
        return true;
    }
    CFileDataObject* object = nullptr;
    if (FAILED(CFileDataObject::Create(platform::ProcessClipboardFormats(), &object))) return false;
    object->SetList(list);
    ComPtr<IDataObject> data;
    if (FAILED(object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(data.Put())))) return false;
    WatchSelectionRequests();
    auto* mime = new (std::nothrow) CClipboardMimeData(data.Get());
    if (!mime) return false;
    // The clipboard owns the QMimeData, which holds the only reference to the data object.
    QGuiApplication::clipboard()->setMimeData(mime);
    g_current = mime;
    return true;
}

void ReleaseClipboard() {
    // Our data goes first, so that no receiver is handed files that are being removed.
    if (g_current && QGuiApplication::instance()) QGuiApplication::clipboard()->clear();
    EndPastes();
    RemoveProcessFolder();
}

}  // namespace clipboard
