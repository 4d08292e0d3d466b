#include "browse/storage_tree.h"

#include <QHeaderView>

#include "browse/entry_list.h"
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

QString NameToLabel(const char16_t* name) {
    if (!name) return QString();
    return QString::fromStdString(platform::ToNarrow(std::u16string_view(name, platform::WideLength(name))));
}

// Names are compared the way a person reads a sorted folder: without regard to case first, so
// that "apple" and "Banana" stand in that order; the case decides only between equal names.
bool LabelLess(const QString& a, const QString& b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
}

}  // namespace

CStorageTree::CStorageTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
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

QTreeWidgetItem* CStorageTree::InsertSorted(QTreeWidgetItem* parent, const QString& label, int image,
                                            IStorage* storage) {
    auto* item = new CStorageItem(label);
    item->storage = storage;
    if (image >= 0 && image + 1 < m_images.size()) {
        // The selected image shows while the item is selected.
        QIcon icon;
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Active})
            icon.addPixmap(m_images[image].pixmap(16, 16), mode, QIcon::Off);
        icon.addPixmap(m_images[image + 1].pixmap(16, 16), QIcon::Selected, QIcon::Off);
        item->setIcon(0, icon);
    }
    const int count = parent ? parent->childCount() : topLevelItemCount();
    int lo = 0, hi = count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const QTreeWidgetItem* other = parent ? parent->child(mid) : topLevelItem(mid);
        if (LabelLess(label, other->text(0))) hi = mid;
        else lo = mid + 1;
    }
    if (parent) parent->insertChild(lo, item);
    else insertTopLevelItem(lo, item);
    return item;
}

bool CStorageTree::OpenFile(const QString& path) {
    const std::u16string wide = path.toStdU16String();
    ComPtr<IStorage> root;
    if (StgOpenStorage(wide.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put()) != S_OK)
        return false;
    STATSTG st{};
    if (root->Stat(&st, STATFLAG_DEFAULT) != S_OK) {
        CoTaskMemFree(st.pwcsName);
        return false;
    }
    const QString label = NameToLabel(st.pwcsName);
    CoTaskMemFree(st.pwcsName);

    QTreeWidgetItem* item = InsertSorted(nullptr, label, 0, root.Detach());
    FillItem(item, 1);
    setCurrentItem(item);
    expandItem(item);
    return true;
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
    for (;;) {
        STATSTG st{};
        ULONG fetched = 0;
        if (FAILED(elements->Next(1, &st, &fetched))) return false;
        if (fetched == 0) return true;
        if (st.type == STGTY_STORAGE && st.pwcsName) {
            ComPtr<IStorage> child;
            if (OpenListedStorage(storage.Get(), elements.Get(),
                                  std::u16string(st.pwcsName, platform::WideLength(st.pwcsName)), child) != S_OK) {
                CoTaskMemFree(st.pwcsName);
                return false;
            }
            QTreeWidgetItem* added = InsertSorted(item, NameToLabel(st.pwcsName), 2, child.Detach());
            if (depth > 1) FillItem(added, depth - 1);
        }
        CoTaskMemFree(st.pwcsName);
    }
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
