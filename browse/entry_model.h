// The entry list's items: one row per listed stream, in item index order, each holding the
// texts it shows, its icon and one counted reference to its entry stream (or none). A filter
// narrows the rows the model shows to those whose names it matches: rows, item indexes and
// everything the views see are then of the rows shown, while the rows left out stay held, in
// their order, for when the filter changes.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browse/name_filter.h"
#include "platform/unknown.h"

// What sorting reads of an entry: the statistics its entry stream gives, taken once when the row
// is made. They come from the entry header, which the stream read and checked when it was
// opened and which does not change while the stream is held, so a copy answers as Stat would.
struct EntryStat {
    std::u16string name;  // the name in the entry header (up to its first zero unit); empty when Stat gave none
    uint64_t size = 0;    // the data size, header excluded
    uint64_t mtime = 0;   // the header's modification time
};

struct EntryRow {
    QString label;   // the element's name as the storage lists it
    QString size;    // Size(Byte)
    QString type;    // Type
    QString modify;  // Modify; empty when there is no time
    uint64_t bytes = 0;  // the size Size(Byte) shows
    QIcon icon;
    IStream* entry = nullptr;  // owned reference, or none when the entry header cannot be read
    std::optional<EntryStat> stat;  // present exactly when the row was made with an entry stream
};

struct EntryColumn {
    QString title;
    int align = 0;  // 0 left, 1 right, 2 centre
    int width = 0;
};

class CEntryModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    ~CEntryModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void AddColumn(EntryColumn column);
    const QList<EntryColumn>& Columns() const { return m_columns; }

    // Replaces every row in one reset: `release(i)` runs for each old row first (the rows'
    // deletion), then `build` makes the new rows, so that views hear of one change whatever the
    // number of rows.
    // `release(i)` sees every row, those the filter leaves out too; the filter then narrows the
    // new rows before the views hear of them.
    template <class Release, class Build>
    void Refill(Release release, Build build) {
        beginResetModel();
        m_filtered = false;
        m_shown.clear();
        for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) release(i);
        m_rows.clear();
        m_rows.shrink_to_fit();
        m_folders.clear();
        m_rowFolders.clear();
        build(m_rows);
        if (!m_filter.IsEmpty()) {
            m_shown = Matching(m_filter, nullptr);
            m_filtered = true;
        }
        endResetModel();
    }

    // Adds `rows` after the rows there are, taking their entry references; `folders` gives the
    // folder (AddFolder) of each.
    void Append(std::vector<EntryRow>& rows, std::vector<int>& folders);
    // The rows of a search of the whole backup lie in folders of any depth: each folder by its
    // names from the top of the backup (the Folder column shows them after "/", joined by "/").
    // Kept beside the rows, not in them, so that a folder's rows stay as small as they were (a
    // sort moves every row). A refill forgets them.
    int AddFolder(QStringList names);
    QStringList FolderNames(int folder) const;
    // The folder of the row shown at `i`; -1 for a folder's own rows.
    int RowFolder(int i) const;

    // Puts all rows, shown or not, in the order `order` gives (the row that goes to place i is
    // order[i], each row once; indexes of AllRow) as one layout change: the views, the selection,
    // the current item and every persistent index follow their rows, and row order stays item
    // index order.
    void Reorder(const std::vector<int>& order);

    // Shows only the rows `filter` matches, as one layout change: the selection, the current item
    // and the persistent indexes of rows still shown follow them; those of rows left out go.
    void SetFilter(const CNameFilter& filter);
    const CNameFilter& Filter() const { return m_filter; }

    // A row shown, by item index.
    const EntryRow* Row(int i) const {
        if (i < 0 || i >= rowCount()) return nullptr;
        return &m_rows[static_cast<std::size_t>(m_filtered ? m_shown[static_cast<std::size_t>(i)] : i)];
    }
    // The place among all rows (AllRow) of the row shown at `i`.
    int AllIndex(int i) const { return m_filtered ? m_shown[static_cast<std::size_t>(i)] : i; }
    // Every row, those the filter leaves out too, in their order.
    int AllCount() const { return static_cast<int>(m_rows.size()); }
    const EntryRow* AllRow(int i) const { return i >= 0 && i < AllCount() ? &m_rows[static_cast<std::size_t>(i)] : nullptr; }
    // Hands the shown row's entry reference to the caller and leaves the row without one.
    IStream* TakeEntry(int i);

private:
    // The rows `filter` matches in order, tested among `among` (rows in order) or all.
    std::vector<int> Matching(const CNameFilter& filter, const std::vector<int>* among) const;
    // Makes the rows shown those of `shown` (all when `filtered` is false), moving the persistent
    // indexes with their rows; `newRow` maps every row's old place in m_rows to its new one
    // (none: the rows stay where they are), and `move` moves them once the views are told.
    void ShowRows(bool filtered, std::vector<int> shown, const std::vector<int>* newRow,
                  const std::function<void()>& move = {});
    // Puts m_rows in the order `order` gives, in place.
    void Permute(const std::vector<int>& order);

    QList<EntryColumn> m_columns;
    std::vector<EntryRow> m_rows;
    std::vector<QStringList> m_folders;
    std::vector<int> m_rowFolders;  // empty, or one for each row
    CNameFilter m_filter;
    bool m_filtered = false;
    std::vector<int> m_shown;  // while m_filtered: the places in m_rows of the rows shown, ascending
};
