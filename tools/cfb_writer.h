// A compound file writer for benchmarks and demo files. The tree of names and sizes is laid out
// first; the file is then written front to back in one pass, asking a callback for each stream's
// bytes, so that a stream of any size never has to sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

// How the children of a storage are linked in the directory: as a balanced red-black tree, the
// way careful writers do it, or each below the previous one, as some writers leave them.
enum class SiblingShape { Balanced, Chained };

struct WriterOptions {
    int version = 3;  // 3: 512-byte sectors; 4: 4096-byte sectors
    SiblingShape shape = SiblingShape::Balanced;
};

// Where a content callback puts a stream's bytes.
class ByteSink {
public:
    virtual void Write(const void* data, std::size_t n) = 0;

protected:
    ~ByteSink() = default;
};

// Writes exactly `size` bytes for element `id` (as returned by AddStream) into `out`.
using ContentFn = std::function<void(uint32_t id, uint64_t size, ByteSink& out)>;

class CfbWriter {
public:
    static constexpr uint32_t kRoot = 0;

    explicit CfbWriter(WriterOptions options = {});

    // Elements are only described here; names must be 1 to 31 UTF-16 units, unique among their
    // siblings without regard to case (checked by Write).
    uint32_t AddStorage(uint32_t parent, std::u16string name, uint64_t mtime = 0);
    uint32_t AddStream(uint32_t parent, std::u16string name, uint64_t size);

    std::size_t ElementCount() const { return m_nodes.size(); }
    uint64_t StreamBytes() const { return m_streamBytes; }

    // Writes the whole file. False with `why` set on a bad tree, an I/O error, or a callback that
    // wrote a different number of bytes than asked.
    bool Write(const std::string& path, const ContentFn& content, std::string& why);

private:
    struct Node {
        std::u16string name;
        uint8_t type = 0;
        uint32_t parent = 0;
        uint64_t size = 0;
        uint64_t mtime = 0;
        uint32_t left = UINT32_MAX, right = UINT32_MAX, child = UINT32_MAX;
        bool red = false;
        uint32_t start = 0;  // first sector, or first mini sector for small streams
    };
    struct Layout;

    bool LinkSiblings(std::string& why);
    uint32_t LinkBalanced(std::vector<uint32_t>& kids, std::size_t lo, std::size_t hi, unsigned depth, unsigned blackDepth);
    bool IsMini(const Node& n) const { return n.type == 2 && n.size > 0 && n.size < kMiniCutoff; }
    void PlanLayout(Layout& l);

    static constexpr uint64_t kMiniCutoff = 4096;

    WriterOptions m_options;
    std::vector<Node> m_nodes;
    uint64_t m_streamBytes = 0;
};

}  // namespace tools
