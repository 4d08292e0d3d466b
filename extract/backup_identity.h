// Which file is the backup being read, so that a restore never replaces nor writes into it,
// whatever name or mount it is reached by.
#pragma once

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unknown.h"

namespace restore {

// A file by device and inode number.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};
// The identity of the open file `fd` (not known when it cannot be had).
FileIdentity IdentityOf(int fd);
// The identity `st` describes.
FileIdentity IdentityOf(const struct stat& st);

// The backup being read. Through another mount (an overlay, a FUSE passthrough) the same file
// shows another device number; a file of the backup's size and modification time whose first and
// last 64 KiB are the backup's is taken to be the backup too.
struct BackupFile : FileIdentity {
    int fd = -1;  // open for reading (not owned); -1: only the identity is compared
    off_t size = -1;
    struct timespec mtime {};
};
// Fills `backup` from the open backup file `fd` (not owned, kept open by the caller).
void DescribeBackup(int fd, BackupFile& backup);
// Fills `backup` with the backup file that `from` (any element of an open backup) belongs to: its
// identity, and, since through another mount it shows another device number, the size, time and
// descriptor by which it is recognised there too. Left unknown for null or another implementation's.
void IdentifyBackup(IUnknown* from, BackupFile& backup);

// Whether the file `existing` (`name` in `dirfd`) is the backup `source`: the same device and
// inode, or, reached through another mount, the backup's size, time and first and last 64 KiB.
// `why` then says which.
bool IsBackup(int dirfd, const std::string& name, const struct stat& existing, const BackupFile& source, std::string& why);

}  // namespace restore
