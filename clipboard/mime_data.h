// The system clipboard over the clipboard data object: one QMimeData that asks the data object
// for its bytes only when a receiver asks Qt for a format, so that Copy itself reads nothing.
//
// Besides the data object's own formats, it offers the selected entries as ordinary files, the
// way file managers on Linux paste: on request the paste (paste_job.h) writes them into a private
// temporary folder (paste_folders.h) and it hands out their URIs. They all go with the program
// (ReleaseClipboard) or, after a crash, with the next viewer's start.
//
// Files are written only for a receiver that asks for files. One that asks for text (a clipboard
// manager does at every Copy, a text field at a paste) gets the selected entries' names, one a
// line, and nothing is written for it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "clipboard/paste_folders.h"
#include "clipboard/paste_job.h"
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
inline constexpr char kText[] = "text/plain";

// The X selection target the request being answered came under, as the window system's layer
// sees it before Qt answers it. Qt folds "text/x-moz-url" (a browser's link: the first file and a
// title) into the URI list, and a clipboard manager asks for it beside text; such a request is
// refused rather than answered by writing every file. Set for each request; in-process readers
// (no window system) are never refused.
void SetRequestIsLink(bool link);
bool RequestIsLink();
// Watches the X server's selection requests, once, where the viewer runs on X.
void WatchSelectionRequests();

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
    // The files of the entries described, written anew as for a request for files and kept
    // apart from the clipboard's (Open Entry's copies; see PasteFiles). A paste being written is
    // waited for first.
    QList<QUrl> WrittenApart() const;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    QByteArray GlobalFormat(UINT format) const;
    // The current group descriptor and the entry streams its records describe.
    QByteArray Described(std::vector<ComPtr<IStream>>& streams) const;
    // The selected entries' names, one a line, for a request for text: nothing is written.
    QByteArray Names() const;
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

}  // namespace clipboard
