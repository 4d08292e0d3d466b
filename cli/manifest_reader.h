// Reading a manifest back: its bytes split into lines, each line parsed into a record, and the
// record's file checked as a path below DIR. Nothing here reads or opens a file, so that the
// fuzzer drives exactly what `verify --manifest` runs on a manifest's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/manifest.h"

namespace cli {

// Longer lines are refused unread: no record the writer makes comes near it (a path of 256
// folders of 255 bytes, escaped, is about 400 KiB), and a line is held whole while it is parsed.
inline constexpr std::size_t kManifestLineMost = 1 << 20;
// As deep as extract enters folders: a file's path has at most this many folders above it.
inline constexpr std::size_t kManifestFoldersMost = 256;

enum class LineFault {
    None,
    NotJson,     // not a JSON text
    Unfinished,  // a JSON text that goes on past the end of its line (pretty-printed, or cut)
    NotObject,   // JSON, but no object: an array, a string, a number
    NotRecord,   // an object, but without what a record has, or with a field of the wrong kind
    TooLong,     // longer than kManifestLineMost (told by ManifestLines, not by the parser)
};

struct ParsedLine {
    std::optional<ManifestRecord> record;
    LineFault fault = LineFault::None;
    std::string reason;  // in words, safe to print: what is wrong with the line
};

// One line of a manifest (without its line end) as the record it holds, or why it holds none.
// A record needs "path" and "outcome"; a restored one also "file", "size" and a "sha256" of 64
// hex digits (kept in lower case). Fields the writer may add later are passed over.
ParsedLine ParseManifestLine(std::string_view line);

enum class FileFault {
    None,
    Outside,  // absolute, or with an empty, "." or ".." part, or a zero byte: not a path below DIR
    TooDeep,  // more than kManifestFoldersMost folders on the way
};
// Whether a record's "file" names a file below DIR by plain names alone. Decided from the text
// before anything is opened; the symbolic links on the way are the opening's to refuse.
FileFault CheckManifestFile(std::string_view file);

// UTF-8 text from a manifest as it may be printed: control characters (C0, DEL and C1, which a
// terminal takes for commands) as \xHH or \uHHHH, bytes that are no UTF-8 as \xHH; the rest,
// backslashes and slashes included, as it is (a manifest's paths are printed paths already).
std::string PrintableText(std::string_view text);

// Cuts a manifest's bytes, handed over in pieces as they are read, into lines: a byte-order mark
// at the start is dropped, and a line longer than kManifestLineMost is told at once (as too long,
// without its bytes) and passed over up to its end, so that memory stays bounded whatever the
// input. The last line needs no line end.
class ManifestLines {
public:
    // Line `number` (from 1), its bytes without the line end; returns false to stop the reading.
    using Sink = std::function<bool(uint64_t number, std::string_view line, bool tooLong)>;

    // `most`: the longest line taken (smaller only for the fuzzer, which then meets the bound).
    explicit ManifestLines(Sink sink, std::size_t most = kManifestLineMost) : m_sink(std::move(sink)), m_most(most) {}
    // False once the sink has asked to stop.
    bool Feed(std::string_view bytes);
    // Hands over the last line when it had no line end.
    bool Finish();
    uint64_t Lines() const { return m_number; }

private:
    bool Emit(std::string_view line);

    Sink m_sink;
    std::size_t m_most;
    std::string m_pending;  // the start of a line that goes on in the next piece
    uint64_t m_number = 0;  // lines handed over so far
    bool m_skipping = false;  // inside a line already told as too long
    bool m_stopped = false;
};

}  // namespace cli
