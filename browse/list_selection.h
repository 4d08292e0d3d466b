// The entry list's selection as the clipboard data object sees it. The list owns this adapter
// and lets it go first when it is destroyed, so that a data object still on the clipboard finds
// the list gone (its weak reference expired) instead of reaching into a deleted window.
#pragma once

#include "extract/entry_selection.h"

class CEntryList;

class CListSelection final : public IEntrySelection {
public:
    explicit CListSelection(const CEntryList& list) : m_list(list) {}
    int SelectedCount() override;
    int NextSelected(int index) override;
    IStream* ItemEntry(int index) override;

private:
    const CEntryList& m_list;
};
