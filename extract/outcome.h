// What became of an entry, a folder or one file written: one vocabulary for every step of a
// restore, from the copy of a file's bytes up to the run over a whole backup.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace restore {

// Graded from best to worst: done; passed over, which is no failure; the entry failed and the
// run goes on; the run was stopped.
enum class Kind {
    Done,
    // Restored with the bytes that exist: the backup is cut short (or damaged) inside the entry
    // (a salvage only). Not all that was asked for, yet no failure of the entry's own.
    Partial,
    // Passed over.
    NotEntry,  // a stream of a folder that is no backup entry
    Repeated,  // the same element asked for twice in one run: restored once
    Kept,      // a file of that name is there and stays, as asked (skip, or not older than the entry)
    // The entry failed.
    NameRefused,                 // the name does not name a file directly inside the folder
    Exists,                      // a file (or folder) of that name is there and stays (asked, or not allowed)
    IsSource,                    // the name is that of the backup being read
    SameName,                    // the name on disk is that of a file or folder this run made for another element
    NoFolder,                    // not restored because its folder (or one above it) could not be made
    CannotCreate,                // the file (or folder) could not be made
    CannotCreateAfterOverwrite,  // replacing was confirmed, yet the file could not be made
    ReadOnly,                    // replacing was confirmed, but the file is read-only and is kept
    StatFailed,                  // the entry's statistics or its position could not be had
    ReadFailed,                  // the backup could not be read, or held fewer bytes than the entry's size
    WriteFailed,                 // the file could not be written or named
    // The run was stopped.
    Cancelled,
};

// Passed over: neither restored nor failed.
constexpr bool PassedOver(Kind k) { return k == Kind::NotEntry || k == Kind::Repeated || k == Kind::Kept; }
// The entry failed (the run goes on).
constexpr bool EntryFailed(Kind k) { return k >= Kind::NameRefused && k <= Kind::WriteFailed; }
// Its bytes could not be copied: the backup could not be read or the file written.
constexpr bool CopyFailed(Kind k) { return k == Kind::ReadFailed || k == Kind::WriteFailed; }

// What an entry restored in part holds, in words: "N of M bytes: " and why the rest is missing.
inline std::string PartialText(uint64_t have, uint64_t size, bool backupEnds, const std::string& why) {
    return std::to_string(have) + " of " + std::to_string(size) + " bytes: " + (backupEnds ? "the backup ends inside this entry" : why);
}

// A failed call in words: `what` and the system's text for `err`.
inline std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace restore
