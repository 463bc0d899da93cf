// Provides GetVolumePathNameW: the mount point of the filesystem that holds
// a path; and GetFileAttributesW: whether a path is a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <algorithm>

#include "compat/windows.h"
#include "compat/system/errors.h"
#include "compat/win32/text.h"
#include "compat/system/mounts.h"
#include "compat/system/sys.h"

namespace {

using compat::ParentOf;
using compat::WithoutTrailingSlashes;

// Without /proc: climbs the resolved path while the device stays the same.
bool ClimbToMountPoint(const std::string& path, std::string& mountPoint, int& err)
{
    // Symbolic links must be resolved first, or stepping up the text of the path could lead to a
    // directory that is not the real parent.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
    {
        err = errno;
        return false;
    }
    std::string current = resolved;
    free(resolved);
    struct stat st;
    if (stat(current.c_str(), &st) != 0)
    {
        err = errno;
        return false;
    }
    const dev_t device = st.st_dev;
    while (current != "/")
    {
        // With a filesystem mounted at /mnt/usb, /mnt/usb/a climbs to /mnt/usb and stops there,
        // because /mnt is on another device. A parent that cannot be examined also ends the climb,
        // and the last directory reached still counts as the answer.
        const std::string parent = ParentOf(current);
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            break;
        current = parent;
    }
    mountPoint = current;
    return true;
}

// Tries the mount table first and climbs the path only when the table cannot be read or holds no
// match. On false, err carries the errno for the caller to translate.
bool MountPointOf(const std::string& path, std::string& mountPoint, int& err)
{
    compat::EntryStat st;
    err = compat::StatEntry(AT_FDCWD, path.c_str(), 0, st);
    if (err != 0)
        return false;
    std::vector<compat::MountEntry> mounts;
    if (compat::ReadMountTable(mounts))
    {
        std::string real;
        // A mount ID of 0 is taken as none known, so the resolved path is supplied for the lookup
        // instead. If realpath fails, real stays empty and free receives null, which it accepts.
        if (st.mountId == 0)
        {
            char* resolved = realpath(path.c_str(), nullptr);
            if (resolved != nullptr)
                real = resolved;
            free(resolved);
        }
        if (const compat::MountEntry* mount = compat::MountOf(mounts, st.mountId, real))
        {
            mountPoint = WithoutTrailingSlashes(mount->mountPoint);
            return true;
        }
    }
    return ClimbToMountPoint(path, mountPoint, err);
}

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength)
{
    if (lpszFileName == nullptr || lpszFileName[0] == L'\0')
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // A null buffer of capacity 0 passes this check, but the length check below refuses every
    // result for it, so the copy never writes through null.
    if (lpszVolumePathName == nullptr && cchBufferLength != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The strings built here can throw; the catch turns that into a last-error code, so that the
    // caller sees an ordinary FALSE.
    try
    {
        const std::string path = compat::EncodeWide(lpszFileName);
        std::string mountPoint;
        int err = 0;
        if (!MountPointOf(path, mountPoint, err))
        {
            SetLastError(compat::Win32FromPathErrno(err, path, false));
            return FALSE;
        }
        const std::wstring wide = compat::DecodeBytes(mountPoint);
        // Equality fails too, since the terminator needs a place: "/home" has 5 characters and
        // fits only from a capacity of 6.
        if (wide.size() >= cchBufferLength)
        {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return FALSE;
        }
        wmemcpy(lpszVolumePathName, wide.c_str(), wide.size() + 1);
        return TRUE;
    }
    catch (const std::bad_alloc&)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Tells only directories from everything else. stat follows symbolic links, so a link to a
// directory counts as a directory and a dangling link fails like a missing path.
DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    if (lpFileName == nullptr || lpFileName[0] == L'\0')
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    try
    {
        const std::string path = compat::EncodeWide(lpFileName);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
        {
            SetLastError(compat::Win32FromPathErrno(errno, path, false));
            return INVALID_FILE_ATTRIBUTES;
        }
        return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    }
    catch (const std::bad_alloc&)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_FILE_ATTRIBUTES;
    }
}
