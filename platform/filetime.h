// Conversions of FILETIME values (100-nanosecond intervals since 1 January 1601, UTC).
#pragma once

#include <ctime>
#include <string>

#include "platform/types.h"

// Succeeds exactly for times from 1 January 1980 00:00:00 to 31 December 2107 23:59:59.
bool FileTimeToDosDateTime(const FILETIME* ft, WORD* fatDate, WORD* fatTime);

namespace platform {

// 100 ns ticks in a second, and the FILETIME of 1970-01-01 00:00:00 UTC, where Unix time starts.
constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;
constexpr int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

// Unix time of a FILETIME: whole seconds, rounded down (before 1970 too, so that the nanoseconds
// are never negative), and the rest in nanoseconds.
struct timespec FileTimeToTimespec(uint64_t filetime);
// Nanoseconds since 1970 of a FILETIME; false where they do not fit in 64 bits (after 2262 or
// before 1678).
bool FileTimeToUnixNanos(uint64_t filetime, int64_t* nanos);
// FILETIME of a Unix time from 1970 on, cut to whole 100 ns.
uint64_t TimespecToFileTime(const struct timespec& t);
// Whether a file's time `have` is `filetime` as a file system keeps it: exactly, or cut to the
// whole microsecond, millisecond, 10 ms, second or 2 seconds that coarser file systems store.
bool KeptFileTime(const struct timespec& have, uint64_t filetime);

struct CivilTime {
    int year, month, day, hour, minute, second;
    uint32_t hundredNanos;  // within the second
};

CivilTime FileTimeToCivil(uint64_t filetime);
// Inverse of FileTimeToCivil for years 1601 and later.
uint64_t CivilToFileTime(const CivilTime& t);
// "YYYY-MM-DD hh:mm:ss" as stored, no zone conversion.
std::string FormatFileTimeIso(uint64_t filetime);
// "YYYY-MM-DDThh:mm:ssZ" (RFC 3339), the time as stored taken as UTC, for machine-read output.
std::string FormatFileTimeRfc3339(uint64_t filetime);

}  // namespace platform
