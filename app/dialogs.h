// The dialogs the main window shows, behind one small interface so that tests can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "extract/entry_restore.h"
#include "extract/job_progress.h"

class QWidget;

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
    // OK; with `more`, Cancel beside it. True when the user chose Cancel (or closed the box then).
    virtual bool ShowError(const QString& text, const QString& caption, const QString& detail = QString(), bool more = false);
    // Ends any question or message box that is up as if Cancel (or No) were chosen: the main
    // window is closing.
    virtual void DismissBoxes();
    // The progress display of a restore that takes a while; none leaves the restore without one.
    // It leaves `owner` usable (closing it stops the restore), and its Cancel also ends a
    // question or message that is up.
    virtual std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget* owner);
    // The same for a paste being written; it does not take the keyboard (an open menu stays).
    virtual std::unique_ptr<restore::IJobProgress> ShowPasteProgress(QWidget* owner);
};

// The dialogs of the toolkit.
class CQtDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) override;
    void ShowAbout(QWidget* owner) override;
    QString GetExistingFolder(QWidget* owner) override;
    restore::Answer AskOverwrite(const QString& text, const QString& caption, const QString& detail, bool more) override;
    bool ShowError(const QString& text, const QString& caption, const QString& detail, bool more) override;
    void DismissBoxes() override;
    std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget* owner) override;
    std::unique_ptr<restore::IJobProgress> ShowPasteProgress(QWidget* owner) override;
};
