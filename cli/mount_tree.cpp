/*
 * Builds the tree of nodes that a mount shows, piece by piece as it is asked for. Open takes the
 * backup and makes the root; List fills a folder on first use under m_lock, and Lookup searches
 * the sorted result. DataOf works out, under the same lock, which ranges of the backup file hold a
 * file's bytes, and Read copies from them without that lock. Open has to succeed before the other
 * calls, and a shown node keeps its address for the tree's life. Once the backup file is seen to
 * change, new listings, new mappings and reads that would return bytes end in EIO.
 */
#include "cli/mount_tree.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <unordered_set>

#include "cli/util.h"
#include "extract/name_rules.h"
#include "extract/new_file.h"
#include "extract/orphans.h"
#include "extract/outcome.h"
#include "platform/filetime.h"
#include "platform/text.h"
#include "storage/entry_stream.h"
#include "storage/opened_entry.h"
#include "storage/storage_walk.h"

namespace cli {

namespace {

// Names longer than this the kernel refuses to look up, whatever the file system.
constexpr long kNameMax = 255;

// The cast widens the high half before the shift, as a 32-bit value cannot be shifted by 32. High
// 1 and low 2 give 4294967298. Open and the folder listings take 0 to mean that no time is stored.
uint64_t FileTimeOf(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The change time is compared too because a program can set a file's modification time back but
// not its change time. A chmod or a new hard link moves it as well, so these count as a change
// although the bytes are the same.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The names a folder's listing has given out so far.
struct MountTree::Taken : std::unordered_set<std::string> {};

// Meant to run once, before other threads use the tree: it takes no lock, and a second run would
// add a node at the back while Root() went on giving the first.
bool MountTree::Open(const std::string& file, const MountShow& show) {
    m_file = file;
    m_show = show;
    if (!OpenRoot(file, m_root)) return false;
    // The state is taken through the reader's descriptor and not by path, so it describes the file
    // being read even if the path comes to name another. Unchanged compares against it from then
    // on.
    if (FAILED(cfb::GetFileDescriptor(m_root.Get(), m_fd)) || ::fstat(m_fd, &m_opened) != 0) {
        Error(file, "the backup file cannot be looked at");
        return false;
    }
    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file made by another thread in between would be made without a mask.
    m_umask = ::umask(0);
    ::umask(m_umask);
    // Everything shown is the mounting user's, as the files extract makes are.
    m_uid = ::getuid();
    m_gid = ::getgid();
    // The root must be the first node: Root() and the inode test in Attributes both find it as the
    // front of m_nodes.
    m_nodes.emplace_back();
    Node& root = m_nodes.front();
    root.folder = true;
    STATSTG st{};
    if (SUCCEEDED(m_root->Stat(&st, STATFLAG_NONAME)) && FileTimeOf(st.mtime) != 0) {
        root.filetime = FileTimeOf(st.mtime);
        root.hasTime = true;
    }
    return true;
}

// A change is final: once m_changed is set the file is not looked at again, even if its old times
// come back. An fstat that fails counts as a change.
bool MountTree::Unchanged() {
    if (m_changed.load(std::memory_order_relaxed)) return false;
    struct stat now {};
    if (::fstat(m_fd, &now) == 0 && SameFile(now, m_opened)) return true;
    // exchange gives back the old value, so when several threads notice the change together only
    // the first prints the message.
    if (!m_changed.exchange(true)) {
        std::lock_guard<std::mutex> hold(m_says);
        Error(m_file, "the backup file changed while mounted: what is not read yet gives read errors");
    }
    return false;
}

// Messages have a mutex of their own because ListLocked and DataOf call this with m_lock held, and
// a std::mutex cannot be locked again by the thread that holds it.
void MountTree::Say(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_says);
    Error(m_file, text);
}

// Call with m_lock held. A deque that grows or shrinks at its end leaves its other elements in
// place, so Node pointers stay good. The caller either puts the new node in a children list or
// takes it back before adding another.
MountTree::Node* MountTree::Add(Node* parent) {
    Node& n = m_nodes.emplace_back();
    n.parent = parent;
    return &n;
}

// Climbs to the root, putting each name in front: c, then b/c, then a/b/c. The root has no parent
// and adds nothing, so alone it gives "/".
std::string MountTree::PathOf(const Node* node) const {
    std::string path;
    for (; node && node->parent; node = node->parent) path = node->name + (path.empty() ? "" : "/" + path);
    return path.empty() ? "/" : path;
}

// The name a child is shown under: the one extract gives it on disk (`disk`), or, when extract
// would refuse that name or has given it to an element before, the entry number and the stored
// name, as lost+found names entries. False when even that is taken: the element is not shown.
bool MountTree::Name(Node* child, const std::u16string& disk, std::u16string_view stored, Taken& taken) {
    std::string narrow = platform::ToNarrow(disk);
    const restore::NameFault fault = restore::CheckName(disk);
    std::string why;
    // The first reason found is the one reported. Length is counted in bytes of the narrow name,
    // not in UTF-16 units: 255 passes, 256 does not.
    if (fault != restore::NameFault::None) why = restore::DescribeFault(fault);
    else if (static_cast<long>(narrow.size()) > kNameMax) why = restore::TooLong(narrow.size(), kNameMax);
    else if (taken.count(narrow)) why = "another element of the folder is shown under its name";
    // When two elements both come to "a", the one listed first keeps it and the second gets the
    // name with its entry number. That name is tried only once.
    if (!why.empty()) {
        narrow = platform::ToNarrow(restore::ReachableName(stored, child->entry, kNameMax));
        // The child has no name yet, so the messages give its parent's path and the stored name.
        const std::string where = PathOf(child->parent);
        if (taken.count(narrow)) {
            Say(where + ": " + Printable(stored) + " not shown: " + why + ", and its other name \"" + narrow + "\" is taken");
            return false;
        }
        Say(where + ": " + Printable(stored) + " shown as \"" + narrow + "\": " + why);
    }
    // Copied before the move in the next statement, which leaves `narrow` without a value to rely
    // on.
    child->name = narrow;
    taken.insert(std::move(narrow));
    return true;
}

// A stream met in a listing (or among the entries no folder lists), shown as an entry when it is
// one; false when it is not shown (said, or counted in `notEntries`).
bool MountTree::Entry(Node* child, storage::OpenedEntry& o, const std::u16string& prefix, Taken& taken, uint64_t& notEntries) {
    IStream* e = o.entry.Get();
    bool timeless = false;
    if (!e && m_show.salvage && o.timeless) {
        e = o.timeless.Get();
        timeless = true;
    }
    // A stream that failed to open gets its own message with the reason. One that opened but is no
    // entry is only counted, so a folder full of them gives a single line at the end of its
    // listing.
    if (!e) {
        if (FAILED(o.openResult)) Say(PathOf(child->parent) + ": an element not shown: " + o.why);
        else ++notEntries;
        return false;
    }
    child->size = o.stat.cbSize.QuadPart;
    child->filetime = FileTimeOf(o.stat.mtime);
    child->hasTime = !timeless;
    child->readOnly = (o.stat.reserved & restore::kAttrReadOnly) != 0;
    // The cast is not checked at run time: it relies on both streams an OpenedEntry can hold being
    // CEntryStream objects. DataOf later starts this many bytes into the stream.
    child->skip = static_cast<const CEntryStream*>(e)->HeaderSize();
    // An entry the backup ends inside (or damage cuts short) shows as extract --salvage writes
    // it: the bytes that exist, and so that size.
    child->missing = std::min<uint64_t>(o.missing, child->size);
    // The cap above keeps this from wrapping below zero. A size of 1000 with 300 missing shows
    // 700, and the message below adds the two up to 1000 again; 1200 missing would be capped to
    // 1000 and show 0.
    child->size -= child->missing;
    if (!Name(child, restore::DiskName(o.name, restore::ZeroUnits::Refuse, prefix, prefix.empty() ? 0 : kNameMax), o.name, taken))
        return false;
    // Has to come after Name, since PathOf builds the path from the name just given.
    if (child->missing)
        Say(PathOf(child) + ": shown in part: " + restore::PartialText(child->size, child->size + child->missing, o.fileEnds, o.missingWhy));
    return true;
}

// The acquire load pairs with the release store in ListLocked, so a thread that sees `listed` set
// also sees the finished lists and can read them without the lock. The second look, under the
// lock, catches a listing another thread made during the wait. An error is kept as well: a folder
// that failed is not tried again.
int MountTree::List(Node* folder) {
    if (!folder->folder) return ENOTDIR;
    if (!folder->listed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!folder->listed.load(std::memory_order_relaxed)) ListLocked(folder);
    }
    return folder->listError;
}

// Call with m_lock held. Every way out goes through `finish`, which publishes whatever was found.
void MountTree::ListLocked(Node* folder) {
    Taken taken;
    uint64_t notEntries = 0;
    auto finish = [&](int error) {
        folder->listError = error;
        folder->byName = folder->children;
        std::sort(folder->byName.begin(), folder->byName.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
        // Must follow the writes to listError, children and byName: from here on other threads
        // read them without a lock, so they may not change again.
        folder->listed.store(true, std::memory_order_release);
        if (notEntries)
            Say(PathOf(folder) + ": " + std::to_string(notEntries) + (notEntries == 1 ? " stream is" : " streams are") +
                " not shown: not backup entries (--raw shows every stream)");
    };
    auto drop = [&](Node* child) {
        // The last node added is the one given up: nothing refers to it yet.
        if (&m_nodes.back() == child) m_nodes.pop_back();
    };
    if (!Unchanged()) return finish(EIO);
    // lost+found exists only in this tree and its `entry` stays 0, so it has to branch off before
    // that number is used to open a storage.
    if (folder->lostFound) {
        ListOrphans(folder, taken, notEntries);
        return finish(0);
    }
    ComPtr<IStorage> storage = m_root;
    HRESULT hr = S_OK;
    if (folder != Root()) hr = cfb::OpenEntryStorage(m_root.Get(), folder->entry, STGM_READ | STGM_SHARE_EXCLUSIVE, storage.Put());
    ComPtr<IEnumSTATSTG> elements;
    if (SUCCEEDED(hr)) hr = storage->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) {
        Say(PathOf(folder) + ": the folder cannot be listed: " + Describe(hr));
        return finish(EIO);
    }
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        hr = elements->Next(1, &st, &got);
        // Damage part way ends the loop but not the listing: the children found so far are kept
        // and List still gives 0.
        if (FAILED(hr)) Say(PathOf(folder) + ": the folder's list is damaged; the rest of it is not shown: " + Describe(hr));
        if (FAILED(hr) || got == 0) break;
        std::u16string stored;
        // The fallback copies the name out of `st`, so it has to come before the memory is freed
        // below.
        if (FAILED(storage::StoredName(elements.Get(), stored))) stored = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        uint32_t entry = 0;
        if (FAILED(cfb::GetEntryIndex(elements.Get(), entry))) continue;
        Node* child = Add(folder);
        child->entry = entry;
        bool shown = false;
        if (st.type == STGTY_STORAGE) {
            child->folder = true;
            child->filetime = FileTimeOf(st.mtime);
            child->hasTime = child->filetime != 0;
            shown = Name(child, restore::DiskName(stored, restore::ZeroUnits::Refuse), stored, taken);
        } else if (st.type == STGTY_STREAM && m_show.raw) {
            // A raw stream shows its full stored length, and `skip` stays 0 so that DataOf maps it
            // from its first byte. It gets no time of its own, and Attributes gives it the backup
            // file's.
            child->size = st.cbSize.QuadPart;
            shown = Name(child, restore::DiskName(stored, restore::ZeroUnits::Refuse), stored, taken);
        } else if (st.type == STGTY_STREAM) {
            storage::OpenedEntry o =
                storage::OpenEntry(m_root.Get(), entry, [](HRESULT h) { return Describe(h); }, m_show.salvage);
            shown = Entry(child, o, {}, taken, notEntries);
        }
        if (shown) folder->children.push_back(child);
        else drop(child);
    }
    // Done after the loop, when `taken` holds every name of the top folder, and before `finish`,
    // which sorts the children for lookups.
    if (folder == Root() && m_show.orphans) AddLostFound(folder, taken);
    finish(0);
}

// A failed search costs only lost+found: the rest of the top folder is still shown. m_orphans is
// kept for ListOrphans, which runs when lost+found is first looked into; that node can be reached
// only after this has filled the list.
void MountTree::AddLostFound(Node* root, Taken& taken) {
    const HRESULT hr = cfb::ListOrphans(m_root.Get(), m_orphans);
    if (FAILED(hr)) {
        Say("the entries no folder lists cannot be looked for: " + Describe(hr));
        return;
    }
    if (m_orphans.empty()) return;
    Node* lf = Add(root);
    lf->folder = true;
    lf->lostFound = true;
    lf->name = restore::LostFoundName(restore::LostFoundNamesAt(m_root.Get()),
                                      [&taken](const std::string& name) { return taken.count(name) != 0; });
    taken.insert(lf->name);
    root->children.push_back(lf);
}

// Each callback that adds a node either puts it in the folder's children or takes it back with
// pop_back. That removes the right node because m_lock, held by the caller, keeps others from
// adding one in between.
void MountTree::ListOrphans(Node* folder, Taken& taken, uint64_t& notEntries) {
    struct Visitor final : restore::IOrphanVisitor {
        MountTree& tree;
        Node* folder;
        Taken& taken;
        uint64_t& notEntries;
        Visitor(MountTree& t, Node* f, Taken& k, uint64_t& n) : tree(t), folder(f), taken(k), notEntries(n) {}
        void Unsound(const cfb::OrphanEntry& orphan, const std::string& path) override {
            tree.Say(folder->name + ": " + path + " not shown: " + orphan.problem);
        }
        void Folder(ComPtr<IStorage> storage, const std::u16string& name, const std::string& path) override {
            Node* child = tree.Add(folder);
            std::u16string stored;
            // The folder is opened again by its entry number when it is listed, so without that
            // number it cannot be shown.
            if (FAILED(cfb::GetEntryIndex(storage.Get(), child->entry)) || FAILED(cfb::GetStoredName(storage.Get(), stored))) {
                tree.Say(folder->name + ": " + path + " not shown: it cannot be reached");
                tree.m_nodes.pop_back();
                return;
            }
            child->folder = true;
            STATSTG st{};
            if (SUCCEEDED(storage->Stat(&st, STATFLAG_NONAME))) child->filetime = FileTimeOf(st.mtime);
            child->hasTime = child->filetime != 0;
            if (tree.Name(child, name, stored, taken)) folder->children.push_back(child);
            else tree.m_nodes.pop_back();
        }
        void FolderFailed(const std::string& path, HRESULT hr) override {
            tree.Say(folder->name + ": " + path + " not shown: the folder cannot be opened: " + Describe(hr));
        }
        void Entry(storage::OpenedEntry& opened, const cfb::OrphanEntry& orphan, const std::u16string& prefix,
                   const std::string&) override {
            Node* child = tree.Add(folder);
            child->entry = orphan.entry;
            if (tree.Entry(child, opened, prefix, taken, notEntries)) folder->children.push_back(child);
            else tree.m_nodes.pop_back();
        }
    } visitor(*this, folder, taken, notEntries);
    restore::VisitOrphans(
        m_root.Get(), m_orphans, restore::ZeroUnits::Refuse, kNameMax, [](std::u16string_view name) { return Printable(name); },
        [](HRESULT hr) { return Describe(hr); }, visitor);
}

int MountTree::Lookup(Node* folder, std::string_view name, Node*& out) {
    if (const int error = List(folder)) return error;
    auto it = std::lower_bound(folder->byName.begin(), folder->byName.end(), name,
                               [](const Node* n, std::string_view want) { return n->name < want; });
    // lower_bound gives the first name not below the wanted one, which may be another: with "a"
    // and "c" listed, "b" lands on "c" and gives ENOENT. `out` is set only on success.
    if (it == folder->byName.end() || (*it)->name != name) return ENOENT;
    out = *it;
    return 0;
}

void MountTree::Attributes(const Node* node, struct stat& st) const {
    st = {};
    // A node's address serves as its inode number, since it is unique and fixed while the tree
    // lives. The root gets 1, the number FUSE reserves for it.
    st.st_ino = reinterpret_cast<uintptr_t>(node);
    if (node == &m_nodes.front()) st.st_ino = 1;
    st.st_uid = m_uid;
    st.st_gid = m_gid;
    if (node->folder) {
        // With a umask of 022 a folder shows as 0755.
        st.st_mode = S_IFDIR | (0777 & ~m_umask);
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (restore::EntryFileMode(node->readOnly ? restore::kAttrReadOnly : 0) & ~m_umask);
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(node->size);
        // Rounded up to units of 512 bytes: 0 gives 0, 512 gives 1 and 513 gives 2.
        st.st_blocks = static_cast<blkcnt_t>((node->size + 511) / 512);
    }
    st.st_blksize = 64 * 1024;
    st.st_mtim = node->hasTime ? platform::FileTimeToTimespec(node->filetime) : m_opened.st_mtim;
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
}

// Works like List, with one look before the lock and one under it, but a failure is not kept: the
// next call tries again and says so again. `node` must be a file.
int MountTree::DataOf(Node* node, const Data*& out) {
    if ((out = node->data.load(std::memory_order_acquire))) return 0;
    std::lock_guard<std::mutex> hold(m_lock);
    if ((out = node->data.load(std::memory_order_relaxed))) return 0;
    if (!Unchanged()) return EIO;
    ComPtr<IStream> stream;
    // An entry cut short is read over the bytes that exist (those are all it shows), as is one a
    // salvage showed although its stream does not open for damage past its data.
    const DWORD mode = STGM_READ | STGM_SHARE_EXCLUSIVE;
    HRESULT hr = node->missing ? E_FAIL : cfb::OpenEntryStream(m_root.Get(), node->entry, mode, stream.Put());
    if (FAILED(hr) && m_show.salvage) hr = cfb::OpenSalvageStream(m_root.Get(), node->entry, mode, stream.Put());
    int fd = -1;
    std::vector<cfb::FileExtent> extents;
    Data data;
    data.size = node->size;
    if (SUCCEEDED(hr)) hr = cfb::GetStreamExtents(stream.Get(), node->skip, data.size, &fd, extents, true);
    data.fd = fd;
    uint64_t total = 0;
    for (const cfb::FileExtent& e : extents) {
        // `start` is the sum of the lengths before the piece: lengths 4096 and 512 give starts 0
        // and 4096, and a total of 4608.
        data.pieces.push_back({e.offset, e.length, total});
        total += e.length;
    }
    // Read relies on the pieces covering the size exactly: that is what keeps its index inside the
    // list.
    if (SUCCEEDED(hr) && total != data.size) hr = STG_E_DOCFILECORRUPT;
    if (FAILED(hr)) {
        Say(PathOf(node) + ": cannot be read: " + Describe(hr));
        return EIO;
    }
    // The finished Data moves into the deque, where its address stays fixed, before the pointer is
    // published for readers that take no lock.
    out = &m_data.emplace_back(std::move(data));
    node->data.store(out, std::memory_order_release);
    return 0;
}

long MountTree::Read(const Data& data, uint64_t pos, std::size_t n, char* buf) {
    if (pos >= data.size) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, data.size - pos));
    // Finds the first piece that starts after `pos`; the one before it holds `pos`. With starts 0
    // and 4096 and pos 5000 that is piece 1, 904 bytes in. An empty file has already returned
    // above, so there is a piece starting at 0.
    auto at = std::upper_bound(data.pieces.begin(), data.pieces.end(), pos,
                               [](uint64_t p, const Data::Piece& piece) { return p < piece.start; });
    std::size_t i = static_cast<std::size_t>(at - data.pieces.begin()) - 1;
    std::size_t got = 0;
    while (got < n) {
        const Data::Piece& e = data.pieces[i];
        const uint64_t in = pos - e.start;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n - got, e.length - in));
        const ssize_t r = ::pread(data.fd, buf + got, take, static_cast<off_t>(e.offset + in));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -EIO;  // the file is shorter than the data it held
        got += static_cast<std::size_t>(r);
        pos += static_cast<uint64_t>(r);
        // pread may give less than asked, so the index moves on only when the piece is used up;
        // otherwise the next round goes on inside the same piece.
        if (static_cast<uint64_t>(r) == e.length - in) ++i;
    }
    // Bytes read from a file that changed meanwhile may be any mix of old and new.
    if (!Unchanged()) return -EIO;
    return static_cast<long>(got);
}

}  // namespace cli
