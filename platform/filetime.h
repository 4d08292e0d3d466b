// Conversions of FILETIME values (100-nanosecond intervals since 1 January 1601, UTC).
#pragma once

#include <string>

#include "platform/types.h"

// Succeeds exactly for times from 1 January 1980 00:00:00 to 31 December 2107 23:59:59.
bool FileTimeToDosDateTime(const FILETIME* ft, WORD* fatDate, WORD* fatTime);

namespace platform {

struct CivilTime {
    int year, month, day, hour, minute, second;
    uint32_t hundredNanos;  // within the second
};

CivilTime FileTimeToCivil(uint64_t filetime);
// Inverse of FileTimeToCivil for years 1601 and later.
uint64_t CivilToFileTime(const CivilTime& t);
// "YYYY-MM-DD hh:mm:ss" as stored, no zone conversion.
std::string FormatFileTimeIso(uint64_t filetime);

}  // namespace platform
