// Provides wprintf, vwprintf and fflush on standard output, _vsnwprintf,
// _wsplitpath_s, _fileno, _setmode and ExitProcess.
#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "compat/windows.h"
#include "compat/win32/console.h"
#include "compat/win32/text.h"
#include "compat/system/sys.h"

namespace {

// Formats into a growing buffer: the whole text, whatever its length.
bool FormatWide(std::wstring& out, const wchar_t* format, va_list args)
{
    std::vector<wchar_t> buffer(256);
    for (;;)
    {
        va_list copy;
        va_copy(copy, args);
        const int length = vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (length >= 0)
        {
            out.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        // vswprintf gives -1 both for a short buffer and for a bad format;
        // past a generous size it is not the buffer.
        if (buffer.size() >= (size_t{1} << 26))
            return false;
        buffer.resize(buffer.size() * 4);
    }
}

// Why standard output could not be written: the errno of the first failure,
// 0 while every write went through.
int gOutputFailure = 0;

// Notes a failure of standard output, if its stream has one.
void NoteStreamFailure(int err)
{
    if (ferror(stdout))
        compat::NoteOutputFailure(err);
}

}  // namespace

namespace compat {

void NoteOutputFailure(int err)
{
    if (gOutputFailure == 0)
        gOutputFailure = err != 0 ? err : EIO;
}

}  // namespace compat

int CompatVwprintf(const WCHAR* lpFormat, va_list args)
{
    std::wstring text;
    if (!FormatWide(text, lpFormat, args))
        return -1;
    compat::WriteWide(stdout, text.data(), text.size());
    if (!ferror(stdout))
        return static_cast<int>(text.size());
    NoteStreamFailure(errno);
    return -1;
}

int CompatFflush(FILE* stream)
{
    const int result = (fflush)(stream);
    if (result != 0 && (stream == stdout || stream == nullptr))
        NoteStreamFailure(errno);
    return result;
}

int CompatWprintf(const WCHAR* lpFormat, ...)
{
    va_list args;
    va_start(args, lpFormat);
    const int result = CompatVwprintf(lpFormat, args);
    va_end(args);
    return result;
}

// As msvcrt's: at most cchCount characters; a terminator only when the text
// is shorter than cchCount; -1 when it does not fit.
int _vsnwprintf(WCHAR* lpBuffer, size_t cchCount, const WCHAR* lpFormat, va_list args)
{
    std::wstring text;
    if (lpFormat == nullptr || !FormatWide(text, lpFormat, args))
        return -1;
    const size_t copied = text.size() < cchCount ? text.size() : cchCount;
    if (copied > 0)
        wmemcpy(lpBuffer, text.data(), copied);
    if (text.size() < cchCount)
        lpBuffer[text.size()] = L'\0';
    if (text.size() > cchCount || text.size() > static_cast<size_t>(INT_MAX))
        return -1;
    return static_cast<int>(text.size());
}

errno_t _wsplitpath_s(const WCHAR* lpPath, WCHAR* lpDrive, size_t cchDrive, WCHAR* lpDir, size_t cchDir,
                      WCHAR* lpFile, size_t cchFile, WCHAR* lpExt, size_t cchExt)
{
    struct Component {
        WCHAR* out;
        size_t capacity;
    };
    const Component outputs[] = {{lpDrive, cchDrive}, {lpDir, cchDir}, {lpFile, cchFile}, {lpExt, cchExt}};
    for (const Component& c : outputs)
    {
        if ((c.out == nullptr) != (c.capacity == 0))
        {
            errno = EINVAL;
            return EINVAL;
        }
    }
    if (lpPath == nullptr)
    {
        for (const Component& c : outputs)
            if (c.out != nullptr)
                c.out[0] = L'\0';
        errno = EINVAL;
        return EINVAL;
    }

    // A POSIX path has no drive: everything up to the last slash is the
    // directory, the rest the name, its last dot (not a leading one) the
    // start of the extension.
    const std::wstring path(lpPath);
    const size_t slash = path.find_last_of(L'/');
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || dot < nameStart)
        dot = path.size();
    const std::wstring parts[] = {std::wstring(), path.substr(0, nameStart),
                                  path.substr(nameStart, dot - nameStart), path.substr(dot)};

    for (size_t i = 0; i < 4; ++i)
    {
        if (outputs[i].out != nullptr && parts[i].size() >= outputs[i].capacity)
        {
            for (const Component& c : outputs)
                if (c.out != nullptr)
                    c.out[0] = L'\0';
            errno = ERANGE;
            return ERANGE;
        }
    }
    for (size_t i = 0; i < 4; ++i)
        if (outputs[i].out != nullptr)
            wmemcpy(outputs[i].out, parts[i].c_str(), parts[i].size() + 1);
    return 0;
}

int _fileno(FILE* stream)
{
    return fileno(stream);
}

// Output on Linux is always in the locale's encoding through the codec, so
// a mode asks for nothing more.
int _setmode(int fd, int mode)
{
    (void)fd;
    (void)mode;
    return _O_TEXT;
}

void ExitProcess(UINT uExitCode)
{
    fflush(nullptr);
    if (gOutputFailure != 0)
    {
        // As the platform's own tools say it (a death by SIGPIPE says
        // nothing, and never comes here). Past the stdio streams: stderr
        // may be unbuffered or in error itself.
        compat::WriteStderr(std::string(program_invocation_short_name) + ": standard output: " +
                            strerror(gOutputFailure) + "\n");
    }
    // A Linux exit status keeps 8 bits: a larger code ends with 255.
    exit(uExitCode > 255 ? 255 : static_cast<int>(uExitCode));
}
