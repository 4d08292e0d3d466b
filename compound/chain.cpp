#include "compound/chain.h"

#include <algorithm>

namespace cfb {

void Chain::Append(uint32_t first, uint32_t count, uint32_t shift) {
    if (!m_runs.empty()) {
        Run& last = m_runs.back();
        if (last.first + last.count == first && last.first + last.count > last.first) {
            last.count += count;
            m_length += uint64_t{count} << shift;
            return;
        }
    }
    m_runs.push_back(Run{m_length, first, count});
    m_length += uint64_t{count} << shift;
}

std::size_t Chain::Find(uint64_t pos, std::size_t hint) const {
    auto inRun = [&](std::size_t i) {
        return i < m_runs.size() && m_runs[i].offset <= pos &&
               (i + 1 == m_runs.size() || pos < m_runs[i + 1].offset);
    };
    if (inRun(hint)) return hint;
    if (inRun(hint + 1)) return hint + 1;
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                               [](uint64_t p, const Run& r) { return p < r.offset; });
    return static_cast<std::size_t>(it - m_runs.begin()) - 1;
}

}  // namespace cfb
