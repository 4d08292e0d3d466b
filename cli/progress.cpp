/*
 * Keeps a status line on standard error current while a command works. AddBytes and EntryDone
 * raise the counters and ask Draw for a redraw; Draw limits how often it prints, averages the rate
 * since construction and has Fit pick the fullest wording that the width allows. Finish ends the
 * line and disables drawing, after which calls only count. The counters are plain members without
 * a lock, so calls must not overlap between threads.
 */
#include "cli/progress.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/signals.h"

namespace cli {

namespace {
// Divides by 1000 per unit, so 1500000 gives "1.5 MB"; beyond TB the number just grows.
std::string Bytes(double b) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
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
      m_start(std::chrono::steady_clock::now()), m_lastDraw(m_start) {
    if (m_enabled) WatchWindowSize();
}

std::string Progress::Fit(const std::string& done, const std::string& entries, const std::string& rate, const std::string& left,
                          std::size_t width) {
    // The test keeps a width of 0 from wrapping around in the unsigned subtraction.
    const std::size_t room = width > 1 ? width - 1 : 0;
    // From the whole line down to the bytes alone, cut to the width at the last.
    // "40000 of 80000 entries" put shorter, as "40000/80000".
    std::string counted = entries;
    if (const std::size_t of = counted.find(" of "); of != std::string::npos) counted.replace(of, 4, "/");
    // Must follow the replacement: before it, the first space comes right after the first number.
    if (const std::size_t word = counted.find(' '); word != std::string::npos) counted.resize(word);
    const std::string lines[] = {done + ", " + entries + ", " + rate + ", " + left, done + ", " + entries + ", " + left,
                                 done + ", " + counted + ", " + left, done + ", " + left, done};
    for (const std::string& line : lines)
        if (line.size() <= room) return line;
    return done.substr(0, room);
}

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
    // Nothing shows in the first second, then at most one redraw per 200 ms unless forced.
    if (!force && (elapsed < 1.0 || now - m_lastDraw < std::chrono::milliseconds(200))) return;
    m_lastDraw = now;
    const double rate = elapsed > 0 ? static_cast<double>(m_bytes) / elapsed : 0;
    std::string left = "-";
    // 30 MB of 90 MB after 10 s is 3 MB/s, so "20 s left"; with no bytes yet it stays "-".
    if (rate > 0 && m_totalBytes > m_bytes) {
        const double secs = static_cast<double>(m_totalBytes - m_bytes) / rate;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f s left", secs);
        left = buf;
    } else if (m_totalBytes <= m_bytes) {
        left = "0 s left";
    }
    if (m_width == 0 || WindowResized()) {
        struct winsize ws {};
        m_width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    }
    // The total counts whole streams, the bytes done only the entries' data (their headers are not
    // copied): once every entry is done, so is every byte.
    const uint64_t bytes = m_totalEntries > 0 && m_entries >= m_totalEntries ? m_totalBytes : m_bytes;
    const std::string done = Bytes(static_cast<double>(bytes)) + " of " + Bytes(static_cast<double>(m_totalBytes));
    const std::string entries = std::to_string(m_entries) + " of " + std::to_string(m_totalEntries) + " entries";
    const std::string line = Fit(done, entries, Bytes(rate) + "/s", left, m_width);
    // Returns to column one and erases what a longer previous line left behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    m_drawn = true;
}

void Progress::Finish() {
    // Clearing m_drawn keeps the destructor from ending the line twice after an explicit Finish.
    if (m_drawn) {
        Draw(true);
        std::fputc('\n', stderr);
        m_drawn = false;
    }
    m_enabled = false;
}

}  // namespace cli
