/*
 * Forwards each selection query to the live entry list, storing no answers itself.
 */
#include "browse/list_selection.h"

#include "browse/entry_list.h"

int CListSelection::SelectedCount() { return m_list.GetSelectedCount(); }
int CListSelection::NextSelected(int index) { return m_list.GetNextSelected(index); }
// No reference is added for the caller; the list's row keeps its own.
IStream* CListSelection::ItemEntry(int index) { return m_list.GetItemEntry(index); }
