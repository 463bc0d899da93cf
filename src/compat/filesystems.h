// What the layer knows of each filesystem type, in one table
// (filesystems.cpp): whether it counts subdirectories in link counts,
// whether a tree on it may spread its watches over several inotify
// instances, whether it lives in memory. A filesystem is added there in one
// line. Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_FILESYSTEMS_H
#define DIRWATCH_COMPAT_FILESYSTEMS_H

namespace compat {

// One filesystem type. A type not in the table has every field false: each
// directory is listed, the tree stays on one instance, it is on a disk.
struct FilesystemKind {
    unsigned long magic = 0;      // statfs's f_type
    const char* lpName = "";      // its type in the mount table
    // A directory's link count is 2 plus its subdirectories, so that 2
    // means none (btrfs says 1, some say anything).
    bool bCountsSubdirectoryLinks = false;
    // Its watches may spread over several instances: that takes inode
    // numbers that the listing (d_ino) and the directory itself (st_ino)
    // give alike, checked on every entry by a stat the walk makes anyway
    // where the link counts are read.
    bool bMaySpread = false;
    // In memory: a walk of it waits for no disk.
    bool bInMemory = false;
    // Its directories may be the roots of subvolumes (btrfs), whose removal
    // by rmdir gives their own watch no IN_DELETE_SELF: only their parent's
    // IN_DELETE tells.
    bool bSubvolumes = false;
};

// The row of the filesystem whose statfs magic is given; the empty row for
// one the table does not know.
const FilesystemKind& FilesystemByMagic(unsigned long magic);
// The row of the filesystem that holds the directory open as fd; the empty
// row where it cannot be told.
const FilesystemKind& FilesystemOf(int fd);

}  // namespace compat

#endif
