// `verify --manifest FILE.jsonl [-C DIR] [--no-times] [--extra]`: the restored tree against the
// manifest of the extract that wrote it, file by file, by digest, size, time and read-only bit.
// The manifest is outside input: it is read in blocks of a fixed size, a line at a time, and a
// file it names is looked for below DIR only, one folder at a time, never through a link.
#include <cinttypes>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/manifest_reader.h"
#include "cli/verify_files.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "storage/storage_walk.h"

namespace cli {

using namespace verify;

static_assert(kManifestFoldersMost == storage::kMaxFolderDepth, "a manifest's paths go as deep as extract goes");

namespace {

// How a record's file was reached below DIR.
enum class Way { Ok, Missing, NotAFile, Outside, Failed };

// The names the manifest gives, as a tree of their parts, for --extra: each part is kept once,
// so that memory grows with the records, not with every leading part of every path.
struct Named {
    std::map<std::string, std::unique_ptr<Named>, std::less<>> parts;

    void Add(std::string_view file) {
        Named* at = this;
        for (;;) {
            const std::size_t slash = file.find('/');
            const std::string_view part = file.substr(0, slash);
            auto it = at->parts.find(part);
            if (it == at->parts.end()) it = at->parts.emplace(std::string(part), std::make_unique<Named>()).first;
            at = it->second.get();
            if (slash == std::string_view::npos) return;
            file.remove_prefix(slash + 1);
        }
    }
};

// What lies in the folders the manifest names but is not named there itself. `named` is at most
// kManifestFoldersMost + 1 deep, and so is this recursion.
void ListExtraFiles(int dirfd, const std::string& shown, const Named& named, Report& report) {
    DIR* d = ::fdopendir(::dup(dirfd));
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string rel = (shown.empty() ? std::string() : shown + "/") + Printable(platform::ToWide(n));
        const auto it = named.parts.find(n);
        if (it == named.parts.end()) {
            report.Extra(rel);
            continue;
        }
        platform::Fd sub;
        std::string why;
        if (OpenDir(dirfd, n, sub, why) == Open::Ok) ListExtraFiles(sub.Get(), rel, *it->second, report);
    }
}

class ManifestCheck {
public:
    ManifestCheck(const VerifyArgs& args, int top, Report& report) : m_args(args), m_top(top), m_report(report) {}

    // One line of the manifest; false when the manifest is refused as a whole (Refusal() says why).
    bool Line(uint64_t number, std::string_view line, bool tooLong) {
        const std::string where = "line " + std::to_string(number);
        if (tooLong) {
            if (!m_anyLine) return Refuse(where + " is longer than 1 MiB");
            m_report.Failure(where, "longer than 1 MiB: not a manifest record");
            return true;
        }
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
        ParsedLine p = ParseManifestLine(line);
        if (!p.record) {
            // The first line tells what kind of file this is: one that does not start with a
            // record is no manifest, and its other lines are not worth a message each.
            if (!m_anyLine) {
                const std::string_view trimmed = Trim(line);
                if (p.fault == LineFault::Unfinished && (trimmed == "{" || trimmed == "["))
                    return Refuse("not JSON Lines: one JSON text over several lines (pretty-printed, as `jq .` writes it); a "
                                  "manifest holds one record a line (`jq -c .` writes it so)");
                if (p.fault == LineFault::NotObject && trimmed.starts_with("["))
                    return Refuse("not JSON Lines: " + where + " is a JSON array; a manifest holds one record a line");
                if (p.fault != LineFault::NotRecord) return Refuse("not a manifest (JSON Lines): " + where + ": " + p.reason);
            }
            m_anyLine = true;
            m_report.Failure(where, "not a manifest record: " + p.reason);
            return true;
        }
        m_anyLine = true;
        ++m_records;
        Check(*p.record);
        return true;
    }

    const std::string& Refusal() const { return m_refusal; }
    uint64_t Records() const { return m_records; }
    const Named& Files() const { return m_named; }

private:
    static std::string_view Trim(std::string_view s) {
        const std::size_t first = s.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return {};
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    }

    bool Refuse(std::string why) {
        m_refusal = std::move(why);
        return false;
    }

    void Check(const ManifestRecord& r) {
        // Every word of a record is the manifest's, whoever wrote it: printed only escaped.
        const std::string shown = PrintableText(r.path);
        const FileFault fault = r.file.empty() ? FileFault::None : CheckManifestFile(r.file);
        if (m_args.extra && !r.file.empty() && fault == FileFault::None) m_named.Add(r.file);
        const bool partial = r.outcome == "partial";
        if (r.outcome != "restored" && !partial) {
            const std::string why =
                "not restored (" + PrintableText(r.outcome) + (r.message.empty() ? "" : ": " + PrintableText(r.message)) + ")";
            if (r.outcome == "skipped") m_report.Skipped(shown, why);
            else m_report.Failure(shown, why);
            return;
        }
        if (fault == FileFault::Outside) {
            m_report.Failure(shown, "outside DIR: \"" + PrintableText(r.file) + "\"");
            return;
        }
        if (fault == FileFault::TooDeep) {
            m_report.Failure(shown, "more than " + std::to_string(kManifestFoldersMost) + " folders deep: extract writes no such file");
            return;
        }
        std::string why, name;
        int dir = -1;
        Way way = Parent(r.file, dir, name, why);
        if (r.folder) {
            CheckFolder(shown, r.file, way, dir, name, why);
            return;
        }
        DiskFile f;
        if (way == Way::Ok) way = WayOf(OpenFile(dir, name, f, why));
        if (Unreached(shown, r.file, way, "not a file", why)) return;
        if (static_cast<uint64_t>(f.st.st_size) != r.size) {
            m_report.Difference(shown, "size " + std::to_string(f.st.st_size) + ", expected " + std::to_string(r.size));
        } else {
            platform::Sha256 sha;
            std::vector<uint8_t>& buf = DiskBuffer();
            uint64_t total = 0;
            ssize_t n = 0;
            while ((n = ReadFull(f.fd.Get(), buf.data(), buf.size())) > 0) {
                sha.Update(buf.data(), static_cast<std::size_t>(n));
                total += static_cast<uint64_t>(n);
            }
            if (n < 0) {
                m_report.Failure(shown, std::string("the file cannot be read: ") + std::strerror(errno));
                return;
            }
            if (total != r.size) m_report.Difference(shown, "size " + std::to_string(total) + ", expected " + std::to_string(r.size));
            else if (sha.HexDigest() != r.sha256) m_report.Difference(shown, "content differs");
        }
        CompareAttributes(m_report, shown, f.st, r.timeRestored && !m_args.noTimes, r.filetime, r.attributes);
        if (partial) m_report.Partial(shown, r.message.empty() ? std::string() : PrintableText(r.message));
        m_report.Done();
    }

    // A folder's record: the folder is there under its name, as a folder (no link followed).
    void CheckFolder(const std::string& shown, const std::string& file, Way way, int dir, const std::string& name, std::string& why) {
        platform::Fd folder;
        if (way == Way::Ok) way = WayOf(OpenDir(dir, name, folder, why));
        if (!Unreached(shown, file, way, "not a folder", why)) m_report.Done();
    }

    static Way WayOf(Open opened) {
        switch (opened) {
        case Open::Ok: return Way::Ok;
        case Open::Missing: return Way::Missing;
        case Open::NotAFile: return Way::NotAFile;
        case Open::Failed: return Way::Failed;
        }
        return Way::Failed;
    }

    // Says what kept the element `file` from being looked at, `notA` for something else in its
    // place; false when it is there to compare.
    bool Unreached(const std::string& shown, const std::string& file, Way way, const char* notA, const std::string& why) {
        switch (way) {
        case Way::Ok: return false;
        case Way::Missing: m_report.Difference(shown, "missing"); break;
        case Way::NotAFile: m_report.Difference(shown, notA); break;
        case Way::Outside: m_report.Failure(shown, "outside DIR: \"" + PrintableText(file) + "\" goes through a symbolic link"); return true;
        case Way::Failed: m_report.Failure(shown, why); return true;
        }
        m_report.Done();
        return true;
    }

    // The folder that holds `file` (checked by CheckManifestFile), reached from DIR one folder at
    // a time without following a link; its descriptor in `dir`, the file's own name in `name`.
    // Files come in the order extract wrote them, folder by folder: the last folder reached is
    // kept for the next file.
    Way Parent(std::string_view file, int& dir, std::string& name, std::string& error) {
        const std::size_t last = file.rfind('/');
        const std::string_view folder = last == std::string_view::npos ? std::string_view() : file.substr(0, last);
        name = file.substr(last == std::string_view::npos ? 0 : last + 1);
        if (folder.empty()) {
            dir = m_top;
            return Way::Ok;
        }
        if (m_folder.Get() >= 0 && folder == m_folderPath) {
            dir = m_folder.Get();
            return Way::Ok;
        }
        m_folder = platform::Fd();
        m_folderPath.clear();
        platform::Fd at;
        int atFd = m_top;
        for (std::string_view rest = folder;;) {
            const std::size_t slash = rest.find('/');
            const std::string part(rest.substr(0, slash));
            platform::Fd next;
            switch (OpenDir(atFd, part, next, error)) {
            case Open::Ok: break;
            case Open::Missing: return Way::Missing;
            case Open::Failed: return Way::Failed;
            case Open::NotAFile: {
                // A symbolic link on the way would lead anywhere: the path is not one below DIR.
                struct stat st {};
                if (::fstatat(atFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Way::Outside;
                return Way::NotAFile;
            }
            }
            at = std::move(next);
            atFd = at.Get();
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        m_folder = std::move(at);
        m_folderPath = folder;
        dir = m_folder.Get();
        return Way::Ok;
    }

    const VerifyArgs& m_args;
    int m_top;
    Report& m_report;
    platform::Fd m_folder;  // the folder of the last file looked for, and its path below DIR
    std::string m_folderPath;
    Named m_named;
    std::string m_refusal;
    uint64_t m_records = 0;
    bool m_anyLine = false;  // a line other than a blank one was read
};

// Opens the manifest, which must be a regular file: a folder, a FIFO or a device would block,
// never end, or act on being opened.
bool OpenManifest(const std::string& path, platform::Fd& fd) {
    struct stat st {};
    auto refuse = [&](const struct stat& s) {
        Error(path, S_ISDIR(s.st_mode) ? "a folder, not a manifest" : "not a regular file, so not a manifest");
        return false;
    };
    if (::stat(path.c_str(), &st) != 0) {
        Error(path, std::string("cannot open the manifest: ") + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) return refuse(st);
    fd = platform::Fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        Error(path, std::string("cannot open the manifest: ") + std::strerror(errno));
        return false;
    }
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(st);
    return true;
}

}  // namespace

int VerifyManifest(const VerifyArgs& args) {
    platform::Fd in;
    if (!OpenManifest(args.manifest, in)) return kNotOpened;
    platform::Fd top(::open(args.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Get() < 0) {
        Error(args.dir, std::string("cannot open the folder: ") + std::strerror(errno));
        return kFailed;
    }
    Report report(args.manifest);
    ManifestCheck check(args, top.Get(), report);
    ManifestLines lines([&check](uint64_t number, std::string_view line, bool tooLong) { return check.Line(number, line, tooLong); });
    std::vector<char> block(kBlock);
    int readError = 0;
    try {
        for (;;) {
            const ssize_t n = ::read(in.Get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readError = errno;
                break;
            }
            if (n == 0 ? !lines.Finish() : !lines.Feed(std::string_view(block.data(), static_cast<std::size_t>(n)))) break;
            if (n == 0) break;
        }
    } catch (const std::runtime_error& e) {
        // The digest, which is made ready at the first file compared (libcrypto loaded then, not
        // for a manifest refused before): where it cannot be had, no file can be compared.
        Error(args.manifest, std::string("no file can be compared: ") + e.what());
        return kFailed;
    }
    if (!check.Refusal().empty()) {
        Error(args.manifest, check.Refusal());
        return kNotOpened;
    }
    if (readError) {
        // What was read is reported, and the rest counts as one element that could not be compared.
        report.Failure("line " + std::to_string(lines.Lines() + 1),
                       std::string("the manifest cannot be read from here on: ") + std::strerror(readError));
    } else if (check.Records() == 0) {
        const VerifyCounts& c = report.GetCounts();
        Error(args.manifest, c.failed ? "holds no manifest record" : "holds no manifest record: an empty file");
        if (!c.failed) return kNotOpened;
    }
    if (args.extra) ListExtraFiles(top.Get(), std::string(), check.Files(), report);
    return report.Summary() ? kFailed : kOk;
}

}  // namespace cli
