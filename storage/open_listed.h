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

// Opens, read-only and for exclusive use, the element of `parent` named `name`, every unit of it.
// A name lookup ends a name at its first zero unit, so a name holding one is found in the folder's
// directory entries instead and opened through its entry; another implementation, which knows no
// entries, cannot be asked for such a name (STG_E_INVALIDNAME).
HRESULT OpenNamedStorage(IStorage* parent, const std::u16string& name, ComPtr<IStorage>& out);
HRESULT OpenNamedStream(IStorage* parent, const std::u16string& name, ComPtr<IStream>& out);

// Why the compound reader refuses a stream for damage (STG_E_DOCFILECORRUPT), in its words: the
// stream of entry `entry` of the file `from` belongs to, or the element of `parent` named `name`
// (every unit of it). Empty when it cannot tell (another implementation, a sound stream).
std::string StreamDamage(IUnknown* from, uint32_t entry);
std::string StreamDamage(IStorage* parent, const std::u16string& name);
