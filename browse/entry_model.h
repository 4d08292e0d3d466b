// The entry list's items: one row per listed stream, in item index order, each holding the
// texts it shows, its icon and one counted reference to its entry stream (or none).
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    template <class Release, class Build>
    void Refill(Release release, Build build) {
        beginResetModel();
        for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) release(i);
        m_rows.clear();
        m_rows.shrink_to_fit();
        m_folders.clear();
        m_rowFolders.clear();
        build(m_rows);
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
    // The folder of row `i`; -1 for a folder's own rows.
    int RowFolder(int i) const;

    // Puts the rows in the order `order` gives (the row that goes to place i is order[i], each row
    // once) as one layout change: the views, the selection, the current item and every persistent
    // index follow their rows, and row order stays item index order.
    void Reorder(const std::vector<int>& order);

    const EntryRow* Row(int i) const { return i >= 0 && i < static_cast<int>(m_rows.size()) ? &m_rows[i] : nullptr; }
    // Hands the row's entry reference to the caller and leaves the row without one.
    IStream* TakeEntry(int i);

private:
    QList<EntryColumn> m_columns;
    std::vector<EntryRow> m_rows;
    std::vector<QStringList> m_folders;
    std::vector<int> m_rowFolders;  // empty, or one for each row
};
