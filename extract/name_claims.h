// Who took which name on disk in one run of a restore, so that no two elements come out under one
// name: by path, by the identity of what is on disk, and folded where the file system folds names.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "extract/backup_identity.h"

namespace restore {

// Who took a name on disk in one run, for a program that refuses two elements that come out
// under one name (two entries "file.txt" in one folder).
class NameClaims {
public:
    struct Claim {
        std::string path;  // the element, as the program shows it
        bool folder = false;
        bool made = false;  // a folder this run created
        FileIdentity identity;  // the file or folder on disk, when known
        // The element's directory entry, when known: two elements of one folder may share a
        // name, and so a printed path, yet are never one element asked for twice.
        uint32_t entry = kNoEntry;
        // A file still being written by the run's pool (its number there; 0: written): whether
        // it comes out under this name is known once it is handed back.
        uint64_t pending = 0;
    };
    static constexpr uint32_t kNoEntry = 0xFFFFFFFF;
    const Claim* Find(const std::string& disk) const;
    // The claim on the file or folder `id`: a file system that folds names (case, Unicode
    // normalisation) gives two different names one file, which their paths do not show.
    const Claim* FindIdentity(const FileIdentity& id) const;
    void Add(const std::string& disk, Claim claim);
    // The pending file at `disk` came out, as the file `id`.
    void Settle(const std::string& disk, const FileIdentity& id);
    // Forgets everything below `disk` ("" forgets all): a folder left for good.
    void ForgetBelow(const std::string& disk);
    // Forgets `disk` itself and everything below it: a folder that is gone again.
    void Forget(const std::string& disk);
    // Where the file system folds names ("A.txt" and "a.txt" are one file there) and its inode
    // numbers need not show it (through FUSE, each spelling may get a number of its own), paths
    // are also compared folded: the claim on another path that folds to the same, if any.
    void SetFolding(bool on) { m_folding = on; }
    bool Folding() const { return m_folding; }
    const Claim* FindFolded(const std::string& disk) const;
    // `disk` in lower case, character by character.
    static std::string Fold(const std::string& disk);
    static std::string Join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }
    // Names directly in the top folder that begin with `prefix` are kept for the whole run, also
    // once forgotten as claims: a name the run is about to choose there must not be one it used.
    void KeepTopNames(std::string prefix) { m_keepPrefix = std::move(prefix); }
    bool UsedAtTop(const std::string& name) const { return m_keptTop.count(name) != 0; }

private:
    std::map<std::string, Claim> m_claims;
    std::map<std::pair<dev_t, ino_t>, std::string> m_identities;  // to the path in m_claims
    bool m_folding = false;
    std::map<std::string, std::string> m_folded;  // folded path to the path in m_claims
    std::string m_keepPrefix;
    std::set<std::string> m_keptTop;
    void Erased(const std::string& disk, const Claim& claim);
};

}  // namespace restore
