// The tree stays complete: after each change of the tree's shape (a chain a
// hundred levels deep made at once, a directory moved in from another
// filesystem or from elsewhere in the tree, renamed, removed and made
// again...), a directory made in any directory of the new shape fires the
// tree watch, and one made where the tree no longer reaches fires nothing.
// The shapes are in tree_shapes.cpp; here they run on the sandbox's tmpfs
// (filesystem_test.cpp runs them on other filesystems).
//
// Each round runs one case of the table, chosen by a seeded generator,
// either while the program runs or while it is stopped (SIGSTOP), so that
// it meets all of the case's events in one read. 1,000 rounds by default;
// DIRWATCH_TREE_ROUNDS sets their number (10,000 with DIRWATCH_LONG=1),
// DIRWATCH_SEED repeats a run.
#include <string>

#include "harness.h"
#include "reliability.h"
#include "tree_shapes.h"

namespace e2e {

using namespace testsupport;

namespace {

class TreeComplete : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RequireIdentity(GetParam());
        if (IsSkipped() || HasFatalFailure())
            return;
        MakeDir(At("other"));
        MountTmpfs(At("other"), "16m");
    }
};

TEST_P(TreeComplete, EveryDirectoryOfTheNewShapeIsWatched)
{
    TreeRun run;
    run.label = std::string("[tree] ") + IdentityName(GetParam());
    run.identity = GetParam();
    run.base = Case();
    run.root = MountPoint();
    run.rounds = EnvNumber("DIRWATCH_TREE_ROUNDS", LongRun() ? 10000 : 1000);
    run.seed = SuiteSeed();
    run.cases = TreeShapes();
    RunTreeRounds(run);
}

INSTANTIATE_TEST_SUITE_P(Identities, TreeComplete, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

}  // namespace
}  // namespace e2e
