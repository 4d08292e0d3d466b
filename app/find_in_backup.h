// Find in Backup: a window of its own that searches every folder of one backup by name pattern,
// and optionally by size and modification time, and lists the entries it finds with the list's
// columns and the folder each lies in. Rows appear while it searches (the window's events go on
// between batches), and Stop ends it where it is.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "browse/name_filter.h"
#include "platform/com_ptr.h"
#include "platform/unknown.h"

class CEntryList;
class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

// What an entry must be to be found. The name: a pattern ("*", "?") that matches the
// whole name as the list shows it, or a text that a part of the name holds; either without
// regard to case, and empty for every name. Sizes in bytes and times (FILETIME units) are
// bounds that count themselves in; an entry without a time passes no time bound.
struct FindCriteria {
    QString name;
    std::optional<uint64_t> minSize, maxSize;
    std::optional<uint64_t> after, before;
    // The name as the list's Find field takes it: one rule for both.
    CNameFilter NameFilter() const;
    bool Keeps(uint64_t size, uint64_t mtime) const;
};

class CFindInBackup final : public QWidget {
    Q_OBJECT
public:
    explicit CFindInBackup(QWidget* parent = nullptr);
    ~CFindInBackup() override;

    // The backup searched from now on (a search running is stopped); `label` names it in the title.
    void SetBackup(IStorage* root, const QString& label);
    IStorage* Backup() const { return m_spRoot.Get(); }

    // The criteria the fields give; false, with `why` set, when a size field holds no size.
    bool ReadCriteria(FindCriteria& out, QString& why) const;
    // Searches the backup with the fields' criteria, the results replacing the last ones; returns
    // when the search is done or stopped.
    void Find();
    // Ends a running search before the next entry.
    void Stop();
    bool Searching() const { return m_bSearching; }
    // How long the search goes between two showings of its new rows (and the window's events).
    void SetBatchInterval(int ms) { m_batchMs = ms; }

    CEntryList* Results() const { return m_pResults; }
    QLineEdit* NameField() const { return m_pName; }
    QLineEdit* MinSizeField() const { return m_pMinSize; }
    QLineEdit* MaxSizeField() const { return m_pMaxSize; }
    QCheckBox* AfterCheck() const { return m_pAfterOn; }
    QDateTimeEdit* AfterField() const { return m_pAfter; }
    QCheckBox* BeforeCheck() const { return m_pBeforeOn; }
    QDateTimeEdit* BeforeField() const { return m_pBefore; }
    QString StatusText() const;
    // The folder names (from the top of the backup) of the current result; empty when none.
    QStringList CurrentFolder() const;

signals:
    // After each batch of rows is shown, with the number of rows shown so far.
    void RowsShown(int count);
    // The commands on the results, carried out by the main window as for its own list.
    void OpenRequested();
    void RestoreRequested();
    void CopyRequested();
    // Show Folder: the folder of the current result, by its names from the top of `root`.
    void ShowFolderRequested(IStorage* root, const QStringList& names);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowFolder();
    void Say(const QString& text);

    ComPtr<IStorage> m_spRoot;
    QLineEdit* m_pName;
    QLineEdit* m_pMinSize;
    QLineEdit* m_pMaxSize;
    QCheckBox* m_pAfterOn;
    QDateTimeEdit* m_pAfter;
    QCheckBox* m_pBeforeOn;
    QDateTimeEdit* m_pBefore;
    QPushButton* m_pFind;
    QPushButton* m_pStop;
    QLabel* m_pStatus;
    CEntryList* m_pResults;
    QMenu* m_pMenu;
    bool m_bSearching = false;
    bool m_bStop = false;
    int m_batchMs = 50;
};
