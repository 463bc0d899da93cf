// Provides FormatMessageW: the system's English texts for the codes the
// layer can produce.
#include <cwchar>
#include <string>

#include "compat/windows.h"

namespace {

// Looks a last-error code up in a fixed table and hands its text out with a line break added,
// either in a new block from LocalAlloc or in the caller's own buffer. FindMessage scans the table
// in order and gives null for a code that is not there, which FormatMessageW turns into a return
// of 0 with the last error set. The table's texts are literals, so only the copy in a new block
// ever needs freeing.
struct MessageText {
    DWORD code;
    const wchar_t* text;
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

const wchar_t* FindMessage(DWORD code)
{
    for (const MessageText& message : kMessages)
        if (message.code == code)
            return message.text;
    return nullptr;
}

}  // namespace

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
    const wchar_t* found = FindMessage(dwMessageId);
    if (found == nullptr)
    {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Both sizes count the line break, but only needed counts the terminator: "Access is denied."
    // has 17 characters, so text.size() is 18 and needed is 19.
    std::wstring text = std::wstring(found) + L"\n";
    const size_t needed = text.size() + 1;

    // In this mode lpBuffer is really the address of the caller's LPWSTR, which receives the
    // block; the caller must free it with LocalFree.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
    {
        // Here nSize is a minimum, not a limit: SystemText passes 0 and gets a block of exactly
        // needed characters.
        const size_t blockLength = needed > nSize ? needed : nSize;
        auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, blockLength * sizeof(WCHAR)));
        // LocalAlloc has already set the last error.
        if (block == nullptr)
            return 0;
        wmemcpy(block, text.c_str(), needed);
        *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
    }
    else
    {
        if (nSize < needed)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        wmemcpy(lpBuffer, text.c_str(), needed);
    }
    return static_cast<DWORD>(text.size());
}
