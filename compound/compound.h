// The structured-storage service: opens compound files read-only as IStorage objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "compound/file_problem.h"
#include "platform/unknown.h"

// Opens a compound file as its root storage, read-only. Modes that would write or create are
// refused with STG_E_ACCESSDENIED, and so is anything but a regular file (a folder, a named pipe,
// a device), at once, without waiting for a writer to appear.
//
// No call of this service, nor of the objects it hands out, lets an exception out: where memory
// runs out they answer E_OUTOFMEMORY. What open allocates is bounded by what the file's own tables
// describe, never by the file's apparent size (a sparse file can claim terabytes), and the FAT and
// the directory by the data the file holds: tables claimed over a sparse file's holes are read
// only as far as a few times what it holds, and the cut is one of the file's problems (see
// CheckStorageFile).
HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                       IStorage** ppstgOpen);

namespace cfb {

// The same as StgOpenStorage with a narrow path, and with `why` set to what is wrong with the
// file when it cannot be opened.
HRESULT OpenStorageFile(const std::string& path, DWORD grfMode, IStorage** out, std::string* why);
// Why a file could not be opened, in words for the user, from OpenStorageFile's result and `why`:
// a file missing or unreadable is said plainly; for the rest, what kind of failure it is and then
// the detail ("not a compound file: ...").
std::string OpenFailureText(HRESULT hr, const std::string& why);

// Looks at the whole file behind a root storage and reports what is damaged: chains, shared
// sectors, sibling trees and, with `readStreams`, streams that cannot be read to their end.
// E_INVALIDARG when `root` is not one of ours.
HRESULT CheckStorageFile(IStorage* root, std::vector<FileProblem>& problems, bool readStreams = true);

// Where a stream of ours keeps a byte range in the storage file, so that a copy can go from file
// to file without passing through the program. Fails (E_NOINTERFACE) for streams kept inside the
// mini stream, unless `small` asks for them too (their pieces may then be as short as 64 bytes,
// for a reader that reads them with pread rather than a copy in the kernel), and for objects that
// are not ours; STG_E_DOCFILECORRUPT for a range that runs into another element's sectors (see
// OpenEntryStream) or, for a small stream, past the mini stream's end.
struct FileExtent {
    uint64_t offset;
    uint64_t length;
};
HRESULT GetStreamExtents(IStream* stream, uint64_t pos, uint64_t count, int* fd, std::vector<FileExtent>& extents,
                         bool small = false);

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

// Elements reached through their directory entry, never looked up again by name: two elements of
// one folder may share a name (or differ only after a zero unit), and a name finds the first.
//
// The entry an element of ours stands for: a storage's or stream's own (0 for the root); for an
// enumerator, the element its last Next handed out last, STG_E_INVALIDFUNCTION when it has handed
// out nothing since it was made, reset or skipped. Entry numbers are the file's own, as `check`
// reports them. E_NOINTERFACE for null and for objects that are not ours.
HRESULT GetEntryIndex(IUnknown* element, uint32_t& entry);
// Where the data of stream entry `entry` (of the file `from` was made from) begins, as a key for
// reading many streams in the order they lie in the file: streams in the mini stream by their
// first mini sector, before the others by their first sector. Nothing is read or checked.
// STG_E_FILENOTFOUND when the entry is no stream; E_NOINTERFACE when `from` is not ours.
HRESULT GetStreamPlace(IUnknown* from, uint32_t entry, uint64_t& place);
// Opens entry `entry` of the file that `from` (any storage, stream or enumerator of ours) was made
// from, as a storage or a stream, also one that no folder lists (the root itself is not opened
// this way). STG_E_FILENOTFOUND when there is no such entry of that kind; modes as for
// IStorage::OpenStorage and OpenStream (read-only, STGM_SHARE_EXCLUSIVE); E_NOINTERFACE when
// `from` is not ours.
//
// A stream's sectors are given to its entry when it is first opened, for as long as the file is
// open, whichever way it is opened (by name too). A stream whose chain runs into sectors that the
// file's tables or another entry's stream already hold (a cross-linked chain) reads up to that
// sector and fails there with STG_E_DOCFILECORRUPT; one whose first sector is already held does
// not open (STG_E_DOCFILECORRUPT). Opening the same entry again is no conflict.
HRESULT OpenEntryStorage(IUnknown* from, uint32_t entry, DWORD grfMode, IStorage** out);
HRESULT OpenEntryStream(IUnknown* from, uint32_t entry, DWORD grfMode, IStream** out);
// What OpenEntryStream does to stream entry `entry` but hand out a stream: its sectors given to
// it, for a caller that opens many streams in another order than it must claim them in. Fails
// where OpenEntryStream fails (its sectors then claimed as that leaves them); else `place` is as
// GetStreamPlace gives it. Opening the entry later claims nothing new.
HRESULT ClaimEntryStream(IUnknown* from, uint32_t entry, uint64_t& place);
// For a salvage of a damaged file: opens the stream of entry `entry` even when OpenEntryStream
// refuses it for damage (a chain that breaks or leaves the file, a file cut short inside it, a
// chain that runs into another element's sectors). It reads its bytes from the first up to the
// damage (GetStreamReach says how many); a read past them fails with STG_E_DOCFILECORRUPT. Its
// sectors are not given to its entry, so that a sound stream opened later keeps its own. Errors
// otherwise as for OpenEntryStream.
HRESULT OpenSalvageStream(IUnknown* from, uint32_t entry, DWORD grfMode, IStream** out);
// What of a stream of ours can be read: its first `readable` bytes of `size`; the rest (`size -
// readable`, the bytes missing) lies past the end of the file (`fileEnds`: the file was cut
// short) or behind the damage `why` says (empty when nothing is missing). For any stream of ours,
// opened for a salvage or not. E_NOINTERFACE for null and for objects that are not ours.
struct StreamReach {
    uint64_t size = 0;
    uint64_t readable = 0;
    bool fileEnds = false;
    std::string why;
    uint64_t Missing() const { return size - readable; }
};
HRESULT GetStreamReach(IStream* stream, StreamReach& reach);
// Why the stream of entry `entry` (of the file `from` belongs to) is damaged, in words: the reason
// an open refuses it with STG_E_DOCFILECORRUPT. Empty when it is sound. E_NOINTERFACE when `from`
// is not ours, STG_E_FILENOTFOUND when the entry is no stream.
HRESULT GetStreamFault(IUnknown* from, uint32_t entry, std::string& why);
// The element an enumerator of ours handed out last, opened through its entry; errors as for
// GetEntryIndex and the two above.
HRESULT OpenLastListedStorage(IEnumSTATSTG* elements, DWORD grfMode, IStorage** out);
HRESULT OpenLastListedStream(IEnumSTATSTG* elements, DWORD grfMode, IStream** out);
// The entry of the element of `storage` (one of ours) named `name`, every unit of it, zero units
// inside included: the element OpenStorage and OpenStream would find by that name, were names not
// ended at their first zero unit. STG_E_FILENOTFOUND when there is none, STG_E_INVALIDNAME for a
// name longer than a directory entry holds, E_NOINTERFACE when `storage` is not ours.
HRESULT FindChildEntry(IStorage* storage, std::u16string_view name, uint32_t& entry);
// Whether two stored names of one folder's elements stand together where the folder lists its
// elements: the order a folder lists them in compares names up to their first zero unit, folded
// to upper case, so elements of the same name are neighbours among those this says are alike.
bool ListedTogether(std::u16string_view a, std::u16string_view b);
// Directory entries that no folder lists (orphans), as a damaged sibling tree or an overwritten
// parent entry leaves them: the tops only (what an orphan storage lists is reached through it,
// with OpenEntryStorage), in entry order.
struct OrphanEntry {
    uint32_t entry;
    std::u16string name;  // every stored unit
    bool storage;
    uint64_t size;        // a stream's; 0 for a storage
    // Empty when it is sound: its name, and its chain (for a storage, every chain below it)
    // neither loops, leaves the file nor runs into another element's sectors. Otherwise why not.
    std::string problem;
};
// The chains of the elements the folders list are given to them first (see OpenEntryStream), so
// that an orphan crossing a live element is the one reported. Linear in the file's entries.
// E_INVALIDARG when `root` is not one of ours.
HRESULT ListOrphans(IStorage* root, std::vector<OrphanEntry>& orphans);

// The identity (st_dev, st_ino) of the file an element of ours is read from, as it was when the
// file was opened, so that a caller can tell that a path it is about to write is that very file.
// `element`: a root storage, any storage, stream or enumerator made from it. E_NOINTERFACE for
// null and for objects that are not ours.
HRESULT GetFileIdentity(IUnknown* element, dev_t& dev, ino_t& ino);

// The descriptor the file of an element of ours is read through (owned by the file: valid while
// any element of it is held; read it with pread only). E_NOINTERFACE as GetFileIdentity.
HRESULT GetFileDescriptor(IUnknown* element, int& fd);

}  // namespace cfb
