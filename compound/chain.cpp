/*
 * Builds a chain by merging adjoining sectors into runs, and maps a stream position back to its
 * run through the offsets stored on the way.
 */
#include "compound/chain.h"

#include <algorithm>

namespace cfb {

void Chain::Append(uint32_t first, uint32_t count, uint32_t shift) {
    if (m_size > 0) {
        Run& last = m_size == 1 ? m_one : m_runs.back();
        // The second test refuses a sum that wrapped past 32 bits, which could otherwise equal a
        // low sector number.
        if (last.first + last.count == first && last.first + last.count > last.first) {
            last.count += count;
            m_length += uint64_t{count} << shift;
            return;
        }
    }
    const Run run{m_length, first, count};
    if (m_size == 0) {
        m_one = run;
    } else {
        if (m_size == 1) m_runs.assign(1, m_one);
        m_runs.push_back(run);
    }
    ++m_size;
    m_length += uint64_t{count} << shift;
}

std::size_t Chain::Find(uint64_t pos, std::size_t hint) const {
    const std::span<const Run> runs = Runs();
    auto inRun = [&](std::size_t i) {
        return i < runs.size() && runs[i].offset <= pos && (i + 1 == runs.size() || pos < runs[i + 1].offset);
    };
    if (inRun(hint)) return hint;
    if (inRun(hint + 1)) return hint + 1;
    // This finds the first run starting after pos, so the one before holds it: with offsets 0,
    // 1024 and 4096, pos 2000 gives 2 - 1 = 1.
    auto it = std::upper_bound(runs.begin(), runs.end(), pos, [](uint64_t p, const Run& r) { return p < r.offset; });
    return static_cast<std::size_t>(it - runs.begin()) - 1;
}

}  // namespace cfb
