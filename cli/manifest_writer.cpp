#include "cli/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/json.h"
#include "platform/big_alloc.h"
#include "platform/filetime.h"
#include "extract/copy.h"
#include "extract/naming_ways.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace cli {

namespace {

// Most names and paths are plain ASCII: those are quoted here at once, the rest by JsonString
// (a line per element of a large backup adds up).
template <class Char>
bool PlainAscii(std::basic_string_view<Char> s) {
    for (Char c : s)
        if (static_cast<uint32_t>(c) < 0x20 || static_cast<uint32_t>(c) >= 0x7F || c == '"' || c == '\\') return false;
    return true;
}

std::string Quoted(std::string_view utf8) {
    if (!PlainAscii(utf8)) return JsonString(utf8);
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    out += utf8;
    out += '"';
    return out;
}

std::string Quoted(std::u16string_view s) {
    if (!PlainAscii(s)) return JsonString(s);
    std::string out(s.size() + 2, '"');
    for (std::size_t i = 0; i < s.size(); ++i) out[i + 1] = static_cast<char>(s[i]);
    return out;
}

// `"key":"text"`, and `"key_units":[...]` as well when the text cannot carry the name exactly.
std::string Field(const char* key, std::u16string_view value) {
    std::string out = std::string("\"") + key + "\":" + Quoted(value);
    if (JsonLoses(value)) out += std::string(",\"") + key + "_units\":" + JsonUnits(value);
    return out;
}

}  // namespace

// ---- Where the manifest goes ---------------------------------------------------------------

namespace {

constexpr std::size_t kFlushAt = 64 << 10;
// How long one wait for output that has filled up, or for a FIFO's reader, lasts before the stop
// flag is looked at again.
constexpr int kWaitMs = 50;

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The folder part of `path` and its last name, as given (nothing followed yet).
void SplitLast(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

int OpenFolderOf(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether `name` in `dirfd` is the backup, by IsBackup; `why` says how.
bool IsTheBackup(int dirfd, const std::string& name, const restore::BackupFile& backup, std::string& why) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && restore::IsBackup(dirfd, name, st, backup, why);
}

// The file `path` leads to, with every symbolic link and ".." resolved, as a folder and a name in
// it that is no link; false (errno set) when it leads nowhere.
bool Resolve(const std::string& path, platform::Fd& dir, std::string& name) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    const std::string resolved = real;
    std::free(real);
    std::string folder;
    SplitLast(resolved, folder, name);
    dir = platform::Fd(OpenFolderOf(folder));
    return dir.Get() >= 0;
}

}  // namespace

ManifestWriter::~ManifestWriter() {
    RemoveTemp();
    if (m_own && m_fd >= 0) ::close(m_fd);
}

void ManifestWriter::RemoveTemp() noexcept {
    if (!m_temp.empty()) ::unlinkat(m_dir.Get(), m_temp.c_str(), 0);
    m_temp.clear();
}

ManifestWriter::Opened ManifestWriter::Open(const std::string& path, const restore::BackupFile& backup, const std::atomic<bool>* stop,
                                            std::string& error) {
    m_stop = stop;
    m_backup = backup;
    std::string why;
    if (path == "-") {
        // Standard output, as the shell opened it: refused when it is the backup (`>> b.stg`).
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            error = Errno("standard output cannot be written", errno);
            return Opened::Failed;
        }
        bool backupIs = restore::IsBackup(AT_FDCWD, "", st, backup, why);
        platform::Fd dir;
        std::string name;
        if (!backupIs && S_ISREG(st.st_mode) && Resolve("/proc/self/fd/1", dir, name)) backupIs = IsTheBackup(dir.Get(), name, backup, why);
        if (backupIs) {
            error = "the manifest cannot be written there: " + why;
            return Opened::Failed;
        }
        m_fd = STDOUT_FILENO;
        // Left blocking, as it is shared with whoever else writes there: waited for before each
        // write that a pipe, a FIFO or a terminal could hold up.
        m_wait = !S_ISREG(st.st_mode);
        return Opened::Yes;
    }

    std::string dir;
    SplitLast(path, dir, m_name);
    if (m_name.empty() || m_name == "." || m_name == "..") {
        error = "the manifest cannot be created: " + std::string(std::strerror(EISDIR));
        return Opened::Failed;
    }
    m_dir = platform::Fd(OpenFolderOf(dir));
    if (m_dir.Get() < 0) {
        error = Errno("the manifest cannot be created", errno);
        return Opened::Failed;
    }
    struct stat st {};
    if (::fstatat(m_dir.Get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const Opened existing = OpenExisting(path, backup, error);
        if (existing != Opened::Yes || m_fd >= 0) return existing;
    } else if (errno != ENOENT) {
        error = Errno("the manifest cannot be created", errno);
        return Opened::Failed;
    }

    // A regular file, or a new one: written under a hidden name beside it, made exclusively.
    for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
        std::string temp = restore::TempName(".part");
        m_fd = ::openat(m_dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd >= 0) m_temp = std::move(temp);
        else if (errno != EEXIST) break;
    }
    if (m_fd < 0) {
        error = Errno("the manifest cannot be created", errno);
        return Opened::Failed;
    }
    m_own = true;
    if (m_replacing) {
        // The new manifest keeps the old one's permission bits.
        struct stat old {};
        if (::fstatat(m_dir.Get(), m_name.c_str(), &old, 0) == 0) ::fchmod(m_fd, old.st_mode & 07777);
    }
    return Opened::Yes;
}

// The final name is there: the file it leads to (through any link and "..") is checked against the
// backup, and replaced at the end when it is a regular file, or opened to be written as it is.
// Yes without a descriptor: a temporary is to be made.
ManifestWriter::Opened ManifestWriter::OpenExisting(const std::string& path, const restore::BackupFile& backup, std::string& error) {
    struct stat st {};
    if (::fstatat(m_dir.Get(), m_name.c_str(), &st, 0) != 0) {
        error = Errno("the manifest cannot be created", errno);
        return Opened::Failed;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "the manifest cannot be created: " + std::string(std::strerror(EISDIR));
        return Opened::Failed;
    }
    std::string why;
    if (S_ISREG(st.st_mode)) {
        // Where it lives, named by no link: the backup test looks at that name, and the new
        // manifest replaces it there (a link to it stays as it is).
        platform::Fd dir;
        std::string name;
        if (!Resolve(path, dir, name) || ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = Errno("the manifest cannot be created", errno);
            return Opened::Failed;
        }
        if (restore::IsBackup(dir.Get(), name, st, backup, why)) {
            error = "the manifest cannot be written there: " + why;
            return Opened::Failed;
        }
        m_dir = std::move(dir);
        m_name = std::move(name);
        m_replacing = true;
        return Opened::Yes;
    }
    // A FIFO, a device: written as it is. Opened without blocking, so that a FIFO with no reader
    // yet is waited for in steps that look at the stop flag.
    for (;;) {
        m_fd = ::openat(m_dir.Get(), m_name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0) break;
        if (!(S_ISFIFO(st.st_mode) && errno == ENXIO) && errno != EINTR) {
            error = Errno("the manifest cannot be opened", errno);
            return Opened::Failed;
        }
        if (Stopped()) return Opened::Interrupted;
        ::poll(nullptr, 0, kWaitMs);
    }
    m_own = true;
    m_nonBlocking = true;
    m_wait = true;
    // Opened by name, the file may have changed since it was looked at.
    struct stat opened {};
    if (::fstat(m_fd, &opened) == 0 && restore::IsBackup(m_dir.Get(), m_name, opened, backup, why)) {
        error = "the manifest cannot be written there: " + why;
        return Opened::Failed;
    }
    return Opened::Yes;
}

void ManifestWriter::Failed(const std::string& what, int err) noexcept {
    try {
        Fail(err ? Errno(what.c_str(), err) : what);
    } catch (...) {
        Fail("out of memory");
    }
}

void ManifestWriter::Fail(const std::string& why) noexcept {
    std::lock_guard lock(m_errorMutex);
    if (m_failed.exchange(true)) return;
    try {
        m_error = why;
    } catch (...) {
        m_error.clear();  // said as "out of memory" by Close
    }
}

bool ManifestWriter::WriteOut(const char* p, std::size_t n) noexcept {
    while (n > 0) {
        if (Stopped()) {
            Fail("interrupted");
            return false;
        }
        if (m_wait) {
            // Output that can fill up: waited for in steps, so that a stop is seen at once.
            struct pollfd pfd {m_fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, kWaitMs);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready < 0) {
                Failed("the manifest could not be written", errno);
                return false;
            }
        }
        // A descriptor shared with others stays blocking: no more than a pipe takes at once
        // once it is writable, so that the write does not wait.
        const std::size_t most = m_wait && !m_nonBlocking ? std::min<std::size_t>(n, PIPE_BUF) : n;
        const ssize_t w = ::write(m_fd, p, most);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Failed("the manifest could not be written", errno);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ManifestWriter::Flush() noexcept {
    if (m_buffer.empty() || m_failed.load(std::memory_order_relaxed)) return !m_failed.load(std::memory_order_relaxed);
    const bool ok = WriteOut(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok;
}

void ManifestWriter::Write(const ManifestRecord& r) noexcept {
    if (m_fd < 0 || m_failed.load(std::memory_order_relaxed)) return;
    try {
        std::string line = "{\"path\":" + Quoted(std::string_view(r.path)) + (r.folder ? ",\"kind\":\"folder\"" : "") + "," +
                           Field("element", r.element);
        if (r.isEntry) line += "," + Field("name", r.name);
        line += ",\"file\":" + (r.file.empty() ? std::string("null") : Quoted(std::string_view(r.file)));
        line += ",\"size\":" + std::to_string(r.size);
        line += ",\"sha256\":" + (r.sha256.empty() ? std::string("null") : "\"" + r.sha256 + "\"");
        if (r.isEntry) {
            line += ",\"mtime\":" + Quoted(std::string_view(platform::FormatFileTimeRfc3339(r.filetime)));
            line += ",\"filetime\":" + std::to_string(r.filetime);
            line += std::string(",\"time_restored\":") + (r.timeRestored ? "true" : "false");
            line += ",\"attributes\":" + std::to_string(r.attributes);
        } else {
            line += ",\"mtime\":null,\"filetime\":null,\"time_restored\":false,\"attributes\":null";
        }
        line += ",\"outcome\":\"" + r.outcome + "\"";
        if (!r.message.empty()) line += ",\"message\":" + JsonString(std::string_view(r.message));
        line += "}\n";
        m_buffer += line;
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
        return;
    } catch (const std::exception& e) {
        Fail(e.what());
        return;
    }
    if (m_buffer.size() >= kFlushAt) Flush();
}

void ManifestWriter::Revise(std::string disk, std::string outcome, std::string why, bool folder) noexcept {
    try {
        m_revisions.push_back(Revision{std::move(disk), std::move(outcome), std::move(why), folder});
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    }
}

bool ManifestWriter::ApplyRevisions() noexcept {
    try {
        // The lines as written, read back through a descriptor of their own; a line whose file
        // lies in a folder that is gone again is written anew, every other one as it is.
        platform::Fd in(::openat(m_dir.Get(), m_temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string temp;
        platform::Fd out;
        for (int attempt = 0; attempt < 8 && out.Get() < 0; ++attempt) {
            temp = restore::TempName(".part");
            out = platform::Fd(::openat(m_dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (out.Get() < 0 && errno != EEXIST) break;
        }
        if (in.Get() < 0 || out.Get() < 0) {
            Failed("the manifest could not be written", errno);
            if (out.Get() >= 0) ::unlinkat(m_dir.Get(), temp.c_str(), 0);
            return false;
        }
        struct stat st {};
        if (::fstat(m_fd, &st) == 0) ::fchmod(out.Get(), st.st_mode & 07777);
        std::FILE* read = ::fdopen(in.Release(), "r");
        std::string written;
        char* line = nullptr;
        std::size_t room = 0;
        bool ok = read != nullptr;
        for (ssize_t n; ok && (n = ::getline(&line, &room, read)) > 0;) {
            std::string_view text(line, static_cast<std::size_t>(n));
            auto record = nlohmann::ordered_json::parse(text, nullptr, false);
            const std::string* file = record.is_object() && record.contains("file") && record["file"].is_string()
                                          ? record["file"].get_ptr<const std::string*>()
                                          : nullptr;
            const Revision* gone = nullptr;
            if (file && record.value("outcome", "") == "restored")
                for (const Revision& r : m_revisions)
                    if (file->compare(0, r.disk.size(), r.disk) == 0 &&
                        (file->size() == r.disk.size() || (r.folder && (*file)[r.disk.size()] == '/')))
                        gone = &r;
            if (gone) {
                record["file"] = nullptr;
                record["sha256"] = nullptr;
                record["time_restored"] = false;
                record["outcome"] = gone->outcome;
                record["message"] = gone->folder ? "removed with its folder: " + gone->why : gone->why;
                written = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
                text = written;
            }
            while (!text.empty()) {
                const ssize_t w = ::write(out.Get(), text.data(), text.size());
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ok = false;
                    break;
                }
                text.remove_prefix(static_cast<std::size_t>(w));
            }
        }
        const int err = errno;
        ::free(line);
        if (read && (std::ferror(read) || std::fclose(read) != 0)) ok = false;
        if (!ok) {
            Failed("the manifest could not be written", err);
            ::unlinkat(m_dir.Get(), temp.c_str(), 0);
            return false;
        }
        // The revised copy takes the place of the first.
        ::unlinkat(m_dir.Get(), m_temp.c_str(), 0);
        ::close(m_fd);
        m_fd = out.Release();
        m_temp = std::move(temp);
        return true;
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
        return false;
    }
}

bool ManifestWriter::Close(std::string& error) {
    if (m_fd < 0) return true;
    // A manifest under a temporary name is not there at all after a failure; one written as it
    // is (standard output, a FIFO) has what went out before it.
    const bool staged = !m_temp.empty();
    Flush();
    if (Stopped()) Fail("interrupted");
    if (!m_failed && staged && !m_revisions.empty()) ApplyRevisions();
    // A replaced manifest is on the disk before its name leads to it, as a replaced file is.
    if (!m_failed && m_replacing && ::fdatasync(m_fd) != 0) Failed("the manifest could not be written", errno);
    if (m_own) {
        const int closed = ::close(m_fd);
        if (closed != 0 && errno != EINTR) Failed("the manifest could not be written", errno);
    }
    m_fd = -1;
    std::string why;
    if (!m_failed && !m_temp.empty()) {
        // Named in one step, over the old manifest; never over the backup, whatever took the
        // name meanwhile.
        if (IsTheBackup(m_dir.Get(), m_name, m_backup, why)) Fail("the manifest cannot be written there: " + why);
        else if (::renameat(m_dir.Get(), m_temp.c_str(), m_dir.Get(), m_name.c_str()) != 0) Failed("the manifest cannot be named", errno);
        else m_temp.clear();
    }
    RemoveTemp();
    if (!m_failed) return true;
    std::lock_guard lock(m_errorMutex);
    const std::string& what = m_error.empty() ? std::string("out of memory") : m_error;
    const std::string lost = staged ? "the manifest was not written: " : "the manifest is cut short: ";
    error = what.rfind("the manifest", 0) == 0 ? what : lost + what;
    return false;
}

}  // namespace cli
