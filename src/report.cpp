/* The failure report and its bounded formatter. */
#include "report.h"

HRESULT FormatBounded(LPWSTR lpBuffer, size_t cchCapacity, LPCWSTR lpFormat, ...)
{
    va_list args;
    size_t cchLimit;
    int iWritten;
    HRESULT hResult = S_OK;

    if (cchCapacity == 0 || cchCapacity > 0x7FFFFFFF)
        return E_INVALIDARG;

    cchLimit = cchCapacity - 1;
    va_start(args, lpFormat);
    iWritten = _vsnwprintf(lpBuffer, cchLimit, lpFormat, args);
    va_end(args);

    if (iWritten < 0 || (size_t)iWritten > cchLimit)
    {
        lpBuffer[cchLimit] = L'\0';
        hResult = STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    else if ((size_t)iWritten == cchLimit)
    {
        lpBuffer[cchLimit] = L'\0';
    }
    return hResult;
}

/* The system's text for dwError in a block of the local heap (the caller
   frees it with LocalFree), or NULL when the system has none. */
static LPWSTR SystemText(DWORD dwError)
{
    LPWSTR lpMsgBuf = NULL;
    DWORD cchMessage;

    cchMessage = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                NULL, dwError, LANG_USER_DEFAULT, (LPWSTR)&lpMsgBuf, 0, NULL);
    if (cchMessage != 0 && lpMsgBuf != NULL)
        return lpMsgBuf;
    if (lpMsgBuf != NULL)
        LocalFree(lpMsgBuf);
    return NULL;
}

LPWSTR ComposeErrorReport(LPCWSTR lpszFunction, DWORD dwError)
{
    LPWSTR lpMsgBuf = SystemText(dwError);
    LPCWSTR lpSystemText;
    LPWSTR lpDisplayBuf;

    /* Without a system text the report still names the label and the code. */
    lpSystemText = lpMsgBuf != NULL ? lpMsgBuf : NO_SYSTEM_MESSAGE;

    lpDisplayBuf = (LPWSTR)LocalAlloc(LMEM_ZEROINIT,
                                      ((SIZE_T)lstrlenW(lpSystemText) + (SIZE_T)lstrlenW(lpszFunction) + 40) *
                                          sizeof(WCHAR));
    if (lpDisplayBuf != NULL)
    {
        FormatBounded(lpDisplayBuf, LocalSize(lpDisplayBuf) / sizeof(WCHAR), L"%ls failed with error %d: %ls",
                      lpszFunction, (int)dwError, lpSystemText);
    }

    if (lpMsgBuf != NULL)
        LocalFree(lpMsgBuf);
    return lpDisplayBuf;
}

void ShowOutputFailure(void)
{
#ifdef _WIN32
    DWORD dwError = GetLastError();
    LPWSTR lpMsgBuf;
    size_t cchText;

    lpMsgBuf = SystemText(dwError);
    /* The system's texts end with a line break of their own. */
    cchText = lpMsgBuf != NULL ? wcslen(lpMsgBuf) : 0;
    while (cchText > 0 && (lpMsgBuf[cchText - 1] == L'\n' || lpMsgBuf[cchText - 1] == L'\r' ||
                           lpMsgBuf[cchText - 1] == L' '))
        lpMsgBuf[--cchText] = L'\0';
    /* As the notices: the console shows it as itself, a file or a pipe
       gets UTF-8. */
    _setmode(_fileno(stderr), _O_U8TEXT);
    if (lpMsgBuf != NULL)
        fwprintf(stderr, L"dirwatch: standard output: %ls\n", lpMsgBuf);
    else
        fwprintf(stderr, L"dirwatch: standard output: error %lu\n", (unsigned long)dwError);
    fflush(stderr);
    if (lpMsgBuf != NULL)
        LocalFree(lpMsgBuf);
#endif
}

void ShowLastError(LPCWSTR lpszFunction)
{
    DWORD dwError = GetLastError();
    LPWSTR lpDisplayBuf = ComposeErrorReport(lpszFunction, dwError);

    /* Without a block the box is still shown, with no text. */
    MessageBoxW(NULL, lpDisplayBuf, L"Error", MB_OK);

    if (lpDisplayBuf != NULL)
        LocalFree(lpDisplayBuf);
    SetLastError(dwError);
}
