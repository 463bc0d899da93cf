// The end of every GoogleTest binary: its tests run, then what they gave
// told in lines that tools/test reads (each skip with its reason), and an
// exit status that ctest can tell apart: 77, its SKIP_RETURN_CODE, where
// tests skipped and none failed, so that a run that skipped is never
// reported as passed; 1 where any failed, or where any skipped with CI=true.
#ifndef DIRWATCH_TESTS_SUPPORT_RESULTS_H
#define DIRWATCH_TESTS_SUPPORT_RESULTS_H

namespace testsupport {

// The exit status of a binary whose tests all skipped or passed, some skipped.
constexpr int kSkippedStatus = 77;

// RUN_ALL_TESTS(), with the lines and the status above. Call it once,
// after testing::InitGoogleTest.
int RunAllTests();

}  // namespace testsupport

#endif
