// The folder tree and the entry list joined as the main window joins them, without the window.
#pragma once

#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"

namespace viewertest {

struct Panes {
    CStorageTree tree;
    CEntryList list;
    Panes() {
        tree.SetImages(res::TreeImages());
        tree.SetEntryList(&list);
    }
};

}  // namespace viewertest
