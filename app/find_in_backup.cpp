/*
 * Searches an open backup for entries by name, size and time, and lists the matches while the walk
 * is still running. Find reads the fields into criteria, then runs the walk on the calling thread
 * with a Search visitor that adds rows to the result list. Every so often the visitor flushes its
 * rows and lets the window handle events, so Stop, Escape or closing can arrive in the middle of a
 * search. These share one flag, m_bStop, which the visitor reports to the walk, while m_bSearching
 * keeps a second search from starting inside the first.
 */
#include "app/find_in_backup.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTreeView>
#include <QVBoxLayout>
#include <ctime>
#include <vector>

#include "browse/entry_list.h"
#include "browse/file_types.h"
#include "platform/filetime.h"
#include "platform/types.h"
#include "storage/name_pattern.h"
#include "storage/storage_walk.h"

CNameFilter FindCriteria::NameFilter() const { return CNameFilter(name); }

// Both ends of each span are included, and an unset bound excludes nothing. With minSize 1024, an
// entry of 1024 bytes stays and one of 1023 goes. Times are compared as the same file time numbers
// that FileTimeOf produces.
bool FindCriteria::Keeps(uint64_t size, uint64_t mtime) const {
    if (minSize && size < *minSize) return false;
    if (maxSize && size > *maxSize) return false;
    // An entry without a time is not known to lie in any span of time.
    if ((after || before) && mtime == 0) return false;
    if (after && mtime < *after) return false;
    if (before && mtime > *before) return false;
    return true;
}

namespace {

// Works in whole seconds: any milliseconds in `when` are dropped.
uint64_t FileTimeOf(const QDateTime& when) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(when.toSecsSinceEpoch());
    return platform::TimespecToFileTime(t);
}

// The walk's visitor: each folder's names from the top as the walk's context (an index into
// `folders`), each stream judged by its name first, then by what its row says.
struct Search {
    CFindInBackup& window;
    CEntryList& results;
    const FindCriteria& criteria;
    CNameFilter filter;
    int batchMs;
    // A reference to the window's flag, not a copy, so that a Stop made while Show handles events
    // is seen here.
    const bool& stop;
    int found = 0, unread = 0;
    QElapsedTimer batch;

    // Records the folder's full path as its parent's names plus its own, and hands the new index
    // down as the context for what lies inside. Below a parent with the names "A", "B", a folder
    // "C" is stored as "A", "B", "C". The name filter is not applied to folders, so a match can
    // lie under a folder whose own name does not match.
    bool Storage(storage::Frame<std::size_t>& parent, const storage::Element& e, std::size_t& child) {
        QStringList names = results.Model()->FolderNames(static_cast<int>(parent.ctx));
        names << NameToLabel(std::u16string_view(e.name));
        child = static_cast<std::size_t>(results.Model()->AddFolder(std::move(names)));
        return true;
    }
    void Stream(storage::Frame<std::size_t>& parent, const storage::Element& e) {
        // Judged by the label, the form the user sees, and before a row is made, so names that do
        // not match cost no row.
        if (!filter.Matches(NameToLabel(std::u16string_view(e.name)))) return;
        const EntryRow* row = results.AddFound(e.parent, e.listedBy, e.name, e.stat, static_cast<int>(parent.ctx));
        if (!row) return;
        // The row's own figures take precedence over those of the element when the row has them.
        // That is why the row is added first and measured afterwards.
        const uint64_t size = row->stat ? row->stat->size : e.stat.cbSize.QuadPart;
        const uint64_t mtime = row->stat ? row->stat->mtime : FileTimeToU64(e.stat.mtime);
        if (!criteria.Keeps(size, mtime)) {
            // Takes back the row just added, so nothing may add another row between AddFound and
            // this call.
            results.DropLastFound();
            return;
        }
        ++found;
        if (batch.elapsed() >= batchMs) Show();
    }
    // Only the number of failures is kept, for the closing status text; the messages themselves
    // are dropped.
    void Error(const std::string&, const std::string&) { ++unread; }
    void Leave(storage::Frame<std::size_t>&) {}
    bool Stopped() const { return stop; }

    // The rows found since the last batch, then the window's events (Stop among them).
    void Show() {
        // The rows go into the list before the signal and the events, so the count sent out and
        // whatever the user clicks match what is shown. The timer restarts last, so time spent on
        // events does not count towards the next batch.
        results.FlushFound();
        emit window.RowsShown(results.ItemCount());
        QCoreApplication::processEvents();
        batch.restart();
    }
};

}  // namespace

// Qt::Window makes this a window of its own even with a parent, which still owns it.
CFindInBackup::CFindInBackup(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Find in Backup"));
    setObjectName(QStringLiteral("findInBackup"));
    m_pName = new QLineEdit(this);
    m_pName->setPlaceholderText(QStringLiteral("a part of the name, or a pattern such as *.txt"));
    m_pMinSize = new QLineEdit(this);
    m_pMaxSize = new QLineEdit(this);
    for (QLineEdit* size : {m_pMinSize, m_pMaxSize}) size->setPlaceholderText(QStringLiteral("bytes, or with k, M or G"));
    m_pAfterOn = new QCheckBox(QStringLiteral("Modified on or after"), this);
    m_pBeforeOn = new QCheckBox(QStringLiteral("Modified on or before"), this);
    // The dates start as the past week, but they bound nothing until their boxes are ticked.
    m_pAfter = new QDateTimeEdit(QDateTime::currentDateTime().addDays(-7), this);
    m_pBefore = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    for (QDateTimeEdit* when : {m_pAfter, m_pBefore}) {
        when->setCalendarPopup(true);
        when->setEnabled(false);
    }
    connect(m_pAfterOn, &QCheckBox::toggled, m_pAfter, &QWidget::setEnabled);
    connect(m_pBeforeOn, &QCheckBox::toggled, m_pBefore, &QWidget::setEnabled);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Named:"), m_pName);
    form->addRow(QStringLiteral("Size at &least:"), m_pMinSize);
    form->addRow(QStringLiteral("Size at &most:"), m_pMaxSize);
    form->addRow(m_pAfterOn, m_pAfter);
    form->addRow(m_pBeforeOn, m_pBefore);

    m_pFind = new QPushButton(QStringLiteral("&Find"), this);
    m_pFind->setDefault(true);
    m_pStop = new QPushButton(QStringLiteral("&Stop"), this);
    m_pStop->setEnabled(false);
    auto* showFolder = new QPushButton(QStringLiteral("Show F&older"), this);
    auto* open = new QPushButton(QStringLiteral("O&pen"), this);
    auto* restore = new QPushButton(QStringLiteral("&Restore Selected Files..."), this);
    auto* copy = new QPushButton(QStringLiteral("&Copy"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pFind);
    buttons->addWidget(m_pStop);
    buttons->addStretch(1);
    for (QPushButton* b : {open, restore, copy, showFolder}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    connect(open, &QPushButton::clicked, this, &CFindInBackup::OpenRequested);
    connect(restore, &QPushButton::clicked, this, &CFindInBackup::RestoreRequested);
    connect(copy, &QPushButton::clicked, this, &CFindInBackup::CopyRequested);

    m_pResults = new CEntryList(this);
    m_pResults->Model()->AddColumn(EntryColumn{QStringLiteral("Folder"), 0, 0});
    m_pResults->DetailsView()->header()->resizeSection(4, CEntryList::ColumnPixels(160, m_pResults->fontMetrics()));
    m_pResults->setAccessibleName(QStringLiteral("Found entries"));
    m_pStatus = new QLabel(this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_pResults, 1);
    layout->addWidget(m_pStatus);

    connect(m_pFind, &QPushButton::clicked, this, &CFindInBackup::Find);
    connect(m_pName, &QLineEdit::returnPressed, this, &CFindInBackup::Find);
    connect(m_pMinSize, &QLineEdit::returnPressed, this, &CFindInBackup::Find);
    connect(m_pMaxSize, &QLineEdit::returnPressed, this, &CFindInBackup::Find);
    connect(m_pStop, &QPushButton::clicked, this, &CFindInBackup::Stop);
    connect(showFolder, &QPushButton::clicked, this, &CFindInBackup::ShowFolder);
    // Enter or a double click opens a result, as in the main list.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pResults->DetailsView()),
                                    static_cast<QAbstractItemView*>(m_pResults->IconView())})
        connect(view, &QAbstractItemView::activated, this, &CFindInBackup::OpenRequested);

    m_pMenu = new QMenu(this);
    connect(m_pMenu->addAction(QStringLiteral("&Open")), &QAction::triggered, this, &CFindInBackup::OpenRequested);
    connect(m_pMenu->addAction(QStringLiteral("&Restore Selected Files...")), &QAction::triggered, this, &CFindInBackup::RestoreRequested);
    connect(m_pMenu->addAction(QStringLiteral("&Copy")), &QAction::triggered, this, &CFindInBackup::CopyRequested);
    m_pMenu->addSeparator();
    connect(m_pMenu->addAction(QStringLiteral("Show F&older")), &QAction::triggered, this, &CFindInBackup::ShowFolder);
    connect(m_pResults, &CEntryList::ContextMenuRequested, this, [this](bool fromKeyboard) {
        m_pMenu->popup(fromKeyboard ? m_pResults->ContextMenuPoint() : QCursor::pos());
    });
    auto* copyKey = new QShortcut(QKeySequence::Copy, m_pResults);
    // Limits the Copy key to the result list, so that in the text fields it still copies the
    // selected text.
    copyKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(copyKey, &QShortcut::activated, this, &CFindInBackup::CopyRequested);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // During a search the first Escape only stops it, and another one closes the window. The cast
    // gives both branches the type void, since close() returns a bool.
    connect(escape, &QShortcut::activated, this, [this] { m_bSearching ? Stop() : (void)close(); });
    resize(720, 480);
}

CFindInBackup::~CFindInBackup() { m_bStop = true; }

// Stop only raises the flag, so a search under way may still be on the stack when the root is
// replaced. It goes on with the reference Find took until it notices the flag; the next Find uses
// the new root.
void CFindInBackup::SetBackup(IStorage* root, const QString& label) {
    Stop();
    m_spRoot = ComPtr<IStorage>::Share(root);
    setWindowTitle(label.isEmpty() ? QStringLiteral("Find in Backup") : QStringLiteral("Find in Backup - %1").arg(label));
}

// Starts from empty criteria, so nothing carries over from an earlier search. On false, `why`
// holds the text for the user and `out` may be only partly filled, so it must not be used.
bool CFindInBackup::ReadCriteria(FindCriteria& out, QString& why) const {
    out = FindCriteria{};
    out.name = m_pName->text();
    const auto size = [&why](QLineEdit* field, std::optional<uint64_t>& bound) {
        const std::string text = field->text().trimmed().toStdString();
        // An empty field is valid and leaves the bound unset, which differs from a bound of 0.
        if (text.empty()) return true;
        int sign = 0;
        uint64_t bytes = 0;
        // A size that parses with a sign is refused too: the field it stands in already says
        // whether it is the lower or the upper bound.
        if (!storage::ParseSize(text, sign, bytes) || sign != 0) {
            why = QStringLiteral("\"%1\" is not a size: give bytes, or a number with k, M or G").arg(field->text());
            return false;
        }
        bound = bytes;
        return true;
    };
    if (!size(m_pMinSize, out.minSize) || !size(m_pMaxSize, out.maxSize)) return false;
    if (m_pAfterOn->isChecked()) out.after = FileTimeOf(m_pAfter->dateTime());
    // To the end of the minute shown: the field shows no seconds.
    if (m_pBeforeOn->isChecked()) out.before = FileTimeOf(m_pBefore->dateTime()) + 60ull * 10000000ull - 1;
    return true;
}

void CFindInBackup::Find() {
    // The walk handles events, so Enter in a text field can call this again while a search runs.
    // Disabling the Find button does not cover that path.
    if (m_bSearching) return;
    FindCriteria criteria;
    QString why;
    if (!ReadCriteria(criteria, why)) {
        Say(why);
        return;
    }
    if (!m_spRoot) {
        Say(QStringLiteral("No backup is open."));
        return;
    }
    m_bSearching = true;
    // Stop, SetBackup and closing leave the flag raised even when no search runs; without this
    // reset the next search would count as stopped from the outset.
    m_bStop = false;
    m_pFind->setEnabled(false);
    m_pStop->setEnabled(true);
    Say(QStringLiteral("Searching..."));
    m_pResults->BeginFound();
    // The top of the backup is folder 0.
    const std::size_t top = static_cast<std::size_t>(m_pResults->Model()->AddFolder({}));
    // The values follow the order of Search's fields, so a change there must be matched here.
    // `criteria` and m_bStop are held by reference and have to outlive the walk.
    Search search{*this, *m_pResults, criteria, criteria.NameFilter(), m_batchMs, m_bStop, 0, 0, {}};
    search.batch.start();
    // The walk holds its own references: the backup stays whole whatever the window does meanwhile.
    const ComPtr<IStorage> root = m_spRoot;
    storage::Walk(root, std::string(), top, search);
    // Brings in the rows found since the last timed batch, which would otherwise be missing from
    // the list and the count.
    m_pResults->FlushFound();
    m_pResults->FitColumns();
    emit RowsShown(m_pResults->ItemCount());
    const bool stopped = m_bStop;
    m_bSearching = false;
    m_pFind->setEnabled(true);
    m_pStop->setEnabled(false);
    const QLocale locale;
    // The parts are joined as needed: one match, a stop and two errors give "1 entry found;
    // stopped before the end; 2 folders could not be read".
    QString text = QStringLiteral("%1 %2 found").arg(locale.toString(search.found), search.found == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    if (stopped) text += QStringLiteral("; stopped before the end");
    if (search.unread) text += QStringLiteral("; %1 %2 could not be read").arg(locale.toString(search.unread), search.unread == 1 ? QStringLiteral("folder") : QStringLiteral("folders"));
    Say(text);
}

// Returns at once without waiting for the search: the walk resumes only after the event that
// called this has been handled.
void CFindInBackup::Stop() { m_bStop = true; }

QString CFindInBackup::StatusText() const { return m_pStatus->text(); }

void CFindInBackup::Say(const QString& text) { m_pStatus->setText(text); }

QStringList CFindInBackup::CurrentFolder() const {
    // A selected row comes before the current one, which can be a different row. With neither, the
    // row is -1, a case ShowFolder rules out before it calls this.
    int row = m_pResults->GetNextSelected(-1);
    if (row < 0) row = m_pResults->DetailsView()->currentIndex().row();
    return m_pResults->Model()->FolderNames(m_pResults->Model()->RowFolder(row));
}

void CFindInBackup::ShowFolder() {
    const int row = m_pResults->GetNextSelected(-1);
    if (row < 0 && !m_pResults->DetailsView()->currentIndex().isValid()) return;
    // The root goes along with the names, since the path alone does not say which backup it
    // belongs to.
    emit ShowFolderRequested(m_spRoot.Get(), CurrentFolder());
}

void CFindInBackup::closeEvent(QCloseEvent* event) {
    // The close can arrive from within a running search, which would otherwise carry on behind the
    // closed window.
    Stop();
    QWidget::closeEvent(event);
}
