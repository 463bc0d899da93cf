// Provides the fanotify filesystem mark behind a subtree change notification
// (used by notify.cpp): the test that a directory is a whole filesystem's
// root, the mark, and the reading of its events.
#include "compat/fanotify.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "compat/mounts.h"

#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif

namespace compat {

namespace {

constexpr uint64_t kNameEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO;

}  // namespace

TreeBackend& TheTreeBackend()
{
    static TreeBackend backend = TreeBackend::kAutomatic;
    return backend;
}

bool IsWholeFilesystemRoot(int fd, const std::string& canonicalPath)
{
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return false;
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(mounts))
        return false;
    for (const MountEntry& mount : mounts)
        if (mount.id == stx.stx_mnt_id)
            return mount.root == "/" && mount.mountPoint == canonicalPath;
    return false;
}

int OpenFilesystemMark(int fd, DWORD dwNotifyFilter)
{
    const int fanFd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDONLY | O_CLOEXEC);
    if (fanFd < 0)
        return -errno;
    const bool bFiles = (dwNotifyFilter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0;
    const bool bDirectories = (dwNotifyFilter & FILE_NOTIFY_CHANGE_DIR_NAME) != 0;
    // Without FAN_ONDIR the mark reports non-directories only.
    const uint64_t mask = kNameEvents | (bDirectories ? FAN_ONDIR : 0);
    if (fanotify_mark(fanFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, fd, nullptr) != 0)
    {
        const int err = errno;
        close(fanFd);
        return -err;
    }
    if (!bFiles)
    {
        // Directories only: an ignore mask without FAN_ONDIR leaves the
        // kernel to drop the events of everything else (Linux 6.0 and
        // later; elsewhere they are dropped here when read).
        fanotify_mark(fanFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY,
                      kNameEvents, fd, nullptr);
    }
    return fanFd;
}

void ParseFilesystemEvents(const char* lpBuffer, size_t cbBuffer, FilesystemEvents& events)
{
    // With names reported, an event's length is a multiple of 4, not of the
    // metadata's alignment: each header is copied out before it is read.
    size_t offset = 0;
    while (cbBuffer - offset >= sizeof(struct fanotify_event_metadata))
    {
        struct fanotify_event_metadata metadata;
        memcpy(&metadata, lpBuffer + offset, sizeof metadata);
        if (metadata.event_len < sizeof metadata || metadata.event_len > cbBuffer - offset)
            return;
        if (metadata.vers != FANOTIFY_METADATA_VERSION)
        {
            events.bMalformed = true;
            return;
        }
        if (metadata.fd >= 0)
            close(metadata.fd);
        if (metadata.mask & FAN_Q_OVERFLOW)
            events.bOverflow = true;
        else if ((metadata.mask & kNameEvents) && (metadata.mask & FAN_ONDIR))
            events.bDirectory = true;
        else if (metadata.mask & kNameEvents)
            events.bFile = true;
        offset += metadata.event_len;
    }
}

}  // namespace compat
