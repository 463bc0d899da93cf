// The matrix of kernels and sandboxes: the program run with kernel features
// taken away, as older kernels and sandboxes take them, as root and as uid
// 65534. A seccomp filter refuses system calls with the errno those give
// (statx missing before Linux 4.11 or refused by a sandbox, fanotify_init
// before 5.9 or in a sandbox, the ignore mark of fanotify_mark before 6.0,
// name_to_handle_at on a filesystem without file handles), CAP_SYS_ADMIN is
// dropped, or a preloaded statx answers without a mount id (4.11 to 5.7).
//
// In each row the program either watches as well as without it (a deep
// directory made, a chain made by mkdir -p and then a directory in its
// deepest level, a directory renamed and one made in it, a file made in the
// watched directory: each noticed, nothing else) or, where what it needs is
// gone, ends at once with its report (after the line that names the path
// and the reason) and a non-zero status. Never silence.
// Where fanotify can still serve the privileged tree watch it must: the
// process's descriptors show which interface it holds.
//
// The launcher's --probe makes each call the matrix takes away, under the
// row's filter and identity, so that a row cannot pass because its filter
// did nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "reliability.h"

namespace e2e {

using namespace testsupport;

namespace {

// How the tree watch of a privileged run must be served.
enum class Tree { Fanotify, Inotify };

// What a row must give under one identity: watching (with the tree served
// by fanotify or inotify), or the report of the watch that cannot be made.
struct Outcome {
    bool bWatches;
    Tree tree;
    const char* label;  // the report's operation, when it does not watch
    unsigned code;
    const char* text;
    int err;  // the reason the naming line gives
};

constexpr Outcome Watches(Tree tree)
{
    return Outcome{true, tree, nullptr, 0, nullptr, 0};
}
constexpr Outcome Reports(const char* label, unsigned code, const char* text, int err)
{
    return Outcome{false, Tree::Inotify, label, code, text, err};
}

struct MatrixRow {
    const char* name;
    std::vector<std::string> launcher;  // the launcher's options
    bool bStatxWithoutMountId;          // the statx shim preloaded
    // The probe's lines that differ from a run without anything taken away.
    std::map<std::string, std::string> probed;
    Outcome privileged;
    Outcome unprivileged;
};

// Deny rules of the launcher: CALL=ERRNO, or CALL&ARG:MASK=ERRNO for the
// calls with those bits in an argument.
const std::vector<MatrixRow> kRows = {
    {"NothingTakenAway", {}, false, {}, Watches(Tree::Fanotify), Watches(Tree::Inotify)},
    // The C library's statx stands in for the missing call, without a mount
    // id, and refuses the flags it cannot pass on.
    {"StatxEnosys", {"--deny", "statx=ENOSYS"}, false, {{"statx", "ENOSYS"}, {"statx mount id", "not given"}},
     Watches(Tree::Fanotify), Watches(Tree::Inotify)},
    {"StatxWithoutMountId", {}, true, {{"statx mount id", "not given"}}, Watches(Tree::Fanotify),
     Watches(Tree::Inotify)},
    {"FanotifyInitEinval", {"--deny", "fanotify_init=EINVAL"}, false,
     {{"fanotify_init", "EINVAL"}, {"fanotify_mark", "no group"}, {"fanotify_mark ignore", "no group"}},
     Watches(Tree::Inotify), Watches(Tree::Inotify)},
    {"FanotifyInitEperm", {"--deny", "fanotify_init=EPERM"}, false,
     {{"fanotify_init", "EPERM"}, {"fanotify_mark", "no group"}, {"fanotify_mark ignore", "no group"}},
     Watches(Tree::Inotify), Watches(Tree::Inotify)},
    {"FanotifyMarkEinval", {"--deny", "fanotify_mark=EINVAL"}, false,
     {{"fanotify_mark", "EINVAL"}, {"fanotify_mark ignore", "EINVAL"}}, Watches(Tree::Inotify),
     Watches(Tree::Inotify)},
    // FAN_MARK_IGNORE (0x400) refused, as before Linux 6.0.
    {"FanotifyIgnoreMarkEinval", {"--deny", "fanotify_mark&1:0x400=EINVAL"}, false,
     {{"fanotify_mark ignore", "EINVAL"}}, Watches(Tree::Fanotify), Watches(Tree::Inotify)},
    // What a filesystem without file handles answers a mark that reports
    // them.
    {"FanotifyMarkEopnotsupp", {"--deny", "fanotify_mark=EOPNOTSUPP"}, false,
     {{"fanotify_mark", "EOPNOTSUPP"}, {"fanotify_mark ignore", "EOPNOTSUPP"}}, Watches(Tree::Inotify),
     Watches(Tree::Inotify)},
    // The layer asks for no handle itself: the kernel's fanotify makes its
    // own.
    {"NameToHandleAtEopnotsupp", {"--deny", "name_to_handle_at=EOPNOTSUPP"}, false,
     {{"name_to_handle_at", "EOPNOTSUPP"}}, Watches(Tree::Fanotify), Watches(Tree::Inotify)},
    {"WithoutCapSysAdmin", {"--drop-cap", "sys_admin"}, false, {{"cap_sys_admin", "not held"}},
     Watches(Tree::Inotify), Watches(Tree::Inotify)},
    // Where the program truly needs a call, it ends with its report.
    {"InotifyEnosys", {"--deny", "inotify_init1=ENOSYS"}, false, {{"inotify_init1", "ENOSYS"}},
     Reports(kFirstWatch, 31, kDeviceFailure, ENOSYS),
     Reports(kFirstWatch, 31, kDeviceFailure, ENOSYS)},
    // No directory can be listed (a failing disk, a sandbox that refuses the
    // call). A walk skips a directory whose listing the kernel refuses and
    // watches the rest of the tree, but here the root's own listing fails
    // too: nothing of the tree could be watched, and the inotify tree ends
    // with its report. fanotify needs no walk. (A tree where only some
    // listings fail, as on procfs, is watched: watch_test.cpp.)
    {"GetdentsEio", {"--deny", "getdents64=EIO"}, false, {{"getdents64", "EIO"}}, Watches(Tree::Fanotify),
     Reports(kTreeWatch, 31, kDeviceFailure, EIO)},
};

// The probe's lines with nothing taken away.
std::map<std::string, std::string> Baseline(Identity identity)
{
    return {{"statx", "ok"},
            {"statx mount id", "given"},
            {"fanotify_init", "ok"},
            {"fanotify_mark", "ok"},
            {"fanotify_mark ignore", "ok"},
            {"name_to_handle_at", "ok"},
            {"inotify_init1", "ok"},
            {"getdents64", "ok"},
            {"cap_sys_admin", identity == Identity::Privileged ? "held" : "not held"}};
}

// The probe's output as call -> result; a line twice or of another shape
// is a failure.
testing::AssertionResult ParseProbe(const std::string& output, std::map<std::string, std::string>* probed)
{
    size_t start = 0;
    while (start < output.size())
    {
        const size_t end = output.find('\n', start);
        const size_t colon = output.find(": ", start);
        if (end == std::string::npos || colon == std::string::npos || colon > end)
            return testing::AssertionFailure() << "not a probe's line at " << start << ": " << output;
        const std::string call = output.substr(start, colon - start);
        if (!probed->emplace(call, output.substr(colon + 2, end - colon - 2)).second)
            return testing::AssertionFailure() << call << " probed twice: " << output;
        start = end + 1;
    }
    return testing::AssertionSuccess();
}

// The launcher and the shim, copied where uid 65534 can run them.
struct Tools {
    std::string launcher;
    std::string shim;
    std::string problem;
};

const Tools& TheTools()
{
    static const Tools tools = [] {
        Tools t;
        const std::string dir = MountPoint() + "/.matrix-tools";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            t.problem = "mkdir " + dir + ": " + strerror(errno);
            return t;
        }
        t.launcher = dir + "/dirwatch-sandbox";
        t.shim = dir + "/statx-shim.so";
        if (!CopyExecutable(DIRWATCH_SANDBOX_LAUNCHER, t.launcher, O_TRUNC) ||
            !CopyExecutable(DIRWATCH_STATX_SHIM, t.shim, O_TRUNC))
            t.problem = std::string("copying the launcher and the shim: ") + strerror(errno);
        return t;
    }();
    return tools;
}

class Matrix : public IdentityRowTest<MatrixRow> {
protected:
    void SetUp() override
    {
        IdentityRowTest<MatrixRow>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(TheTools().problem, "");
        // Where the shim's calls are marked: any user may write there.
        MakeDir(At("mark"), 0777);
        ChangeMode(At("mark"), 0777);
    }

    // The launch of the launcher with the row's options, then `tail`.
    Launch Through(const std::vector<std::string>& tail) const
    {
        const MatrixRow& row = *GetParam().row;
        Launch launch;
        launch.identity = GetParam().identity;
        launch.argv0 = TheTools().launcher;
        launch.args = row.launcher;
        launch.args.insert(launch.args.end(), tail.begin(), tail.end());
        if (row.bStatxWithoutMountId)
        {
            launch.env.push_back(Preload(TheTools().shim));
            launch.env.push_back("DIRWATCH_SHIM_MARK=" + At("mark/calls"));
        }
        return launch;
    }

    // The shim's mark: the names of the processes that called through it.
    std::string Marked() const
    {
        std::string text;
        if (FILE* file = fopen(At("mark/calls").c_str(), "re"))
        {
            char line[256];
            while (fgets(line, sizeof line, file) != nullptr)
                text += line;
            fclose(file);
        }
        return text;
    }
};

// Runs the launcher instead of the program under test: the harness starts
// Binary(), so it is the launcher while the program starts, and the real
// program comes after the launcher's "--".
class LauncherAsBinary {
public:
    LauncherAsBinary() : real_(Binary()) { SetBinary(TheTools().launcher); }
    ~LauncherAsBinary() { SetBinary(real_); }
    LauncherAsBinary(const LauncherAsBinary&) = delete;
    LauncherAsBinary& operator=(const LauncherAsBinary&) = delete;
    const std::string& Real() const { return real_; }

private:
    std::string real_;
};

// Which interfaces the process holds: "fanotify", "inotify", or both.
std::string Interfaces(pid_t pid)
{
    bool bFanotify = false;
    bool bInotify = false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = opendir(dir.c_str()))
    {
        while (const dirent* entry = readdir(listing))
        {
            char target[256];
            const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            bFanotify |= strcmp(target, "anon_inode:[fanotify]") == 0;
            bInotify |= strcmp(target, "anon_inode:inotify") == 0;
        }
        closedir(listing);
    }
    return std::string(bFanotify ? "fanotify" : "") + (bFanotify && bInotify ? " and " : "") +
           (bInotify ? "inotify" : "");
}

// Each row but the first takes something away from root at least.
TEST(MatrixRows, EachTakesSomethingAway)
{
    const std::map<std::string, std::string> baseline = Baseline(Identity::Privileged);
    for (const MatrixRow& row : kRows)
    {
        bool bTakes = false;
        for (const auto& [call, result] : row.probed)
            bTakes |= baseline.count(call) == 1 && baseline.at(call) != result;
        EXPECT_EQ(bTakes, &row != &kRows.front()) << row.name;
    }
}

TEST_P(Matrix, TheFilterBites)
{
    const MatrixRow& row = *GetParam().row;
    std::map<std::string, std::string> expected = Baseline(GetParam().identity);
    for (const auto& [call, result] : row.probed)
    {
        ASSERT_EQ(expected.count(call), 1u) << "the probe makes no call " << call;
        expected[call] = result;
    }
    if (expected == Baseline(GetParam().identity))
    {
        printf("[matrix] %s %s takes nothing away from this identity\n", IdentityName(GetParam().identity),
               row.name);
        fflush(stdout);
    }
    std::unique_ptr<Program> probe;
    {
        LauncherAsBinary swap;
        probe = std::make_unique<Program>(Through({"--probe", Case()}));
    }
    ASSERT_TRUE(probe->Started()) << probe->StartError();
    int status = 0;
    ASSERT_TRUE(probe->WaitExit(&status));
    EXPECT_TRUE(ExitedWith(status, 0)) << probe->Stderr();
    std::map<std::string, std::string> probed;
    ASSERT_TRUE(ParseProbe(probe->Stdout(), &probed));
    EXPECT_EQ(probed, expected);
    EXPECT_EQ(probe->Stderr(), "");
    if (row.bStatxWithoutMountId)
    {
        EXPECT_EQ(Marked(), "dirwatch-sandbox\n") << "the probe did not call statx through the shim";
    }
}

TEST_P(Matrix, NoticedOrReported)
{
    const MatrixRow& row = *GetParam().row;
    const Identity identity = GetParam().identity;
    const Outcome& outcome = identity == Identity::Privileged ? row.privileged : row.unprivileged;
    const std::string typed = At("w");
    MakeDir(typed);
    // A tree that stands before the start: its walk is the program's first.
    std::string deep = At("t");
    for (int i = 0; i < 24; ++i)
        deep += "/d" + std::to_string(i);
    MakeDirs(deep);
    MakeDirs(At("t/a/b/c"));
    WriteFile(At("t/a/file"));

    if (!outcome.bWatches)
    {
        std::unique_ptr<Program> program;
        {
            LauncherAsBinary swap;
            program = std::make_unique<Program>(Through({"--", swap.Real(), typed}));
        }
        ASSERT_TRUE(program->Started()) << program->StartError();
        int status = 0;
        ASSERT_TRUE(program->WaitExit(&status)) << "the program went on: stdout " << program->Stdout();
        EXPECT_EQ(program->Stdout(), "");
        const std::string path = std::string(outcome.label) == kTreeWatch ? MountPoint() : typed;
        EXPECT_EQ(program->Stderr(), NamedReport(path, outcome.err, outcome.label, outcome.code, outcome.text));
        EXPECT_TRUE(ExitedWith(status, static_cast<int>(outcome.code)));
        printf("[matrix] %s %s: ended with report %u, %s\n", IdentityName(identity), row.name, outcome.code,
               DescribeStatus(status).c_str());
        fflush(stdout);
        return;
    }

    std::unique_ptr<Session> session;
    {
        LauncherAsBinary swap;
        session = std::make_unique<Session>(Through({"--", swap.Real(), typed}), typed, MountPoint());
    }
    ASSERT_TRUE(session->Start()) << session->program.Stderr();
    Program& program = session->program;
    Ledger& ledger = session->ledger;

    const std::string held = Interfaces(program.Pid());
    const std::string wanted =
        identity == Identity::Privileged && outcome.tree == Tree::Fanotify ? "fanotify and inotify" : "inotify";
    EXPECT_EQ(held, wanted) << "the interfaces the program holds";

    ledger.Before(Kind::Tree);
    MakeDir(deep + "/made");
    ASSERT_TRUE(ledger.Close("a directory made 24 levels deep"));

    std::string chain = At("t/a/b/c");
    for (int i = 0; i < 30; ++i)
        chain += "/p" + std::to_string(i);
    ledger.Before(Kind::Tree);
    MakeDirs(chain);
    ASSERT_TRUE(ledger.Close("mkdir -p of 30 levels"));
    ledger.Before(Kind::Tree);
    MakeDir(chain + "/deepest");
    ASSERT_TRUE(ledger.Close("a directory made in the deepest level of the chain"));

    ledger.Before(Kind::Tree);
    Rename(At("t/a/b"), At("t/a/renamed"));
    ASSERT_TRUE(ledger.Close("a directory renamed"));
    ledger.Before(Kind::Tree);
    MakeDir(At("t/a/renamed/c/p0/p1/in-renamed"));
    ASSERT_TRUE(ledger.Close("a directory made under the renamed one"));

    ledger.Before(Kind::Directory);
    WriteFile(typed + "/file");
    ASSERT_TRUE(ledger.Close("a file made in the watched directory"));
    // A file deep in the tree is no change of either kind.
    WriteFile(deep + "/made/file");
    ASSERT_TRUE(ledger.Close("a file made deep in the tree"));

    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Stderr(), "");
    if (row.bStatxWithoutMountId)
    {
        EXPECT_NE(Marked().find("dirwatch\n"), std::string::npos)
            << "the program did not call statx through the shim: " << Marked();
    }
    printf("[matrix] %s %s: tree over %s; notices: %ld directory, %ld tree; misses: %ld; false notices: %ld\n",
           IdentityName(identity), row.name, held.c_str(), ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree),
           ledger.Misses(), ledger.FalseNotices());
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
}

INSTANTIATE_TEST_SUITE_P(Rows, Matrix, testing::ValuesIn(Cases(kRows)), CaseName());

}  // namespace
}  // namespace e2e
