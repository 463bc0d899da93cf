// Provides GetVolumePathNameW: the mount point of the filesystem that holds
// a path.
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
    char* lpReal = realpath(path.c_str(), nullptr);
    if (lpReal == nullptr)
    {
        err = errno;
        return false;
    }
    std::string current = lpReal;
    free(lpReal);
    struct stat st;
    if (stat(current.c_str(), &st) != 0)
    {
        err = errno;
        return false;
    }
    const dev_t device = st.st_dev;
    while (current != "/")
    {
        const std::string parent = ParentOf(current);
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            break;
        current = parent;
    }
    mountPoint = current;
    return true;
}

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
        if (st.mountId == 0)
        {
            char* lpReal = realpath(path.c_str(), nullptr);
            if (lpReal != nullptr)
                real = lpReal;
            free(lpReal);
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
    if (lpszVolumePathName == nullptr && cchBufferLength != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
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
