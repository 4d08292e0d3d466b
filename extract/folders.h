// Folders on disk: a new folder staged under a hidden name and named once complete, the removal
// of a folder with all in it, and the opening (or making) of the folders a restore writes into.
// Everything is reached through open folders, never by a path from the backup.
#pragma once

#include <string>

#include "extract/outcome.h"
#include "platform/fd.h"

namespace restore {

using platform::Fd;

// A new folder made under a hidden name in its parent and given its real name in one step once
// everything in it is written, so that it appears complete or not at all. Giving it its name
// never replaces nor merges into anything that took the name meanwhile.
class StagedFolder {
public:
    enum class Made { Yes, Unsupported, Failed };
    StagedFolder() = default;
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;
    // A folder neither named nor discarded (a path no caller should take) goes with everything in it.
    ~StagedFolder() { Discard(); }

    // Makes the hidden folder inside `parentfd` that is to become `name`, and opens it into `dir`.
    // Unsupported (nothing left behind, `error` empty): the file system cannot rename without
    // replacing, so the folder cannot be staged safely; Failed: `error` says why.
    Made Make(int parentfd, const std::string& name, Fd& dir, std::string& error);
    // Gives the folder its name: Done; Exists when something took the name meanwhile, or
    // WriteFailed with `error` set. On failure the hidden folder is removed with all in it.
    Kind Publish(std::string& error);
    // Removes the hidden folder with all in it.
    void Discard();
    const std::string& HiddenName() const { return m_hidden; }

private:
    Fd m_parent;
    std::string m_hidden, m_name;
};

// Removes `name` inside `dirfd` and, if it is a folder, everything below it, through open folders
// and without following a symbolic link. False if anything stays.
bool RemoveTree(int dirfd, const std::string& name);

// Opens (creating it when missing) the folder `name` inside `dirfd`; -1 with `error` set on
// failure. A symbolic link in its place is not followed. `made`, when given, says whether the
// folder was created by this call.
int OpenFolder(int dirfd, const std::string& name, std::string& error, bool* made = nullptr);

// Opens the directory `path`, creating it and its missing parents; -1 with `error` set on failure.
// `made`, when given, says whether `path` itself was created by this call.
int OpenOrMakeDirectory(const std::string& path, std::string& error, bool* made = nullptr);

}  // namespace restore
