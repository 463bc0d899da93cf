// The main of the unit tests: GoogleTest's, ending as RunAllTests says.
#include <gtest/gtest.h>

#include "support/results.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return testsupport::RunAllTests();
}
