// Real filesystems for the end-to-end tests: ext4, xfs and btrfs made on a
// loop device over a sparse image, overlayfs over a lower and an upper
// layer, and a FUSE filesystem (bindfs), each mounted inside the tests'
// private mount namespace and taken down again by a scoped guard.
#ifndef DIRWATCH_E2E_FILESYSTEMS_H
#define DIRWATCH_E2E_FILESYSTEMS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tree_shapes.h"

namespace e2e {

// What a filesystem left to undo, undone in reverse order by the
// destructor (or by Release): unmounts, a loop device detached, a FUSE
// daemon ended. Each step first tries the plain way, then the forceful one,
// and records what it could not undo.
class Mounted {
public:
    Mounted() = default;
    ~Mounted() { Release(); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    // A mount on path: unmounted (lazily when busy).
    void Unmount(const std::string& path);
    // A loop device bound to image: detached unless it is already.
    void Detach(const std::string& device, const std::string& image);
    // A FUSE daemon run as our child in the foreground: ended and reaped
    // once its mount is gone.
    void Reap(pid_t daemon);
    // A server run as our child (sshd): stopped (SIGTERM) and reaped.
    void End(pid_t server);

    // Undoes everything; the problems met, one a line (empty when none).
    std::string Release();

private:
    std::vector<std::function<std::string()>> undo_;
};

enum class Needs { Nothing, LoopDevice, Fuse };

struct Filesystem {
    const char* name;   // in test names: letters, digits and '_'
    const char* type;   // as /proc/filesystems names it
    Needs needs;
    std::vector<std::string> tools;  // the commands it needs
    // What sets it apart for the walk, printed with the results.
    const char* quirks;
    // Makes the filesystem and mounts it on mountPoint (an empty directory),
    // with scratch (an empty directory on a tmpfs) for images and layers;
    // returns false with *why on failure. What it mounted goes in *mounted.
    std::function<bool(const std::string& scratch, const std::string& mountPoint, Mounted* mounted,
                       std::string* why)>
        make;
    std::vector<TreeCase> cases;  // drawn with the common shapes
    std::vector<TreeCase> once;   // run once before the rounds
};

// bindfs: a FUSE mount of the directory source on mountPoint (allow_other
// lets uid 65534 in), its daemon our child in the foreground, its output in
// log; *daemon is its pid. False with *why when it did not mount.
bool MountBindfs(const std::string& source, const std::string& mountPoint, const std::string& log,
                 Mounted* mounted, pid_t* daemon, std::string* why);

// Runs a FUSE daemon (argv, looked up in PATH) in the foreground as our
// child, its output in log, until mountPoint shows a FUSE filesystem;
// false with *why (and the log) when it ends first or the deadline passes.
bool StartFuseDaemon(const std::vector<std::string>& argv, const std::string& mountPoint, const std::string& log,
                     Mounted* mounted, pid_t* daemon, std::string* why);

// ext4, ext4 without d_type, xfs, btrfs, overlay, bindfs.
const std::vector<Filesystem>& Filesystems();

// Why the filesystem cannot be had here, or "" when it can.
std::string WhyNot(const Filesystem& filesystem);
// Whether /proc/filesystems names the type.
bool KernelHas(const std::string& type);

}  // namespace e2e

#endif
