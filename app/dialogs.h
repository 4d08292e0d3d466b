// The dialogs the main window shows, behind one small interface so that tests can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

class QWidget;

// A progress display of a long restore, with a way for the user to stop it.
class IRestoreProgress {
public:
    virtual ~IRestoreProgress() = default;
    // Entries and bytes done, of the totals.
    virtual void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) = 0;
    // True once the user asked to stop.
    virtual bool Cancelled() = 0;
};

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
    // A warning with Yes and No and no owner window; true for Yes.
    virtual bool AskYesNo(const QString& text, const QString& caption);
    // An error message with no owner window.
    virtual void ShowError(const QString& text, const QString& caption);
    // The progress display of a restore that takes a while; none leaves the restore without one.
    virtual std::unique_ptr<IRestoreProgress> ShowProgress(QWidget* owner);
};

// The dialogs of the toolkit.
class CQtDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) override;
    void ShowAbout(QWidget* owner) override;
    QString GetExistingFolder(QWidget* owner) override;
    bool AskYesNo(const QString& text, const QString& caption) override;
    void ShowError(const QString& text, const QString& caption) override;
    std::unique_ptr<IRestoreProgress> ShowProgress(QWidget* owner) override;
};
