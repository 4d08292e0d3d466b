// The entries of a backup that no folder lists (orphans), as `extract --orphans` restores them and
// `verify --orphans` looks for them: in a folder "lost+found" at the top ("lost+found.N" when the
// backup holds that name there), each named by its entry number and its name ("000012-NAME"), a
// folder with what it holds, a stream as an entry. Both go through VisitOrphans, so that what
// verify looks for is where extract put it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compound/compound.h"
#include "extract/name_rules.h"
#include "platform/com_ptr.h"
#include "storage/opened_entry.h"

namespace restore {

// The names at the top of the backup behind `root` that begin with "lost+found", as stored.
std::set<std::u16string> LostFoundNamesAt(IStorage* root);
// The folder the orphans go into: "lost+found", unless `heldAtTop` (LostFoundNamesAt) holds that
// name or `usedAtTop` says the run gave it out at the top; then the first free "lost+found.N".
std::string LostFoundName(const std::set<std::u16string>& heldAtTop, const std::function<bool(const std::string&)>& usedAtTop);

// What VisitOrphans hands out, one call an orphan, in the order of their entry numbers.
class IOrphanVisitor {
public:
    // True to end the visit before the next orphan.
    virtual bool Stopped() { return false; }
    // An orphan whose name or chain is not sound (it leaves the file, loops or runs into another
    // element's sectors): it is not restored.
    virtual void Unsound(const cfb::OrphanEntry& orphan, const std::string& path) = 0;
    // A folder, opened: `name` is its name on disk, inside lost+found.
    virtual void Folder(ComPtr<IStorage> storage, const std::u16string& name, const std::string& path) = 0;
    // A folder that could not be opened.
    virtual void FolderFailed(const std::string& path, HRESULT hr) = 0;
    // A stream, opened over its entry; on disk it is `prefix` and the entry's name.
    virtual void Entry(storage::OpenedEntry& opened, const cfb::OrphanEntry& orphan, const std::u16string& prefix,
                       const std::string& path) = 0;

protected:
    ~IOrphanVisitor() = default;
};

// Hands each of `orphans` (the entries of the file behind `root` that no folder lists) to
// `visitor`, with its path as `printName` shows names and its name on disk by the name rules.
// `nameMax`: the longest name lost+found takes (NameMax), to which the names are fitted.
void VisitOrphans(IStorage* root, const std::vector<cfb::OrphanEntry>& orphans, ZeroUnits zeroUnits, long nameMax,
                  const std::function<std::string(std::u16string_view)>& printName, const storage::Describer& describe,
                  IOrphanVisitor& visitor);

}  // namespace restore
