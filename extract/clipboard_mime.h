// The system clipboard over the clipboard data object: one QMimeData that asks the data object
// for its bytes only when a receiver asks Qt for a format, so that Copy itself reads nothing.
//
// Besides the data object's own formats, it offers the selected entries as ordinary files, the
// way file managers on Linux paste: on request it writes them into a private temporary folder and
// hands out their URIs. The files are written by a worker thread, through objects of its own,
// while the window's events go on; a request that arrives meanwhile waits for the same copy.
// The copies of the current and the previous clipboard contents are kept (a receiver may still be
// copying from them after the clipboard has moved on), older ones are removed, and all of them go
// with the program (ReleaseClipboard) or, after a crash, with the next viewer's start.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "extract/entry_selection.h"
#include "platform/com_ptr.h"
#include "platform/data_object.h"

namespace clipboard {

// The formats on offer. The data object's by their own names: on X11, Qt offers a format under
// an atom of exactly its name, which is what another program asks for; the Windows-style
// "application/x-qt-windows-mime;value=..." spelling would reach no receiver here.
inline constexpr char kGroupDescriptor[] = "FileGroupDescriptor";
inline constexpr char kDropEffect[] = "Preferred DropEffect";
inline constexpr char kUriList[] = "text/uri-list";
inline constexpr char kGnomeCopiedFiles[] = "x-special/gnome-copied-files";

}  // namespace clipboard

class CClipboardMimeData final : public QMimeData {
    Q_OBJECT
public:
    // Takes a reference of its own to `object`, which it gives back when Qt deletes it (the next
    // Copy, another program taking the clipboard, or the clipboard being cleared).
    explicit CClipboardMimeData(IDataObject* object);
    ~CClipboardMimeData() override;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    QByteArray GlobalFormat(UINT format) const;
    // The files of the current group descriptor: written on the first request for it, reused
    // while they are still there. Empty when there is nothing to hand out.
    QList<QUrl> Files() const;

    ComPtr<IDataObject> m_spObject;
    UINT m_cfGroupDescriptor;
    UINT m_cfContents;
    UINT m_cfDropEffect;
};

namespace clipboard {

// The Copy command: puts the selection of `list` on the system clipboard, read only when a
// receiver asks. When no selected item has an entry, or the data object cannot be made, the
// clipboard stays as it was and the result is false.
bool CopySelection(const std::weak_ptr<IEntrySelection>& list);

// For the end of the program: gives up the clipboard if it still holds our data (the files it
// describes go with the program), then removes the folders made for pastes, with their files.
void ReleaseClipboard();

// The folders made for pastes and not yet removed (the one being written included), oldest first.
QStringList PasteFolders();

// The folder of this process that holds them, inside the temporary folder: named with the
// process id and locked while the process lives. Made on first use; empty if it cannot be.
QString ProcessFolder();

// For a viewer's start: removes the folders left by viewers that are no longer running (killed,
// crashed), and only theirs: a folder whose lock another process holds stays.
void RemoveStaleCopies();

// How a paste that takes a while shows itself to the user.
class IPasteProgress {
public:
    virtual ~IPasteProgress() = default;
    virtual void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) = 0;
    // True once the user asked to stop: the paste then hands over nothing.
    virtual bool Cancelled() = 0;
};
struct PasteUi {
    // A progress display with Cancel, shown once a paste has taken `progressDelayMs`.
    std::function<std::unique_ptr<IPasteProgress>()> showProgress;
    // Called after the request that left entries out, one "name: why" a line.
    std::function<void(const QStringList& notHandedOver)> reportMissing;
    int progressDelayMs = 1000;
};
void SetPasteUi(PasteUi ui);

// Stops a paste being written (the program is ending): the request gets nothing, and no file of
// it stays.
void CancelPastes();
// True while a paste is being written.
bool PasteRunning();

}  // namespace clipboard
