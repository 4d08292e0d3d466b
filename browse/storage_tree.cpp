#include "browse/storage_tree.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>
#include <vector>

#include "browse/entry_list.h"
#include "browse/file_types.h"
#include "compound/compound.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "storage/open_listed.h"

namespace {

// A tree item that owns one counted storage reference, given back when the item is deleted,
// whichever way it goes: the tree destroyed, the item removed, or its parent deleted.
class CStorageItem final : public QTreeWidgetItem {
public:
    explicit CStorageItem(const QString& label) : QTreeWidgetItem(QStringList{label}) {}
    ~CStorageItem() override { CStorageTree::ReleaseItemStorage(this); }
    IStorage* storage = nullptr;  // owned reference
};

// Names are compared the way a person reads a sorted folder: without regard to case first, so
// that "apple" and "Banana" stand in that order; the case decides only between equal names.
bool LabelLess(const QString& a, const QString& b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
}

}  // namespace

CStorageTree::CStorageTree(QWidget* parent) : QTreeWidget(parent) {
    setAccessibleName(QStringLiteral("Folders"));
    setHeaderHidden(true);
    setColumnCount(1);
    // Hidden, but read out by a screen reader as the column's name.
    setHeaderLabels({accessibleName()});
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setExpandsOnDoubleClick(true);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    // Expansion fills two levels below the item, so every visible item shows an expand button
    // exactly when its storage has sub-storages.
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { FillItem(item, 2); });
    connect(this, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelChanged(current); });
}

CStorageTree::~CStorageTree() {
    // The items go now, while the tree is still whole; each gives back its storage. Their going
    // is no selection change for the list to follow.
    m_pList = nullptr;
    blockSignals(true);
    clear();
}

QStringList CStorageTree::OpenFileFilters() {
    return {QStringLiteral("Structured Storage File (*.stg)"), QStringLiteral("All Files (*.*)")};
}

IStorage* CStorageTree::ItemStorage(const QTreeWidgetItem* item) {
    auto* own = dynamic_cast<const CStorageItem*>(item);
    return own ? own->storage : nullptr;
}

bool CStorageTree::ReleaseItemStorage(QTreeWidgetItem* item) {
    auto* own = dynamic_cast<CStorageItem*>(item);
    if (!own || !own->storage) return false;
    std::exchange(own->storage, nullptr)->Release();
    return true;
}

void CStorageTree::SetImages(QList<QIcon> images) {
    // Two icons, made here once and shared by every item: the file's and the folders'. Each
    // shows its selected picture while the item is selected.
    const auto pair = [&images](int image) {
        QIcon icon;
        if (image < 0 || image + 1 >= images.size()) return icon;
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Active})
            icon.addPixmap(images[image].pixmap(16, 16), mode, QIcon::Off);
        icon.addPixmap(images[image + 1].pixmap(16, 16), QIcon::Selected, QIcon::Off);
        return icon;
    };
    m_fileIcon = pair(0);
    m_folderIcon = pair(2);
}

QTreeWidgetItem* CStorageTree::MakeItem(const QString& label, const QIcon& icon, IStorage* storage) {
    auto* item = new CStorageItem(label);
    item->storage = storage;
    if (!icon.isNull()) item->setIcon(0, icon);
    return item;
}

QTreeWidgetItem* CStorageTree::InsertSorted(QTreeWidgetItem* item) {
    const QString label = item->text(0);
    int lo = 0, hi = topLevelItemCount();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (LabelLess(label, topLevelItem(mid)->text(0))) hi = mid;
        else lo = mid + 1;
    }
    insertTopLevelItem(lo, item);
    return item;
}

bool CStorageTree::OpenFile(const QString& path, QString* why) {
    ComPtr<IStorage> root;
    std::string reason;
    const HRESULT hr = cfb::OpenStorageFile(platform::ToNarrow(path.toStdU16String()), STGM_READ | STGM_SHARE_DENY_WRITE,
                                            root.Put(), &reason);
    if (hr != S_OK) {
        if (why) *why = QString::fromStdString(cfb::OpenFailureText(FAILED(hr) ? hr : E_FAIL, reason));
        return false;
    }
    STATSTG st{};
    if (root->Stat(&st, STATFLAG_DEFAULT) != S_OK) {
        CoTaskMemFree(st.pwcsName);
        if (why) *why = QString::fromUtf8(StatusText(E_FAIL));
        return false;
    }
    const QString label = NameToLabel(st.pwcsName);
    CoTaskMemFree(st.pwcsName);
    AddRoot(root.Detach(), label);
    return true;
}

QTreeWidgetItem* CStorageTree::AddRoot(IStorage* root, const QString& label) {
    QTreeWidgetItem* item = InsertSorted(MakeItem(label, m_fileIcon, root));
    FillItem(item, 1);
    setCurrentItem(item);
    expandItem(item);
    return item;
}

bool CStorageTree::FillItem(QTreeWidgetItem* item, unsigned depth) {
    if (!item) return false;
    if (item->childCount() > 0) {
        if (depth < 2) return true;
        for (int i = 0; i < item->childCount(); ++i) FillItem(item->child(i), depth - 1);
        return true;
    }
    ComPtr<IStorage> storage = ComPtr<IStorage>::Share(ItemStorage(item));
    if (!storage) return false;
    ComPtr<IEnumSTATSTG> elements;
    if (storage->EnumElements(0, nullptr, 0, elements.Put()) != S_OK) return false;

    // The sub-storages are gathered first and go into the tree sorted, in one insertion: one by
    // one in sorted place, each would move every sibling after it.
    struct Child {
        QString folded;  // the label with its case folded, worked out once for the sort
        QTreeWidgetItem* item;
    };
    std::vector<Child> found;
    bool complete = true;
    for (;;) {
        STATSTG st{};
        ULONG fetched = 0;
        if (FAILED(elements->Next(1, &st, &fetched))) {
            complete = false;
            break;
        }
        if (fetched == 0) break;
        if (st.type == STGTY_STORAGE && st.pwcsName) {
            ComPtr<IStorage> child;
            // A sub-storage that cannot be opened is left out; its siblings still are listed.
            if (OpenListedStorage(storage.Get(), elements.Get(), std::u16string(st.pwcsName, platform::WideLength(st.pwcsName)),
                                  child) == S_OK) {
                const QString label = NameToLabel(st.pwcsName);
                found.push_back({label.toCaseFolded(), MakeItem(label, m_folderIcon, child.Detach())});
            } else {
                complete = false;
            }
        }
        CoTaskMemFree(st.pwcsName);
    }
    // The order of LabelLess, from the folded labels.
    std::sort(found.begin(), found.end(), [](const Child& a, const Child& b) {
        const int c = QString::compare(a.folded, b.folded, Qt::CaseSensitive);
        return c != 0 ? c < 0 : QString::compare(a.item->text(0), b.item->text(0), Qt::CaseSensitive) < 0;
    });
    QList<QTreeWidgetItem*> children;
    children.reserve(static_cast<qsizetype>(found.size()));
    for (const Child& child : found) children.append(child.item);
    item->addChildren(children);
    if (depth > 1)
        for (QTreeWidgetItem* child : children) FillItem(child, depth - 1);
    return complete;
}

void CStorageTree::keyPressEvent(QKeyEvent* event) {
    QTreeWidgetItem* item = currentItem();
    if (event->key() == Qt::Key_Left && !(event->modifiers() & ~Qt::KeypadModifier) && item && item->childCount() == 0 &&
        item->parent()) {
        setCurrentItem(item->parent());
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

QItemSelectionModel::SelectionFlags CStorageTree::selectionCommand(const QModelIndex& index, const QEvent* event) const {
    const QItemSelectionModel::SelectionFlags flags = QTreeWidget::selectionCommand(index, event);
    if (!index.isValid() || (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)))
        return QItemSelectionModel::NoUpdate;
    return flags;
}

bool CStorageTree::GetSelectedStorage(ComPtr<IStorage>& out) const {
    out = ComPtr<IStorage>::Share(ItemStorage(currentItem()));
    return static_cast<bool>(out);
}

void CStorageTree::SelectParent() {
    QTreeWidgetItem* item = currentItem();
    if (item && item->parent()) setCurrentItem(item->parent());
}

void CStorageTree::OnSelChanged(QTreeWidgetItem* item) {
    ComPtr<IStorage> storage;
    GetSelectedStorage(storage);
    if (m_pList) m_pList->ShowStorage(storage.Get());
    if (item) expandItem(item);
}

bool CStorageTree::SelectPath(IStorage* root, const QStringList& names) {
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; i < topLevelItemCount() && !item; ++i)
        if (ItemStorage(topLevelItem(i)) == root) item = topLevelItem(i);
    for (const QString& name : names) {
        if (!item) return false;
        FillItem(item, 1);
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && !next; ++i)
            if (item->child(i)->text(0) == name) next = item->child(i);
        item = next;
    }
    if (!item) return false;
    for (QTreeWidgetItem* up = item->parent(); up; up = up->parent()) up->setExpanded(true);
    setCurrentItem(item);
    scrollToItem(item);
    return true;
}
