// The viewer's Restore commands: the selected entries of the list into a chosen folder, or the
// folder selected in the tree, with everything below it, as a directory inside a chosen folder.
// The work runs on the GUI thread in bounded steps (no single copy step moves more than a few
// MiB), with the window's events handled between them: the window keeps painting, and a
// progress dialog with Cancel appears once a restore has taken about a second.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "extract/entry_restore.h"
#include "extract/job_progress.h"

class CEntryList;
class CStorageTree;
class IDialogs;
class QWidget;

class CRestoreCommand {
public:
    // The texts and captions the user sees.
    static const char* const kOverwriteText;     // "A same name file already exists, overwrite?"
    static const char* const kOverwriteCaption;  // "Confirm Overwrite"
    static const char* const kCreateError;       // "Create file error"
    static const char* const kCopyError;         // "Copy file error"
    static const char* const kErrorCaption;      // "Error"

    // `dialogs` and `window` must outlive the command.
    CRestoreCommand(IDialogs& dialogs, QWidget* window);
    ~CRestoreCommand();

    // Restore Selected Files: nothing without a selected item; then the folder dialog, and each
    // selected item that has an entry stream restored into the folder, on its own.
    void RestoreSelected(CEntryList* list);
    // Restore Folder: the tree's selected folder recreated inside a chosen folder.
    void RestoreFolder(CStorageTree* tree);
    // True while a restore runs (the events handled during it may ask for another: it is refused).
    bool Running() const { return m_running; }
    // Stops a running restore at its next copy step (its partial file removed), also while a
    // question or message of it is up (the box is ended).
    void Cancel();

    // How long a restore runs before the progress dialog appears, in milliseconds.
    void SetProgressDelay(int ms) { m_progressDelay = ms; }
    // How often, at most, the window's events are handled during a restore, in milliseconds.
    void SetPumpInterval(int ms) { m_pumpInterval = ms; }

private:
    void Begin(uint64_t entries, uint64_t bytes);
    void End();
    // Between two copy steps: the progress and the window's events, now and then.
    void Step(uint64_t bytes);
    void EntryDone(const restore::EntryOutcome& outcome);
    // Whether entries follow the one being handled: the boxes then offer a way to stop.
    bool MoreToFollow() const { return m_entriesDone + 1 < m_entries; }
    restore::Answer AskOverwrite(int dirfd, const std::string& name);
    // "Create file error" or "Copy file error", the file and the cause under it; Cancel stops.
    void ShowError(const char* text, const std::string& name, int dirfd, const std::string& cause);
    // `from` is any element of the backup being read: its file is never replaced.
    restore::Policy MakePolicy(IUnknown* from);

    IDialogs& m_dialogs;
    QWidget* m_window;
    bool m_running = false;
    std::atomic<bool> m_cancel{false};
    std::optional<restore::Answer> m_toAll;  // Yes to All or No to All, for the rest of the run
    int m_progressDelay = 1000;
    int m_pumpInterval = 30;
    QElapsedTimer m_started, m_lastPump;
    std::unique_ptr<restore::IJobProgress> m_progress;
    uint64_t m_entries = 0, m_bytes = 0, m_entriesDone = 0, m_bytesDone = 0;
};
