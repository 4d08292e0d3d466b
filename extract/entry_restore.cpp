#include "extract/entry_restore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/in_order_pool.h"
#include "extract/folders.h"
#include "extract/name_claims.h"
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

// What a failed write means for the entry: once replacing was confirmed, any refusal to make
// the file is one after the overwrite.
Kind KindOf(Kind written, bool confirmed) {
    if (confirmed && (written == Kind::Exists || written == Kind::IsSource || written == Kind::CannotCreate))
        return Kind::CannotCreateAfterOverwrite;
    return written;
}

}  // namespace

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
    return RestoreEntryIn(dirfd, entryIn, policy, name, st, policy.file);
}

EntryOutcome RestoreEntryIn(int dirfd, IStream* entryIn, const Policy& policy, const std::u16string& name, const STATSTG& stIn,
                            const FileOptions& file, const NameClaims* claims) {
    EntryOutcome out;
    out.dirfd = dirfd;
    if (!entryIn) return Fail(out, Kind::StatFailed, "no entry");
    // A reference of our own: whoever handed us the entry may let go of it meanwhile.
    ComPtr<IStream> entry = ComPtr<IStream>::Share(entryIn);
    STATSTG st = stIn;
    st.pwcsName = nullptr;

    // Named in the outcome also when refused, so that a program can say which entry it was.
    out.name = platform::ToNarrow(name);
    if (!file.nameChecked) {
        const NameFault fault = CheckName(name);
        if (fault != NameFault::None) return Fail(out, Kind::NameRefused, DescribeFault(fault));
    }
    // A name the file system cannot take is refused before anything is written.
    const long nameMax = file.nameMax > 0 ? file.nameMax : NameMax(dirfd);
    if (static_cast<long>(out.name.size()) > nameMax) return Fail(out, Kind::NameRefused, TooLong(out.name.size(), nameMax));

    // A position of our own, from the first byte of the data.
    ComPtr<IStream> own;
    HRESULT hr = entry->Clone(own.Put());
    if (FAILED(hr) || !own) return Fail(out, Kind::StatFailed, std::string("the entry cannot be read: ") + StatusText(hr));
    if (FAILED(own->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) return Fail(out, Kind::StatFailed, "the entry cannot be read");

    FileOptions options = file;
    options.identify = file.identify || claims != nullptr;
    // What a file of this name on disk turns out to be: one this run made for another element
    // (a file system that folds names gives two names one file) is never replaced.
    auto sameAs = [&](const struct stat& existing) -> const NameClaims::Claim* {
        return claims ? claims->FindIdentity(IdentityOf(existing)) : nullptr;
    };
    auto sameName = [&](const NameClaims::Claim& c) {
        return Fail(out, Kind::SameName,
                    std::string("the file system gives it the same file as the ") + (c.folder ? "folder" : "entry") + " \"" + c.path +
                        "\", restored in this run");
    };
    bool confirmed = false;
    if (file.nameIsFree) {
        // Everything in a folder of this run's own was put there by this run: nothing is asked
        // about nor replaced (under Rename, a file goes beside one of the run's own).
        if (options.overwrite != Overwrite::Rename) options.overwrite = Overwrite::Never;
    } else if (policy.confirmOverwrite || (claims && options.overwrite != Overwrite::Rename)) {
        // (Under Rename nothing on disk is replaced, this run's files neither: the file is
        // written beside them.)
        struct stat existing {};
        if (::fstatat(dirfd, out.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const NameClaims::Claim* c = sameAs(existing)) return sameName(*c);
            if (policy.confirmOverwrite) {
                options.overwrite = Overwrite::Never;
                // A folder is never replaced by a file.
                if (S_ISDIR(existing.st_mode)) return Fail(out, Kind::CannotCreate, "a folder of that name is in the way");
                const Answer answer = policy.confirmOverwrite(dirfd, out.name);
                // The question may end the run (its Cancel sets the flag): nothing is written.
                if (answer == Answer::Cancel || options.Cancelled())
                    return Fail(out, Kind::Cancelled, "cancelled");
                if (answer != Answer::Yes && answer != Answer::YesToAll) return Fail(out, Kind::Exists, "the file already exists");
                confirmed = true;
                const bool writable = (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
                // Only a file (or a link, which is replaced, never followed) gives way; a file without
                // write permission stands for a read-only one, which creating over fails.
                if (!(S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)))
                    return Fail(out, Kind::CannotCreateAfterOverwrite, "the existing file cannot be replaced");
                if (!policy.replaceWithoutWritePermission && S_ISREG(existing.st_mode) && !writable)
                    return Fail(out, Kind::ReadOnly, "the file is read-only");
                options.overwrite = Overwrite::Always;
            }
        } else if (policy.confirmOverwrite) {
            options.overwrite = Overwrite::Never;
        }
    }

    Outcome w = WriteEntryFile(dirfd, out.name, own.Get(), st, options, policy.progress);
    out.warning = std::move(w.warning);
    out.identity = w.identity;
    if (w.ok) {
        out.kind = Kind::Done;
        out.name = std::move(w.name);
        return out;
    }
    if ((w.result == Kind::Exists || w.result == Kind::Kept) && (claims || file.nameIsFree)) {
        struct stat existing {};
        if (claims && ::fstatat(dirfd, out.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            if (const NameClaims::Claim* c = sameAs(existing)) return sameName(*c);
        // In a folder of this run's own, what is in the way was put there by this run.
        if (file.nameIsFree)
            return Fail(out, Kind::SameName, "the file system gives it the same file as another element restored in this run");
    }
    return Fail(out, KindOf(w.result, confirmed), std::move(w.message));
}

unsigned DefaultThreads() { return platform::Processors() + 1; }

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

}  // namespace restore
