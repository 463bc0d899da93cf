// The filesystem watch behind a subtree notification where fanotify can
// serve: one mark on the whole filesystem instead of a watch per directory.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_FANOTIFY_H
#define DIRWATCH_COMPAT_FANOTIFY_H

#include <string>

#include "compat/internal.h"

namespace compat {

// Which kernel interface a subtree notification uses. The layer chooses by
// itself (kAutomatic: fanotify where it can serve, inotify elsewhere); the
// tests force one or the other, and a forced fanotify that cannot serve
// makes FindFirstChangeNotificationW fail instead of falling back.
enum class TreeBackend { kAutomatic, kInotify, kFanotify };
TreeBackend& TheTreeBackend();

// Whether the directory open as fd, whose canonical path is given, is the
// root of a whole filesystem as this process sees it: the root of its mount
// (per /proc/self/mountinfo the mount point is that path), and the mount
// shows the filesystem from its own root ("/"), not a bind mount of a part
// of it. Only then does a mark of the filesystem report exactly the tree.
bool IsWholeFilesystemRoot(int fd, const std::string& canonicalPath);

// A fanotify group (reporting directory entries by the directory's handle
// and the name) with a mark on the whole filesystem of the directory open
// as fd, for creations, deletions and moves of the kinds of entries the
// filter asks for. Its descriptor (non-blocking), or -errno.
int OpenFilesystemMark(int fd, DWORD dwNotifyFilter);

// What a buffer of fanotify events holds.
struct FilesystemEvents {
    bool bFile = false;       // a name change of a non-directory
    bool bDirectory = false;  // a name change of a directory
    bool bOverflow = false;   // the queue overflowed: changes were lost
    bool bMalformed = false;  // not events this layer can read
};
void ParseFilesystemEvents(const char* lpBuffer, size_t cbBuffer, FilesystemEvents& events);

}  // namespace compat

#endif
