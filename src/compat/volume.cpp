// Provides GetVolumePathNameW: the mount point of the filesystem that holds
// a path; and the mount table and path-failure codes the layer shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <algorithm>

#include "compat/treewalk.h"

namespace {

// Stops at one character, so "/" and "//" both give "/" rather than an empty string; an empty path
// stays empty.
std::string WithoutTrailingSlashes(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

// stat follows symbolic links, so a link to a directory counts as one; a failed stat gives false.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory that holds the last component of path.
std::string ParentOf(const std::string& path)
{
    // Trimming comes first so that "/a/b/" yields "/a" and not "/a/b".
    const std::string trimmed = WithoutTrailingSlashes(path);
    const size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return trimmed.substr(0, slash);
}

// Without /proc: climbs the resolved path while the device stays the same.
bool ClimbToMountPoint(const std::string& path, std::string& mountPoint, int& err)
{
    // Resolving links and ".." first makes each textual parent the real parent directory. Given a
    // null buffer, realpath allocates its result, which must go back through free.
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
    // Kept apart because the loop overwrites st with each parent's status.
    const dev_t device = st.st_dev;
    while (current != "/")
    {
        const std::string parent = ParentOf(current);
        // With /mnt/usb/dir and /mnt/usb on one device and /mnt on another, the climb stops at
        // /mnt/usb. A parent that cannot be stated ends it too, leaving the last directory known
        // to share the device.
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            break;
        current = parent;
    }
    mountPoint = current;
    return true;
}

// Looks up the path's mount ID in the mount table, which tells apart mounts that share a device.
// Without statx, an ID from the kernel, a readable table or a matching entry, it falls back to
// comparing devices.
bool MountPointOf(const std::string& path, std::string& mountPoint, int& err)
{
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0)
    {
        // Only a kernel without statx leads to the fallback; other errors, such as ENOENT, go to
        // the caller as they are.
        if (errno != ENOSYS)
        {
            err = errno;
            return false;
        }
    }
    else if (stx.stx_mask & STATX_MNT_ID)
    {
        std::vector<compat::MountEntry> mounts;
        if (compat::ReadMountTable(mounts))
        {
            for (const compat::MountEntry& mount : mounts)
            {
                if (mount.id == stx.stx_mnt_id)
                {
                    mountPoint = WithoutTrailingSlashes(mount.mountPoint);
                    return true;
                }
            }
        }
    }
    return ClimbToMountPoint(path, mountPoint, err);
}

}  // namespace

namespace compat {

// Turns a backslash and three octal digits back into one byte: "\040" gives (0 << 6) | (4 << 3) |
// 0 = 32, a space. A backslash not followed by three octal digits within the field is copied
// unchanged.
std::string UnescapeMountField(const char* lpField, size_t cbField)
{
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(cbField);
    for (size_t i = 0; i < cbField; ++i)
    {
        if (lpField[i] == '\\' && i + 3 < cbField && isOctal(lpField[i + 1]) && isOctal(lpField[i + 2]) &&
            isOctal(lpField[i + 3]))
        {
            out.push_back(static_cast<char>(((lpField[i + 1] - '0') << 6) | ((lpField[i + 2] - '0') << 3) |
                                            (lpField[i + 3] - '0')));
            i += 3;
        }
        else
        {
            out.push_back(lpField[i]);
        }
    }
    return out;
}

// Returns false, with mounts untouched, when the file cannot be opened; otherwise the old contents
// are replaced.
bool ReadMountTable(std::vector<MountEntry>& mounts)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[8192];
    for (;;)
    {
        const ssize_t cb = read(fd, buffer, sizeof buffer);
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            break;
        text.append(buffer, static_cast<size_t>(cb));
    }
    close(fd);

    // Each line: id parent major:minor root mount-point options ...
    mounts.clear();
    size_t lineStart = 0;
    while (lineStart < text.size())
    {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const char* lpFields[5] = {};
        size_t cbFields[5] = {};
        size_t field = 0;
        size_t pos = lineStart;
        while (field < 5 && pos < lineEnd)
        {
            // The search may find a space on a later line or none at all, so the result is clamped
            // to the end of this line.
            const size_t space = std::min(text.find(' ', pos), lineEnd);
            // Points into text, which must not change until the entry is built.
            lpFields[field] = text.data() + pos;
            cbFields[field] = space - pos;
            ++field;
            pos = space + 1;
        }
        // Lines with fewer than five fields are skipped.
        if (field == 5)
        {
            MountEntry entry;
            entry.id = strtoull(std::string(lpFields[0], cbFields[0]).c_str(), nullptr, 10);
            entry.root = UnescapeMountField(lpFields[3], cbFields[3]);
            entry.mountPoint = UnescapeMountField(lpFields[4], cbFields[4]);
            mounts.push_back(std::move(entry));
        }
        lineStart = lineEnd + 1;
    }
    return true;
}

// For ENOENT on "/a/b/c", the answer is ERROR_FILE_NOT_FOUND if "/a/b" is a directory and
// ERROR_PATH_NOT_FOUND if not. Takes the errno by value, since the stat calls here may overwrite
// the global one.
DWORD Win32FromPathErrno(int err, const std::string& path, bool bWantDirectory)
{
    if (err == ENOENT)
        return IsDirectory(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (err == ENOTDIR)
    {
        struct stat st;
        // "/a/file/" fails with ENOTDIR although "/a/file" exists; stating it without the slash
        // tells this case from a file in the middle of the path.
        if (bWantDirectory && stat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return ERROR_DIRECTORY;
        return ERROR_PATH_NOT_FOUND;
    }
    return Win32FromErrno(err);
}

}  // namespace compat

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
        // The size leaves out the terminator: "/mnt" has 4 characters and needs a buffer of 5. A
        // length of 0 always fails here, so a null buffer never reaches the copy.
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
