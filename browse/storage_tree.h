// The left pane: every opened backup file as a top-level item, its storages (the backup's
// folders) below, filled lazily as items are expanded. Each item holds one counted reference to
// its storage and gives it back when the item is deleted.
#pragma once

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
    void SetImages(QList<QIcon> images) { m_images = std::move(images); }

    // The open dialog's filters, the first one selected.
    static QStringList OpenFileFilters();

    // Opens a compound file read-only and adds it as a new top-level item, which becomes
    // selected. False, with nothing changed, when the file cannot be opened as one.
    bool OpenFile(const QString& path);
    // Makes sure `item` has its sub-storages as children, and, for depth 2, their children too.
    bool FillItem(QTreeWidgetItem* item, unsigned depth);
    // The caret item's storage with a reference of its own, or false with `out` empty.
    bool GetSelectedStorage(ComPtr<IStorage>& out) const;
    // Gives back the storage reference that a deleted item held; true when it had one.
    static bool ReleaseItemStorage(QTreeWidgetItem* item);
    // Selects the parent of the caret item; nothing at a top-level item or with no selection.
    void SelectParent();

    // The storage an item holds (no reference added), for tests and callers that only look.
    static IStorage* ItemStorage(const QTreeWidgetItem* item);

private:
    void OnSelChanged(QTreeWidgetItem* item);
    QTreeWidgetItem* InsertSorted(QTreeWidgetItem* parent, const QString& label, int image, IStorage* storage);

    QPointer<CEntryList> m_pList;  // the list may go before the tree
    QList<QIcon> m_images;
};
