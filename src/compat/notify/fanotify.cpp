// Provides the fanotify backend of a subtree change notification: where a
// tree is a whole filesystem, one mark on it instead of a watch per
// directory. The test that a directory is a whole filesystem's root, the
// mark, the reading of its events, and beside it the root's inotify watch,
// which tells when the filesystem is unmounted (fanotify does not).
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "compat/notify/backends.h"
#include "compat/system/limits.h"
#include "compat/system/mounts.h"
#include "compat/system/errors.h"
#include "compat/system/sys.h"

#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif

namespace compat {

namespace {

constexpr uint64_t kNameEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO;
// The longest event of the fanotify queue: a read that leaves room for one
// more took everything queued.
constexpr size_t kLongestFanotifyEvent = 1024;

// What a buffer of fanotify events holds.
struct FilesystemEvents {
    bool fileChange = false;       // a name change of a non-directory
    bool directoryChange = false;  // a name change of a directory
    bool overflow = false;         // the queue overflowed: changes were lost
    bool malformed = false;        // not events this layer can read
    bool endsOnMoveFrom = false;   // the last is the first half of a rename
};

// A group with a mark on the whole filesystem (queues[0]), and beside it an
// inotify instance with a watch of the root alone (queues[1]).
class FanotifyBackend : public Backend {
public:
    bool Drain(Notification& n) override;
};

// Whether the directory open as fd, whose canonical path is given, is the
// root of a whole filesystem as this process sees it: the root of its mount
// (per /proc/self/mountinfo the mount point is that path), and the mount
// shows the filesystem from its own root ("/"), not a bind mount of a part
// of it. Only then does a mark of the filesystem report exactly the tree.

bool IsWholeFilesystemRoot(int fd, const std::string& canonicalPath)
{
    EntryStat st;
    if (StatEntry(fd, "", AT_EMPTY_PATH, st) != 0)
        return false;
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(mounts))
        return false;
    if (st.mountId == 0)
    {
        // Without mount ids (statx before Linux 5.8, or none): the mount on
        // that path that was mounted last, which hides any below it.
        const MountEntry* top = nullptr;
        for (const MountEntry& mount : mounts)
            if (mount.mountPoint == canonicalPath)
                top = &mount;
        return top != nullptr && top->root == "/";
    }
    for (const MountEntry& mount : mounts)
        if (mount.id == st.mountId)
            return mount.root == "/" && mount.mountPoint == canonicalPath;
    return false;
}

// A fanotify group (reporting directory entries by the directory's handle
// and the name) with a mark on the whole filesystem of the directory open
// as fd, for creations, deletions and moves of the kinds of entries the
// filter asks for, in group (non-blocking). 0, or the errno.
int OpenFilesystemMark(int fd, DWORD filter, UniqueFd& group)
{
    UniqueFd fanFd(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_CLOEXEC));
    if (!fanFd)
        return errno;
    const bool wantFiles = (filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0;
    const bool wantDirectories = (filter & FILE_NOTIFY_CHANGE_DIR_NAME) != 0;
    // Without FAN_ONDIR the mark reports non-directories only.
    const uint64_t mask = kNameEvents | (wantDirectories ? FAN_ONDIR : 0);
    if (fanotify_mark(fanFd.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, fd, nullptr) != 0)
        return errno;
    if (!wantFiles)
    {
        // Directories only: an ignore mask without FAN_ONDIR leaves the
        // kernel to drop the events of everything else (Linux 6.0 and
        // later; elsewhere they are dropped here when read).
        fanotify_mark(fanFd.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY,
                      kNameEvents, fd, nullptr);
    }
    group = std::move(fanFd);
    return 0;
}

// What a buffer of fanotify events holds.
void ParseFilesystemEvents(const char* buffer, size_t bufferBytes, FilesystemEvents& events)
{
    // With names reported, an event's length is a multiple of 4, not of the
    // metadata's alignment: each header is copied out before it is read.
    size_t offset = 0;
    while (bufferBytes - offset >= sizeof(struct fanotify_event_metadata))
    {
        struct fanotify_event_metadata metadata;
        memcpy(&metadata, buffer + offset, sizeof metadata);
        if (metadata.event_len < sizeof metadata || metadata.event_len > bufferBytes - offset)
            return;
        if (metadata.vers != FANOTIFY_METADATA_VERSION)
        {
            events.malformed = true;
            return;
        }
        // The object's own descriptor, where the kernel gave one: closed.
        const UniqueFd object(metadata.fd);
        events.endsOnMoveFrom = (metadata.mask & FAN_MOVED_FROM) != 0;
        if (metadata.mask & FAN_Q_OVERFLOW)
            events.overflow = true;
        else if ((metadata.mask & kNameEvents) && (metadata.mask & FAN_ONDIR))
            events.directoryChange = true;
        else if (metadata.mask & kNameEvents)
            events.fileChange = true;
        offset += metadata.event_len;
    }
}

// An event of the inotify watch of the root.
void ProcessRootEvent(Notification& n, const struct inotify_event& event)
{
    if (event.mask & IN_UNMOUNT)
        Fail(n, ERROR_DEV_NOT_EXIST);
    else if (event.mask & (IN_DELETE_SELF | IN_IGNORED))
        Fail(n, ERROR_FILE_NOT_FOUND);
}

bool FanotifyBackend::Drain(Notification& n)
{
    bool anyRead = ReadQueue(n, queues[0].get(), kLongestFanotifyEvent, [&n](size_t bytes) {
        FilesystemEvents events;
        ParseFilesystemEvents(n.events.data(), bytes, events);
        if (events.malformed)
            Fail(n, ERROR_GEN_FAILURE);
        // Lost changes are a change.
        if (events.overflow || (events.fileChange && Matches(n, false)) || (events.directoryChange && Matches(n, true)))
            n.signalled = true;
        return events.endsOnMoveFrom && n.signalled;
    });
    anyRead |= ReadQueue(n, queues[1].get(), kLongestInotifyEvent, [&n](size_t bytes) {
        ForEachInotifyEvent(n.events, bytes, [&n](const struct inotify_event& event) {
            if (n.failure == ERROR_SUCCESS)
                ProcessRootEvent(n, event);
        });
        return false;
    });
    return anyRead;
}

}  // namespace

DWORD WatchFilesystem(Notification& n, const std::string& path, bool& serves)
{
    serves = false;
    auto backend = std::make_unique<FanotifyBackend>();
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return Win32FromPathErrno(errno, path, true);
    char* real = realpath(path.c_str(), nullptr);
    const std::string canonical = real != nullptr ? real : path;
    free(real);
    if (!IsWholeFilesystemRoot(fd.get(), canonical))
        return ERROR_INVALID_PARAMETER;
    const int err = OpenFilesystemMark(fd.get(), n.filter, backend->queues[0]);
    if (err != 0)
        return Win32FromErrno(err);
    serves = true;
    FanotifyBackend& fanotify = *backend;
    n.backend = std::move(backend);
    // The root's own watch, through the descriptor: the directory marked.
    DWORD code = ERROR_SUCCESS;
    fanotify.queues[1] = NewInotifyInstance(code);
    if (fanotify.queues[1])
    {
        if (inotify_add_watch(fanotify.queues[1].get(), FdPath(fd.get()).c_str(), IN_DELETE_SELF | IN_ONLYDIR) < 0)
        {
            const int errWatch = errno;
            code = Win32FromErrno(errWatch);
            if (errWatch == ENOSPC)
                TellWatchShortage(1, false, fanotify.queues[1].get());
        }
    }
    return code;
}

}  // namespace compat
