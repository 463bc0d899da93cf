// Which filesystems can change without this kernel seeing it: network
// filesystems, whose other clients and servers change them, and FUSE, whose
// daemon serves what lies beneath it (all but fuseblk, a local block
// device). One table of types (remote_filesystems.cpp), the decision for a
// directory, and the tests' setting that overrides it.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_REMOTE_FILESYSTEMS_H
#define DIRWATCH_COMPAT_REMOTE_FILESYSTEMS_H

#include <string>

namespace compat {

// One filesystem type: its statfs magic, its type in the mount table, and
// whether it can change without this kernel seeing it. FUSE has one magic
// for every daemon: its rows differ by the mount table's type, and one
// whose type is "fuse.SUBTYPE" takes the row of "fuse".
struct ChangesBehindRow {
    unsigned long magic;
    const char* lpName;
    bool bChangesBehind;
};

// The decision from a statfs magic and the mount table's type ("" where it
// is not known): the magic alone decides where the table knows it and it is
// not FUSE's; otherwise the type does, and a type the table does not know
// is a local filesystem, except under FUSE's magic.
bool ChangesBehindKernel(unsigned long magic, const std::string& mountType);

// The decision for the directory open as fd: fstatfs's magic and, where
// that is FUSE's or unknown, the type of its mount in the mount table.
// False where fstatfs fails.
bool ChangesBehindKernel(int fd);

// The tests' setting: the layer decides (kAutomatic), or takes every
// filesystem for one that changes behind it (kAlways), or for none (kNever).
enum class RemoteSetting { kAutomatic, kAlways, kNever };
RemoteSetting& TheRemoteSetting();

// The decision for the directory at path, under the tests' setting; the
// directory is opened for it (open, then fstatfs): false where it does not
// open.
bool ChangesBehindKernel(const std::string& path);

}  // namespace compat

#endif
