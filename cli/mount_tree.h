// What `mount` shows of a backup: its folders and entries as a tree of nodes, each folder listed
// when it is first looked into and kept from then on, and each file's data as the ranges of the
// backup file that hold it. The tree is the only user of the reader's objects, under one lock;
// the data is read with pread from ranges that never change once made, by any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace storage {
struct OpenedEntry;
}

namespace cli {

struct MountShow {
    bool raw = false;      // every stream as stored, headers and all, every folder by its element name
    // Also entries whose header is sound but for its time (shown with the backup's), and entries
    // cut short, with the bytes that exist.
    bool salvage = false;
    bool orphans = false;  // also lost+found, with the entries no folder lists
};

class MountTree {
public:
    struct Node;
    // The data of one file: where its bytes lie in the backup, made when it is first read and
    // never changed from then on.
    struct Data {
        int fd = -1;  // the backup's, owned by the reader
        uint64_t size = 0;  // as shown: for an entry cut short, the bytes that exist
        struct Piece {
            uint64_t offset, length;  // in the backup file
            uint64_t start;           // in the file's data
        };
        std::vector<Piece> pieces;
    };

    struct Node {
        Node* parent = nullptr;
        std::string name;  // as shown
        uint32_t entry = 0;  // its directory entry
        bool folder = false;
        bool lostFound = false;  // the folder of the entries no folder lists
        bool hasTime = false;
        bool readOnly = false;
        uint64_t size = 0;  // as shown
        uint64_t filetime = 0;
        uint32_t skip = 0;  // bytes before the data in its stream: the entry header
        uint64_t missing = 0;  // data bytes at its end that cannot be read and are not shown (a salvage)
        // A folder's children once listed (listed is set last, under the tree's lock), in the
        // backup's order, and by name for lookups.
        std::atomic<bool> listed{false};
        int listError = 0;
        std::vector<Node*> children;
        std::vector<Node*> byName;
        std::atomic<const Data*> data{nullptr};  // once it has been read
    };

    // Opens the backup read-only; false when it is not one (said on standard error).
    bool Open(const std::string& file, const MountShow& show);
    Node* Root() { return &m_nodes.front(); }

    // A folder's children, listed first if need be: 0, or an errno value (EIO when the backup
    // changed or the folder cannot be listed).
    int List(Node* folder);
    // The child `name` of `folder`: 0, ENOENT, ENOTDIR or EIO.
    int Lookup(Node* folder, std::string_view name, Node*& out);
    void Attributes(const Node* node, struct stat& st) const;
    // The data of file `node`, found when it is first asked for: 0 or EIO.
    int DataOf(Node* node, const Data*& out);
    // Reads `n` bytes at `pos` of `data` into `buf` (fewer at its end): the count, or -EIO when the
    // bytes cannot be read or the backup is no longer the file that was mounted.
    long Read(const Data& data, uint64_t pos, std::size_t n, char* buf);
    // Whether the backup file is still as it was when it was opened.
    bool Unchanged();

private:
    struct Taken;
    Node* Add(Node* parent);
    std::string PathOf(const Node* node) const;
    void ListLocked(Node* folder);
    bool Name(Node* child, const std::u16string& disk, std::u16string_view stored, Taken& taken);
    bool Entry(Node* child, storage::OpenedEntry& o, const std::u16string& prefix, Taken& taken, uint64_t& notEntries);
    void AddLostFound(Node* root, Taken& taken);
    void ListOrphans(Node* folder, Taken& taken, uint64_t& notEntries);
    void Say(const std::string& text);

    std::string m_file;
    MountShow m_show;
    ComPtr<IStorage> m_root;
    int m_fd = -1;
    struct stat m_opened {};  // the backup file as opened
    std::atomic<bool> m_changed{false};
    mode_t m_umask = 022;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::mutex m_lock;  // the reader's objects and the nodes being added
    std::mutex m_says;  // the messages
    std::deque<Node> m_nodes;
    std::deque<Data> m_data;
    std::vector<cfb::OrphanEntry> m_orphans;  // found when the top is listed
};

}  // namespace cli
