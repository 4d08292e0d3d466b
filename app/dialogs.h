// The dialogs the main window shows, behind one small interface so that tests can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "extract/entry_restore.h"
#include "extract/job_progress.h"

class QWidget;

// The answers to an error message of a restore: go on (OK, also Escape and the close box), go on
// without a box for the later errors (Skip All: they are listed at the end), or stop (Cancel).
enum class ErrorAnswer { Ok, SkipAll, Cancel };

class IDialogs {
public:
    virtual ~IDialogs() = default;
    // The open-file dialog: a chosen existing file's path, or an empty string when cancelled.
    // `filters` are "Title (patterns)" texts; the first is selected.
    virtual QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) = 0;
    // The About box, modal over `owner`, until the user ends it.
    virtual void ShowAbout(QWidget* owner) = 0;

    // The answers below default to "cancelled" and "no", so that a scripted stand-in only
    // answers what its test asks.

    // The folder dialog of Restore: an existing folder's path, or an empty string when cancelled.
    virtual QString GetExistingFolder(QWidget* owner);
    // The question about an existing file, a warning with no owner window: `text` and `caption`
    // as given, `detail` (which file) under them. Yes and No; when more entries follow in the same
    // restore (`more`), also Yes to All, No to All and Cancel, and then Escape and the close box
    // mean Cancel.
    virtual restore::Answer AskOverwrite(const QString& text, const QString& caption, const QString& detail, bool more);
    // An error message with no owner window, `detail` (the file and the cause) under the text.
    // OK; with `more`, Skip All and Cancel beside it. Escape and the close box mean OK.
    virtual ErrorAnswer ShowError(const QString& text, const QString& caption, const QString& detail = QString(), bool more = false);
    // A message about many entries, one a line in `lines`, with OK: the box names the first few
    // and the count of the rest, and holds all of them in a scrollable area, so that it fits the
    // screen whatever their number. `warning`: a warning's icon, else an error's.
    virtual void ShowList(const QString& text, const QString& caption, const QStringList& lines, bool warning = false);
    // Ends any question or message box that is up as if Cancel (or No) were chosen: the main
    // window is closing.
    virtual void DismissBoxes();
    // Brings the question or message box that is up to the front (another Restore was asked for
    // while it waits).
    virtual void RaiseBoxes();
    // The progress display of a restore that takes a while; none leaves the restore without one.
    // It leaves `owner` usable (closing it stops the restore), and its Cancel also ends a
    // question or message that is up.
    virtual std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget* owner);
    // The same for a paste being written; it does not take the keyboard (an open menu stays).
    virtual std::unique_ptr<restore::IJobProgress> ShowPasteProgress(QWidget* owner);
};

// `path` for a label that wraps it between its folders only: its spaces do not break, and each
// "/" but a leading one may be followed by a line break.
QString BreakablePath(const QString& path);
// The same for the paths in the lines of a box's text ("File: ", "Folder: ", or "PATH: why").
QString BreakablePaths(const QString& text);

// The dialogs of the toolkit.
class CQtDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) override;
    void ShowAbout(QWidget* owner) override;
    QString GetExistingFolder(QWidget* owner) override;
    restore::Answer AskOverwrite(const QString& text, const QString& caption, const QString& detail, bool more) override;
    ErrorAnswer ShowError(const QString& text, const QString& caption, const QString& detail, bool more) override;
    void ShowList(const QString& text, const QString& caption, const QStringList& lines, bool warning) override;
    void DismissBoxes() override;
    void RaiseBoxes() override;
    std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget* owner) override;
    std::unique_ptr<restore::IJobProgress> ShowPasteProgress(QWidget* owner) override;
};
