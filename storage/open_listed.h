// Opening the element an enumerator has just listed, through the directory entry it was listed
// from: two elements of one folder may share a name, and looking a name up again finds the first
// of them each time.
#pragma once

#include <string>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

// Opens, read-only and for exclusive use, the element that `elements` (an enumerator of `parent`)
// handed out last. Storages and enumerators of the compound reader open it through its entry;
// those of another implementation, which know no entries, by `name`, the name that was listed.
HRESULT OpenListedStorage(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, ComPtr<IStorage>& out);
HRESULT OpenListedStream(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, ComPtr<IStream>& out);
