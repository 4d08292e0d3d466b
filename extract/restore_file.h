// Writing backup entries out as ordinary files: the name rules and the file itself, without any
// user interface. Everything is written relative to an open directory, so that no name from a
// backup can lead outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unknown.h"

namespace restore {

// Why a name from a backup cannot name a file (or folder) directly inside a folder.
enum class NameFault { None, Empty, Dot, DotDot, Slash, Backslash, Colon, Nul };
NameFault CheckName(std::u16string_view name);
const char* DescribeFault(NameFault fault);

// Attribute bits of the entry header that matter here.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrArchive = 0x20;

enum class Overwrite { Never, Always };

struct FileOptions {
    Overwrite overwrite = Overwrite::Never;
    bool setTimes = true;
};

struct Outcome {
    bool ok = false;
    bool existed = false;  // failed because the file was already there
    std::string message;   // what went wrong, in words
};

// Writes the entry's data (read from its current start: the entry is sought to 0) as file
// `name` inside the directory `dirfd`, with the time and read-only bit of `st` (the entry's
// statistics). An existing file is never replaced with Overwrite::Never; with Always it is
// replaced only once the new file is complete, so a failure keeps the old one. `progress`
// receives the number of bytes written since its last call.
Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress = {});

// Opens (creating it when missing) the folder `name` inside `dirfd`; -1 with `error` set on
// failure. A symbolic link in its place is not followed.
int OpenFolder(int dirfd, const std::string& name, std::string& error);

}  // namespace restore
