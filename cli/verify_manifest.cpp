// `verify --manifest FILE.jsonl [-C DIR] [--no-times] [--extra]`: the restored tree against the
// manifest of the extract that wrote it, file by file, by digest, size, time and read-only bit.
#include <cinttypes>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/verify_files.h"
#include "platform/sha256.h"

namespace cli {

using namespace verify;

namespace {

// The folder that holds `file` (a path relative to DIR), reached one open folder at a time
// without following a link; the file's own name in `name`.
Open OpenParent(int top, const std::string& file, platform::Fd& dir, std::string& name, std::string& error) {
    dir = platform::Fd(::dup(top));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = file.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = file.substr(start, slash - start);
        platform::Fd next;
        const Open o = OpenDir(dir.Get(), part, next, error);
        if (o != Open::Ok) return o;
        dir = std::move(next);
        start = slash + 1;
    }
    name = file.substr(start);
    return Open::Ok;
}

// For --extra: what lies in the folders the manifest names but is not named there itself.
void ListExtraFiles(int dirfd, const std::string& prefix, const std::set<std::string>& named, Report& report) {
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
        const std::string rel = prefix.empty() ? n : prefix + "/" + n;
        if (!named.count(rel)) {
            report.Extra(rel);
            continue;
        }
        platform::Fd sub;
        std::string why;
        if (OpenDir(dirfd, n, sub, why) == Open::Ok) ListExtraFiles(sub.Get(), rel, named, report);
    }
}

}  // namespace

int VerifyManifest(const VerifyArgs& args) {
    std::ifstream in(args.manifest, std::ios::binary);
    if (!in) {
        Error(args.manifest, std::string("cannot open the manifest: ") + std::strerror(errno));
        return kNotOpened;
    }
    platform::Fd top(::open(args.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Get() < 0) {
        Error(args.dir, std::string("cannot open the folder: ") + std::strerror(errno));
        return kFailed;
    }
    Report report(args.manifest);
    std::set<std::string> files;  // for --extra: every file the manifest names
    std::string line;
    uint64_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        std::string why;
        const std::optional<ManifestRecord> r = ParseManifestLine(line, why);
        if (!r) {
            report.Failure("line " + std::to_string(number), "not a manifest line: " + why);
            continue;
        }
        if (!r->file.empty()) {
            // The folders on the way count as named too.
            for (std::size_t s = r->file.find('/'); s != std::string::npos; s = r->file.find('/', s + 1)) files.insert(r->file.substr(0, s));
            files.insert(r->file);
        }
        if (r->outcome != "restored") {
            report.Skipped(r->path, "not restored (" + r->outcome + (r->message.empty() ? "" : ": " + r->message) + ")");
            continue;
        }
        platform::Fd dir;
        std::string name;
        Open o = OpenParent(top.Get(), r->file, dir, name, why);
        DiskFile f;
        if (o == Open::Ok) o = OpenFile(dir.Get(), name, f, why);
        switch (o) {
        case Open::Ok: break;
        case Open::Missing: report.Difference(r->path, "missing"); report.Done(); continue;
        case Open::NotAFile: report.Difference(r->path, "not a file"); report.Done(); continue;
        case Open::Failed: report.Failure(r->path, why); continue;
        }
        if (static_cast<uint64_t>(f.st.st_size) != r->size) {
            report.Difference(r->path, "size " + std::to_string(f.st.st_size) + ", expected " + std::to_string(r->size));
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
                report.Failure(r->path, std::string("the file cannot be read: ") + std::strerror(errno));
                continue;
            }
            if (total != r->size) report.Difference(r->path, "size " + std::to_string(total) + ", expected " + std::to_string(r->size));
            else if (sha.HexDigest() != r->sha256) report.Difference(r->path, "content differs");
        }
        CompareAttributes(report, r->path, f.st, r->timeRestored && !args.noTimes, r->filetime, r->attributes);
        report.Done();
    }
    if (args.extra) ListExtraFiles(top.Get(), std::string(), files, report);
    const VerifyCounts& c = report.GetCounts();
    std::printf("%" PRIu64 " match, %" PRIu64 " differ, %" PRIu64 " failed, %" PRIu64 " skipped\n", c.match, c.differ, c.failed,
                c.skipped);
    return c.differ || c.failed || c.skipped ? kFailed : kOk;
}

}  // namespace cli
