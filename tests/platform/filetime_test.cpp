// FILETIME to DOS date and time, and to the shown form: the ends of the DOS range, leap days and
// values no calendar check would meet in a healthy file.
#include <gtest/gtest.h>

#include "platform/filetime.h"

namespace {

// Worked out here from day counts, not with the code under test.
constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr uint64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 00:00:00
// Days before 1970 work too: the cast and the product wrap modulo 2^64 and the addition wraps
// back, so Day(-1) is kUnixEpoch less one day.
constexpr uint64_t Day(int64_t daysSince1970) { return kUnixEpoch + static_cast<uint64_t>(daysSince1970) * kTicksPerDay; }
constexpr uint64_t At(int64_t daysSince1970, int h, int m, int s) {
    return Day(daysSince1970) + static_cast<uint64_t>(h * 3600 + m * 60 + s) * kTicksPerSecond;
}
// Days since 1970-01-01. For 1980, ten years of 365 days plus the leap days of 1972 and 1976 give
// 3652; 2108 counts no leap day for 2100.
constexpr int64_t k1980 = 3652, k2000Feb29 = 11016, k2024Feb29 = 19782, k2107Dec31 = 50402, k2108 = 50403;

// The expected words are packed as DOS does: years since 1980, month and day in 7, 4 and 5 bits;
// hour, minute and half seconds in 5, 6 and 5. When ok is false, date and time are not compared.
struct DosCase {
    const char* what;
    uint64_t ft;
    bool ok;
    WORD date, time;
};

// Seven bits of year end at 127, which is 2107, so the first tick of 2108 must fail. Seconds 58
// and 59 both store 29, and 0x21 is month 1, day 1 of year 0.
const DosCase kDos[] = {
    {"first DOS second", Day(k1980), true, (0 << 9) | (1 << 5) | 1, 0},
    {"one tick before it", Day(k1980) - 1, false, 0, 0},
    {"odd seconds are halved down", At(k1980, 0, 0, 1), true, 0x21, 0},
    {"leap day", At(k2000Feb29, 13, 14, 58), true, (20 << 9) | (2 << 5) | 29, (13 << 11) | (14 << 5) | 29},
    {"last DOS second", At(k2107Dec31, 23, 59, 59), true, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    {"last tick of it", Day(k2108) - 1, true, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    {"first second of 2108", Day(k2108), false, 0, 0},
    {"zero", 0, false, 0, 0},
    {"largest value", UINT64_MAX, false, 0, 0},
};

TEST(FileTimeToDos, RangeEndsAndFields) {
    for (const DosCase& c : kDos) {
        SCOPED_TRACE(c.what);
        const FILETIME ft = U64ToFileTime(c.ft);
        // Fillers that match no expected value: starting from 0, a time that was never written
        // would pass for midnight.
        WORD date = 0xAAAA, time = 0xBBBB;
        ASSERT_EQ(FileTimeToDosDateTime(&ft, &date, &time), c.ok);
        if (c.ok) {
            EXPECT_EQ(date, c.date);
            EXPECT_EQ(time, c.time);
        }
    }
}

// One pointer is null per call and the others are valid, so a failed line tells which argument
// went unchecked.
TEST(FileTimeToDos, NullArgumentsFail) {
    const FILETIME ft = U64ToFileTime(Day(k1980));
    WORD w = 0;
    EXPECT_FALSE(FileTimeToDosDateTime(nullptr, &w, &w));
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, nullptr, &w));
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &w, nullptr));
}

// Day -25508 is 1900-03-01, so one tick less must land on 28 February. The last case is the
// largest signed 64-bit value, where the year takes five digits.
TEST(FormatFileTimeIso, KnownInstants) {
    const struct {
        uint64_t ft;
        const char* text;
    } cases[] = {
        {0, "1601-01-01 00:00:00"},
        {kUnixEpoch, "1970-01-01 00:00:00"},
        {Day(k1980) + kTicksPerSecond - 1, "1980-01-01 00:00:00"},  // parts of a second are dropped
        {At(-25508, 0, 0, 0) - 1, "1900-02-28 23:59:59"},            // 1900 had no 29 February
        {At(k2024Feb29, 12, 34, 56), "2024-02-29 12:34:56"},
        {At(k2107Dec31, 23, 59, 59), "2107-12-31 23:59:59"},
        {0x7FFFFFFFFFFFFFFF, "30828-09-14 02:48:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FormatFileTimeIso(c.ft), c.text);
}

TEST(CivilTime, RoundTripsThroughFileTime) {
    // The step is a week, an hour and 0.1234567 seconds, so time of day and fraction keep
    // changing. Equality holds only if CivilTime keeps single ticks. Doubling the 2108 value
    // carries the loop to about the year 2615.
    for (uint64_t ft = 0; ft < Day(k2108) * 2; ft += 7 * kTicksPerDay + 36'001'234'567) {
        const platform::CivilTime t = platform::FileTimeToCivil(ft);
        ASSERT_EQ(platform::CivilToFileTime(t), ft) << platform::FormatFileTimeIso(ft);
    }
}

// Seconds round toward minus infinity and the nanoseconds make up the difference: 3 ticks before
// second -1 is -2 s plus 999,999,700 ns. Plain division would give -1 and -300, and a timespec may
// not hold negative nanoseconds.
TEST(FileTimeToTimespec, RoundsDownBeforeAndAfter1970) {
    const struct {
        uint64_t ft;
        int64_t sec;
        long nsec;
    } cases[] = {
        {kUnixEpoch, 0, 0},
        {kUnixEpoch + 1, 0, 100},
        {kUnixEpoch + kTicksPerSecond + 5'000'000, 1, 500'000'000},
        {kUnixEpoch - 1, -1, 999'999'900},                     // the rest is never negative
        {kUnixEpoch - kTicksPerSecond, -1, 0},
        {kUnixEpoch - kTicksPerSecond - 3, -2, 999'999'700},
        {0, -11'644'473'600, 0},
        {Day(k2024Feb29) + 1'234'567, int64_t{k2024Feb29} * 86'400, 123'456'700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ft);
        const struct timespec t = platform::FileTimeToTimespec(c.ft);
        EXPECT_EQ(static_cast<int64_t>(t.tv_sec), c.sec);
        EXPECT_EQ(t.tv_nsec, c.nsec);
    }
}

TEST(FileTimeToUnixNanos, WithinAndPastWhat64BitsHold) {
    // The 7 is a marker, set again before the failing calls, to show that a refused conversion
    // leaves the output untouched.
    int64_t nanos = 7;
    ASSERT_TRUE(platform::FileTimeToUnixNanos(kUnixEpoch, &nanos));
    EXPECT_EQ(nanos, 0);
    ASSERT_TRUE(platform::FileTimeToUnixNanos(kUnixEpoch - 3, &nanos));
    EXPECT_EQ(nanos, -300);
    ASSERT_TRUE(platform::FileTimeToUnixNanos(At(k2024Feb29, 12, 0, 0) + 9, &nanos));
    EXPECT_EQ(nanos, (int64_t{k2024Feb29} * 86'400 + 12 * 3600) * 1'000'000'000 + 900);
    // The last tick whose nanoseconds fit: INT64_MAX / 100 * 100 ends 7 short of INT64_MAX, so
    // another 100 would overflow by 93.
    const uint64_t last = kUnixEpoch + static_cast<uint64_t>(INT64_MAX / 100);
    ASSERT_TRUE(platform::FileTimeToUnixNanos(last, &nanos));
    EXPECT_EQ(nanos, INT64_MAX / 100 * 100);
    nanos = 7;
    EXPECT_FALSE(platform::FileTimeToUnixNanos(last + 1, &nanos));
    EXPECT_FALSE(platform::FileTimeToUnixNanos(0, &nanos));  // 1601 is before what nanoseconds from 1970 hold
    EXPECT_FALSE(platform::FileTimeToUnixNanos(UINT64_MAX, &nanos));
    EXPECT_EQ(nanos, 7);
}

TEST(TimespecToFileTime, CutsToWholeTicksAndRoundTrips) {
    EXPECT_EQ(platform::TimespecToFileTime({0, 0}), kUnixEpoch);
    // A tick is 100 ns, so 999 ns gives 9 ticks and the other 99 ns are dropped.
    EXPECT_EQ(platform::TimespecToFileTime({1, 999}), kUnixEpoch + kTicksPerSecond + 9);
    // This is 4,354,819,200 seconds, more than 32 bits hold even unsigned, so a narrowed
    // intermediate would show here.
    EXPECT_EQ(platform::TimespecToFileTime({static_cast<time_t>(int64_t{k2108} * 86'400), 0}), Day(k2108));
    // Starting from ticks loses nothing, since each is a whole number of nanoseconds; the uneven
    // step varies the fraction from pass to pass.
    for (uint64_t ft = kUnixEpoch; ft < Day(k2108); ft += 3 * kTicksPerDay + 12'345'678'901)
        ASSERT_EQ(platform::TimespecToFileTime(platform::FileTimeToTimespec(ft)), ft);
}

}  // namespace
