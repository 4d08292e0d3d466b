#include "extract/restore_engine.h"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <limits>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/tree_restore.h"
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

long NameMax(int dirfd) {
    errno = 0;
    const long max = ::fpathconf(dirfd, _PC_NAME_MAX);
    // No limit known: the file system says so when the file is created, still before any byte.
    return max > 0 ? max : std::numeric_limits<long>::max();
}

std::string TooLong(std::size_t bytes, long max) {
    return "the name is " + std::to_string(bytes) + " bytes long, and the file system takes at most " + std::to_string(max);
}

std::u16string FitName(const std::u16string& name, long max) {
    if (max <= 0 || static_cast<long>(platform::ToNarrow(name).size()) <= max) return name;
    // The bytes a character takes on disk: half of a pair without its other half is written "?".
    auto bytesAt = [&name](std::size_t i, std::size_t& units) -> std::size_t {
        const char16_t c = name[i];
        units = 1;
        if (c < 0x80) return 1;
        if (c < 0x800) return 2;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            units = 2;
            return 4;
        }
        if (c >= 0xD800 && c < 0xE000) return 1;
        return 3;
    };
    std::size_t end = name.size();
    std::u16string ext;
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0) {
        const std::size_t extBytes = platform::ToNarrow(std::u16string_view(name).substr(dot)).size();
        if (extBytes <= static_cast<std::size_t>(max) / 2) {
            ext = name.substr(dot);
            end = dot;
            max -= static_cast<long>(extBytes);
        }
    }
    std::size_t i = 0, used = 0;
    while (i < end) {
        std::size_t units = 1;
        const std::size_t b = bytesAt(i, units);
        if (used + b > static_cast<std::size_t>(max)) break;
        used += b;
        i += units;
    }
    return name.substr(0, i) + ext;
}

EntryOutcome RestoreEntry(int dirfd, IStream* entryIn, const Policy& policy, const std::u16string* nameIn, const STATSTG* stIn) {
    EntryOutcome out;
    out.dirfd = dirfd;
    if (!entryIn) return Fail(out, Kind::StatFailed, "no entry");
    STATSTG st{};
    std::u16string name;
    if (stIn) {
        st = *stIn;
        st.pwcsName = nullptr;
    } else {
        HRESULT hr = entryIn->Stat(&st, nameIn ? STATFLAG_NONAME : STATFLAG_DEFAULT);
        if (FAILED(hr)) return Fail(out, Kind::StatFailed, std::string("the entry cannot be read: ") + StatusText(hr));
        if (!nameIn) {
            if (!st.pwcsName) return Fail(out, Kind::StatFailed, "the entry has no name");
            name = st.pwcsName;
            CoTaskMemFree(st.pwcsName);
            st.pwcsName = nullptr;
        }
    }
    if (nameIn) name = *nameIn;
    return RestoreEntryIn(dirfd, entryIn, policy, name, st, Placement{});
}

EntryOutcome RestoreEntryIn(int dirfd, IStream* entryIn, const Policy& policy, const std::u16string& name, const STATSTG& stIn,
                            const Placement& where) {
    EntryOutcome out;
    out.dirfd = dirfd;
    if (!entryIn) return Fail(out, Kind::StatFailed, "no entry");
    // A reference of our own: whoever handed us the entry may let go of it meanwhile.
    ComPtr<IStream> entry = ComPtr<IStream>::Share(entryIn);
    STATSTG st = stIn;
    st.pwcsName = nullptr;

    // Named in the outcome also when refused, so that a program can say which entry it was.
    out.name = platform::ToNarrow(name);
    if (!where.nameChecked) {
        const NameFault fault = CheckName(name);
        if (fault != NameFault::None) return Fail(out, Kind::NameRefused, DescribeFault(fault));
    }
    // A name the file system cannot take is refused before anything is written.
    const long nameMax = where.nameMax > 0 ? where.nameMax : policy.nameMax > 0 ? policy.nameMax : NameMax(dirfd);
    if (static_cast<long>(out.name.size()) > nameMax) return Fail(out, Kind::NameRefused, TooLong(out.name.size(), nameMax));

    // A position of our own, from the first byte of the data.
    ComPtr<IStream> own;
    HRESULT hr = entry->Clone(own.Put());
    if (FAILED(hr) || !own) return Fail(out, Kind::StatFailed, std::string("the entry cannot be read: ") + StatusText(hr));
    if (FAILED(own->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) return Fail(out, Kind::StatFailed, "the entry cannot be read");

    FileOptions options = policy.file;
    if (where.noTimes) options.setTimes = false;
    options.identify = where.claims != nullptr;
    // What a file of this name on disk turns out to be: one this run made for another element
    // (a file system that folds names gives two names one file) is never replaced.
    auto sameAs = [&](const struct stat& existing) -> const NameClaims::Claim* {
        if (!where.claims) return nullptr;
        FileIdentity id;
        id.dev = existing.st_dev;
        id.ino = existing.st_ino;
        id.known = true;
        return where.claims->FindIdentity(id);
    };
    auto sameName = [&](const NameClaims::Claim& c) {
        return Fail(out, Kind::SameName,
                    std::string("the file system gives it the same file as the ") + (c.folder ? "folder" : "entry") + " \"" + c.path +
                        "\", restored in this run");
    };
    bool confirmed = false;
    if (where.ours) {
        // Everything in a folder of this run's own was put there by this run: nothing is asked
        // about nor replaced.
        options.nameIsFree = true;
        options.inStagedFolder = where.staged;
        options.overwrite = Overwrite::Never;
    } else if (policy.confirmOverwrite || where.claims) {
        struct stat existing {};
        if (::fstatat(dirfd, out.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const NameClaims::Claim* c = sameAs(existing)) return sameName(*c);
            if (policy.confirmOverwrite) {
                options.overwrite = Overwrite::Never;
                // A folder is never replaced by a file.
                if (S_ISDIR(existing.st_mode)) return Fail(out, Kind::CannotCreate, "a folder of that name is in the way");
                const Answer answer = policy.confirmOverwrite(dirfd, out.name);
                // The question may end the run (its Cancel sets the flag): nothing is written.
                if (answer == Answer::Cancel || (options.cancel && options.cancel->load(std::memory_order_relaxed)))
                    return Fail(out, Kind::Cancelled, "cancelled");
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
        } else if (policy.confirmOverwrite) {
            options.overwrite = Overwrite::Never;
        }
    }

    Outcome w = WriteEntryFile(dirfd, out.name, own.Get(), st, options, policy.progress);
    out.result = w.result;
    out.warning = std::move(w.warning);
    out.identity = w.identity;
    if (w.ok) {
        out.kind = Kind::Done;
        return out;
    }
    if (w.result == Result::Exists && where.claims) {
        struct stat existing {};
        if (::fstatat(dirfd, out.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            if (const NameClaims::Claim* c = sameAs(existing)) return sameName(*c);
        // In a folder of this run's own, what is in the way was put there by this run.
        if (where.ours)
            return Fail(out, Kind::SameName, "the file system gives it the same file as another element restored in this run");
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

void NameClaims::Add(const std::string& disk, Claim claim) {
    if (!m_keepPrefix.empty() && disk.compare(0, m_keepPrefix.size(), m_keepPrefix) == 0 && disk.find('/') == std::string::npos)
        m_keptTop.insert(disk);
    if (claim.identity.known) m_identities[{claim.identity.dev, claim.identity.ino}] = disk;
    if (m_folding) m_folded.emplace(Fold(disk), disk);
    m_claims.emplace(disk, std::move(claim));
}

const NameClaims::Claim* NameClaims::FindIdentity(const FileIdentity& id) const {
    if (!id.known) return nullptr;
    auto it = m_identities.find({id.dev, id.ino});
    return it == m_identities.end() ? nullptr : Find(it->second);
}

const NameClaims::Claim* NameClaims::FindFolded(const std::string& disk) const {
    if (!m_folding) return nullptr;
    auto it = m_folded.find(Fold(disk));
    return it == m_folded.end() || it->second == disk ? nullptr : Find(it->second);
}

std::string NameClaims::Fold(const std::string& disk) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u16string wide = platform::ToWide(disk);
    for (char16_t& c : wide) {
        if (c >= 0xD800 && c < 0xE000) continue;  // a half of a pair stays as it is
        const wint_t lower = utf8 ? ::towlower_l(c, utf8) : (c < 0x80 ? static_cast<wint_t>(std::tolower(c)) : c);
        if (lower < 0x10000) c = static_cast<char16_t>(lower);
    }
    return platform::ToNarrow(wide);
}

const NameClaims::Claim* NameClaims::Find(const std::string& disk) const {
    auto it = m_claims.find(disk);
    return it == m_claims.end() ? nullptr : &it->second;
}

void NameClaims::Erased(const std::string& disk, const Claim& claim) {
    if (claim.identity.known) {
        auto id = m_identities.find({claim.identity.dev, claim.identity.ino});
        if (id != m_identities.end() && id->second == disk) m_identities.erase(id);
    }
    if (m_folding) {
        auto f = m_folded.find(Fold(disk));
        if (f != m_folded.end() && f->second == disk) m_folded.erase(f);
    }
}

void NameClaims::ForgetBelow(const std::string& disk) {
    if (disk.empty()) {
        m_claims.clear();
        m_identities.clear();
        m_folded.clear();
        return;
    }
    const std::string prefix = disk + "/";
    auto it = m_claims.lower_bound(prefix);
    while (it != m_claims.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        Erased(it->first, it->second);
        it = m_claims.erase(it);
    }
}

void NameClaims::Forget(const std::string& disk) {
    ForgetBelow(disk);
    auto it = m_claims.find(disk);
    if (it == m_claims.end()) return;
    Erased(it->first, it->second);
    m_claims.erase(it);
}

HRESULT StoredName(IEnumSTATSTG* elements, std::u16string& name) { return cfb::GetStoredName(elements, name); }

Totals CountFolder(IStorage* top) {
    Tally tally;
    Walk(ComPtr<IStorage>::Share(top), std::string(), 0, tally);
    return Totals{tally.entries, tally.bytes};
}

void RestoreFolder(int dirfd, IStorage* top, const std::u16string& topName, const Policy& policy, IFolderObserver& observer) {
    TreeRestore run(policy, observer);
    TreeRestore::FolderCtx base = TreeRestore::Top(dirfd, false);
    TreeRestore::FolderCtx folder;
    const std::string path = policy.printName ? policy.printName(topName) : platform::ToNarrow(topName);
    run.EnterFolder(base, topName, path, folder, true, top);
    // Walked also when it could not be made, so that each entry lost with it is heard of.
    run.Restore(ComPtr<IStorage>::Share(top), path, std::move(folder));
}

}  // namespace restore
