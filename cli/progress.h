// The progress line of long commands: bytes and entries done of the total, rate and time left,
// redrawn in place on a terminal, within its width (read again when it changes), so that it
// never wraps: what does not fit is left out, least needed first. Silent unless standard error is
// a terminal and the work has already taken about a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
    // The line for a terminal `width` columns wide: the most of it that fits in width - 1 (the
    // last column is left, where some terminals wrap at once).
    static std::string Fit(const std::string& done, const std::string& entries, const std::string& rate, const std::string& left,
                           std::size_t width);

private:
    void Draw(bool force);

    bool m_enabled;
    bool m_drawn = false;
    std::size_t m_width = 0;  // of the terminal, 0 until read
    uint64_t m_totalBytes, m_totalEntries;
    uint64_t m_bytes = 0, m_entries = 0;
    std::chrono::steady_clock::time_point m_start, m_lastDraw;
};

}  // namespace cli
