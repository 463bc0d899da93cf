// A small Windows helper of the Wine tests, which cannot see inside a
// message box from the X side:
//
//   boxtext TITLE SECONDS       waits up to SECONDS for a top-level window
//                               titled TITLE and writes the text of its
//                               message (the box's text control)
//   boxtext --system-text CODE  writes the system's text for error CODE, as
//                               the failure report gets it
//
// The text goes to standard output as UTF-8, byte for byte (no line-break
// translation). Exit status: 0 written, 3 no such window or text, 2 usage.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <cwchar>
#include <string>

namespace {

// The message box's text control has this id, on Windows and under Wine.
constexpr int kMessageTextId = 0xFFFF;

int WriteUtf8(const std::wstring& text)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (text.empty())
        return 0;
    int cb = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string bytes((size_t)cb, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &bytes[0], cb, nullptr, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
    return 0;
}

int SystemText(DWORD dwCode)
{
    LPWSTR lpText = nullptr;
    DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, dwCode, LANG_USER_DEFAULT, (LPWSTR)&lpText, 0, nullptr);
    if (cch == 0 || lpText == nullptr)
        return 3;
    std::wstring text(lpText, cch);
    LocalFree(lpText);
    return WriteUtf8(text);
}

int BoxText(const wchar_t* lpTitle, DWORD dwSeconds)
{
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)dwSeconds * 1000;
    HWND hBox = nullptr;
    while ((hBox = FindWindowW(nullptr, lpTitle)) == nullptr)
    {
        if (GetTickCount64() >= deadline)
            return 3;
        Sleep(100);
    }
    HWND hText = GetDlgItem(hBox, kMessageTextId);
    if (hText == nullptr)
        return 3;
    int cch = GetWindowTextLengthW(hText);
    std::wstring text((size_t)cch + 1, L'\0');
    cch = GetWindowTextW(hText, &text[0], cch + 1);
    text.resize((size_t)cch);
    return WriteUtf8(text);
}

}  // namespace

extern "C" int wmain(int argc, wchar_t* argv[])
{
    if (argc != 3)
    {
        fwprintf(stderr, L"usage: boxtext TITLE SECONDS | boxtext --system-text CODE\n");
        return 2;
    }
    DWORD dwNumber = (DWORD)wcstoul(argv[2], nullptr, 0);
    if (wcscmp(argv[1], L"--system-text") == 0)
        return SystemText(dwNumber);
    return BoxText(argv[1], dwNumber);
}
