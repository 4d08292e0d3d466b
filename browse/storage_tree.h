// The left pane: every opened backup file as a top-level item, its storages (the backup's
// folders) below, filled lazily as items are expanded. Each item holds one counted reference to
// its storage and gives it back when the item is deleted.
#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTreeWidget>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

class CEntryList;

class CStorageTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit CStorageTree(QWidget* parent = nullptr);
    ~CStorageTree() override;

    // The list that the selection change hands the selected storage to (may be none).
    void SetEntryList(CEntryList* list) { m_pList = list; }
    // The six images; 0/1 for a file's top item (normal/selected), 2/3 for folders.
    void SetImages(QList<QIcon> images);

    // The open dialog's filters, the first one selected.
    static QStringList OpenFileFilters();

    // Opens a compound file read-only and adds it as a new top-level item, which becomes
    // selected. False, with nothing changed and `why` (if given) set to the reason in words, when
    // the file cannot be opened as one.
    bool OpenFile(const QString& path, QString* why = nullptr);
    // Adds an open root storage as a new top-level item labelled `label`, fills it, selects and
    // expands it; the item takes over the reference.
    QTreeWidgetItem* AddRoot(IStorage* root, const QString& label);
    // Makes sure `item` has its sub-storages as children, and, for depth 2, their children too.
    // A sub-storage that cannot be opened is passed over and the others are listed; false when
    // one was passed over or the storage could not be enumerated to its end.
    bool FillItem(QTreeWidgetItem* item, unsigned depth);
    // The caret item's storage with a reference of its own, or false with `out` empty.
    bool GetSelectedStorage(ComPtr<IStorage>& out) const;
    // Gives back the storage reference that a deleted item held; true when it had one.
    static bool ReleaseItemStorage(QTreeWidgetItem* item);
    // Selects the parent of the caret item; nothing at a top-level item or with no selection.
    void SelectParent();

    // Selects the folder reached from the top-level item of `root` by the folder names `names`
    // (the first folder of a name where several share it); false, with nothing changed, when
    // there is no such folder.
    bool SelectPath(IStorage* root, const QStringList& names);

    // The storage an item holds (no reference added), for tests and callers that only look.
    static IStorage* ItemStorage(const QTreeWidgetItem* item);

protected:
    // Left on an item without sub-folders goes to its parent at once: such an item counts as
    // expanded (every selected item is), and the view would first collapse nothing.
    void keyPressEvent(QKeyEvent* event) override;
    // A click never leaves the tree without a selected item: Ctrl+click on the selected item,
    // or a click beside the items, keeps it, so the list and the commands that act on the
    // selected folder always agree with what the tree shows.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;

private:
    void OnSelChanged(QTreeWidgetItem* item);
    // A new item that owns `storage`; the icon is shared, not copied per item.
    static QTreeWidgetItem* MakeItem(const QString& label, const QIcon& icon, IStorage* storage);
    // Puts a new top-level item in its sorted place among the others.
    QTreeWidgetItem* InsertSorted(QTreeWidgetItem* item);

    QPointer<CEntryList> m_pList;  // the list may go before the tree
    QIcon m_fileIcon;    // top-level items
    QIcon m_folderIcon;  // every other item
};
