// Provides the errno-to-Win32 mappings (Win32FromErrno, Win32FromPathErrno)
// of the layer's one error convention (errors.h), the errno behind a code
// (ErrnoBehind), and the line that names a failed watch (NoteFailure,
// TakeFailureLine).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "compat/system/errors.h"
#include "compat/system/sys.h"

namespace compat {

namespace {

// The last mapping of this thread: the errno and the code it gave.
thread_local int gMappedErrno = 0;
thread_local DWORD gMappedCode = ERROR_SUCCESS;

DWORD Remember(int err, DWORD code)
{
    gMappedErrno = err;
    gMappedCode = code;
    return code;
}

// The failure the next report names (NoteFailure).
struct NotedFailure {
    std::string path;
    DWORD code = ERROR_SUCCESS;
    int err = 0;
};
thread_local NotedFailure gNoted;

DWORD CodeOf(int err)
{
    switch (err)
    {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
        return ERROR_NOT_ENOUGH_QUOTA;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENODEV:
    case ENXIO:
        return ERROR_DEV_NOT_EXIST;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The errno that stands for a code no mapping gave: the commonest cause of
// it, in Linux's words.
int ErrnoFor(DWORD code)
{
    switch (code)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_DEV_NOT_EXIST:
        return ENODEV;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOSPC;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    default:
        return EIO;
    }
}

}  // namespace

DWORD Win32FromErrno(int err)
{
    return Remember(err, CodeOf(err));
}

DWORD Win32FromPathErrno(int err, const std::string& path, bool wantDirectory)
{
    if (err == ENOENT)
        return Remember(err, IsDirectory(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (err == ENOTDIR)
    {
        struct stat st;
        if (wantDirectory && stat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return Remember(err, ERROR_DIRECTORY);
        return Remember(err, ERROR_PATH_NOT_FOUND);
    }
    return Win32FromErrno(err);
}

int ErrnoBehind(DWORD code)
{
    return gMappedCode == code && gMappedErrno != 0 ? gMappedErrno : ErrnoFor(code);
}

void NoteFailure(const std::string& path, DWORD code, int err)
{
    // Without the memory for it, the report goes without its line.
    gNoted = NotedFailure();
    try
    {
        gNoted.path = path;
        gNoted.code = code;
        gNoted.err = err;
    }
    catch (const std::bad_alloc&)
    {
        gNoted = NotedFailure();
    }
}

std::string TakeFailureLine(DWORD code)
{
    NotedFailure noted;
    std::swap(noted, gNoted);
    // Out of inotify watches or instances, the line about the limit
    // (limits.h) has said what ran out, and who holds it.
    if (noted.code != code || code == ERROR_SUCCESS || code == ERROR_NOT_ENOUGH_QUOTA || noted.err == 0)
        return std::string();
    try
    {
        return std::string(program_invocation_short_name) + ": " + (noted.path.empty() ? "''" : noted.path) +
               ": " + strerror(noted.err) + "\n";
    }
    catch (const std::bad_alloc&)
    {
        return std::string();
    }
}

}  // namespace compat
