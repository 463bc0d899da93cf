// The failure report and its bounded formatter, on both platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.h"

namespace {

// The tests check FormatBounded for its return status, the text it leaves and the memory beyond
// its limit, then check ComposeErrorReport, and finally ShowLastError. Expected reports are
// assembled from a message text that the tests fetch from the system themselves, so they hold
// whatever wording or language the system uses. The sentinel fills buffers before a call, which
// makes a stray write show up as a changed character.
constexpr wchar_t kSentinel = L'#';

// Capacity counts wide characters including the terminator: "abc" fits in 4, while 3 leaves "ab"
// and reports the insufficient buffer.
struct BoundedCase {
    const char* name;
    size_t capacity;
    const wchar_t* text;
    HRESULT status;
    const wchar_t* result;  // what the buffer holds afterwards
};

// The text goes in through "%ls" so that the cases say exactly what is formatted.
const BoundedCase kBoundedCases[] = {
    {"shorter text", 8, L"abc", S_OK, L"abc"},
    {"text fills the limit", 4, L"abc", S_OK, L"abc"},
    {"text one over the limit", 3, L"abc", STRSAFE_E_INSUFFICIENT_BUFFER, L"ab"},
    {"text far over the limit", 3, L"abcdefghij", STRSAFE_E_INSUFFICIENT_BUFFER, L"ab"},
    {"capacity 1, text", 1, L"abc", STRSAFE_E_INSUFFICIENT_BUFFER, L""},
    {"capacity 1, empty text", 1, L"", S_OK, L""},
    {"empty text", 5, L"", S_OK, L""},
};

TEST(FormatBounded, TerminatesCutsAndNeverWritesPastTheEnd)
{
    for (const BoundedCase& c : kBoundedCases)
    {
        SCOPED_TRACE(c.name);
        // The four extra elements lie outside the capacity passed to the call, so an overrun lands
        // in owned memory and replaces a sentinel.
        std::vector<wchar_t> buffer(c.capacity + 4, kSentinel);
        EXPECT_EQ(FormatBounded(buffer.data(), c.capacity, L"%ls", c.text), c.status);
        EXPECT_EQ(std::wstring(buffer.data()), c.result);
        for (size_t i = c.capacity; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], kSentinel) << "written past the end at " << i;
    }
}

TEST(FormatBounded, RefusesAnInvalidCapacityWithoutWriting)
{
    // Zero leaves no room even for a terminator, and 0x80000000 is one above the strsafe limit of
    // 2147483647 characters.
    const size_t kInvalid[] = {0, size_t{0x80000000u}};
    for (size_t capacity : kInvalid)
    {
        wchar_t buffer[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        EXPECT_EQ(FormatBounded(buffer, capacity, L"%ls", L"x"), E_INVALIDARG) << capacity;
        EXPECT_EQ(buffer[0], kSentinel) << capacity;
    }
}

TEST(FormatBounded, FormatsWideStringsAndSignedCodes)
{
    wchar_t buffer[64];
    EXPECT_EQ(FormatBounded(buffer, 64, L"%ls failed with error %d: %ls", L"Op", -5, L"text"), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"Op failed with error -5: text");
}

// Returns an empty string when the system has no text for the code. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own block, hence the cast
// address; the text is copied before that block is freed.
std::wstring SystemText(DWORD dwError)
{
    LPWSTR lpMsgBuf = NULL;
    DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               NULL, dwError, LANG_USER_DEFAULT, (LPWSTR)&lpMsgBuf, 0, NULL);
    if (cch == 0)
        return std::wstring();
    std::wstring text(lpMsgBuf);
    LocalFree(lpMsgBuf);
    return text;
}

struct ReportCase {
    const char* name;
    std::wstring label;
    DWORD code;
    // Written out by hand as signed decimal: 0x80070005 is 2147942405, less 2^32 gives
    // -2147024891.
    const wchar_t* codeText;
};

TEST(ComposeErrorReport, LabelCodeAndSystemTextWhole)
{
    const ReportCase kCases[] = {
        {"missing file", L"FindFirstChangeNotification() 1", 2, L"2"},
        {"empty label", L"", 5, L"5"},
        {"code of 2^31 or more is negative", L"FindNextChangeNotification()", 0x80070005u, L"-2147024891"},
        {"long label is never cut", std::wstring(5000, L'x'), 3, L"3"},
    };
    for (const ReportCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring system = SystemText(c.code);
        const std::wstring expected = c.label + L" failed with error " + c.codeText + L": " +
                                      (system.empty() ? std::wstring(NO_SYSTEM_MESSAGE) : system);
        LPWSTR lpReport = ComposeErrorReport(c.label.c_str(), c.code);
        ASSERT_NE(lpReport, nullptr);
        EXPECT_EQ(std::wstring(lpReport), expected);
        // The block is sized in bytes of the platform's wide character.
        const SIZE_T cbExpected =
            ((SIZE_T)lstrlenW(system.empty() ? NO_SYSTEM_MESSAGE : system.c_str()) + c.label.size() + 40) *
            sizeof(WCHAR);
        // The 40 spare characters cover the fixed wording (19 and 2), the longest signed code (11)
        // and the terminator, 33 in total.
        EXPECT_EQ(LocalSize(lpReport), cbExpected);
        LocalFree(lpReport);
    }
}

TEST(ComposeErrorReport, CodeWithoutSystemTextStillNamesLabelAndCode)
{
    const DWORD kNoSuchCode = 0x2FEDCBA9u;
    // The expected fallback text only applies if the system knows no message for this code, so
    // that premise is checked first.
    ASSERT_TRUE(SystemText(kNoSuchCode).empty()) << "the system has a text for the test's made-up code";
    LPWSTR lpReport = ComposeErrorReport(L"Op", kNoSuchCode);
    ASSERT_NE(lpReport, nullptr);
    EXPECT_EQ(std::wstring(lpReport), std::wstring(L"Op failed with error 804113321: ") + NO_SYSTEM_MESSAGE);
    LocalFree(lpReport);
}

TEST(ShowLastError, LeavesTheCodeItReports)
{
#ifndef _WIN32
    // Capturing has to begin before ShowLastError writes its output.
    testing::internal::CaptureStderr();
#endif
    SetLastError(ERROR_ACCESS_DENIED);
    ShowLastError(L"FindFirstChangeNotification() 2");
    // Read straight after the call, before anything else can change the thread's last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
#ifndef _WIN32
    // On a console the box is the caption and the text on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: FindFirstChangeNotification() 2 failed with error 5: Access is denied.\n");
#endif
}

}  // namespace
