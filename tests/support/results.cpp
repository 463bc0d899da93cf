// What a test binary ran: the skips' reasons gathered as they come, and the
// closing lines and status of RunAllTests.
#include "support/results.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// "dirwatch-tests: " opens every line that tools/test reads.
constexpr char kTag[] = "dirwatch-tests: ";

bool InCiRun()
{
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

// The message of a skip on one line: GoogleTest's own "Skipped" heading
// left out, its lines joined.
std::string OneLine(const char* message)
{
    std::string text = message != nullptr ? message : "";
    if (text.rfind("Skipped", 0) == 0)
        text.erase(0, strlen("Skipped"));
    std::string line;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            line += (line.empty() ? "" : "; ") + text.substr(start, end - start);
        start = end + 1;
    }
    return line.empty() ? "no reason given" : line;
}

// The test's name is kept as it starts: GoogleTest holds its own lock while
// it hands on a result, so the listener may not ask it then.
class SkipReasons : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& test) override
    {
        current_ = std::string(test.test_suite_name()) + "." + test.name();
    }
    void OnTestEnd(const testing::TestInfo&) override { current_ = "(outside a test)"; }
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.skipped())
            reasons.push_back(current_ + ": " + OneLine(result.message()));
    }

    std::vector<std::string> reasons;

private:
    std::string current_ = "(outside a test)";
};

}  // namespace

int RunAllTests()
{
    auto* reasons = new SkipReasons;  // owned by GoogleTest's listener list
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    unit.listeners().Append(reasons);
    const int result = RUN_ALL_TESTS();
    const int failed = unit.failed_test_count();
    const int skipped = unit.skipped_test_count();
    fflush(stdout);
    for (const std::string& reason : reasons->reasons)
        printf("%sskipped %s\n", kTag, reason.c_str());
    printf("%s%d passed, %d failed, %d skipped\n", kTag, unit.successful_test_count(), failed, skipped);
    if (result == 0 && skipped > 0 && InCiRun())
        printf("%sCI=true, and %d skipped: nothing may skip there\n", kTag, skipped);
    fflush(stdout);
    if (result != 0 || failed > 0)
        return 1;
    if (skipped > 0)
        return InCiRun() ? 1 : kSkippedStatus;
    return 0;
}

}  // namespace testsupport
