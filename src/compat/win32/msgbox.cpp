// Provides MessageBoxW for a console: the caption and the text on standard
// error, modal only where a person can answer.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "compat/windows.h"
#include "compat/win32/text.h"

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    (void)hWnd;
    (void)uType;
    const DWORD dwSavedError = GetLastError();
    const int savedErrno = errno;

    std::wstring text = lpCaption != nullptr ? lpCaption : L"Error";
    text += L": ";
    if (lpText != nullptr)
        text += lpText;
    if (text.back() != L'\n')
        text += L'\n';

    fflush(stdout);
    compat::WriteWide(stderr, text.data(), text.size());

    // Standard input and standard error both terminals, and the process in
    // the foreground of its terminal: a person is there to dismiss the box,
    // so it waits for Enter as a box waits for OK. A job in the background
    // (dirwatch DIR &) would be stopped by its read instead (SIGTTIN), and
    // returns at once, as without a terminal.
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp())
    {
        fputs("Press Enter to close.", stderr);
        fflush(stderr);
        int c;
        do
            c = getchar();
        while (c != '\n' && c != EOF);
    }
    fflush(stderr);

    errno = savedErrno;
    SetLastError(dwSavedError);
    return IDOK;
}
