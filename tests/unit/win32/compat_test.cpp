// The small parts of the Linux layer: the lossless codec, the runtime's wide
// helpers, message texts, the local heap, the message box and the exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "compat/win32/text.h"
#include "compat/windows.h"
#include "support/skip.h"

namespace {

// Runs a test body under each locale the codec must serve.
class Locales : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (setlocale(LC_CTYPE, GetParam()) == nullptr)
            SUPPORT_SKIP_OR_FAIL(std::string("locale ") + GetParam() + " is not available");
    }
    // The locale is state of the whole process, so it goes back to "C" here; otherwise the tests
    // run afterwards would inherit the parameter's locale.
    void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_P(Locales, AnyBytesRoundTrip)
{
    // Among these are a cut-off sequence, bytes that can't start a character, and the encoding of
    // a surrogate. That last one, ED B2 80, spells U+DC80, which is also the escape for the lone
    // byte 80: decoded as one character, it would come back as one byte instead of three. The
    // literal before "b" is split because b is a hex digit and would join the \xff escape.
    const std::string kCases[] = {
        "plain",        "caf\xc3\xa9",      "\xff\xfe\x80", "\xed\xb2\x80", "\xc3",
        "\xe2\x82",     "a\xc3\xa9\xff" "b", "%s%n%d",       "\x7f\x80\xbf\xc0\xc1\xf5\xf8",
        "\xf0\x9f\x98\x80",
    };
    for (const std::string& bytes : kCases)
        EXPECT_EQ(compat::EncodeWide(compat::DecodeBytes(bytes).c_str()), bytes);

    // The seed is fixed, so a failing round fails again on the next run.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round)
    {
        std::string bytes(random() % 24, '\0');
        // Bytes run from 1 to 255. Zero is left out because the decoded string is handed on
        // through c_str(), where a zero would end it early.
        for (char& c : bytes)
            c = static_cast<char>(1 + random() % 255);
        ASSERT_EQ(compat::EncodeWide(compat::DecodeBytes(bytes).c_str()), bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, Locales, testing::Values("C", "C.UTF-8"));

TEST(Codec, DecodesValidUtf8AsItselfAndEscapesTheRest)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(compat::DecodeBytes(std::string("caf\xc3\xa9")), L"caf\u00e9");
    // A byte outside valid UTF-8 becomes 0xDC00 plus its value, so FF gives DCFF.
    EXPECT_EQ(compat::DecodeBytes(std::string("\xff" "a")), std::wstring(L"\xdcff" L"a"));
    // A surrogate's encoding is not UTF-8: each byte stands for itself.
    EXPECT_EQ(compat::DecodeBytes(std::string("\xed\xb2\x80")), std::wstring(L"\xdced\xdcb2\xdc80"));
    setlocale(LC_CTYPE, "C");
}

TEST(Codec, WprintfWritesTheArgumentsBytes)
{
    // FF is invalid UTF-8 and C3 A9 is a valid pair; both must reach the output unchanged.
    const std::string bytes = "dir-\xff\xc3\xa9";
    const std::wstring wide = compat::DecodeBytes(bytes);
    testing::internal::CaptureStdout();
    wprintf(L"Directory %ls changed!\n", wide.c_str());
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory " + bytes + " changed!\n");
}

// _vsnwprintf takes a va_list, which only a variadic function can build, hence this wrapper.
int Vsn(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

TEST(Vsnwprintf, HasMsvcrtSemantics)
{
    struct Case {
        size_t count;
        const wchar_t* text;
        int result;
        std::wstring written;  // the characters stored, terminator included when there is one
    };
    // The result is the text's length when it fits in count, terminator or not, and -1 when it is
    // cut. The first case passes a length of 4 so that the stored terminator is part of the
    // comparison.
    const Case kCases[] = {
        {8, L"abc", 3, std::wstring(L"abc\0", 4)},
        {3, L"abc", 3, L"abc"},  // fills count exactly: no terminator
        {2, L"abc", -1, L"ab"},
        {0, L"abc", -1, L""},
        {0, L"", 0, L""},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        std::vector<wchar_t> buffer(12, L'#');
        EXPECT_EQ(Vsn(buffer.data(), c.count, L"%ls", c.text), c.result);
        EXPECT_EQ(std::wstring(buffer.data(), c.written.size()), c.written);
        // The first cell after the expected characters must still hold the filler. With count 3
        // and "abc" that is cell 3, which proves that no terminator was written there.
        EXPECT_EQ(buffer[c.written.size()], L'#');
    }
}

TEST(WsplitpathS, APosixPathHasNoDrive)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* dir;
        const wchar_t* file;
        const wchar_t* ext;
    };
    // The directory keeps its last slash, and the extension starts at the last dot of the final
    // component, so the dot in "/a.b/c" yields none. A backslash doesn't separate anything.
    const Case kCases[] = {
        {L"/home/me/work", L"/home/me/", L"work", L""},
        {L"rel/name.tar.gz", L"rel/", L"name.tar", L".gz"},
        {L"C:\\work", L"", L"C:\\work", L""},
        {L"/a.b/c", L"/a.b/", L"c", L""},
        {L"", L"", L"", L""},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(compat::EncodeWide(c.path));
        // The drive starts out filled, so finding it empty shows that the call wrote to it.
        WCHAR drive[4] = L"xyz", dir[64], file[64], ext[64];
        EXPECT_EQ(_wsplitpath_s(c.path, drive, 4, dir, 64, file, 64, ext, 64), 0);
        EXPECT_EQ(std::wstring(drive), L"");
        EXPECT_EQ(std::wstring(dir), c.dir);
        EXPECT_EQ(std::wstring(file), c.file);
        EXPECT_EQ(std::wstring(ext), c.ext);
    }
}

TEST(WsplitpathS, RefusesShortOrMismatchedBuffers)
{
    WCHAR drive[4], file[4], ext[4];
    // A null buffer with size 0 skips that part, so the error here comes from "longname", whose
    // eight characters don't fit in four. A null buffer with size 5, below, is a mismatch instead.
    EXPECT_EQ(_wsplitpath_s(L"/x/longname", drive, 4, nullptr, 0, file, 4, ext, 4), ERANGE);
    EXPECT_EQ(std::wstring(file), L"");
    EXPECT_EQ(_wsplitpath_s(L"/x", drive, 4, nullptr, 5, file, 4, ext, 4), EINVAL);
    EXPECT_EQ(_wsplitpath_s(nullptr, drive, 4, nullptr, 0, file, 4, ext, 4), EINVAL);
}

TEST(FormatMessageW, GivesWindowsWordingOnTheLocalHeap)
{
    struct Case {
        DWORD code;
        const wchar_t* text;
    };
    const Case kCases[] = {
        {2, L"The system cannot find the file specified.\n"},
        {3, L"The system cannot find the path specified.\n"},
        {5, L"Access is denied.\n"},
        {267, L"The directory name is invalid.\n"},
        {1816, L"Not enough quota is available to process this command.\n"},
    };
    const DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    for (const Case& c : kCases)
    {
        SetLastError(77);
        LPWSTR lpText = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a
        // pointer that receives the block, hence the cast; the caller releases the block with
        // LocalFree.
        const DWORD cch = FormatMessageW(kFlags, nullptr, c.code, LANG_USER_DEFAULT,
                                         reinterpret_cast<LPWSTR>(&lpText), 0, nullptr);
        ASSERT_NE(lpText, nullptr) << c.code;
        EXPECT_EQ(std::wstring(lpText), c.text);
        EXPECT_EQ(cch, wcslen(c.text));
        // The returned length leaves out the terminator but the block must hold it: "Access is
        // denied.\n" is 18 characters, so room for 19.
        EXPECT_GE(LocalSize(lpText), (cch + 1) * sizeof(WCHAR));
        EXPECT_EQ(GetLastError(), 77u) << "a call that succeeds leaves the code alone";
        LocalFree(lpText);
    }

    // A marker that is compared but never dereferenced: a failed lookup must leave the caller's
    // pointer as it was.
    LPWSTR lpUnset = reinterpret_cast<LPWSTR>(0x1234);
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, 0x2FEDCBA9u, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&lpUnset), 0,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_EQ(lpUnset, reinterpret_cast<LPWSTR>(0x1234));
}

TEST(LocalHeap, ZeroFilledBlocksThatKnowTheirSize)
{
    // Size 0 still has to give a block that isn't null and reports size 0.
    const SIZE_T kSizes[] = {0, 1, 7, 4096};
    for (SIZE_T size : kSizes)
    {
        auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(LocalSize(block), size);
        for (SIZE_T i = 0; i < size; ++i)
            ASSERT_EQ(block[i], 0) << i;
        EXPECT_EQ(LocalFree(block), nullptr);
    }
    EXPECT_EQ(LocalSize(nullptr), 0u);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    SetLastError(0);
    // The largest SIZE_T, a request no heap can meet.
    EXPECT_EQ(LocalAlloc(LMEM_ZEROINIT, static_cast<SIZE_T>(-1)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(MessageBoxW, WritesCaptionAndTextAndReturnsAtOnceWithoutATerminal)
{
    // Standard input from /dev/null: nobody is there to answer.
    const int savedStdin = dup(STDIN_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    dup2(devNull, STDIN_FILENO);
    close(devNull);

    testing::internal::CaptureStderr();
    // The box must keep the last error, so a caller can still read it after showing the message.
    SetLastError(ERROR_DIRECTORY);
    EXPECT_EQ(MessageBoxW(nullptr, L"Op failed with error 267: x\n", L"Error", MB_OK), IDOK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    MessageBoxW(nullptr, nullptr, L"Error", MB_OK);
    // The first text brings its own newline and gets no second one; a null text prints as empty,
    // with a newline added.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Op failed with error 267: x\nError: \n");

    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
}

TEST(ExitProcessDeathTest, KeepsEightBitsOfTheCode)
{
    EXPECT_EXIT(ExitProcess(2), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(ExitProcess(255), testing::ExitedWithCode(255), "");
    // 1816 doesn't fit in an exit status. Its low eight bits would be 24, but the expected status
    // is 255, so a large code isn't simply truncated. Each exit happens in a child process, which
    // keeps the runner alive.
    EXPECT_EXIT(ExitProcess(1816), testing::ExitedWithCode(255), "");
}

}  // namespace
