// The progress line of long commands: bytes and entries done of the total, rate and time left,
// redrawn in place on a terminal. Silent unless standard error is a terminal and the work has
// already taken about a second.
#pragma once

#include <chrono>
#include <cstdint>

namespace cli {

class Progress {
public:
    Progress(bool enabled, uint64_t totalBytes, uint64_t totalEntries);
    ~Progress();
    void AddBytes(uint64_t n);
    void EntryDone();
    void Finish();

    // True when a progress line may be shown at all (a terminal, not asked to be quiet).
    static bool Wanted(bool quiet);

private:
    void Draw(bool force);

    bool m_enabled;
    bool m_drawn = false;
    uint64_t m_totalBytes, m_totalEntries;
    uint64_t m_bytes = 0, m_entries = 0;
    std::chrono::steady_clock::time_point m_start, m_lastDraw;
};

}  // namespace cli
