// The right pane: the backup entries (streams) of the storage selected in the tree, with icon,
// name, size, type and time, in four views over one item model and one shared selection.
#pragma once

#include <QHash>
#include <QLocale>
#include <QStackedWidget>
#include <QStyleOptionViewItem>
#include <cstdint>
#include <memory>
#include <vector>

#include "browse/entry_model.h"
#include "platform/com_ptr.h"
#include "platform/unknown.h"
#include "res/resources.h"

class IEntrySelection;

class QAbstractItemView;
class QListView;
class QTreeView;
class QItemSelectionModel;
class QFontMetrics;

class CEntryList : public QStackedWidget {
    Q_OBJECT
public:
    explicit CEntryList(QWidget* parent = nullptr);
    ~CEntryList() override;

    // Lists the streams of `storage`; nothing happens when it is the storage already shown
    // (compared by identity), and none empties the list.
    void ShowStorage(IStorage* storage);
    // Refills the list from m_spStorage.
    void Fill();
    // The storage shown, no reference added; null when none.
    IStorage* Storage() const { return m_spStorage.Get(); }
    // What kept the last fill from listing the whole storage (the sound part is listed all the
    // same): the failure of its listing, STG_E_DOCFILECORRUPT for a damaged list of elements;
    // S_OK when nothing did.
    HRESULT ListStatus() const { return m_listStatus; }
    // Adds `count` columns from the strings firstId, firstId + 1, ...; false when a string is
    // missing or empty (the columns added before it stay).
    bool CreateColumns(int firstId, int count);
    // Switches to the view of a view command (Details, Small Icon, Large Icon, List); any other
    // id changes nothing. Always true.
    bool SetViewMode(int commandId);
    // Gives back the entry stream that item `index` holds; true when it had one.
    bool ReleaseItemEntry(int index);
    // Item `index`'s entry stream, no reference added; null when it has none.
    IStream* GetItemEntry(int index) const;

    // A click on column `column`: sorts the items by it, ascending, or descending when the last
    // sort was an ascending one by this same column (m_nSortKey holds that key). A refill keeps
    // m_nSortKey and is not sorted. Indexes that name no column change nothing. Always true.
    bool SortByColumn(int column);
    // Orders two items for sort key `key` (column index + 1; negative for descending, 0 for no
    // order) from their entries' statistics, none for an item without an entry stream. Negative
    // puts `a` first. Items without an entry stream come first whatever the direction.
    static int CompareEntries(const EntryStat* a, const EntryStat* b, int key);
    // The statistics of an entry stream, read once through its Stat with the name.
    static EntryStat ReadEntryStat(IStream* entry);

    // The selection, in item index order, for the commands that act on selected entries. Both
    // answer from the selected rows in order, worked out once after each change of the selection
    // (or of the rows under it) when first asked: a walk over s selected items costs O(s log s)
    // however many ranges a sort has split the selection into.
    int GetSelectedCount() const;
    // The first selected item after `after` (-1 to start), or -1 when there is none.
    int GetNextSelected(int after) const;
    // The selection for a reader that may outlive the list (the clipboard): expires with it.
    std::weak_ptr<IEntrySelection> SelectionSource() const { return m_spSelection; }

    // The rows of a search of the whole backup, in place of a folder's: BeginFound empties the
    // list; AddFound makes the row of an element just listed by `elements` of `parent` (a
    // stream of any folder) that lies in `folder` (the model's AddFolder) and holds it back
    // until FlushFound shows the rows held (so that a search adds its rows in batches); null
    // when the element has no row. DropLastFound forgets the row last made (one that a search's
    // other conditions turn down).
    void BeginFound();
    const EntryRow* AddFound(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, const STATSTG& stat, int folder);
    void DropLastFound();
    void FlushFound();

    // The items shown: all of the folder's, or those the filter leaves.
    int ItemCount() const;
    // All of the folder's items, shown or not.
    int TotalCount() const { return m_pModel->AllCount(); }
    // Narrows the items shown to those whose names `text` matches (CNameFilter); empty shows all.
    // The filter stays for the folders shown after, until it is changed.
    void SetFilter(const QString& text);
    QString FilterText() const { return m_filterText; }
    // The bytes of the selected items, as their Size(Byte) column says them.
    uint64_t GetSelectedBytes() const;
    QString ItemText(int index, int column) const;
    int ViewCommand() const { return m_nViewCommand; }
    CEntryModel* Model() const { return m_pModel; }
    QTreeView* DetailsView() const { return m_pDetails; }
    QListView* IconView() const { return m_pIcons; }
    QAbstractItemView* CurrentView() const;
    // Where a context menu asked for from the keyboard opens, on the screen: at the current
    // item of the view shown, or at the view's top left when it has none in sight.
    QPoint ContextMenuPoint() const;
    QItemSelectionModel* Selection() const;

    // A width from a column string in pixels of the font measured by `metrics`.
    static int ColumnPixels(int width, const QFontMetrics& metrics);
    // Whether an item drawn with `option` shows only part of its text.
    static bool IsTextCutOff(const QStyleOptionViewItem& option);
    // Widens each column whose longest text in the rows would be cut at its width from the column
    // string, up to three times that width, so that it starts wide enough; a column the user has
    // sized keeps the user's width. Each fill does it once, measuring a few of the longest texts.
    void FitColumns();
    // Whether the Details view shows only part of the text of the cell (`row`, `column`) at the
    // column's width.
    bool IsCellCutOff(int row, int column) const;
    // The cell of one item in an icon view (Large Icon, Small Icon, List) in the list's font.
    QSize GridSize(int commandId) const;

    // Splits a column string "title|alignment|width" the way the column table states it.
    static void ParseColumnText(const QString& text, QString& title, int& align, int& width);
    // The Size(Byte) and Modify texts in a locale (the default locale in the list).
    static QString FormatSize(uint64_t size, const QLocale& locale);
    static QString FormatTime(uint64_t filetime, const QLocale& locale);

    ComPtr<IStorage> m_spStorage;
    int m_nEntryFormat = res::IDS_ENTRY_FORMAT;
    int m_nSortKey = 0;

signals:
    // A right click (`fromKeyboard` false: the menu goes where the pointer is) or the Menu key
    // on a view of the list.
    void ContextMenuRequested(bool fromKeyboard);
    void ColumnClicked(int column);

protected:
    void changeEvent(QEvent* event) override;
    // The views' context menu events, to tell the Menu key from a click.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the rows' texts are made with, taken once for a whole fill.
    struct RowTexts {
        RowTexts(const QLocale& from, QString date, QString time);
        // FormatTime's text, each date and each time of day made once: the locale's formatting
        // costs far more than the entry it is made for, and a folder's times share their days
        // and, unless seconds are shown, their minutes.
        QString Time(uint64_t filetime);

        const QLocale& locale;
        QString dateFormat, timeFormat;
        bool timeShowsSeconds;
        QHash<int64_t, QString> dates;
        QHash<int, QString> times;
    };
    // The row of the element `elements` has just listed (`st`, whose name it frees); false when the
    // element is no stream, or cannot be opened, and has no row.
    bool MakeRow(IStorage* parent, IEnumSTATSTG* elements, STATSTG& st, RowTexts& texts, EntryRow& row);
    const std::vector<int>& SelectedRows() const;
    // The Details view's drawing option for one cell, as the view makes it to paint it.
    QStyleOptionViewItem CellOption(const QModelIndex& index, int width) const;
    // Sets a column's width as the list's own choice, not the user's.
    void SetColumnWidth(int column, int width);

    CEntryModel* m_pModel;
    HRESULT m_listStatus = S_OK;
    QTreeView* m_pDetails;
    QListView* m_pIcons;
    int m_nViewCommand;
    std::shared_ptr<IEntrySelection> m_spSelection;
    // The selected rows in ascending order, valid while m_bSelectedRowsValid holds.
    mutable std::vector<int> m_selectedRows;
    mutable bool m_bSelectedRowsValid = false;
    // A search's rows not yet shown, and what their texts are made with.
    std::vector<EntryRow> m_found;
    std::vector<int> m_foundFolders;
    int m_foundFitted = 0;  // the rows found when the columns were last fitted to them
    QLocale m_foundLocale;
    std::unique_ptr<RowTexts> m_pFoundTexts;
    QString m_filterText;
    // The columns whose widths the user has set; the list leaves them as they are.
    std::vector<bool> m_userSized;
    bool m_bSizing = false;
};
