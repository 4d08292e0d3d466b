// The viewer's Restore commands: the selected entries of the list into a chosen folder, or the
// folder selected in the tree, with everything below it, as a directory inside a chosen folder.
// The work runs on the GUI thread in bounded steps (no single copy step moves more than a few
// MiB), with the window's events handled between them: the window keeps painting, and a
// progress dialog with Cancel appears once a restore has taken about a second.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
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
    // True while a restore runs. The events handled during it may ask for another: it is not
    // started, and the question or message the running one waits on comes to the front.
    bool Running() const { return m_running; }
    // Stops a running restore at its next copy step (its partial file removed), also while a
    // question or message of it is up (the box is ended): the main window is closing, so nothing
    // more is said.
    void Cancel();

    // How long a restore runs before the progress dialog appears, in milliseconds.
    void SetProgressDelay(int ms) { m_progressDelay = ms; }
    // How often, at most, the window's events are handled during a restore, in milliseconds.
    void SetPumpInterval(int ms) { m_pumpInterval = ms; }
    // The threads that write a folder's new files (0: restore::DefaultThreads()).
    void SetThreads(unsigned threads) { m_threads = threads; }

private:
    // `where`: the folder the restore writes, as the user will find it; `base`: the chosen
    // folder's path, which the folders named in the messages are relative to.
    void Begin(uint64_t entries, uint64_t bytes, QString where, QString base);
    // A restore that stopped, or whose later errors were skipped, says what it left.
    void End();
    // Between two copy steps: the progress and the window's events, now and then.
    void Step(uint64_t bytes);
    // `folder`: the entry's folder as the user finds it (never a hidden work folder).
    void EntryDone(const restore::EntryOutcome& outcome, const QString& folder);
    // An entry counted as restored whose file was to replace an old one, which after all failed
    // when its batch was named (the old file kept).
    void Revised(const restore::EntryOutcome& outcome, const QString& folder);
    // Whether entries follow the one being handled: the boxes then offer a way to stop.
    bool MoreToFollow() const { return m_entriesDone + 1 < m_entries; }
    restore::Answer AskOverwrite(int dirfd, const std::string& name);
    // "Create file error" or "Copy file error", the file (none for a folder) and its folder and
    // the cause under it; Skip All keeps the later ones for the end, Cancel stops.
    void ShowError(const char* text, const QString& file, const QString& folder, const std::string& cause);
    // The folder of an outcome of Restore Folder, below the chosen one.
    QString FinalFolder(const restore::EntryOutcome& out) const;
    // `from` is any element of the backup being read: its file is never replaced.
    restore::Policy MakePolicy(IUnknown* from);

    IDialogs& m_dialogs;
    QWidget* m_window;
    bool m_running = false;
    bool m_closing = false;  // the window is closing: the restore stops without a word
    std::atomic<bool> m_cancel{false};
    std::optional<restore::Answer> m_toAll;  // Yes to All or No to All, for the rest of the run
    bool m_skipErrors = false;               // Skip All: the later errors are listed at the end
    QStringList m_skipped;                   // those errors, "path: cause"
    QString m_where, m_base;
    int m_progressDelay = 1000;
    int m_pumpInterval = 30;
    unsigned m_threads = 0;
    QElapsedTimer m_started, m_lastPump;
    std::unique_ptr<restore::IJobProgress> m_progress;
    uint64_t m_entries = 0, m_bytes = 0, m_entriesDone = 0, m_bytesDone = 0, m_restored = 0;
};
