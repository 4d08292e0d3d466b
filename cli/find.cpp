// `find FILE [PATH] [--name PATTERN] [--size +N|-N] [--newer DATE] [--older DATE] [--type EXT]
//  [--json] [-0]`: the printed path of every element below PATH that matches, every folder searched.
#include <cinttypes>
#include <cstdio>
#include <strings.h>

#include "cli/commands.h"
#include "cli/follow_path.h"
#include "cli/json.h"
#include "cli/patterns.h"
#include "cli/util.h"
#include "platform/filetime.h"
#include "storage/name_pattern.h"

namespace cli {

namespace {

// "YYYY-MM-DD", with "THH:MM" or " HH:MM", ":SS" and "Z" after it optional: a time as stored (UTC).
bool ParseDate(const std::string& text, uint64_t& filetime) {
    // Each sscanf ends in %n, so `at` moves past exactly what was read, and the text must be used
    // up by the end. "2024-01-02T10:30Z" gives 10 characters for the date and 5 after the "T",
    // which puts `at` at 16 on the "Z" and then at the length, 17. Fields not given stay 0, so a
    // bare date means midnight.
    platform::CivilTime t{};
    char sep = 0, zone = 0;
    int n = 0;
    const int got = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &t.year, &t.month, &t.day, &n);
    if (got != 3) return false;
    std::size_t at = static_cast<std::size_t>(n);
    if (at < text.size()) {
        sep = text[at];
        if (sep != 'T' && sep != ' ') return false;
        int m = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &t.hour, &t.minute, &m) != 2) return false;
        at += 1 + static_cast<std::size_t>(m);
        if (at < text.size() && text[at] == ':') {
            if (std::sscanf(text.c_str() + at + 1, "%2d%n", &t.second, &m) != 1) return false;
            at += 1 + static_cast<std::size_t>(m);
        }
        if (at < text.size()) zone = text[at++];
        if ((zone && zone != 'Z') || at != text.size()) return false;
    }
    // A FILETIME counts from the start of 1601, so an earlier year has no value in an unsigned
    // count.
    if (t.year < 1601 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60)
        return false;
    filetime = platform::CivilToFileTime(t);
    return true;
}

// The visitor handed to the walk: its filters must be set before the walk starts, and `status` is
// read after it. It keeps a reference to the arguments, which have to outlive it.
struct Finder {
    explicit Finder(const FindArgs& a) : args(a), file(a.file) {}
    const FindArgs& args;
    // Above 0 for larger, below 0 for smaller, 0 for an exact size; 0 also stands when no size was
    // asked for, so args.size has to tell those two apart.
    int sizeSign = 0;
    uint64_t size = 0;
    uint64_t newer = 0, older = 0;
    bool entriesOnly = false;  // a filter that only an entry can pass
    bool needEntry = false;    // the entry's header is read for each stream
    std::string type;          // ".ext"
    std::string file;
    int status = kOk;

    // `o` is null for a folder and for a stream whose header was not read. --json sets needEntry,
    // so a "stream" line there means the element was opened and found to be no entry, and its size
    // is the one listed.
    void Print(const Element& e, bool folder, const OpenedEntry* o) {
        if (args.json) {
            std::string line = "{\"path\":" + JsonString(std::string_view(e.path)) + ",\"kind\":";
            if (folder) {
                line += "\"folder\"";
            } else if (o && o->entry) {
                const uint64_t ft = FileTimeToU64(o->stat.mtime);
                line += "\"entry\",\"name\":" + JsonString(std::u16string_view(o->name)) + ",\"size\":" + std::to_string(o->stat.cbSize.QuadPart) +
                        ",\"mtime\":" + JsonString(platform::FormatFileTimeRfc3339(ft)) + ",\"filetime\":" + std::to_string(ft) +
                        ",\"attributes\":" + std::to_string(o->stat.reserved);
            } else {
                line += "\"stream\",\"size\":" + std::to_string(e.stat.cbSize.QuadPart);
            }
            line += "}";
            std::fputs(line.c_str(), stdout);
            std::fputc(args.nul ? '\0' : '\n', stdout);
            return;
        }
        std::fputs(e.path.c_str(), stdout);
        if (folder) std::fputc('/', stdout);
        std::fputc(args.nul ? '\0' : '\n', stdout);
    }
    // Matches the element's own name in its printed, escaped form, while --type looks at the name
    // the opened entry gives.
    bool NameMatches(const Element& e) const { return args.name.empty() || MatchesName(args.name, Printable(e.name)); }

    bool Storage(Frame<int>&, const Element& e, int&) {
        if (!entriesOnly && NameMatches(e)) Print(e, true, nullptr);
        return true;
    }
    void Stream(Frame<int>&, const Element& e) {
        if (!NameMatches(e)) return;
        if (!needEntry) {
            Print(e, false, nullptr);
            return;
        }
        const OpenedEntry o = OpenListedEntry(e);
        if (!o.entry) {
            // With no size, date or type filter a stream that is no entry is still printed; with
            // one it is dropped without a message.
            if (!entriesOnly) Print(e, false, &o);
            return;
        }
        const uint64_t bytes = o.stat.cbSize.QuadPart;
        // Both bounds are strict: +1000 lets 1001 through but not 1000.
        if (sizeSign > 0 && !(bytes > size)) return;
        if (sizeSign < 0 && !(bytes < size)) return;
        if (sizeSign == 0 && !args.size.empty() && bytes != size) return;
        const uint64_t ft = FileTimeToU64(o.stat.mtime);
        // Strict as well: --newer 2024-01-02 leaves out an entry stamped exactly midnight and
        // takes one stamped a second later.
        if (!args.newer.empty() && !(ft > newer)) return;
        if (!args.older.empty() && !(ft < older)) return;
        if (!type.empty()) {
            const std::string name = Printable(o.name);
            // The length test keeps the subtraction from wrapping below zero, and refuses a name
            // that is the extension alone. For "a.TXT" and ".txt" the comparison starts at 5 - 4 =
            // 1 and ignores case.
            if (name.size() <= type.size() || strcasecmp(name.c_str() + name.size() - type.size(), type.c_str()) != 0) return;
        }
        Print(e, false, &o);
    }
    // Once called, Find returns kFailed even if matches were printed. An empty path is the root,
    // shown as "/".
    void Error(const std::string& path, const std::string& what) {
        cli::Error(file, (path.empty() ? "/" : path) + ": " + what);
        status = kFailed;
    }
    void Leave(Frame<int>&) {}
    bool Stopped() const { return OutputFailed(); }
};

}  // namespace

int Find(const FindArgs& args) {
    Finder f(args);
    auto usage = [](const std::string& what) {
        std::fputs(UsageText("find: " + what).c_str(), stderr);
        return kUsage;
    };
    // Options are checked before the backup is opened, so a mistyped one returns kUsage without
    // touching the file.
    if (!args.size.empty() && !storage::ParseSize(args.size, f.sizeSign, f.size)) return usage("--size takes +N, -N or N bytes (k, M, G after N), not \"" + args.size + "\"");
    if (!args.newer.empty() && !ParseDate(args.newer, f.newer)) return usage("--newer takes a date as YYYY-MM-DD[THH:MM[:SS]], not \"" + args.newer + "\"");
    if (!args.older.empty() && !ParseDate(args.older, f.older)) return usage("--older takes a date as YYYY-MM-DD[THH:MM[:SS]], not \"" + args.older + "\"");
    if (!args.type.empty()) f.type = args.type.front() == '.' ? args.type : "." + args.type;
    // These filters need an entry's own data, so setting one rules out folders and streams that
    // are no entries.
    f.entriesOnly = !args.size.empty() || !args.newer.empty() || !args.older.empty() || !args.type.empty();
    f.needEntry = f.entriesOnly || args.json;

    ComPtr<IStorage> root;
    if (!OpenRoot(args.file, root)) return kNotOpened;
    const std::vector<std::u16string> parts = BackupPath(args.path);
    ComPtr<IStorage> start = OpenFolderPath(args.file, root, parts, parts.size());
    if (!start) return kFailed;
    // Starting from the printed form of PATH makes results read from the root of the backup: "x"
    // found in "a/b" prints as "a/b/x".
    WalkPrinted(start, PrintablePath(parts, parts.size()), 0, f);
    // A search that matches nothing still returns kOk.
    return f.status;
}

}  // namespace cli
