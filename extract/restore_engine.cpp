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

}  // namespace

EntryOutcome RestoreEntry(int dirfd, IStream* entryIn, const Policy& policy, const std::u16string* nameIn, const STATSTG* stIn) {
    EntryOutcome out;
    out.dirfd = dirfd;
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

    // Named in the outcome also when refused, so that a program can say which entry it was.
    out.name = platform::ToNarrow(name);
    const NameFault fault = CheckName(name);
    if (fault != NameFault::None) return Fail(out, Kind::NameRefused, DescribeFault(fault));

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
            const Answer answer = policy.confirmOverwrite(dirfd, out.name);
            if (answer == Answer::Cancel) return Fail(out, Kind::Cancelled, "cancelled");
            if (answer != Answer::Yes && answer != Answer::YesToAll) return Fail(out, Kind::ExistsDeclined, "the file already exists");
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

HRESULT StoredName(IEnumSTATSTG* elements, std::u16string& name) { return cfb::GetStoredName(elements, name); }

namespace {

struct Tally {
    Totals t;
    bool Storage(Frame<int>&, const Element&, int&) { return true; }
    void Stream(Frame<int>&, const Element& e) {
        ++t.entries;
        t.bytes += e.stat.cbSize.QuadPart;
    }
    void Error(const std::string&, const std::string&) {}
    void Leave(Frame<int>&) {}
};

struct FolderCtx {
    Fd dir;
};

// Each folder of the backup becomes a directory, each entry a file; what cannot be read is
// passed over without a word, as the list passes over it.
class FolderRestore {
public:
    FolderRestore(const Policy& policy, IFolderObserver& observer) : m_policy(policy), m_observer(observer) {}

    bool Storage(Frame<FolderCtx>& parent, const Element& e, FolderCtx& child) {
        Kind kind = Kind::Done;
        std::string message;
        child.dir = Fd(EnterFolder(parent.ctx.dir.Get(), e.name, kind, message));
        if (child.dir.Get() >= 0) return true;
        m_observer.FolderFailed(e.name, kind, message);
        return false;
    }
    void Stream(Frame<FolderCtx>& parent, const Element& e) {
        EntryOutcome out;
        ComPtr<IStream> stream, entry;
        if (FAILED(e.OpenStream(stream)) ||
            FAILED(CEntryStream::Open(stream.Get(), entry.Put()))) {
            out.kind = Kind::StatFailed;
            out.message = "not a backup entry";
        } else {
            out = RestoreEntry(parent.ctx.dir.Get(), entry.Get(), m_policy);
        }
        m_observer.EntryDone(out, e.stat.cbSize.QuadPart);
    }
    void Error(const std::string&, const std::string&) {}
    void Leave(Frame<FolderCtx>&) {}
    bool Stopped() const { return m_policy.file.cancel && m_policy.file.cancel->load(std::memory_order_relaxed); }

private:
    const Policy& m_policy;
    IFolderObserver& m_observer;
};

}  // namespace

Totals CountFolder(IStorage* top) {
    Tally tally;
    Walk(ComPtr<IStorage>::Share(top), std::string(), 0, tally);
    return tally.t;
}

void RestoreFolder(int dirfd, IStorage* top, const std::u16string& topName, const Policy& policy, IFolderObserver& observer) {
    Kind kind = Kind::Done;
    std::string message;
    FolderCtx ctx;
    ctx.dir = Fd(EnterFolder(dirfd, topName, kind, message));
    if (ctx.dir.Get() < 0) {
        observer.FolderFailed(topName, kind, message);
        return;
    }
    FolderRestore visitor(policy, observer);
    Walk(ComPtr<IStorage>::Share(top), std::string(), std::move(ctx), visitor);
}

}  // namespace restore
