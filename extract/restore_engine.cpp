#include "extract/restore_engine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "storage/entry_stream.h"

namespace restore {

namespace {

EntryOutcome Fail(EntryOutcome out, Kind kind, std::string message) {
    out.kind = kind;
    out.message = std::move(message);
    return out;
}

Kind KindOf(Result r, bool confirmed) {
    switch (r) {
    case Result::Done: return Kind::Done;
    case Result::Exists: return confirmed ? Kind::CannotCreateAfterOverwrite : Kind::ExistsDeclined;
    case Result::IsSource:
    case Result::CannotCreate: return confirmed ? Kind::CannotCreateAfterOverwrite : Kind::CannotCreate;
    case Result::ReadFailed:
    case Result::WriteFailed: return Kind::CopyFailed;
    case Result::Cancelled: return Kind::Cancelled;
    }
    return Kind::CopyFailed;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

// One element as an enumerator hands it out, with its stored name in full: an element is opened
// by a zero-terminated name, so one with a zero unit inside would open another element.
struct Listed {
    std::u16string name;
    STATSTG stat{};
    bool whole = true;  // the name holds no zero unit
};

bool NextElement(IEnumSTATSTG* elements, Listed& out) {
    ULONG got = 0;
    STATSTG st{};
    if (FAILED(elements->Next(1, &st, &got)) || got == 0) return false;
    std::u16string stored;
    out.name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
    if (SUCCEEDED(cfb::GetStoredName(elements, stored))) {
        out.whole = stored.find(u'\0') == std::u16string::npos;
        out.name = out.whole ? stored : out.name;
    }
    CoTaskMemFree(st.pwcsName);
    st.pwcsName = nullptr;
    out.stat = st;
    return true;
}

}  // namespace

EntryOutcome RestoreEntry(int dirfd, IStream* entryIn, const Policy& policy, const std::u16string* nameIn, const STATSTG* stIn) {
    EntryOutcome out;
    if (!entryIn) return Fail(out, Kind::StatFailed, "no entry");
    // A reference of our own: whoever handed us the entry may let go of it meanwhile.
    ComPtr<IStream> entry = ComPtr<IStream>::Share(entryIn);

    STATSTG st{};
    std::u16string name;
    if (stIn) {
        st = *stIn;
        st.pwcsName = nullptr;
    } else {
        HRESULT hr = entry->Stat(&st, nameIn ? STATFLAG_NONAME : STATFLAG_DEFAULT);
        if (FAILED(hr)) return Fail(out, Kind::StatFailed, std::string("the entry cannot be read: ") + StatusText(hr));
        if (!nameIn) {
            if (!st.pwcsName) return Fail(out, Kind::StatFailed, "the entry has no name");
            name = st.pwcsName;
            CoTaskMemFree(st.pwcsName);
            st.pwcsName = nullptr;
        }
    }
    if (nameIn) name = *nameIn;

    const NameFault fault = CheckName(name);
    if (fault != NameFault::None) return Fail(out, Kind::NameRefused, DescribeFault(fault));
    out.name = platform::ToNarrow(name);

    // A position of our own, from the first byte of the data.
    ComPtr<IStream> own;
    HRESULT hr = entry->Clone(own.Put());
    if (FAILED(hr) || !own) return Fail(out, Kind::StatFailed, std::string("the entry cannot be read: ") + StatusText(hr));
    if (FAILED(own->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) return Fail(out, Kind::StatFailed, "the entry cannot be read");

    FileOptions options = policy.file;
    bool confirmed = false;
    if (policy.confirmOverwrite) {
        options.overwrite = Overwrite::Never;
        struct stat existing {};
        if (::fstatat(dirfd, out.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            // A folder is never replaced by a file.
            if (S_ISDIR(existing.st_mode)) return Fail(out, Kind::CannotCreate, "a folder of that name is in the way");
            if (!policy.confirmOverwrite(out.name)) return Fail(out, Kind::ExistsDeclined, "the file already exists");
            confirmed = true;
            const bool writable = (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
            // Only a file (or a link, which is replaced, never followed) gives way; a file without
            // write permission stands for a read-only one, which creating over fails.
            if (!(S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)) ||
                (!policy.replaceWithoutWritePermission && S_ISREG(existing.st_mode) && !writable))
                return Fail(out, Kind::CannotCreateAfterOverwrite, "the existing file cannot be replaced");
            options.overwrite = Overwrite::Always;
        }
    }

    Outcome w = WriteEntryFile(dirfd, out.name, own.Get(), st, options, policy.progress);
    out.result = w.result;
    out.warning = std::move(w.warning);
    if (w.ok) {
        out.kind = Kind::Done;
        return out;
    }
    return Fail(out, KindOf(w.result, confirmed), std::move(w.message));
}

int EnterFolder(int dirfd, const std::u16string& name, Kind& kind, std::string& message, bool* made) {
    const NameFault fault = CheckName(name);
    if (fault != NameFault::None) {
        kind = Kind::NameRefused;
        message = DescribeFault(fault);
        return -1;
    }
    int fd = OpenFolder(dirfd, platform::ToNarrow(name), message, made);
    if (fd < 0) kind = Kind::CannotCreate;
    return fd;
}

const NameClaims::Claim* NameClaims::Find(const std::string& disk) const {
    auto it = m_claims.find(disk);
    return it == m_claims.end() ? nullptr : &it->second;
}

void NameClaims::ForgetBelow(const std::string& disk) {
    if (disk.empty()) {
        m_claims.clear();
        return;
    }
    const std::string prefix = disk + "/";
    auto it = m_claims.lower_bound(prefix);
    while (it != m_claims.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = m_claims.erase(it);
}

Totals CountFolder(IStorage* top) {
    Totals t;
    std::vector<ComPtr<IStorage>> stack{ComPtr<IStorage>::Share(top)};
    while (!stack.empty()) {
        ComPtr<IStorage> storage = std::move(stack.back());
        stack.pop_back();
        ComPtr<IEnumSTATSTG> elements;
        if (FAILED(storage->EnumElements(0, nullptr, 0, elements.Put())) || !elements) continue;
        Listed e;
        while (NextElement(elements.Get(), e)) {
            if (!e.whole) continue;
            if (e.stat.type == STGTY_STREAM) {
                ++t.entries;
                t.bytes += e.stat.cbSize.QuadPart;
            } else if (e.stat.type == STGTY_STORAGE && stack.size() < kMaxFolderDepth) {
                ComPtr<IStorage> sub;
                if (SUCCEEDED(storage->OpenStorage(e.name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put())))
                    stack.push_back(std::move(sub));
            }
        }
    }
    return t;
}

void RestoreFolder(int dirfd, IStorage* top, const std::u16string& topName, const Policy& policy, IFolderObserver& observer) {
    auto cancelled = [&policy] { return policy.file.cancel && policy.file.cancel->load(std::memory_order_relaxed); };
    struct Frame {
        ComPtr<IStorage> storage;
        ComPtr<IEnumSTATSTG> elements;
        Fd dir;
        std::size_t depth = 0;
        std::vector<Listed> subs;  // entered once the folder's own entries are done
    };
    std::vector<Frame> stack;
    auto enter = [&](int parentFd, ComPtr<IStorage> storage, const std::u16string& name, std::size_t depth) {
        Kind kind = Kind::Done;
        std::string message;
        Fd dir(EnterFolder(parentFd, name, kind, message));
        if (dir.Get() < 0) {
            observer.FolderFailed(name, kind, message);
            return;
        }
        Frame f{std::move(storage), nullptr, std::move(dir), depth, {}};
        if (FAILED(f.storage->EnumElements(0, nullptr, 0, f.elements.Put())) || !f.elements) return;
        stack.push_back(std::move(f));
    };
    enter(dirfd, ComPtr<IStorage>::Share(top), topName, 0);
    while (!stack.empty()) {
        if (cancelled()) return;
        Frame& f = stack.back();
        Listed e;
        if (!NextElement(f.elements.Get(), e)) {
            Frame done = std::move(f);
            stack.pop_back();
            if (done.depth + 1 > kMaxFolderDepth) continue;
            // Pushed in reverse, so that they are entered in the order they were listed.
            for (auto it = done.subs.rbegin(); it != done.subs.rend(); ++it) {
                ComPtr<IStorage> sub;
                if (FAILED(done.storage->OpenStorage(it->name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                                     sub.Put())))
                    continue;
                enter(done.dir.Get(), std::move(sub), it->name, done.depth + 1);
            }
            continue;
        }
        if (e.stat.type == STGTY_STORAGE) {
            if (!e.whole) {
                observer.FolderFailed(e.name, Kind::NameRefused, DescribeFault(NameFault::Nul));
                continue;
            }
            f.subs.push_back(std::move(e));
        } else if (e.stat.type == STGTY_STREAM) {
            EntryOutcome out;
            ComPtr<IStream> stream, entry;
            if (!e.whole ||
                FAILED(f.storage->OpenStream(e.name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Put())) ||
                FAILED(CEntryStream::Open(stream.Get(), entry.Put()))) {
                // Not a backup entry: passed over, as the list passes over it.
                out.kind = Kind::StatFailed;
                out.message = "not a backup entry";
            } else {
                out = RestoreEntry(f.dir.Get(), entry.Get(), policy);
            }
            observer.EntryDone(out, e.stat.cbSize.QuadPart);
        }
    }
}

}  // namespace restore
