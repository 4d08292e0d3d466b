/*
 * Keeps running counts of bytes and entries and redraws one status line on standard error from
 * them. AddBytes and EntryDone raise a count, then ask for a redraw, which Draw turns down if it
 * comes too soon. Finish shows the final figures if a line was ever drawn, ends it with a newline
 * and switches drawing off; the destructor calls it too.
 */
#include "cli/progress.h"

#include <cstdio>
#include <unistd.h>

namespace cli {

namespace {
std::string Bytes(double b) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // Steps of 1000, ending at TB: 1500000 becomes 1500, then 1.5, and prints as "1.5 MB".
    while (b >= 1000 && u < 4) {
        b /= 1000;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}
}  // namespace

bool Progress::Wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO); }

Progress::Progress(bool enabled, uint64_t totalBytes, uint64_t totalEntries)
    : m_enabled(enabled), m_totalBytes(totalBytes), m_totalEntries(totalEntries),
      m_start(std::chrono::steady_clock::now()), m_lastDraw(m_start) {}

Progress::~Progress() { Finish(); }

void Progress::AddBytes(uint64_t n) {
    m_bytes += n;
    Draw(false);
}

void Progress::EntryDone() {
    ++m_entries;
    Draw(false);
}

void Progress::Draw(bool force) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    if (!force && (elapsed < 1.0 || now - m_lastDraw < std::chrono::milliseconds(200))) return;
    m_lastDraw = now;
    const double rate = elapsed > 0 ? static_cast<double>(m_bytes) / elapsed : 0;
    std::string left = "-";
    // The counts are unsigned, so the total must exceed them before subtracting; 300 bytes left at
    // 100 bytes/s gives "3 s left".
    if (rate > 0 && m_totalBytes > m_bytes) {
        const double secs = static_cast<double>(m_totalBytes - m_bytes) / rate;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f s left", secs);
        left = buf;
    } else if (m_totalBytes <= m_bytes) {
        left = "0 s left";
    }
    // The closing escape erases what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s of %s, %llu of %llu entries, %s/s, %s\033[K", Bytes(static_cast<double>(m_bytes)).c_str(),
                 Bytes(static_cast<double>(m_totalBytes)).c_str(), static_cast<unsigned long long>(m_entries),
                 static_cast<unsigned long long>(m_totalEntries), Bytes(rate).c_str(), left.c_str());
    m_drawn = true;
}

void Progress::Finish() {
    // Clearing m_drawn keeps a second call from printing again.
    if (m_drawn) {
        Draw(true);
        std::fputc('\n', stderr);
        m_drawn = false;
    }
    m_enabled = false;
}

}  // namespace cli
