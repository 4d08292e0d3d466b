#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/folder_walk.h"

namespace restore {

void TreeRestore::RestoreGiven(std::vector<GivenEntry>& entries, FolderCtx& folder, bool ownFolders) {
    for (GivenEntry& g : entries) {
        g.outcome = EntryOutcome{};
        g.outcome.kind = Kind::Cancelled;
        g.outcome.path = g.path;
    }
    // Each entry in a folder of its own is a new file in a folder of the run's own: it may go to
    // the pool.
    m_walking = ownFolders;
    for (std::size_t i = 0; i < entries.size() && !Stopped(); ++i) {
        GivenEntry& g = entries[i];
        m_keep = &g.outcome;
        OpenedEntry o;
        o.entry = std::move(g.data);
        o.stat = g.stat;
        o.stat.pwcsName = nullptr;
        o.name = g.name;
        o.why = g.why;
        EntryOutcome out;
        out.path = g.path;
        out.facts.element = g.name;
        if (!o.entry) {
            out.kind = Kind::StatFailed;
            out.message = o.why;
            out.text = "\"" + g.path + "\" not restored: " + o.why;
            Done(out, folder, 0);
            continue;
        }
        out.facts.isEntry = true;
        out.facts.name = o.name;
        out.facts.size = o.stat.cbSize.QuadPart;
        out.facts.filetime = (static_cast<uint64_t>(o.stat.mtime.dwHighDateTime) << 32) | o.stat.mtime.dwLowDateTime;
        out.facts.attributes = o.stat.reserved;
        std::u16string name = DiskName(o.name, m_policy.zeroUnits);
        // The name is judged where the file goes: a folder of its own lies on the same file system.
        if (!JudgeName(name, folder, out)) {
            Done(out, folder, out.facts.size);
            continue;
        }
        if (!ownFolders) {
            RestoreJudged(o, o.entry.Get(), false, folder, name, out);
            continue;
        }
        // A new folder for this entry alone, for the program's own use (the file in it is what it
        // hands on): what is in it is this run's.
        const std::string sub = std::to_string(i);
        FolderCtx own;
        int err = 0;
        if (::mkdirat(folder.dir.Get(), sub.c_str(), 0700) != 0) {
            err = errno;  // one that is there already is not this entry's own
        } else {
            own.dir = Fd(::openat(folder.dir.Get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (own.dir.Get() < 0) {
                err = errno;
                ::unlinkat(folder.dir.Get(), sub.c_str(), AT_REMOVEDIR);
            }
        }
        if (own.dir.Get() < 0) {
            out.kind = Kind::CannotCreate;
            out.message = std::string("cannot make its folder: ") + std::strerror(err);
            out.text = "\"" + Show(name) + "\" not restored: " + out.message;
            Done(out, folder, out.facts.size);
            continue;
        }
        own.disk = NameClaims::Join(folder.disk, sub);
        own.made = true;
        own.nameMax = NameMaxOf(folder);
        RestoreJudged(o, o.entry.Get(), false, own, name, out);
        // Once the entry is heard of (its folder open until then): its folder goes again unless
        // it was restored, and nothing else ever goes into it, so what it holds need not be
        // remembered.
        KeepOpen(std::move(own.dir));
        InOrder([this, parent = folder.dir.Get(), sub, disk = own.disk, outcome = &g.outcome] {
            if (outcome->kind != Kind::Done) ::unlinkat(parent, sub.c_str(), AT_REMOVEDIR);
            m_claims.Forget(disk);
        });
    }
    DeliverAll();
    m_walking = false;
    m_keep = nullptr;
    for (GivenEntry& g : entries) {
        g.data.Reset();
        g.outcome.dirfd = -1;
    }
}

}  // namespace restore
