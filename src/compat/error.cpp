// Provides GetLastError, SetLastError and FormatMessageW (the thread's
// last-error code and the system's English texts for the codes), and every
// mapping of an errno to a Win32 code (Win32FromErrno, Win32FromPathErrno).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "compat/internal.h"
#include "compat/sys.h"

namespace {

// Each thread keeps its own code, so a failure on one thread cannot overwrite what another is
// about to read.
thread_local DWORD tlsLastError = ERROR_SUCCESS;

struct MessageText {
    DWORD dwCode;
    const wchar_t* lpText;
};

// Windows' wording for every code the layer can produce.
const MessageText kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {21, L"The device is not ready."},
    {31, L"A device attached to the system is not functioning."},
    {55, L"The specified network resource or device is no longer available."},
    {87, L"The parameter is incorrect."},
    {122, L"The data area passed to a system call is too small."},
    {206, L"The filename or extension is too long."},
    {267, L"The directory name is invalid."},
    {1400, L"Invalid window handle."},
    {1816, L"Not enough quota is available to process this command."},
    {1921, L"The name of the file cannot be resolved by the system."},
};

// A code without an entry gives nullptr, which FormatMessageW turns into ERROR_MR_MID_NOT_FOUND; 0
// has an entry and so is found like the rest.
const wchar_t* FindMessage(DWORD dwCode)
{
    for (const MessageText& message : kMessages)
        if (message.dwCode == dwCode)
            return message.lpText;
    return nullptr;
}

}  // namespace

DWORD GetLastError(void)
{
    return tlsLastError;
}

void SetLastError(DWORD dwErrCode)
{
    tlsLastError = dwErrCode;
}

// Returns the length without the terminator, or 0 on failure. For code 5 the text has 17
// characters: the newline makes 18, which is returned, and the terminator makes cchNeeded 19, so a
// caller's buffer of 18 is refused.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments)
{
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* lpText = FindMessage(dwMessageId);
    if (lpText == nullptr)
    {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::wstring text = std::wstring(lpText) + L"\n";
    const size_t cchNeeded = text.size() + 1;

    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
    {
        // When allocating, nSize is a minimum size, not a limit, and lpBuffer is really the
        // address of the caller's pointer, which receives the block.
        const size_t cchBlock = cchNeeded > nSize ? cchNeeded : nSize;
        auto* lpBlock = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, cchBlock * sizeof(WCHAR)));
        if (lpBlock == nullptr)
            return 0;
        wmemcpy(lpBlock, text.c_str(), cchNeeded);
        *reinterpret_cast<LPWSTR*>(lpBuffer) = lpBlock;
    }
    else
    {
        // Checked before anything is copied, so a buffer that is too small is left untouched
        // rather than given a cut text.
        if (nSize < cchNeeded)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        wmemcpy(lpBuffer, text.c_str(), cchNeeded);
    }
    return static_cast<DWORD>(text.size());
}

namespace compat {

// Looks at the errno alone; where a path is at hand, Win32FromPathErrno first tells apart the
// cases of ENOENT and ENOTDIR and leaves the others to this.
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
    // inotify_add_watch gives ENOSPC when the user's limit of watches is reached, hence a quota
    // and not a full disk.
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
    // An errno not listed, such as EIO, still becomes an error, so no failure passes for
    // ERROR_SUCCESS.
    default:
        return ERROR_GEN_FAILURE;
    }
}

namespace {

// Follows symbolic links, and takes a path that cannot be examined as no directory.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD Win32FromPathErrno(int err, const std::string& path, bool bWantDirectory)
{
    // With /a/b/c missing, an existing /a/b gives ERROR_FILE_NOT_FOUND, while a missing /a/b gives
    // ERROR_PATH_NOT_FOUND.
    if (err == ENOENT)
        return IsDirectory(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (err == ENOTDIR)
    {
        struct stat st;
        // Tells whether the last component or an earlier one is the non-directory. The slashes
        // must go first, since stat of a plain file's name with a slash after it fails with
        // ENOTDIR itself. For a plain file /a/f, "/a/f/" gives ERROR_DIRECTORY, but "/a/f/x" fails
        // the stat and gives ERROR_PATH_NOT_FOUND.
        if (bWantDirectory && stat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return ERROR_DIRECTORY;
        return ERROR_PATH_NOT_FOUND;
    }
    return Win32FromErrno(err);
}

}  // namespace compat
