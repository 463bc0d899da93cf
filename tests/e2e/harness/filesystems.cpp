// The filesystems of the end-to-end tests' filesystem rows: how each is made,
// mounted and taken down, and the shapes that only it has.
#include "filesystems.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

using namespace testsupport;

namespace {

// The cast to off_t comes before the shift, and 512 << 20 is 536870912 bytes. It is only a length:
// ftruncate allocates nothing, so the image takes up just the blocks written to it.
constexpr off_t kImageBytes = off_t{512} << 20;  // xfs wants 300 MiB at least
// What statfs gives as f_type on a FUSE mount; StartFuseDaemon polls for it.
constexpr unsigned long kFuseMagic = 0x65735546;

// Reads errno at the moment of the call, so it has to come before any close or other call that may
// overwrite it.
std::string Errno(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// A file that cannot be opened gives an empty string, not an error. BackingFile relies on that for
// a free loop device.
std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The source of the mount on mountPoint (the latest one there), from the
// mount table of our namespace.
std::string SourceOf(const std::string& mountPoint)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string source;
    // Reads to the end instead of stopping at the first match: each further mount on the same
    // point overwrites source, so the last one listed stands.
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != mountPoint)
            continue;
        std::string field;
        // The number of optional fields varies, so they are skipped up to the lone "-". From "90
        // 60 7:0 / /t/m rw shared:5 - ext4 /dev/loop0 rw" point is /t/m, type is ext4 and source
        // is /dev/loop0.
        while (fields >> field && field != "-")
        {
        }
        std::string type;
        fields >> type >> source;
    }
    return source;
}

// The image a loop device is bound to ("" when it is free).
std::string BackingFile(const std::string& device)
{
    // /dev/loop7 gives loop7 and so /sys/block/loop7/loop/backing_file. Without a slash rfind
    // gives npos, npos + 1 wraps to 0 and the whole name is used.
    const size_t slash = device.rfind('/');
    return ReadLine("/sys/block/" + device.substr(slash + 1) + "/loop/backing_file");
}

// Tries the PATH directories in turn, or a fixed list when PATH is unset. Empty entries, which a
// shell takes as the current directory, are passed over.
bool InPath(const std::string& tool)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// ext4, xfs, btrfs: a sparse image made with mkfs and mounted through a
// loop device (mount -o loop sets the device to detach itself once the
// filesystem is unmounted; the guard detaches it too, should it not).
auto OnLoopDevice(const char* type, std::vector<std::string> mkfs)
{
    // The closure copies mkfs but keeps type as a bare pointer, so type must outlive it; the
    // callers here pass string literals.
    return [type, mkfs](const std::string& scratch, const std::string& mountPoint, Mounted* mounted,
                        std::string* why) {
        const std::string image = scratch + "/" + type + ".img";
        // O_EXCL makes a leftover image an error, so scratch must not hold one of the same type
        // from an earlier call.
        const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, kImageBytes) != 0)
        {
            *why = Errno("making the image " + image);
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
        // The captured list is const inside the lambda, so a copy gets the image path, which mkfs
        // takes last.
        std::vector<std::string> argv = mkfs;
        argv.push_back(image);
        if (!RunTool(argv, why))
            return false;
        if (!RunTool({"mount", "-t", type, "-o", "loop", image, mountPoint}, why))
        {
            // Asked only after the mount failed: mounting may load the filesystem's module, and
            // until then /proc/filesystems does not name it.
            if (!KernelHas(type))
                *why += std::string(" (the kernel has no ") + type + ")";
            return false;
        }
        // mount -o loop picks the device itself, so its name is read back from the mount table.
        const std::string device = SourceOf(mountPoint);
        // Recorded before the unmount because Release runs the steps backwards: first the unmount,
        // which normally frees the device, then the check that it is free. The 9 is the length of
        // "/dev/loop".
        if (device.compare(0, 9, "/dev/loop") == 0)
            mounted->Detach(device, image);
        // Recorded even when the source is no loop device, so that the mount is still taken down
        // after the failure return below.
        mounted->Unmount(mountPoint);
        if (device.compare(0, 9, "/dev/loop") != 0)
        {
            *why = "the mount on " + mountPoint + " has no loop device as its source (" + device + ")";
            return false;
        }
        return true;
    };
}

// ext4 made without the filetype feature: every listing says DT_UNKNOWN.
bool Ext4WithoutFileTypes(const std::string& scratch, const std::string& mountPoint, Mounted* mounted,
                          std::string* why)
{
    // Once this has succeeded the mount is recorded in *mounted, so the failure returns below need
    // not unmount anything.
    if (!OnLoopDevice("ext4", {"mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-O", "^filetype"})(scratch, mountPoint,
                                                                                               mounted, why))
        return false;
    const std::string probe = mountPoint + "/probe";
    if (mkdir(probe.c_str(), 0755) != 0)
    {
        *why = Errno("mkdir " + probe);
        return false;
    }
    DIR* listing = opendir(mountPoint.c_str());
    // Starts as DT_DIR (4), so that a failed opendir or a listing without the probe ends as a
    // failure; only an entry read as DT_UNKNOWN passes.
    unsigned char type = DT_DIR;
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr)
        if (strcmp(entry->d_name, "probe") == 0)
            type = entry->d_type;
    if (listing != nullptr)
        closedir(listing);
    rmdir(probe.c_str());
    if (type != DT_UNKNOWN)
    {
        *why = "ext4 made without filetype still gives d_type " + std::to_string(type);
        return false;
    }
    return true;
}

// overlayfs: the lower layer holds the watched directory, top and aside
// and subtrees in them; the upper layer and the work directory are empty.
bool Overlay(const std::string& scratch, const std::string& mountPoint, Mounted* mounted, std::string* why)
{
    // overlayfs wants the upper layer and the work directory on one filesystem; both are made
    // directly in scratch.
    const std::string lower = scratch + "/lower";
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    for (const std::string& dir : {lower, upper, work})
        MakeDir(dir);
    // The lower layer is filled before the mount: overlayfs leaves the result undefined when a
    // layer is changed underneath a live mount.
    Place layer{lower};
    for (const char* dir : {"w", "top", "aside"})
        layer.Mkdir(dir);
    // Each case of kOverlayOnce has a subtree to itself, so none copies up what another still
    // needs on the lower layer. The depth of 3 goes with the Levels(..., 3) paths those cases
    // name.
    for (const char* subtree : {"top/lowA", "top/lowB", "top/lowC", "aside/lowD"})
        Populate(layer, subtree, 3);
    // HasFailure covers the whole running test, so a failure from before this call stops the
    // overlay here too.
    if (testing::Test::HasFailure())
    {
        *why = "the lower layer could not be made";
        return false;
    }
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    // mount(2) is called directly, without the mount command, which is why the overlay row lists
    // no tools.
    if (mount("overlay", mountPoint.c_str(), "overlay", 0, options.c_str()) != 0)
    {
        *why = Errno("mount -t overlay -o " + options + " " + mountPoint);
        if (!KernelHas("overlay"))
            *why += " (the kernel has no overlay)";
        return false;
    }
    mounted->Unmount(mountPoint);
    return true;
}

// bindfs: a FUSE mount of a directory of the tmpfs.
bool Bindfs(const std::string& scratch, const std::string& mountPoint, Mounted* mounted, std::string* why)
{
    MakeDir(scratch + "/source");
    // The pid is not passed on: ending and reaping the daemon is already recorded in *mounted.
    pid_t daemon = 0;
    return MountBindfs(scratch + "/source", mountPoint, scratch + "/bindfs.log", mounted, &daemon, why);
}

// btrfs subvolumes and snapshots, made by its own tool. A subvolume has a
// device number of its own: checked, since that is what sets it apart.
void Subvolume(Place& p, const std::string& rel)
{
    std::string why;
    // A failed create returns here before the count, so changes is raised only for a subvolume
    // that was made. It is raised by hand because the btrfs tool makes the directory, not a method
    // of Place.
    ASSERT_TRUE(RunTool({"btrfs", "-q", "subvolume", "create", p.At(rel)}, &why)) << why;
    ++p.changes;
    // A plain directory would share the st_dev of the base directory, so equal numbers mean that
    // no subvolume was made.
    struct stat sub, base;
    ASSERT_EQ(stat(p.At(rel).c_str(), &sub), 0) << strerror(errno);
    ASSERT_EQ(stat(p.base.c_str(), &base), 0) << strerror(errno);
    EXPECT_NE(sub.st_dev, base.st_dev) << rel << " is no subvolume of its own";
}

// The source must be a subvolume, since btrfs snapshots nothing else, and the target must not
// exist yet: given an existing directory, the tool puts the snapshot inside it.
void Snapshot(Place& p, const std::string& from, const std::string& to)
{
    std::string why;
    ASSERT_TRUE(RunTool({"btrfs", "-q", "subvolume", "snapshot", p.At(from), p.At(to)}, &why)) << why;
    ++p.changes;
}

const std::vector<TreeCase> kBtrfsCases = {
    {"SubvolumeMadeThenInside", Nothing,
     {[](Place& p) { Subvolume(p, "top/sv"); }, [](Place& p) { p.MkdirP("top/sv/a/b/c"); }},
     {"top/sv", "top/sv/a", "top/sv/a/b/c"},
     {}},
    {"SubvolumeWithLeavesMovedIn",
     [](Place& p) {
         // The subvolume comes first, so that Populate fills it and the move into top carries a
         // directory with its own device number and its contents.
         Subvolume(p, "aside/sv");
         Populate(p, "aside/sv", 4);
     },
     {[](Place& p) { p.Move("aside/sv", "top/sv"); }},
     {"top/sv", Levels("top/sv", 4), Levels("top/sv", 2) + "/side2", "aside"},
     {}},
    // A snapshot brings a whole populated tree at once, with no event for
    // anything inside it.
    {"SnapshotOfAPopulatedSubvolume",
     [](Place& p) {
         Subvolume(p, "aside/sv");
         Populate(p, "aside/sv", 4);
     },
     {[](Place& p) { Snapshot(p, "aside/sv", "top/snap"); }},
     {"top/snap", Levels("top/snap", 4), Levels("top/snap", 3) + "/side3", Levels("aside/sv", 4)},
     {}},
    {"SubvolumeRemovedAndMadeAgain",
     [](Place& p) {
         Subvolume(p, "top/sv");
         Populate(p, "top/sv", 3);
     },
     {[](Place& p) { p.RemoveAll("top/sv"); }, [](Place& p) { Subvolume(p, "top/sv"); },
      [](Place& p) { p.MkdirP("top/sv/n/m"); }},
     {"top/sv", "top/sv/n/m"},
     {}},
};

// Each on directories that are still on the lower layer only when it runs.
const std::vector<TreeCase> kOverlayOnce = {
    {"LowerLayerDirectoriesWatched", Nothing, {},
     {"w", "top", "top/lowC", Levels("top/lowC", 3), Levels("top/lowC", 1) + "/side1"},
     {}},
    // Without redirect_dir the rename is refused (EXDEV) and mv copies.
    {"LowerDirectoryRenamed", Nothing,
     {[](Place& p) { p.Mv("top/lowA", "top/lowA2"); }},
     {"top/lowA2", Levels("top/lowA2", 3), Levels("top/lowA2", 2) + "/side2"},
     {}},
    // Removed: whiteouts; made again: an opaque directory over the lower one.
    {"LowerDirectoryRemovedAndMadeAgain", Nothing,
     {[](Place& p) { p.RemoveAll("top/lowB"); }, [](Place& p) { p.MkdirP(Levels("top/lowB", 2)); }},
     {"top/lowB", Levels("top/lowB", 2)},
     {}},
    {"LowerDirectoryMovedIntoTop", Nothing,
     {[](Place& p) { p.Mv("aside/lowD", "top/lowD"); }},
     {"top/lowD", Levels("top/lowD", 3), "aside"},
     {}},
};

}  // namespace

// Spawns the daemon, then polls mountPoint until statfs answers for FUSE. mountPoint must not be
// on FUSE beforehand, or the first poll would succeed at once. The reaping is recorded before the
// unmount, so Release unmounts first and the daemon, its mount gone, can end by itself.
bool StartFuseDaemon(const std::vector<std::string>& argv, const std::string& mountPoint, const std::string& log,
                     Mounted* mounted, pid_t* daemon, std::string* why)
{
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
    {
        *why = Errno("open " + log);
        return false;
    }
    pid_t pid = 0;
    const int rc = Spawn(argv, output, &pid);
    close(output);
    if (rc != 0)
    {
        *why = argv[0] + ": " + strerror(rc);
        return false;
    }
    // Recorded before the wait, so that a daemon that runs but does not mount in time is still
    // ended by the guard.
    mounted->Reap(pid);
    *daemon = pid;
    const Clock::time_point end = Clock::now() + kDeadline;
    for (;;)
    {
        struct statfs fs;
        // statfs also succeeds before the mount, answering for the filesystem underneath, so the
        // type has to be checked as well.
        if (statfs(mountPoint.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kFuseMagic)
            break;
        int status = 0;
        // waitpid gives 0 while the daemon runs. When it gives pid, the child is reaped here, and
        // the recorded Reap step later meets ECHILD, which it takes as ended.
        if (waitpid(pid, &status, WNOHANG) == pid || Clock::now() > end)
        {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            *why = argv[0] + " did not mount " + mountPoint + ": " + text.str();
            return false;
        }
        usleep(2000);
    }
    mounted->Unmount(mountPoint);
    return true;
}

bool MountBindfs(const std::string& source, const std::string& mountPoint, const std::string& log,
                 Mounted* mounted, pid_t* daemon, std::string* why)
{
    // Without -f bindfs would go to the background and its first process would exit: the poll
    // could take that for a failed start, and the pid would not be the daemon's.
    return StartFuseDaemon({"bindfs", "-f", "-o", "allow_other", source, mountPoint}, mountPoint, log, mounted,
                           daemon, why);
}

void Mounted::Unmount(const std::string& path)
{
    undo_.push_back([path]() -> std::string {
        // EINVAL (nothing mounted there) and ENOENT (the path is gone) count as done, so the mount
        // may have been taken down earlier.
        if (umount2(path.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT)
            return "";
        // errno is still that of the first call here: only a busy mount gets the lazy detach,
        // other errors are reported.
        if (errno == EBUSY && umount2(path.c_str(), MNT_DETACH) == 0)
            return "";  // busy: detached now, unmounted once no longer in use
        return Errno("umount " + path) + "\n";
    });
}

void Mounted::Detach(const std::string& device, const std::string& image)
{
    undo_.push_back([device, image]() -> std::string {
        if (BackingFile(device) != image)
            return "";  // detached itself (or already bound to another image)
        std::string why;
        // The binding is read again after a failed losetup, since the device may have detached
        // itself after the check above; only one still bound to our image is a problem.
        if (RunTool({"losetup", "-d", device}, &why) || BackingFile(device) != image)
            return "";
        return why + "\n";
    });
}

void Mounted::Reap(pid_t daemon)
{
    undo_.push_back([daemon]() -> std::string {
        // Its mount is gone by now: it ends by itself, or is made to.
        int status = 0;
        // Up to three waits of 5 seconds: 0 sends nothing and only waits, then come SIGTERM and
        // SIGKILL. A daemon that ends unasked gives no text; one that ends at SIGTERM is reported
        // with signal 15.
        for (int signal : {0, SIGTERM, SIGKILL})
        {
            if (signal != 0)
                kill(daemon, signal);
            const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < end)
            {
                const pid_t reaped = waitpid(daemon, &status, WNOHANG);
                // ECHILD means that the child was reaped before, as StartFuseDaemon does when the
                // daemon ends early.
                if (reaped == daemon || (reaped < 0 && errno == ECHILD))
                    return signal == 0 ? "" : "the FUSE daemon had to be ended by signal " + std::to_string(signal) + "\n";
                usleep(2000);
            }
        }
        return "the FUSE daemon " + std::to_string(daemon) + " did not end\n";
    });
}

void Mounted::End(pid_t server)
{
    undo_.push_back([server]() -> std::string {
        int status = 0;
        // A server is not expected to end unasked, so SIGTERM is the normal way and goes
        // unreported; only the need for SIGKILL is a problem. Each signal is given 5 seconds.
        for (int signal : {SIGTERM, SIGKILL})
        {
            kill(server, signal);
            const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < end)
            {
                const pid_t reaped = waitpid(server, &status, WNOHANG);
                if (reaped == server || (reaped < 0 && errno == ECHILD))
                    return signal == SIGTERM ? "" : "the server had to be killed\n";
                usleep(2000);
            }
        }
        return "the server " + std::to_string(server) + " did not end\n";
    });
}

std::string Mounted::Release()
{
    std::string problems;
    // A step leaves the list once it has run, so a second Release, such as the destructor's after
    // an explicit one, does nothing. The destructor drops the text; problems are seen only by
    // calling Release.
    while (!undo_.empty())
    {
        problems += undo_.back()();
        undo_.pop_back();
    }
    return problems;
}

const std::vector<Filesystem>& Filesystems()
{
    // Built at the first call and shared from then on. It copies kBtrfsCases and kOverlayOnce, so
    // that call must come after this file's globals are constructed.
    static const std::vector<Filesystem> filesystems = {
        {"ext4", "ext4", Needs::LoopDevice, {"mkfs.ext4", "mount", "losetup"},
         "link counts trusted (a directory of link count 2 has no subdirectory), d_type in listings",
         OnLoopDevice("ext4", {"mkfs.ext4", "-q", "-F", "-E", "nodiscard"}), {}, {}},
        {"ext4_nofiletype", "ext4", Needs::LoopDevice, {"mkfs.ext4", "mount", "losetup"},
         "made without the filetype feature: every listing gives DT_UNKNOWN, the walk asks each entry's type",
         Ext4WithoutFileTypes, {}, {}},
        {"xfs", "xfs", Needs::LoopDevice, {"mkfs.xfs", "mount", "losetup"},
         "link counts trusted, d_type in listings",
         OnLoopDevice("xfs", {"mkfs.xfs", "-q", "-f", "-K"}), {}, {}},
        {"btrfs", "btrfs", Needs::LoopDevice, {"mkfs.btrfs", "btrfs", "mount", "losetup"},
         "directories have link count 1 (not trusted); subvolumes inside the tree have a device number of their own; "
         "a snapshot brings a whole tree at once",
         OnLoopDevice("btrfs", {"mkfs.btrfs", "-q", "-f", "-K"}), kBtrfsCases, {}},
        {"overlay", "overlay", Needs::Nothing, {},
         "the watched directory and the tree begin on the lower layer: a directory is copied up at its first change, "
         "a removed one leaves a whiteout, one made again over it is opaque",
         Overlay, {}, kOverlayOnce},
        {"bindfs", "fuse", Needs::Fuse, {"bindfs"},
         "FUSE: every change passes a daemon; link counts not trusted",
         Bindfs, {}, {}},
    };
    return filesystems;
}

bool KernelHas(const std::string& type)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
    {
        // The name follows the last tab: "nodev\toverlay" gives overlay, and "\text4" gives ext4.
        // The whole name is compared, so ext does not match ext4.
        const size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type)
            return true;
    }
    return false;
}

std::string WhyNot(const Filesystem& filesystem)
{
    // euid 0 alone may be root of a user namespace only. The machine's own namespace maps the full
    // range, "0 0 4294967295", while a map such as "0 1000 1" is refused, as is one that cannot be
    // read.
    if (geteuid() != 0 || ReadLine("/proc/self/uid_map").find("4294967295") == std::string::npos)
        return "the tests do not run as root of the machine (only of a user namespace of their own), which "
               "mounting it needs";
    for (const std::string& tool : filesystem.tools)
        if (!InPath(tool))
            return tool + " is not installed (tools/install-deps installs it)";
    if (filesystem.needs == Needs::LoopDevice)
    {
        // Opened and asked for a free device: a container may have the
        // node and still refuse it.
        const int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        // LOOP_CTL_GET_FREE returns the number of a free device without binding it, so the later
        // mount still picks its own.
        const bool bFree = fd >= 0 && ioctl(fd, LOOP_CTL_GET_FREE) >= 0;
        // The text is made before the close, while errno is still that of the failed open or
        // ioctl.
        const std::string why = bFree ? "" : Errno("no loop device can be had here (/dev/loop-control)");
        if (fd >= 0)
            close(fd);
        return why;
    }
    if (filesystem.needs == Needs::Fuse)
    {
        const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return Errno("no FUSE here (/dev/fuse)");
        close(fd);
    }
    return "";
}

}  // namespace e2e
