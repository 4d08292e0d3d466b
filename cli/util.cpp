#include "cli/util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "compound/compound.h"
#include "platform/text.h"
#include "storage/open_listed.h"

namespace cli {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `digits` hex digits at `at`, or -1.
long HexAt(const std::string& s, std::size_t at, std::size_t digits) {
    if (at + digits > s.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = HexValue(s[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}
}  // namespace

std::vector<std::u16string> SplitPath(const std::string& path) {
    std::vector<std::u16string> parts(1);
    std::string run;  // UTF-8 text not yet converted
    auto flush = [&] {
        parts.back() += platform::ToWide(run);
        run.clear();
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            flush();
            parts.emplace_back();
            continue;
        }
        if (c != '\\' || i + 1 == path.size()) {
            run += c;
            continue;
        }
        // The escapes Printable writes, so that any printed path can be given back.
        const char next = path[i + 1];
        if (next == 'e') {  // an empty name, or nothing inside one
            ++i;
            continue;
        }
        long unit = -1;
        std::size_t used = 0;
        if (next == '\\' || next == '/') {
            unit = static_cast<unsigned char>(next);
            used = 1;
        } else if (next == 'x' && (unit = HexAt(path, i + 2, 2)) >= 0) {
            used = 3;
        } else if (next == 'u' && (unit = HexAt(path, i + 2, 4)) >= 0) {
            used = 5;
        }
        if (unit < 0) {
            run += c;  // a backslash before anything else stands for itself
            continue;
        }
        flush();
        parts.back() += static_cast<char16_t>(unit);
        i += used;
    }
    flush();
    return parts;
}

std::string Printable(std::u16string_view name) {
    // Written as nothing, an empty name would vanish from a path (or look like the root).
    if (name.empty()) return "\\e";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t u = name[i];
        char buf[8];
        // A space that begins a name would merge into tree's indentation and the columns
        // before it; written as \x20, the name still starts where it is seen to.
        if (u < 0x20 || u == 0x7F || (u == u' ' && i == 0)) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(u));
            out += buf;
        } else if (u == u'\\') {
            out += "\\\\";
        } else if (u == u'/') {
            out += "\\/";
        } else if (platform::IsPairAt(name, i)) {
            out += platform::ToNarrow(name.substr(i, 2));
            ++i;
        } else if (platform::IsSurrogate(u) || (u >= 0x80 && u <= 0x9F)) {
            // Half a pair has no UTF-8; written as its unit, it stays apart from every other name.
            // A C1 control (U+009B starts a terminal's command as ESC [ does) is written so too.
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
            out += buf;
        } else {
            out += platform::ToNarrow(name.substr(i, 1));
        }
    }
    return out;
}

std::string Code(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (0x%08X)", static_cast<unsigned>(hr));
    return buf;
}

std::string Describe(HRESULT hr) { return std::string(StatusText(hr)) + Code(hr); }

std::string UsageText(const std::string& what) { return "varnex-cli: " + what + "\nTry 'varnex-cli --help'.\n"; }

void Error(const std::string& file, const std::string& message) {
    std::fprintf(stderr, "varnex-cli: %s: %s\n", file.c_str(), message.c_str());
}

HRESULT OpenChildStorage(IStorage* parent, const std::u16string& name, ComPtr<IStorage>& out) {
    return OpenNamedStorage(parent, name, out);
}

HRESULT OpenChildStream(IStorage* parent, const std::u16string& name, ComPtr<IStream>& out) {
    return OpenNamedStream(parent, name, out);
}

std::string OpenFailure(IStorage* parent, const std::u16string& name, bool wantFolder, HRESULT hr) {
    const char* wanted = wantFolder ? "folder" : "stream";
    if (hr == STG_E_FILENOTFOUND) {
        // Asked for the wrong kind of element, the user needs to hear which kind it is.
        bool other = false;
        if (wantFolder) {
            ComPtr<IStream> stream;
            other = SUCCEEDED(OpenChildStream(parent, name, stream));
        } else {
            ComPtr<IStorage> storage;
            other = SUCCEEDED(OpenChildStorage(parent, name, storage));
        }
        if (other) return wantFolder ? "a stream, not a folder" : "a folder, not a stream";
        return std::string("no such ") + wanted + " in the backup" + Code(hr);
    }
    const std::string damage = !wantFolder && hr == STG_E_DOCFILECORRUPT ? StreamDamage(parent, name) : std::string();
    return std::string("the ") + wanted + " cannot be opened: " + (damage.empty() ? Describe(hr) : damage);
}

bool OpenRoot(const std::string& file, ComPtr<IStorage>& root) {
    std::string why;
    HRESULT hr = cfb::OpenStorageFile(file, STGM_READ | STGM_SHARE_DENY_WRITE, root.Put(), &why);
    if (FAILED(hr)) {
        Error(file, cfb::OpenFailureText(hr, why));
        return false;
    }
    return true;
}

namespace {
bool g_outputFailed = false;
int g_outputErrno = 0;  // why the first failed write failed
}  // namespace

void HoldStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as the ones below it are open.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

namespace {
// Flushes standard output; a write that a signal cut short before it wrote anything (EINTR) is
// tried again, as every other write of the program is. False, with errno, when it failed.
bool Flush() {
    for (int tries = 0;; ++tries) {
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        if (errno != EINTR || tries == 100) return false;
        std::clearerr(stdout);
    }
}
}  // namespace

bool OutputFailed() {
    if (!g_outputFailed && std::ferror(stdout)) {
        // Looked at right after each write: errno is still the failed write's.
        if (errno == EINTR) {
            std::clearerr(stdout);
            if (Flush()) return false;
        }
        g_outputFailed = true;
        g_outputErrno = errno;
    }
    return g_outputFailed;
}

int FinishOutput(const std::string& file, int status) {
    bool failed = OutputFailed();
    int err = g_outputErrno;
    if (!failed && !Flush()) {
        err = errno;
        failed = true;
    }
    errno = 0;
    // A descriptor that was never written to may be closed already; that is no failure.
    if (std::fclose(stdout) != 0 && (failed || errno != EBADF)) {
        if (!failed || !err) err = errno;
        failed = true;
    }
    if (!failed) return status;
    const std::string why = std::string("cannot write to standard output") + (err ? std::string(": ") + std::strerror(err) : "");
    if (file.empty()) std::fprintf(stderr, "varnex-cli: %s\n", why.c_str());
    else Error(file, why);
    return status == kOk ? kFailed : status;
}

}  // namespace cli

namespace cli {

std::vector<std::u16string> BackupPath(const std::string& path, bool* folder) {
    if (folder) *folder = false;
    std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    // A "/" at the end that no backslash escapes says a folder is meant, as `ls` prints one.
    std::size_t slashes = 0;
    while (slashes + 1 < rest.size() && rest[rest.size() - 2 - slashes] == '\\') ++slashes;
    if (!rest.empty() && rest.back() == '/' && slashes % 2 == 0) {
        rest.pop_back();
        if (folder) *folder = true;
    }
    if (rest.empty()) return {};
    return SplitPath(rest);
}

namespace {
// Opens folder after folder; on failure says how many levels were found.
ComPtr<IStorage> Descend(ComPtr<IStorage> cur, const std::vector<std::u16string>& parts, std::size_t count,
                         std::size_t& reached, HRESULT& hr) {
    hr = S_OK;
    for (reached = 0; reached < count; ++reached) {
        ComPtr<IStorage> sub;
        hr = OpenChildStorage(cur.Get(), parts[reached], sub);
        if (FAILED(hr)) return nullptr;
        cur = std::move(sub);
    }
    return cur;
}
}  // namespace

ComPtr<IStorage> FindFolder(ComPtr<IStorage> root, const std::vector<std::u16string>& parts, std::size_t count) {
    std::size_t reached = 0;
    HRESULT hr = S_OK;
    return Descend(std::move(root), parts, count, reached, hr);
}

ComPtr<IStorage> OpenFolderPath(const std::string& file, ComPtr<IStorage> root, const std::vector<std::u16string>& parts,
                                std::size_t count) {
    std::size_t reached = 0;
    HRESULT hr = S_OK;
    ComPtr<IStorage> folder = Descend(root, parts, count, reached, hr);
    if (folder) return folder;
    const std::string shown = PrintablePath(parts, count);
    if (reached + 1 == count) {
        ComPtr<IStorage> parent = FindFolder(std::move(root), parts, reached);
        Error(file, shown + ": " + OpenFailure(parent.Get(), parts[reached], true, hr));
    } else {
        Error(file, shown + ": " + FailureOnTheWay(parts, reached, hr));
    }
    return nullptr;
}

std::string FailureOnTheWay(const std::vector<std::u16string>& parts, std::size_t failed, HRESULT hr) {
    const std::string folder = PrintablePath(parts, failed + 1);
    if (hr == STG_E_FILENOTFOUND) return "no folder \"" + folder + "\" in the backup" + Code(hr);
    return "the folder \"" + folder + "\" cannot be opened: " + Describe(hr);
}

std::string PrintablePath(const std::vector<std::u16string>& parts, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += '/';
        s += Printable(parts[i]);
    }
    return s;
}

std::string AttributeLetters(uint32_t a) {
    std::string s;
    s += (a & 0x01) ? 'R' : '-';
    s += (a & 0x02) ? 'H' : '-';
    s += (a & 0x04) ? 'S' : '-';
    s += (a & 0x20) ? 'A' : '-';
    return s;
}

}  // namespace cli
