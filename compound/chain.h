// A stream's chain of sectors, kept as runs of consecutive sectors so that a position maps to a
// sector without walking the chain from its start.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cfb {

struct Run {
    uint64_t offset;  // position in the stream where the run starts
    uint32_t first;   // first sector (or mini sector) of the run
    uint32_t count;   // consecutive sectors in the run
};

class Chain {
public:
    // Adds `count` consecutive sectors starting at `first`.
    void Append(uint32_t first, uint32_t count, uint32_t shift);
    bool Empty() const { return m_size == 0; }
    std::span<const Run> Runs() const {
        return m_size <= 1 ? std::span<const Run>(&m_one, m_size) : std::span<const Run>(m_runs);
    }
    uint64_t Length() const { return m_length; }

    // Finds the run holding stream position pos (pos < Length()). `hint` is the run found last
    // time, so sequential reads cost O(1); others cost a binary search.
    std::size_t Find(uint64_t pos, std::size_t hint) const;

private:
    // Most chains are one run: it is kept here, and the runs go to m_runs once there is a second,
    // so that opening one of many small streams costs no allocation for its chain.
    Run m_one{};
    std::vector<Run> m_runs;
    std::size_t m_size = 0;
    uint64_t m_length = 0;
};

}  // namespace cfb
