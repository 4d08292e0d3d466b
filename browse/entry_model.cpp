/*
 * Serves the listed entries as a flat table to Qt's item views and looks after the entry
 * references the rows hold. Columns and rows are added between Qt's begin and end calls, and a
 * sort reaches the views as one layout change. A row's folder is a number into m_folders, kept in
 * m_rowFolders at the row's own position, so whatever adds or moves rows must keep the two in
 * step. AddFolder gives out that number, so it is called before the Append that uses it.
 */
#include "browse/entry_model.h"

#include <utility>

CEntryModel::~CEntryModel() {
    // Rows still held when the list goes give their entries back here.
    for (EntryRow& row : m_rows)
        if (row.entry) std::exchange(row.entry, nullptr)->Release();
}

int CEntryModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children: answering 0 keeps the table flat.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CEntryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

static Qt::Alignment AlignmentOf(int align) {
    switch (align) {
    case 1: return Qt::AlignRight | Qt::AlignVCenter;
    case 2: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

QVariant CEntryModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, for which Row gives null, so it ends here with an empty answer.
    const EntryRow* row = Row(index.row());
    if (!row || index.column() < 0 || index.column() >= m_columns.size()) return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0: return row->label;
        case 1: return row->size;
        case 2: return row->type;
        case 3: return row->modify;
        case 4: {
            // Names "a" and "b" show as "/a/b". A row with no folder shows nothing, which keeps it
            // apart from a folder with no names, shown as "/".
            const int folder = RowFolder(index.row());
            return folder < 0 ? QVariant() : QVariant(QLatin1Char('/') + FolderNames(folder).join(QLatin1Char('/')));
        }
        default: return {};
        }
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(row->icon) : QVariant();
    case Qt::TextAlignmentRole: {
        // Left-aligned columns say nothing, so that the icon views keep their own placing of
        // the labels under or beside the icons.
        const int align = m_columns[index.column()].align;
        return align == 0 ? QVariant() : QVariant(static_cast<int>(AlignmentOf(align)));
    }
    default:
        return {};
    }
}

QVariant CEntryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size()) return {};
    // The title is also the column's name for assistive tools.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return m_columns[section].title;
    if (role == Qt::TextAlignmentRole) return static_cast<int>(AlignmentOf(m_columns[section].align));
    return {};
}

Qt::ItemFlags CEntryModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void CEntryModel::AddColumn(EntryColumn column) {
    const int at = static_cast<int>(m_columns.size());
    beginInsertColumns({}, at, at);
    m_columns.append(std::move(column));
    endInsertColumns();
}

void CEntryModel::Append(std::vector<EntryRow>& rows, std::vector<int>& folders) {
    // An empty batch must stop here: the range announced below would end before it starts.
    if (rows.empty()) return;
    const int at = static_cast<int>(m_rows.size());
    beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
    // Rows that came through Refill have no folder number yet. With three such rows, appending two
    // with folders {0} gives {-1, -1, -1, 0, -1}.
    m_rowFolders.resize(m_rows.size(), -1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        m_rows.push_back(std::move(rows[i]));
        m_rowFolders.push_back(i < folders.size() ? folders[i] : -1);
    }
    endInsertRows();
    // Moving a row only copies its raw entry pointer. Clearing releases nothing, so each reference
    // now belongs to the model's row alone.
    rows.clear();
    folders.clear();
}

int CEntryModel::RowFolder(int i) const {
    return i >= 0 && static_cast<std::size_t>(i) < m_rowFolders.size() ? m_rowFolders[static_cast<std::size_t>(i)] : -1;
}

int CEntryModel::AddFolder(QStringList names) {
    m_folders.push_back(std::move(names));
    return static_cast<int>(m_folders.size()) - 1;
}

QStringList CEntryModel::FolderNames(int folder) const {
    return folder >= 0 && static_cast<std::size_t>(folder) < m_folders.size() ? m_folders[static_cast<std::size_t>(folder)] : QStringList();
}

IStream* CEntryModel::TakeEntry(int i) {
    if (i < 0 || i >= static_cast<int>(m_rows.size())) return nullptr;
    // The row is left with null, so the destructor cannot release the same reference again.
    return std::exchange(m_rows[static_cast<std::size_t>(i)].entry, nullptr);
}

void CEntryModel::Reorder(const std::vector<int>& order) {
    const std::size_t n = m_rows.size();
    if (order.size() != n) return;
    // Anything but a permutation of the rows would lose or repeat rows: nothing moves then.
    std::vector<int> newRow(n, -1);
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
        const int from = order[i];
        if (from < 0 || static_cast<std::size_t>(from) >= n || newRow[static_cast<std::size_t>(from)] >= 0) return;
        // The inverse of `order`, from old row to new, as persistent indexes need it: order {2, 0,
        // 1} gives {1, 2, 0}. An entry already set means a repeated row.
        newRow[static_cast<std::size_t>(from)] = static_cast<int>(i);
        moved = moved || from != static_cast<int>(i);
    }
    // Already in order: the views need not hear of it.
    if (!moved) return;

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Taken after the announcement: the selection saves itself as persistent indexes then.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.append(index.isValid() ? createIndex(newRow[static_cast<std::size_t>(index.row())], index.column()) : index);
    changePersistentIndexList(before, after);
    // In place, one cycle of the permutation after the other: no second copy of the rows.
    std::vector<bool> done(n);
    for (std::size_t start = 0; start < n; ++start) {
        if (done[start]) continue;
        // With rows A B C and order {2, 0, 1}, A is held, C moves to 0, B to 2, and A fills the
        // gap at 1: C A B. A row that stays put is just taken out and put back.
        EntryRow held = std::move(m_rows[start]);
        std::size_t at = start;
        for (;;) {
            done[at] = true;
            const std::size_t next = static_cast<std::size_t>(order[at]);
            if (next == start) break;
            m_rows[at] = std::move(m_rows[next]);
            at = next;
        }
        m_rows[at] = std::move(held);
    }
    if (!m_rowFolders.empty()) {
        std::vector<int> folders(n, -1);
        // Read from the old numbers into a new vector, since writing in place would overwrite some
        // before they are read.
        for (std::size_t i = 0; i < n; ++i) folders[i] = RowFolder(order[i]);
        m_rowFolders = std::move(folders);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
