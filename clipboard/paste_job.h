// The paste: when a receiver asks for the copied entries as files, they are written into a
// folder of the process's private temporary folder (paste_folders.h) by a worker thread, through
// objects of its own (paste_source.h), while the window's events go on; a request that arrives
// meanwhile waits for the same paste. The files of the current and the previous clipboard
// contents are kept (a receiver may still be copying from them after the clipboard has moved
// on), older ones are removed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "extract/job_progress.h"
#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace clipboard {

// How a paste that takes a while shows itself to the user.
struct PasteUi {
    // A progress display with Cancel, shown once a paste has taken `progressDelayMs` (asked once
    // a paste; null: none). A cancelled paste hands over nothing.
    std::function<std::unique_ptr<restore::IJobProgress>()> showProgress;
    // Called after the request that left entries out, one "name: why" a line; `none` when no
    // entry at all could be handed over.
    std::function<void(const QStringList& notHandedOver, bool none)> reportMissing;
    int progressDelayMs = 1000;
};
void SetPasteUi(PasteUi ui);

// The files of the group descriptor `descriptor`, whose records describe `streams` (the
// entries' data as the data object serves it; the streams tell two descriptors of equal bytes
// apart): the files already written for them while they are still there, else written now.
// Empty when there is nothing to hand out.
// `kept` false: written anew, and kept apart from the clipboard's contents until the program
// ends (Open Entry's copies, which the program they were handed to may read as long as it runs;
// opening entries must not remove the files of a paste a receiver may still be copying).
QList<QUrl> PasteFiles(const QByteArray& descriptor, std::vector<ComPtr<IStream>> streams, bool kept = true);
// True while a paste is being written; JoinPaste then waits for it and gives its files.
bool PasteRunning();
QList<QUrl> JoinPaste();
// True while a request waits for a paste: `then` runs once the last one has been answered (a
// later call replaces an earlier `then`).
bool PasteWaiting();
void DeferUntilPasted(std::function<void()> then);

// Stops a paste being written (the program is ending): the request gets nothing, and no file of
// it stays.
void CancelPastes();
// For the end of the program: stops and waits for the paste being written, and removes the files
// of every paste.
void EndPastes();
// The folders made for pastes and not yet removed (the one being written included), oldest first.
QStringList PasteFolders();

}  // namespace clipboard
