// Provides the errno-to-Win32 mappings (Win32FromErrno, Win32FromPathErrno)
// of the layer's one error convention (errors.h).
#include <sys/stat.h>

#include <cerrno>

#include "compat/system/errors.h"
#include "compat/system/sys.h"

namespace compat {

DWORD Win32FromErrno(int err)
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

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD Win32FromPathErrno(int err, const std::string& path, bool bWantDirectory)
{
    if (err == ENOENT)
        return IsDirectory(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (err == ENOTDIR)
    {
        struct stat st;
        if (bWantDirectory && stat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return ERROR_DIRECTORY;
        return ERROR_PATH_NOT_FOUND;
    }
    return Win32FromErrno(err);
}

}  // namespace compat
