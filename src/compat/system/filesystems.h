// What the layer knows of each filesystem type, in one table
// (filesystems.cpp): whether it counts subdirectories in link counts,
// whether a tree on it may spread its watches over several inotify
// instances, whether it lives in memory, and whether it can change without
// this kernel seeing it (network filesystems, FUSE but fuseblk), which
// calls for the poll beside the kernel's watch (poll/poll.h). A
// filesystem is added there in one line. Layer-internal: nothing of it
// crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_FILESYSTEMS_H
#define DIRWATCH_COMPAT_SYSTEM_FILESYSTEMS_H

#include <string>

namespace compat {

// One filesystem type. A type not in the table has every field false: each
// directory is listed, the tree stays on one instance, it is on a disk, and
// every change passes through this kernel. FUSE has one magic for every
// daemon: its rows differ by the mount table's type, and one whose type is
// "fuse.SUBTYPE" takes the row of "fuse".
struct FilesystemKind {
    unsigned long magic = 0;      // statfs's f_type
    const char* name = "";      // its type in the mount table
    // A directory's link count is 2 plus its subdirectories, so that 2
    // means none (btrfs says 1, some say anything).
    bool countsSubdirectoryLinks = false;
    // Its watches may spread over several instances: that takes inode
    // numbers that the listing (d_ino) and the directory itself (st_ino)
    // give alike, checked on every entry by a stat the walk makes anyway
    // where the link counts are read.
    bool maySpread = false;
    // In memory: a walk of it waits for no disk.
    bool inMemory = false;
    // Its directories may be the roots of subvolumes (btrfs), whose removal
    // by rmdir gives their own watch no IN_DELETE_SELF: only their parent's
    // IN_DELETE tells.
    bool subvolumes = false;
    // It can change without this kernel seeing it: other clients and the
    // server change a network filesystem, a FUSE daemon serves what lies
    // beneath it. inotify and fanotify tell only what passes through this
    // kernel.
    bool changesBehind = false;
};

// The row of the filesystem whose statfs magic is given; the empty row for
// one the table does not know.
const FilesystemKind& FilesystemByMagic(unsigned long magic);
// The row of the filesystem that holds the directory open as fd; the empty
// row where it cannot be told.
const FilesystemKind& FilesystemOf(int fd);

// Whether a filesystem can change without this kernel seeing it, from its
// statfs magic and its mount table type ("" where that is not known): the
// magic alone decides where the table knows it and it is not FUSE's;
// otherwise the type does, and a type the table does not know is a local
// filesystem, except under FUSE's magic (any daemon's).
bool ChangesBehindKernel(unsigned long magic, const std::string& mountType);
// The same for the directory open as fd: fstatfs's magic and, only where
// that does not decide, the type of its mount in the mount table. False
// where fstatfs fails.
bool ChangesBehindKernel(int fd);

// The tests' setting: the layer decides (kAutomatic), or takes every
// filesystem for one that changes behind it (kAlways), or none (kNever).
enum class RemoteSetting { kAutomatic, kAlways, kNever };
RemoteSetting& TheRemoteSetting();

// The decision for the directory at path, under the tests' setting; the
// directory is opened for it (open, then fstatfs): false where it does not
// open.
bool ChangesBehindKernel(const std::string& path);

}  // namespace compat

#endif
