// What the clipboard data object needs of the entry list: its selection, walked in item index
// order, and each item's entry stream. The viewer's list answers through an implementation of
// this; tests answer from a plain table, with no window.
#pragma once

#include "platform/unknown.h"

class IEntrySelection {
public:
    virtual ~IEntrySelection() = default;

    // How many items are selected.
    virtual int SelectedCount() = 0;
    // The first selected item after `index` in item index order; -1 starts before the first
    // item. -1 when there is none.
    virtual int NextSelected(int index) = 0;
    // The item's entry stream, or null for an item without one. No reference is added: the list
    // keeps the item's own, and the caller takes one of its own if it keeps the stream.
    virtual IStream* ItemEntry(int index) = 0;
};
