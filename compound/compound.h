// The structured-storage service: opens compound files read-only as IStorage objects.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/unknown.h"

// Opens a compound file as its root storage, read-only. Modes that would write or create are
// refused with STG_E_ACCESSDENIED, and so is anything but a regular file (a folder, a named pipe,
// a device), at once, without waiting for a writer to appear.
//
// No call of this service, nor of the objects it hands out, lets an exception out: where memory
// runs out they answer E_OUTOFMEMORY. What open allocates is bounded by what the file's own tables
// describe, never by the file's apparent size (a sparse file can claim terabytes).
HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                       IStorage** ppstgOpen);

namespace cfb {

// The same as StgOpenStorage with a narrow path, and with `why` set to what is wrong with the
// file when it cannot be opened.
HRESULT OpenStorageFile(const std::string& path, DWORD grfMode, IStorage** out, std::string* why);

struct FileProblem {
    std::u16string path;  // element path, names joined by "/"; empty for the file as a whole
    std::vector<std::u16string> names;  // the same names one by one ("/" inside a name is no joint)
    std::string what;
    bool sharedSectors = false;  // the element's chain runs into sectors of another
};

// Looks at the whole file behind a root storage and reports what is damaged: chains, shared
// sectors, sibling trees and, with `readStreams`, streams that cannot be read to their end.
// E_INVALIDARG when `root` is not one of ours.
HRESULT CheckStorageFile(IStorage* root, std::vector<FileProblem>& problems, bool readStreams = true);

// Where a stream of ours keeps a byte range in the storage file, so that a copy can go from file
// to file without passing through the program. Fails (E_NOINTERFACE) for streams kept inside the
// mini stream and for objects that are not ours.
struct FileExtent {
    uint64_t offset;
    uint64_t length;
};
HRESULT GetStreamExtents(IStream* stream, uint64_t pos, uint64_t count, int* fd, std::vector<FileExtent>& extents);

// The name of an element exactly as its directory entry stores it: every UTF-16 unit that the
// entry's name length covers before the final terminator, zero units inside included. Stat, Next
// and the open calls stop a name at its first zero unit, so that "a\0b" and "a\0c" both show as
// "a"; callers that must not take one element for another judge them by this name.
// `element` is one of ours:
//   - a storage or stream (a clone too): its own entry's name; for the root that is the root
//     entry's name, not the path that Stat gives;
//   - an enumerator: the element its last Next handed out last (the only one, with Next(1));
//     STG_E_INVALIDFUNCTION when it has handed out nothing since it was made, reset or skipped.
// E_NOINTERFACE for null and for objects that are not ours; E_OUTOFMEMORY.
HRESULT GetStoredName(IUnknown* element, std::u16string& name);

// The identity (st_dev, st_ino) of the file an element of ours is read from, as it was when the
// file was opened, so that a caller can tell that a path it is about to write is that very file.
// `element`: a root storage, any storage, stream or enumerator made from it. E_NOINTERFACE for
// null and for objects that are not ours.
HRESULT GetFileIdentity(IUnknown* element, dev_t& dev, ino_t& ino);

// The descriptor the file of an element of ours is read through (owned by the file: valid while
// any element of it is held; read it with pread only). E_NOINTERFACE as GetFileIdentity.
HRESULT GetFileDescriptor(IUnknown* element, int& fd);

}  // namespace cfb
