// What the viewer's tests read back from the tree and the list: labels, one column's texts, and
// the names a storage enumerates.
#pragma once

#include <QStringList>
#include <QTreeWidgetItem>

#include "browse/entry_list.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/unknown.h"

namespace viewertest {

inline QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& label) {
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0) == label) return item->child(i);
    return nullptr;
}

inline QStringList Column(const CEntryList& list, int column = 0) {
    QStringList out;
    for (int i = 0; i < list.ItemCount(); ++i) out << list.ItemText(i, column);
    return out;
}

// The names of a storage's streams in the order the storage enumerates them.
inline QStringList EnumeratedStreams(IStorage* storage) {
    QStringList out;
    ComPtr<IEnumSTATSTG> e;
    storage->EnumElements(0, nullptr, 0, e.Put());
    STATSTG st{};
    ULONG n = 0;
    while (e->Next(1, &st, &n) == S_OK && n == 1) {
        if (st.type == STGTY_STREAM) out << QString::fromStdU16String(st.pwcsName);
        CoTaskMemFree(st.pwcsName);
        st = {};
    }
    return out;
}

}  // namespace viewertest
