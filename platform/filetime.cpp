/*
 * Converts 64-bit counts of 100 ns since 1601 to and from Unix times, calendar fields, text and
 * the packed date and time words of FAT. The Unix conversions work on a signed tick count relative
 * to 1970. The calendar ones split off the time of day and leave the date to a pair of inverse
 * day-number functions, and both text forms and the FAT words are built from those fields.
 */
#include "platform/filetime.h"

#include <cstdint>
#include <cstdio>

namespace platform {

namespace {
constexpr uint64_t kTicksPerSecond = kFileTimeTicksPerSecond;
constexpr int64_t kNanosPerTick = 100;
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // Counting from 1 March of year 0 puts the leap day last in its year, so one formula fits the
    // month lengths. Input 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January
    // 1970.
    z += 719468;
    // Division truncates toward zero, so a negative day is shifted first to land in the era below.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

int64_t DaysFromCivil(int y, int m, int d) {
    // January and February belong to the year before, matching the March start above. Month and
    // day are not range-checked.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Ticks since 1970, negative before it.
int64_t TicksSince1970(uint64_t filetime) { return static_cast<int64_t>(filetime - static_cast<uint64_t>(kFileTimeUnixEpoch)); }
}  // namespace

struct timespec FileTimeToTimespec(uint64_t filetime) {
    const int64_t ticks = TicksSince1970(filetime);
    constexpr auto kPerSecond = static_cast<int64_t>(kTicksPerSecond);
    int64_t secs = ticks / kPerSecond, rem = ticks % kPerSecond;
    // The remainder takes the sign of the ticks: -1 tick gives 0 s and -1, which becomes -1 s and
    // 999,999,900 ns.
    if (rem < 0) {
        rem += kPerSecond;
        --secs;
    }
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(secs);
    t.tv_nsec = static_cast<long>(rem * kNanosPerTick);
    return t;
}

bool FileTimeToUnixNanos(uint64_t filetime, int64_t* nanos) {
    const int64_t ticks = TicksSince1970(filetime);
    // Tested before multiplying, since signed overflow is undefined; `nanos` stays untouched on
    // failure.
    if (ticks > INT64_MAX / kNanosPerTick || ticks < INT64_MIN / kNanosPerTick) return false;
    *nanos = ticks * kNanosPerTick;
    return true;
}

uint64_t TimespecToFileTime(const struct timespec& t) {
    return (static_cast<uint64_t>(t.tv_sec) + static_cast<uint64_t>(kFileTimeUnixEpoch) / kTicksPerSecond) * kTicksPerSecond +
           static_cast<uint64_t>(t.tv_nsec) / kNanosPerTick;
}

bool KeptFileTime(const struct timespec& have, uint64_t filetime) {
    // In nanoseconds from 1970, which holds any time up to the year 2262.
    int64_t want = 0;
    if (!FileTimeToUnixNanos(filetime, &want)) return false;
    // Leaves a second of room at either end, so that adding tv_nsec to the product cannot
    // overflow.
    if (have.tv_sec > INT64_MAX / 1000000000 - 1 || have.tv_sec < INT64_MIN / 1000000000 + 1) return false;
    const int64_t got = static_cast<int64_t>(have.tv_sec) * 1000000000 + have.tv_nsec;
    if (got == want) return true;
    for (int64_t grain : {int64_t{1000}, int64_t{1000000}, int64_t{10000000}, int64_t{1000000000}, int64_t{2000000000}}) {
        // Cuts toward the past, also before 1970: -1.5 s at a grain of 1 s goes to -1 s, then to
        // -2 s.
        int64_t cut = want - want % grain;
        if (want % grain < 0) cut -= grain;
        if (got == cut) return true;
    }
    return false;
}

CivilTime FileTimeToCivil(uint64_t filetime) {
    CivilTime t{};
    uint64_t secs = filetime / kTicksPerSecond;
    t.hundredNanos = static_cast<uint32_t>(filetime % kTicksPerSecond);
    auto days = static_cast<int64_t>(secs / 86400);
    auto rem = static_cast<int>(secs % 86400);
    CivilFromDays(days - kDaysFrom1601To1970, t.year, t.month, t.day);
    t.hour = rem / 3600;
    t.minute = rem / 60 % 60;
    t.second = rem % 60;
    return t;
}

uint64_t CivilToFileTime(const CivilTime& t) {
    int64_t days = DaysFromCivil(t.year, t.month, t.day) + kDaysFrom1601To1970;
    uint64_t secs = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(t.hour * 3600 + t.minute * 60 + t.second);
    return secs * kTicksPerSecond + t.hundredNanos;
}

std::string FormatFileTimeIso(uint64_t filetime) {
    CivilTime t = FileTimeToCivil(filetime);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

std::string FormatFileTimeRfc3339(uint64_t filetime) {
    CivilTime t = FileTimeToCivil(filetime);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

}  // namespace platform

bool FileTimeToDosDateTime(const FILETIME* ft, WORD* fatDate, WORD* fatTime) {
    if (!ft || !fatDate || !fatTime) return false;
    static const uint64_t kFirst = platform::CivilToFileTime({1980, 1, 1, 0, 0, 0, 0});
    // First moment past the range: the date word has 7 bits for the year, so 1980 + 127 = 2107 is
    // the last.
    static const uint64_t kEnd = platform::CivilToFileTime({2108, 1, 1, 0, 0, 0, 0});
    uint64_t v = FileTimeToU64(*ft);
    if (v < kFirst || v >= kEnd) return false;
    // 13:45:31 on 15 March 2024 packs to date 22639 and time 28079; seconds are halved to fit 5
    // bits, so an odd one is lost.
    platform::CivilTime t = platform::FileTimeToCivil(v);
    *fatDate = static_cast<WORD>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    *fatTime = static_cast<WORD>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return true;
}
