// Provides MessageBoxW for a console: the caption and the text on standard
// error, after the line that names the failure it reports, modal only where
// a person reads the program's output at the terminal.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "compat/windows.h"
#include "compat/system/errors.h"
#include "compat/win32/text.h"

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    (void)hWnd;
    (void)uType;
    const DWORD savedError = GetLastError();
    const int savedErrno = errno;

    std::wstring text = lpCaption != nullptr ? lpCaption : L"Error";
    text += L": ";
    if (lpText != nullptr)
        text += lpText;
    if (text.back() != L'\n')
        text += L'\n';

    fflush(stdout);
    // The path and the reason in Linux's words, where a watch failed.
    const std::string named = compat::TakeFailureLine(savedError);
    fputs(named.c_str(), stderr);
    compat::WriteWide(stderr, text.data(), text.size());

    // Standard input, output and error all terminals, and the process in
    // the foreground of its terminal: a person reads the program at the
    // terminal and is there to dismiss the box, so it waits for Enter as a
    // box waits for OK. Anywhere else it returns at once: in a pipe or with
    // its output in a file (a script that reads the output must not hang on
    // a bad path), and in the background (dirwatch DIR &), where its read
    // would stop it (SIGTTIN).
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) &&
        tcgetpgrp(STDIN_FILENO) == getpgrp())
    {
        fputs("Press Enter to close.", stderr);
        fflush(stderr);
        int c;
        do
            c = getchar();
        while (c != '\n' && c != EOF);
        // Enter ended the line on the terminal; end of input (Ctrl+D) did
        // not, and the shell's next output would run on after the prompt.
        if (c == EOF)
            fputs("\n", stderr);
    }
    fflush(stderr);

    errno = savedErrno;
    SetLastError(savedError);
    return IDOK;
}
