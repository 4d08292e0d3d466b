// The manifest of an extract run: one JSON object a line for every element handled, with the
// SHA-256 of each restored file's data taken from the bytes as they were written, so that
// `verify --manifest` can check a restored tree later without the backup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace cli {

struct ManifestRecord {
    std::string path;       // the element's path as the tool prints it
    std::u16string element;  // the element's stored name
    std::u16string name;     // the entry's name from its header (empty when it has none)
    std::string file;        // where it went, relative to DIR ("" when nowhere)
    uint64_t size = 0;       // the entry's data size
    std::string sha256;      // of the data as written; empty when nothing was written
    uint64_t filetime = 0;   // the entry's time as stored (0: no entry header)
    bool timeRestored = false;
    uint32_t attributes = 0;
    bool isEntry = false;    // the stream has a sound entry header (time and attributes mean something)
    std::string outcome;     // "restored", "exists", "failed" or "skipped"
    std::string message;     // why, for all but "restored"
};

class ManifestWriter {
public:
    ManifestWriter() = default;
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;
    ~ManifestWriter();
    // Creates (or empties) the file; false with `error` set when it cannot.
    bool Open(const std::string& path, std::string& error);
    void Write(const ManifestRecord& r);
    // Writes out what is buffered and closes; false with `error` set when any write failed.
    bool Close(std::string& error);

private:
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

// The record of one manifest line, or nothing (with `error` set) when the line is not one the
// writer above makes: a JSON object with at least "path", "file", "size", "outcome".
std::optional<ManifestRecord> ParseManifestLine(const std::string& line, std::string& error);

}  // namespace cli
