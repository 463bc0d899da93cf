// The main of every end-to-end test binary: the path of the dirwatch binary
// comes as the first argument left after GoogleTest's own (or in
// $DIRWATCH); the sandbox is entered before any test runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* binary = argc > 1 ? argv[1] : getenv("DIRWATCH");
    if (binary == nullptr || access(binary, X_OK) != 0)
    {
        fprintf(stderr, "usage: %s [gtest options] <path of the dirwatch binary>  (or set DIRWATCH)\n", argv[0]);
        return 2;
    }
    testsupport::SetBinary(binary);
    e2e::EnterSandbox();
    const int result = RUN_ALL_TESTS();
    e2e::LeaveSandbox();
    return result;
}
