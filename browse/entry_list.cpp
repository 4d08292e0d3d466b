#include "browse/entry_list.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHelpEvent>
#include <QHeaderView>
#include <QListView>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolTip>
#include <QTreeView>
#include <algorithm>

#include "browse/file_types.h"
#include "browse/list_selection.h"
#include "platform/filetime.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "res/resources.h"
#include "storage/entry_stream.h"
#include "storage/open_listed.h"

namespace {

constexpr int kLargeIcon = 32, kSmallIcon = 16;
// The icon view's property that puts the icons above their labels (the Large Icon view).
constexpr const char* kIconsAbove = "varnexIconsAbove";

// A decimal integer the way the column strings are read: leading blanks, an optional sign, then
// digits up to the first other character; no digits give 0.
int ReadInt(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    int64_t value = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (s[i].unicode() - u'0'), INT32_MAX);
    return static_cast<int>(negative ? -value : value);
}

// The locale's short time without its seconds (and the separator before them).
QString ShortTimeFormat(const QLocale& locale) {
    static const QRegularExpression seconds(QStringLiteral("[^hHmMaApPt ]?s+(\\.z+)?"));
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (format.contains(QLatin1Char('s'))) format.remove(seconds);
    return format.trimmed();
}

// The time exactly as stored: no conversion between zones.
QString FormatTimeWith(uint64_t filetime, const QLocale& locale, const QString& dateFormat, const QString& timeFormat) {
    if (filetime == 0) return QString();
    const platform::CivilTime t = platform::FileTimeToCivil(filetime);
    return locale.toString(QDate(t.year, t.month, t.day), dateFormat) + QLatin1Char(' ') +
           locale.toString(QTime(t.hour, t.minute, t.second), timeFormat);
}

// Draws the items as the style does and, asked for a tooltip, shows an item's whole text when
// the item shows only part of it (a label elided in an icon view, a cell cut off in a column).
class CEntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Large icons stand above their labels, centred in their cells. They are laid out as a
    // list that runs in rows (cells of one size, placed by arithmetic), not as free icons that
    // are placed one by one.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->widget && option->widget->property(kIconsAbove).toBool()) {
            option->decorationPosition = QStyleOptionViewItem::Top;
            option->decorationAlignment = Qt::AlignHCenter | Qt::AlignVCenter;
            option->displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
            option->features |= QStyleOptionViewItem::WrapText;
        }
    }

    // Under a large icon a label has two lines at most: a longer one ends its second line with
    // "..." rather than showing the top of a third (the style draws as many lines as its text
    // rectangle has room for, and a part line too).
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        if (opt.widget && opt.widget->property(kIconsAbove).toBool() && !opt.text.isEmpty()) opt.text = TwoLines(opt);
        const QWidget* widget = opt.widget;
        (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    }

    // In an icon view every item takes its whole cell, so that a label has the lines the cell
    // gives it whatever the first item's label is (the view asks one item for the size of all).
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (const auto* icons = qobject_cast<const QListView*>(option.widget); icons && icons->gridSize().isValid())
            return icons->gridSize() - QSize(2, 2);
        return QStyledItemDelegate::sizeHint(option, index);
    }

    // The label as the style would wrap it in the item's text rectangle, cut to two lines.
    static QString TwoLines(const QStyleOptionViewItem& opt) {
        const QWidget* widget = opt.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const qreal width = std::max(1, room.width() - 2 * margin);
        QString text = opt.text;
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        QTextLayout layout(text, opt.font);
        layout.setTextOption(wrap);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (!first.isValid()) {
            layout.endLayout();
            return opt.text;
        }
        first.setLineWidth(width);
        QTextLine second = layout.createLine();
        if (second.isValid()) second.setLineWidth(width);
        const bool more = second.isValid() && layout.createLine().isValid();
        layout.endLayout();
        if (!more) return opt.text;
        const QString rest = text.mid(second.textStart());
        return text.left(second.textStart()) + QFontMetrics(opt.font).elidedText(rest, Qt::ElideRight, static_cast<int>(width));
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        if (!opt.text.isEmpty() && CEntryList::IsTextCutOff(opt)) {
            QToolTip::showText(event->globalPos(), opt.text, view->viewport(), option.rect);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
};

}  // namespace

bool CEntryList::IsTextCutOff(const QStyleOptionViewItem& option) {
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The room the style gives the text, less the margins it keeps on either side when it draws.
    const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int width = room.width() - 2 * margin;
    const QFontMetrics metrics(option.font);
    if (!(option.features & QStyleOptionViewItem::WrapText)) return metrics.horizontalAdvance(option.text) > width;
    const QRect needed = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20),
                                              Qt::TextWordWrap | Qt::TextWrapAnywhere, option.text);
    return needed.width() > width || needed.height() > room.height();
}

int CEntryList::ColumnPixels(int width, const QFontMetrics& metrics) {
    // The widths in the column strings are pixels of a font whose average character is 6 pixels
    // wide; scaled to the list's font, the columns keep their proportions to the text.
    return std::max(0, qRound(double(std::max(width, 0)) * metrics.averageCharWidth() / 6.0));
}

CEntryList::CEntryList(QWidget* parent)
    : QStackedWidget(parent), m_pModel(new CEntryModel(this)), m_pDetails(new QTreeView(this)),
      m_pIcons(new QListView(this)), m_nViewCommand(res::ID_VIEW_DETAILS) {
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pDetails), static_cast<QAbstractItemView*>(m_pIcons)}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        // Whole items are selected in every view, so that a view change keeps what is selected.
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // No drag is ever started from the list.
        view->setDragEnabled(false);
        view->setDragDropMode(QAbstractItemView::NoDragDrop);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        view->setFocusPolicy(Qt::ClickFocus);
        view->setAccessibleName(QStringLiteral("Entries"));
        view->setItemDelegate(new CEntryDelegate(view));
        connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint&) { emit ContextMenuRequested(false); });
        view->installEventFilter(this);
    }
    m_pDetails->setModel(m_pModel);
    m_pDetails->setRootIsDecorated(false);
    m_pDetails->setItemsExpandable(false);
    m_pDetails->setUniformRowHeights(true);
    m_pDetails->setAllColumnsShowFocus(true);
    m_pDetails->setIconSize(QSize(kSmallIcon, kSmallIcon));
    m_pDetails->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = m_pDetails->header();
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsClickable(true);
    // The list is sorted on command, never kept sorted by the view (whose sorting stays off: it
    // would also make the header unclickable), and shows no sort arrow.
    header->setSortIndicatorShown(false);
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) { SortByColumn(column); });
    connect(header, &QHeaderView::sectionClicked, this, &CEntryList::ColumnClicked);
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int) {
        if (m_bSizing || column < 0) return;
        if (static_cast<std::size_t>(column) >= m_userSized.size()) m_userSized.resize(static_cast<std::size_t>(column) + 1);
        m_userSized[static_cast<std::size_t>(column)] = true;
    });

    m_pIcons->setModel(m_pModel);
    m_pIcons->setSelectionModel(m_pDetails->selectionModel());
    m_pIcons->setModelColumn(0);
    m_pIcons->setMovement(QListView::Static);
    m_pIcons->setResizeMode(QListView::Adjust);
    // Every item in a cell of one size (a grid set for each view): laying the items out never
    // asks each of them for its size, and a label longer than its cell is elided, shown whole
    // in its tooltip.
    m_pIcons->setUniformItemSizes(true);
    m_pIcons->setLayoutMode(QListView::SinglePass);
    m_pIcons->setTextElideMode(Qt::ElideRight);

    addWidget(m_pDetails);
    addWidget(m_pIcons);
    setCurrentWidget(m_pDetails);
    CreateColumns(res::IDS_COLUMN_FIRST, 4);
    m_spSelection = std::make_shared<CListSelection>(*this);

    // The selected rows are worked out again after any change of the selection, and after any
    // change of the rows it lies on: a sort moves the selection with its rows without telling
    // of a selection change, and a refill drops it.
    const auto forget = [this] { m_bSelectedRowsValid = false; };
    connect(Selection(), &QItemSelectionModel::selectionChanged, this, forget);
    connect(m_pModel, &QAbstractItemModel::modelReset, this, forget);
    connect(m_pModel, &QAbstractItemModel::layoutChanged, this, forget);
    connect(m_pModel, &QAbstractItemModel::rowsInserted, this, forget);
    connect(m_pModel, &QAbstractItemModel::rowsRemoved, this, forget);
    connect(m_pModel, &QAbstractItemModel::rowsMoved, this, forget);
}

CEntryList::~CEntryList() {
    // Readers holding the selection weakly see the list gone before any of it goes.
    m_spSelection.reset();
    // The items are deleted with the list, each releasing its entry stream; the views go first
    // so that none of them looks at a model that is being emptied.
    delete m_pIcons;
    delete m_pDetails;
    m_pModel->Refill([this](int i) { ReleaseItemEntry(i); }, [](std::vector<EntryRow>&) {});
}

void CEntryList::ParseColumnText(const QString& text, QString& title, int& align, int& width) {
    const qsizetype first = text.indexOf(QLatin1Char('|'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('|'));
    title = first < 0 ? QString() : text.left(first);
    align = first >= 0 && last > first ? ReadInt(QStringView(text).mid(first + 1, last - first - 1)) : 0;
    width = ReadInt(last < 0 ? QStringView(text) : QStringView(text).mid(last + 1));
}

bool CEntryList::CreateColumns(int firstId, int count) {
    for (int i = 0; i < count; ++i) {
        const QString text = res::String(firstId + i);
        if (text.isEmpty()) return false;
        EntryColumn column;
        ParseColumnText(text, column.title, column.align, column.width);
        const int width = ColumnPixels(column.width, m_pDetails->fontMetrics());
        m_pModel->AddColumn(std::move(column));
        SetColumnWidth(m_pModel->columnCount() - 1, width);
    }
    return true;
}

QPoint CEntryList::ContextMenuPoint() const {
    const QAbstractItemView* view = CurrentView();
    const QRect shown = view->viewport()->rect();
    // Below the item's name, a little in, so that the menu leaves the item in sight.
    const QRect item = view->visualRect(view->currentIndex().siblingAtColumn(0)).intersected(shown);
    if (item.isEmpty()) return view->viewport()->mapToGlobal(shown.topLeft());
    return view->viewport()->mapToGlobal(QPoint(item.left() + std::min(item.width() / 2, item.height()), item.bottom()));
}

bool CEntryList::eventFilter(QObject* watched, QEvent* event) {
    // The Menu key comes to the view with the keyboard as a context menu event of its own kind.
    if (event->type() == QEvent::ContextMenu && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard &&
        (watched == m_pDetails || watched == m_pIcons)) {
        emit ContextMenuRequested(true);
        return true;
    }
    return QStackedWidget::eventFilter(watched, event);
}

void CEntryList::ShowStorage(IStorage* storage) {
    if (storage == m_spStorage.Get()) return;
    m_spStorage = ComPtr<IStorage>::Share(storage);
    Fill();
}

QString CEntryList::FormatSize(uint64_t size, const QLocale& locale) {
    // Whole bytes with the locale's digit grouping, all 64 bits of them.
    return locale.toString(static_cast<qulonglong>(size));
}

QString CEntryList::FormatTime(uint64_t filetime, const QLocale& locale) {
    return FormatTimeWith(filetime, locale, locale.dateFormat(QLocale::ShortFormat), ShortTimeFormat(locale));
}

CEntryList::RowTexts::RowTexts(const QLocale& from, QString date, QString time)
    : locale(from), dateFormat(std::move(date)), timeFormat(std::move(time)),
      // A time format without an "s" anywhere (quoted text included) cannot show the seconds.
      timeShowsSeconds(timeFormat.contains(QLatin1Char('s'))) {}

QString CEntryList::RowTexts::Time(uint64_t filetime) {
    if (filetime == 0) return QString();
    const platform::CivilTime t = platform::FileTimeToCivil(filetime);
    const int64_t day = (int64_t{t.year} * 13 + t.month) * 32 + t.day;
    auto date = dates.constFind(day);
    if (date == dates.constEnd()) date = dates.insert(day, locale.toString(QDate(t.year, t.month, t.day), dateFormat));
    const int second = timeShowsSeconds ? t.second : 0;
    const int key = (t.hour * 60 + t.minute) * 60 + second;
    auto time = times.constFind(key);
    if (time == times.constEnd()) time = times.insert(key, locale.toString(QTime(t.hour, t.minute, second), timeFormat));
    return *date + QLatin1Char(' ') + *time;
}

void CEntryList::Fill() {
    const QLocale locale;
    RowTexts texts{locale, locale.dateFormat(QLocale::ShortFormat), ShortTimeFormat(locale)};
    m_listStatus = S_OK;
    m_pModel->Refill([this](int i) { ReleaseItemEntry(i); }, [&](std::vector<EntryRow>& rows) {
        if (!m_spStorage) return;
        ComPtr<IEnumSTATSTG> elements;
        if (const HRESULT hr = m_spStorage->EnumElements(0, nullptr, 0, elements.Put()); hr != S_OK) {
            m_listStatus = FAILED(hr) ? hr : E_FAIL;
            return;
        }
        for (;;) {
            STATSTG st{};
            ULONG fetched = 0;
            // The reader hands out every sound element of a damaged list before it says so.
            if (const HRESULT hr = elements->Next(1, &st, &fetched); FAILED(hr)) {
                m_listStatus = hr;
                break;
            }
            if (fetched == 0) break;
            EntryRow row;
            if (MakeRow(m_spStorage.Get(), elements.Get(), st, texts, row)) rows.push_back(std::move(row));
        }
        // Every item stands as if it had been put in front of the ones before it: the newest
        // enumerated first. Reversing once keeps the whole build linear.
        std::reverse(rows.begin(), rows.end());
    });
    FitColumns();
}

void CEntryList::SetFilter(const QString& text) {
    m_filterText = text;
    const std::vector<int>& selectedRows = SelectedRows();
    // An icon view lays its items out at once: left to its own timing, one that showed no item
    // before took some 80 ms to show the first ones.
    const auto layOut = [this] {
        if (currentWidget() == m_pIcons) m_pIcons->doItemsLayout();
    };
    if (selectedRows.empty()) {
        m_pModel->SetFilter(CNameFilter(text));
        layOut();
        return;
    }
    // The selection is carried over by hand, as rows of the folder: the selection model keeps a
    // selection of every row shown as one range, whose ends a change of the rows shown would
    // move apart, selecting all the rows that come back between them.
    std::vector<bool> selected(static_cast<std::size_t>(m_pModel->AllCount()));
    for (int row : selectedRows) selected[static_cast<std::size_t>(m_pModel->AllIndex(row))] = true;
    Selection()->clearSelection();
    m_pModel->SetFilter(CNameFilter(text));
    QItemSelection again;
    const int columns = m_pModel->columnCount();
    const int shown = m_pModel->rowCount();
    for (int row = 0; row < shown;) {
        if (!selected[static_cast<std::size_t>(m_pModel->AllIndex(row))]) {
            ++row;
            continue;
        }
        const int first = row;
        while (row < shown && selected[static_cast<std::size_t>(m_pModel->AllIndex(row))]) ++row;
        again.append(QItemSelectionRange(m_pModel->index(first, 0), m_pModel->index(row - 1, columns - 1)));
    }
    if (!again.isEmpty()) Selection()->select(again, QItemSelectionModel::Select);
    layOut();
}

uint64_t CEntryList::GetSelectedBytes() const {
    uint64_t bytes = 0;
    for (int row : SelectedRows())
        if (const EntryRow* r = m_pModel->Row(row)) bytes += r->bytes;
    return bytes;
}

bool CEntryList::MakeRow(IStorage* parent, IEnumSTATSTG* elements, STATSTG& st, RowTexts& texts, EntryRow& row) {
    if (!st.pwcsName || st.type != STGTY_STREAM) {
        CoTaskMemFree(st.pwcsName);
        return false;
    }
    // Through the entry just listed: two streams of one name are two items, each with its own data.
    ComPtr<IStream> stream;
    if (FAILED(OpenListedStream(parent, elements, std::u16string(st.pwcsName, platform::WideLength(st.pwcsName)), stream))) {
        CoTaskMemFree(st.pwcsName);
        return false;
    }
    row.label = NameToLabel(st.pwcsName);
    CoTaskMemFree(st.pwcsName);
    st.pwcsName = nullptr;
    const FileTypeInfo& type = FileTypeFor(row.label);
    row.icon = type.icon;
    row.type = type.type;

    uint64_t size = st.cbSize.QuadPart;
    uint64_t mtime = FileTimeToU64(st.mtime);
    if (m_nEntryFormat == res::IDS_ENTRY_FORMAT) {
        IStream* entry = nullptr;
        if (SUCCEEDED(CEntryStream::Open(stream.Get(), &entry)) && entry) {
            row.stat = ReadEntryStat(entry);
            size = row.stat->size;
            mtime = row.stat->mtime;
            row.entry = entry;
        }
    }
    row.bytes = size;
    row.size = FormatSize(size, texts.locale);
    row.modify = texts.Time(mtime);
    return true;
}

void CEntryList::BeginFound() {
    m_spStorage = nullptr;
    m_listStatus = S_OK;
    m_pModel->Refill([this](int i) { ReleaseItemEntry(i); }, [](std::vector<EntryRow>&) {});
    m_found.clear();
    m_foundFolders.clear();
    m_foundFitted = 0;
    const QLocale locale;
    m_pFoundTexts = std::make_unique<RowTexts>(m_foundLocale = locale, locale.dateFormat(QLocale::ShortFormat), ShortTimeFormat(locale));
}

const EntryRow* CEntryList::AddFound(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, const STATSTG& stat,
                                     int folder) {
    if (!m_pFoundTexts) BeginFound();
    STATSTG st = stat;
    // MakeRow takes a listed name as task memory and frees it.
    const std::size_t bytes = (name.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
    if (!copy) return nullptr;
    std::copy(name.begin(), name.end(), copy);
    copy[name.size()] = 0;
    st.pwcsName = reinterpret_cast<decltype(st.pwcsName)>(copy);
    EntryRow row;
    if (!MakeRow(parent, elements, st, *m_pFoundTexts, row)) return nullptr;
    m_found.push_back(std::move(row));
    m_foundFolders.push_back(folder);
    return &m_found.back();
}

void CEntryList::DropLastFound() {
    if (m_found.empty()) return;
    if (m_found.back().entry) m_found.back().entry->Release();
    m_found.pop_back();
    m_foundFolders.pop_back();
}

void CEntryList::FlushFound() {
    if (m_found.empty()) return;
    m_pModel->Append(m_found, m_foundFolders);
    // The columns fit what has been found so far, as they fit a folder's rows at each fill: each
    // time the rows have doubled, so that a long search measures its rows a few times, not at
    // every batch (the search fits them once more at its end).
    if (m_pModel->rowCount() >= 2 * m_foundFitted) {
        FitColumns();
        m_foundFitted = m_pModel->rowCount();
    }
}

EntryStat CEntryList::ReadEntryStat(IStream* entry) {
    EntryStat out;
    STATSTG st{};
    // Whatever Stat leaves in the record counts, as the list's texts use it; a name it could
    // not copy is an empty name.
    entry->Stat(&st, STATFLAG_DEFAULT);
    if (st.pwcsName) out.name.assign(st.pwcsName, platform::WideLength(st.pwcsName));
    CoTaskMemFree(st.pwcsName);
    out.size = st.cbSize.QuadPart;
    out.mtime = FileTimeToU64(st.mtime);
    return out;
}

namespace {

// One item as a comparison by one column sees it, worked out once per item, so that a sort of
// many items looks at each name only once and moves small records.
struct SortItem {
    const char16_t* text = nullptr;  // Name: the name; Type: the extension (from the last dot on, the dot included)
    int32_t length = -1;             // of the text; -1 for no text: no entry stream, or no extension
    int32_t row = 0;
    uint64_t value = 0;              // Size: the data size; Modify: the time
    bool entry = false;              // false for an item without an entry stream
};

SortItem SortItemOf(const EntryStat* stat, int row, int64_t column) {
    SortItem item;
    item.row = row;
    if (!stat) return item;
    item.entry = true;
    std::u16string_view text;
    switch (column) {
    case 1:
        text = stat->name;
        break;
    case 3: {
        const std::size_t dot = stat->name.rfind(u'.');
        if (dot == std::u16string::npos) return item;
        text = std::u16string_view(stat->name).substr(dot);
        break;
    }
    case 2: item.value = stat->size; return item;
    case 4: item.value = stat->mtime; return item;
    default: return item;
    }
    item.text = text.data();
    // Names are at most a few hundred units: the entry header bounds them.
    item.length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    return item;
}

template <class T>
int Compare(T a, T b) { return (b < a) - (a < b); }

// Unit by unit as unsigned 16-bit numbers, a text that begins the other first: no case folding
// and no locale order, so that the order is the same on every machine.
int CompareUnits(const SortItem& a, const SortItem& b) {
    const int32_t n = std::min(a.length, b.length);
    for (int32_t i = 0; i < n; ++i)
        if (a.text[i] != b.text[i]) return a.text[i] < b.text[i] ? -1 : 1;
    return Compare(a.length, b.length);
}

int64_t ColumnOf(int key) { return key < 0 ? -int64_t{key} : key; }

int CompareItems(const SortItem& a, const SortItem& b, int key) {
    if (key == 0) return 0;
    const int direction = key < 0 ? -1 : 1;
    // Items without an entry stream lead in either direction.
    if (!a.entry || !b.entry) return Compare(a.entry, b.entry);
    int result = 0;
    switch (ColumnOf(key)) {
    case 1: result = CompareUnits(a, b); break;
    case 2:
    case 4: result = Compare(a.value, b.value); break;
    case 3:
        // Names without an extension come first, equal among themselves.
        result = a.length < 0 || b.length < 0 ? Compare(a.length >= 0, b.length >= 0) : CompareUnits(a, b);
        break;
    default: break;
    }
    return result * direction;
}

}  // namespace

int CEntryList::CompareEntries(const EntryStat* a, const EntryStat* b, int key) {
    return CompareItems(SortItemOf(a, 0, ColumnOf(key)), SortItemOf(b, 0, ColumnOf(key)), key);
}

bool CEntryList::SortByColumn(int column) {
    if (column < 0 || column >= m_pModel->columnCount()) return true;
    const int key = column + 1;
    const int sortKey = m_nSortKey == key ? -key : key;
    m_nSortKey = m_nSortKey == key ? 0 : key;
    // All rows, those the filter leaves out too: they are in order when it lets them back.
    const int count = m_pModel->AllCount();
    std::vector<SortItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const EntryRow* row = m_pModel->AllRow(i);
        items.push_back(SortItemOf(row->stat ? &*row->stat : nullptr, i, key));
    }
    // Stable: items that compare equal keep the order they stood in.
    std::stable_sort(items.begin(), items.end(),
                     [sortKey](const SortItem& a, const SortItem& b) { return CompareItems(a, b, sortKey) < 0; });
    std::vector<int> order(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].row;
    m_pModel->Reorder(order);
    return true;
}

void CEntryList::changeEvent(QEvent* event) {
    QStackedWidget::changeEvent(event);
    if (event->type() != QEvent::FontChange) return;
    // The columns and the icon cells follow the new font.
    const QList<EntryColumn>& columns = m_pModel->Columns();
    for (int c = 0; c < columns.size(); ++c)
        if (static_cast<std::size_t>(c) >= m_userSized.size() || !m_userSized[static_cast<std::size_t>(c)])
            SetColumnWidth(c, ColumnPixels(columns[c].width, m_pDetails->fontMetrics()));
    FitColumns();
    if (currentWidget() == m_pIcons) SetViewMode(m_nViewCommand);
}

QSize CEntryList::GridSize(int commandId) const {
    const QFontMetrics metrics = m_pIcons->fontMetrics();
    const int line = std::max(kSmallIcon, metrics.height()) + 4;
    switch (commandId) {
    case res::ID_VIEW_LARGEICON:
        // The icon above two lines of label.
        return {std::max(96, ColumnPixels(96, metrics)), kLargeIcon + 2 * metrics.lineSpacing() + 10};
    case res::ID_VIEW_SMALLICON: return {std::max(160, ColumnPixels(160, metrics)), line};
    case res::ID_VIEW_LIST: {
        // As wide as the Name column, and the icon beside it.
        const QList<EntryColumn>& columns = m_pModel->Columns();
        const int name = columns.isEmpty() ? 120 : columns[0].width;
        return {ColumnPixels(name, metrics) + kSmallIcon + 8, line};
    }
    default: return {};
    }
}

bool CEntryList::SetViewMode(int commandId) {
    QAbstractItemView* before = CurrentView();
    switch (commandId) {
    case res::ID_VIEW_DETAILS:
        setCurrentWidget(m_pDetails);
        break;
    case res::ID_VIEW_LARGEICON:
        m_pIcons->setViewMode(QListView::ListMode);
        m_pIcons->setProperty(kIconsAbove, true);
        m_pIcons->setFlow(QListView::LeftToRight);
        m_pIcons->setWrapping(true);
        m_pIcons->setWordWrap(true);
        m_pIcons->setIconSize(QSize(kLargeIcon, kLargeIcon));
        m_pIcons->setGridSize(GridSize(commandId));
        m_pIcons->setSpacing(0);
        m_pIcons->setMovement(QListView::Static);
        setCurrentWidget(m_pIcons);
        break;
    case res::ID_VIEW_SMALLICON:
    case res::ID_VIEW_LIST:
        m_pIcons->setViewMode(QListView::ListMode);
        m_pIcons->setProperty(kIconsAbove, false);
        // Small icons run in rows, left to right; the list runs down in columns.
        m_pIcons->setFlow(commandId == res::ID_VIEW_SMALLICON ? QListView::LeftToRight : QListView::TopToBottom);
        m_pIcons->setWrapping(true);
        m_pIcons->setWordWrap(false);
        m_pIcons->setIconSize(QSize(kSmallIcon, kSmallIcon));
        m_pIcons->setGridSize(GridSize(commandId));
        m_pIcons->setSpacing(0);
        m_pIcons->setMovement(QListView::Static);
        setCurrentWidget(m_pIcons);
        break;
    default:
        return true;
    }
    // A view mode change resets these; the cells stay of one size in every view.
    m_pIcons->setUniformItemSizes(true);
    m_pIcons->setLayoutMode(QListView::SinglePass);
    m_nViewCommand = commandId;
    // The current item and the focus follow into the view now shown.
    QAbstractItemView* after = CurrentView();
    if (before != after && before->hasFocus()) after->setFocus();
    return true;
}

bool CEntryList::ReleaseItemEntry(int index) {
    IStream* entry = m_pModel->TakeEntry(index);
    if (!entry) return false;
    entry->Release();
    return true;
}

IStream* CEntryList::GetItemEntry(int index) const {
    const EntryRow* row = m_pModel->Row(index);
    return row ? row->entry : nullptr;
}

QItemSelectionModel* CEntryList::Selection() const { return m_pDetails->selectionModel(); }

QAbstractItemView* CEntryList::CurrentView() const {
    return currentWidget() == m_pDetails ? static_cast<QAbstractItemView*>(m_pDetails) : m_pIcons;
}

const std::vector<int>& CEntryList::SelectedRows() const {
    if (m_bSelectedRowsValid) return m_selectedRows;
    m_selectedRows.clear();
    // Rows, not cells: a row counts once however many of its columns the selection covers.
    for (const QItemSelectionRange& range : Selection()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row) m_selectedRows.push_back(row);
    std::sort(m_selectedRows.begin(), m_selectedRows.end());
    m_selectedRows.erase(std::unique(m_selectedRows.begin(), m_selectedRows.end()), m_selectedRows.end());
    m_bSelectedRowsValid = true;
    return m_selectedRows;
}

int CEntryList::GetSelectedCount() const { return static_cast<int>(SelectedRows().size()); }

int CEntryList::GetNextSelected(int after) const {
    const std::vector<int>& rows = SelectedRows();
    const auto next = std::upper_bound(rows.begin(), rows.end(), after);
    return next == rows.end() ? -1 : *next;
}

int CEntryList::ItemCount() const { return m_pModel->rowCount(); }

QString CEntryList::ItemText(int index, int column) const {
    return m_pModel->data(m_pModel->index(index, column), Qt::DisplayRole).toString();
}
