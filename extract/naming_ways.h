// The ways of naming a new file without replacing one, and what each file system lacks of them:
// written unnamed (O_TMPFILE) and linked, written under a hidden name and renamed exclusively, or
// linked from the hidden name. Where a file system has none (FAT through FUSE), a file is created
// under its own name, exclusively, and removed again on any failure or cancel (new_file.cpp).
#pragma once

#include <string>
#include <sys/types.h>

namespace restore {

enum Way : unsigned { kWayUnnamed = 1, kWayExclusiveRename = 2, kWayLink = 4 };
// For a test: turns ways off as such a file system would refuse them, and forgets what was
// learned of the file systems met so far.
void SetWaysOff(unsigned ways);

// The ways the file system of `dirfd` lacks, as learned so far (and as turned off for a test).
unsigned Lacking(int dirfd);
// The file system of `dirfd` lacks `way`: the files after this one go another way at once.
void Learn(int dirfd, unsigned way);
// The file system refuses the call as such, not for this file: the way is missing there.
bool Unsupported(int err);

// A hidden name of our own: ".part" for a file in progress, nothing for a staged folder.
std::string TempName(const char* suffix = ".part");

// The calls behind the ways, failing as a file system without them fails when a test turns
// them off.
int OpenUnnamed(int dirfd, mode_t mode);
int RenameNoReplace(int from, const char* fromName, int to, const char* toName);
int Link(int from, const char* fromName, int to, const char* toName, int flags);
// Whether an unnamed file can be given a name at all here (through /proc).
bool CanLinkUnnamed();
// Gives the unnamed file `fd` the name `name` in `dirfd`, never replacing one; -1 with errno set.
int LinkUnnamed(int fd, int dirfd, const char* name);
// Gives the unnamed file `fd` the name `name` in `dirfd` through /proc; -1 with errno set.
int LinkUnnamedByPath(int fd, int dirfd, const char* name);

// Whether the file system of `dirfd` takes names that differ only in case for one file: a hidden
// file is made there, looked for under its name in upper case, and removed. False when nothing
// can be made there.
bool FoldsNames(int dirfd);
// For a test: 1 or 0 makes FoldsNames answer so whatever the file system does, -1 asks it again.
void SetFoldsNames(int forced);

}  // namespace restore
