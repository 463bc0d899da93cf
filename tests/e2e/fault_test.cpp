// Faults while the program runs, and before it starts: each case ends in
// the documented report and exit status, or shows the documented behaviour;
// never a hang, a spin or a crash.
//
// Covered elsewhere, not repeated here (tests/e2e/failure_test.cpp): the
// watched directory removed (alone, with its contents, with its parent:
// report 2) and the watched filesystem's mount point unmounted lazily
// (report 55), each while watched.
//
// Documented behaviour, as these cases show it on Linux:
//   - The directory watch follows the directory, not its name: renamed or
//     moved away within its filesystem it is still watched, and its notice
//     still prints the path as it was typed; a new directory made under the
//     old name is not the watched one.
//   - Permissions taken away while watched change nothing: the watches are
//     held already. A directory made afterwards where the program's user
//     cannot reach it is skipped, as at the start, until the mode lets the
//     user in again: then it is entered, and what was made there unseen is
//     a change.
//   - A lazy unmount (umount -l) of the watched directory's filesystem ends
//     the program with report 55 once the filesystem is really gone; while
//     something else still holds it, the watches go on in the detached
//     filesystem.
//   - Too few descriptors at the start: report 4 for the watch that could
//     not be made ("The system cannot open the file."), exit 4.
//   - Standard output gone (a closed pipe, as in `dirwatch DIR | head -1`,
//     a closed descriptor or a full device): the program ends at its next
//     line, killed by SIGPIPE without a word, or (SIGPIPE ignored, or not a
//     pipe) with exit status 1 and "dirwatch: standard output: TEXT" on
//     standard error. The reader of a pipe gone while the program waits ends
//     it at once, in the same way, with nothing changing.
//   - Standard output a pipe nobody reads: the program waits in its write
//     (asleep, not spinning), loses nothing, and goes on when the reader
//     does.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "reliability.h"

namespace e2e {

using namespace testsupport;

namespace {

void Check(int rc, const std::string& what)
{
    if (rc != 0)
        ADD_FAILURE() << what << ": " << strerror(errno);
}

// ---------------------------------------------------------------------------
// Faults while watched: a table of steps, each a change and the notices it
// must give (judged at the quiet moment after it).

enum class Fires { No, Yes, OnlyPrivileged, OnlyUnprivileged };

struct Scene {
    std::string base;     // the case directory
    std::string watched;  // the watched directory as typed
    std::string root;     // the tree's root
    int held = -1;        // a descriptor the case holds in the watched filesystem
    std::string At(const std::string& rel) const { return base + "/" + rel; }
};

struct FaultStep {
    const char* what;
    std::function<void(Scene&)> act;
    Fires directory;
    Fires tree;
};

struct FaultRow {
    const char* name;
    std::string mount;  // a tmpfs mounted here (relative), the watched directory inside it
    std::string watched;
    std::function<void(Scene&)> prepare;
    std::vector<FaultStep> steps;
    // After the last step the program ends with the re-arm's report and this
    // code; 0: it goes on watching.
    unsigned endCode = 0;
};

void Nothing(Scene&) {}

void Make(Scene& s, const std::string& rel)
{
    WriteFile(s.At(rel));
}

const std::vector<FaultRow> kFaultRows = {
    {"RenamedAway", "", "w", Nothing,
     {{"w renamed to gone", [](Scene& s) { Rename(s.At("w"), s.At("gone")); }, Fires::No, Fires::Yes},
      {"a file made in gone", [](Scene& s) { Make(s, "gone/f"); }, Fires::Yes, Fires::No},
      {"a file removed in gone", [](Scene& s) { Check(unlink(s.At("gone/f").c_str()), "unlink"); }, Fires::Yes,
       Fires::No},
      {"a new w made", [](Scene& s) { MakeDir(s.At("w")); }, Fires::No, Fires::Yes},
      {"a file made in the new w", [](Scene& s) { Make(s, "w/f"); }, Fires::No, Fires::No},
      {"a directory made in gone", [](Scene& s) { MakeDir(s.At("gone/d")); }, Fires::No, Fires::Yes}}},
    {"MovedAwayDeep", "", "w", [](Scene& s) { MakeDirs(s.At("far/a/b")); },
     {{"w moved to far/a/b/w2", [](Scene& s) { Rename(s.At("w"), s.At("far/a/b/w2")); }, Fires::No, Fires::Yes},
      {"a file made in far/a/b/w2", [](Scene& s) { Make(s, "far/a/b/w2/f"); }, Fires::Yes, Fires::No},
      {"far/a renamed", [](Scene& s) { Rename(s.At("far/a"), s.At("far/z")); }, Fires::No, Fires::Yes},
      {"a file made in far/z/b/w2", [](Scene& s) { Make(s, "far/z/b/w2/g"); }, Fires::Yes, Fires::No},
      {"w2 moved back to w", [](Scene& s) { Rename(s.At("far/z/b/w2"), s.At("w")); }, Fires::No, Fires::Yes},
      {"a file made in w", [](Scene& s) { Make(s, "w/h"); }, Fires::Yes, Fires::No}}},
    {"PermissionsTakenAway", "", "w", [](Scene& s) { MakeDir(s.At("w/sub")); },
     {{"w made mode 000", [](Scene& s) { ChangeMode(s.At("w"), 0); }, Fires::No, Fires::No},
      {"a file made in w", [](Scene& s) { Make(s, "w/f"); }, Fires::Yes, Fires::No},
      {"a directory made in w/sub", [](Scene& s) { MakeDir(s.At("w/sub/d")); }, Fires::No, Fires::Yes},
      {"a directory made in w", [](Scene& s) { MakeDir(s.At("w/d")); }, Fires::No, Fires::Yes},
      // Made where uid 65534 can no longer reach: skipped, as at the start.
      {"a directory made in w/d", [](Scene& s) { MakeDir(s.At("w/d/e")); }, Fires::No, Fires::OnlyPrivileged},
      // Reachable again: w/d is entered, and e, made there unseen, is a
      // change.
      {"w made mode 755 again", [](Scene& s) { ChangeMode(s.At("w"), 0755); }, Fires::No,
       Fires::OnlyUnprivileged},
      {"a directory made in w/d/e", [](Scene& s) { MakeDir(s.At("w/d/e/x")); }, Fires::No, Fires::Yes},
      {"a file removed in w", [](Scene& s) { Check(unlink(s.At("w/f").c_str()), "unlink"); }, Fires::Yes,
       Fires::No}}},
    {"ParentClosed", "", "p/w", Nothing,
     {{"p made mode 000", [](Scene& s) { ChangeMode(s.At("p"), 0); }, Fires::No, Fires::No},
      {"a file made in p/w", [](Scene& s) { Make(s, "p/w/f"); }, Fires::Yes, Fires::No},
      {"a directory made in p/w", [](Scene& s) { MakeDir(s.At("p/w/d")); }, Fires::No, Fires::Yes},
      {"p made mode 755 again", [](Scene& s) { ChangeMode(s.At("p"), 0755); }, Fires::No, Fires::No}}},
    {"TreeDirectoryClosed", "", "w", [](Scene& s) { MakeDirs(s.At("t/closed/old")); },
     {{"t/closed made mode 700", [](Scene& s) { ChangeMode(s.At("t/closed"), 0700); }, Fires::No, Fires::No},
      {"a directory made in t/closed/old", [](Scene& s) { MakeDir(s.At("t/closed/old/d")); }, Fires::No,
       Fires::Yes},
      {"a directory made in t/closed", [](Scene& s) { MakeDir(s.At("t/closed/new")); }, Fires::No, Fires::Yes},
      {"a directory made in t/closed/new", [](Scene& s) { MakeDir(s.At("t/closed/new/d")); }, Fires::No,
       Fires::OnlyPrivileged},
      // Opened again: what uid 65534 could not enter is entered, and what
      // was made there meanwhile, unseen, is a change.
      {"t/closed made mode 755 again", [](Scene& s) { ChangeMode(s.At("t/closed"), 0755); }, Fires::No,
       Fires::OnlyUnprivileged},
      {"a directory made in t/closed/new/d", [](Scene& s) { MakeDir(s.At("t/closed/new/d/x")); }, Fires::No,
       Fires::Yes},
      {"a directory made in t/closed/old/d", [](Scene& s) { MakeDir(s.At("t/closed/old/d/x")); }, Fires::No,
       Fires::Yes}}},
    // Readable but not searchable at the start (and with a subdirectory
    // then) or only made so while watched: uid 65534 cannot watch inside
    // it until its mode lets it in, and then it is entered; what was made
    // in it meanwhile, unseen, is a change then.
    {"TreeDirectoryOpenedUp", "", "w",
     [](Scene& s) {
         MakeDirs(s.At("t/shut/old"));
         MakeDirs(s.At("t/later/old"));
         ChangeMode(s.At("t/shut"), 0444);
     },
     {{"a directory made in t/shut/old", [](Scene& s) { MakeDir(s.At("t/shut/old/d")); }, Fires::No,
       Fires::OnlyPrivileged},
      {"t/shut made mode 755", [](Scene& s) { ChangeMode(s.At("t/shut"), 0755); }, Fires::No,
       Fires::OnlyUnprivileged},
      {"a directory made in t/shut/old again", [](Scene& s) { MakeDir(s.At("t/shut/old/e")); }, Fires::No,
       Fires::Yes},
      {"t/later made mode 444", [](Scene& s) { ChangeMode(s.At("t/later"), 0444); }, Fires::No, Fires::No},
      {"a directory made in t/later", [](Scene& s) { MakeDir(s.At("t/later/new")); }, Fires::No, Fires::Yes},
      {"t/later made mode 755", [](Scene& s) { ChangeMode(s.At("t/later"), 0755); }, Fires::No, Fires::No},
      {"a directory made in t/later/new", [](Scene& s) { MakeDir(s.At("t/later/new/d")); }, Fires::No,
       Fires::Yes}}},
    {"LazyUnmountOfTheFilesystemAround", "vol", "vol/w", [](Scene& s) { Make(s, "vol/w/f"); },
     {{"vol unmounted lazily",
       [](Scene& s) { Check(umount2(s.At("vol").c_str(), MNT_DETACH), "umount -l"); }, Fires::No, Fires::No}},
     55},
    {"LazyUnmountWhileHeld", "vol", "vol/w",
     [](Scene& s) {
         s.held = open(s.At("vol/w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (s.held < 0)
             ADD_FAILURE() << "open: " << strerror(errno);
     },
     {{"vol unmounted lazily while held",
       [](Scene& s) { Check(umount2(s.At("vol").c_str(), MNT_DETACH), "umount -l"); }, Fires::No, Fires::No},
      {"a file made through the held descriptor",
       [](Scene& s) {
           const int fd = openat(s.held, "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
           Check(fd < 0 ? -1 : close(fd), "openat");
       },
       Fires::Yes, Fires::No},
      {"a directory made through the held descriptor",
       [](Scene& s) { Check(mkdirat(s.held, "dir", 0755), "mkdirat"); }, Fires::No, Fires::Yes},
      {"the held descriptor closed",
       [](Scene& s) {
           close(s.held);
           s.held = -1;
       },
       Fires::No, Fires::No}},
     55},
};

class WhileWatched : public IdentityRowTest<FaultRow> {
protected:
    void TearDown() override
    {
        if (scene_.held >= 0)
            close(scene_.held);
        // What a case closed, opened again for the clean-up.
        for (const char* dir : {"w", "p", "t/closed", "t/shut", "t/later", "gone"})
            chmod(At(dir).c_str(), 0755);
        SandboxTest::TearDown();
    }
    Scene scene_;
};

bool Expected(Fires fires, Identity identity)
{
    return fires == Fires::Yes || (fires == Fires::OnlyPrivileged && identity == Identity::Privileged) ||
           (fires == Fires::OnlyUnprivileged && identity == Identity::Unprivileged);
}

TEST_P(WhileWatched, DocumentedBehaviour)
{
    const FaultRow& row = *GetParam().row;
    const Identity identity = GetParam().identity;
    scene_.base = Case();
    if (!row.mount.empty())
    {
        MakeDirs(At(row.mount));
        ASSERT_NO_FATAL_FAILURE(MountTmpfs(At(row.mount)));
    }
    MakeDirs(At(row.watched));
    row.prepare(scene_);
    scene_.watched = At(row.watched);
    scene_.root = row.mount.empty() ? MountPoint() : At(row.mount);

    Session session(WatchLaunch(scene_.watched, identity), scene_.watched, scene_.root);
    ASSERT_TRUE(session.Start());
    Program& program = session.program;
    Ledger& ledger = session.ledger;

    const size_t count = row.steps.size();
    for (size_t i = 0; i < count; ++i)
    {
        const FaultStep& step = row.steps[i];
        const bool last = i + 1 == count;
        if (Expected(step.directory, identity))
            ledger.Before(Kind::Directory);
        if (Expected(step.tree, identity))
            ledger.Before(Kind::Tree);
        step.act(scene_);
        if (last && row.endCode != 0)
            break;
        ASSERT_TRUE(ledger.Close(std::string(row.name) + ": " + step.what));
    }

    if (row.endCode != 0)
    {
        int status = 0;
        ASSERT_TRUE(program.WaitExit(&status));
        // The handle whose re-arm failed fires first: its notice is the
        // last line.
        const std::string& out = program.Stdout();
        const std::string directory = DirectoryNotice(scene_.watched);
        const std::string tree = TreeNotice(scene_.root);
        const bool endsWithNotice = (out.size() >= directory.size() &&
                                     out.compare(out.size() - directory.size(), directory.size(), directory) == 0) ||
                                    (out.size() >= tree.size() &&
                                     out.compare(out.size() - tree.size(), tree.size(), tree) == 0);
        EXPECT_TRUE(endsWithNotice) << "stdout: " << out;
        // Its path is in the naming line: the watched directory's, or the
        // tree's root.
        const std::string& err = program.Stderr();
        EXPECT_TRUE(err == NamedReport(scene_.watched, ENODEV, kRearm, row.endCode, kDeviceGone) ||
                    err == NamedReport(scene_.root, ENODEV, kRearm, row.endCode, kDeviceGone))
            << "stderr: " << err;
        EXPECT_TRUE(ExitedWith(status, static_cast<int>(row.endCode)));
    }
    else
    {
        EXPECT_TRUE(program.Running());
        EXPECT_EQ(program.Stderr(), "");
    }
    printf("[fault] %s %s: %zu faults and changes; notices: %ld directory, %ld tree; misses: %ld; false notices: "
           "%ld; %s\n",
           IdentityName(identity), row.name, count, ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree),
           ledger.Misses(), ledger.FalseNotices(),
           row.endCode != 0 ? ("ended with report " + std::to_string(row.endCode)).c_str() : "still watching");
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
}

INSTANTIATE_TEST_SUITE_P(Faults, WhileWatched, testing::ValuesIn(Cases(kFaultRows)), CaseName());

// ---------------------------------------------------------------------------
// Descriptors exhausted before the start: for every limit from 4 (one left
// past the standard streams, which the dynamic loader needs to load the
// program at all) up, the program either reports 4 for the tree watch or
// watches, in that order as the limit grows; with plenty it watches. The
// tree is a hundred levels deep, so that its walk needs descriptors too.
// (The directory watch takes the one descriptor a loaded program is sure
// to have: its report 4 cannot be had this way.)

enum class Outcome { TreeWatchFails, Watches, Other };

const char* OutcomeName(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::TreeWatchFails:
        return "report 4 for the tree watch";
    case Outcome::Watches:
        return "watches";
    default:
        return "something else";
    }
}

class Descriptors : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(GetParam());
    }

    // Runs the program with at most `limit` descriptors; with `fill`, all
    // but one taken when it starts (the dynamic loader needs one to map the
    // libraries: below that the program cannot even be loaded).
    Outcome Run(rlim_t limit, bool fill, std::string* detail)
    {
        Launch launch;
        launch.args = {At("w")};
        launch.identity = GetParam();
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at exit reads /proc, which takes a descriptor that
        // a program in this state does not have; every other test checks
        // for leaks.
        launch.env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
        launch.inChild = [limit, fill] {
            CloseInheritedDescriptors();
            const rlimit rl{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(120);
            // Every free descriptor taken. The harness's own descriptors
            // close at exec: all but one of them are replaced by one that
            // does not, so that exactly one is free once the program runs.
            if (!fill)
                return;
            const int null = open("/dev/null", O_RDONLY);
            while (open("/dev/null", O_RDONLY) >= 0)
            {
            }
            bool kept = false;
            for (int fd = 3; fd < static_cast<int>(limit); ++fd)
            {
                const int flags = fcntl(fd, F_GETFD);
                if (flags < 0 || !(flags & FD_CLOEXEC))
                    continue;
                if (kept)
                    dup2(null, fd);
                kept = true;
            }
        };
        Program program(launch);
        if (!program.Started())
        {
            *detail = program.StartError();
            return Outcome::Other;
        }
        for (const Clock::time_point end = Clock::now() + kDeadline; Clock::now() < end;)
        {
            program.Read(20);
            if (!program.Running() || program.Stdout().size() >= strlen(kWaiting))
                break;
        }
        if (program.Running())
        {
            if (!program.Expect(Pattern().Then(kWaiting)))
            {
                *detail = "stdout: " + program.Stdout();
                return Outcome::Other;
            }
            // It works: a change of each kind is seen.
            WriteFile(At("w/f"));
            const bool directory = program.Expect(Pattern().Then(DirectoryFired(At("w"))));
            MakeDir(At("w/d"));
            const bool tree = program.Expect(Pattern().Then(TreeFired(MountPoint())));
            Check(unlink(At("w/f").c_str()), "unlink");
            Check(rmdir(At("w/d").c_str()), "rmdir");
            if (!directory || !tree)
            {
                *detail = "no notice: stdout " + program.Stdout() + ", stderr " + program.Stderr();
                return Outcome::Other;
            }
            return Outcome::Watches;
        }
        int status = 0;
        if (!program.WaitExit(&status))
            return Outcome::Other;
        *detail = DescribeStatus(status) + ", stdout \"" + program.Stdout() + "\", stderr \"" + program.Stderr() + "\"";
        if (!program.Stdout().empty() || !ExitedWith(status, 4))
            return Outcome::Other;
        if (program.Stderr() == NamedReport(MountPoint(), EMFILE, kTreeWatch, 4, kCannotOpen))
            return Outcome::TreeWatchFails;
        return Outcome::Other;
    }
};

TEST_P(Descriptors, TooFewBeforeTheStart)
{
    MakeDir(At("w"));
    std::string chain = At("deep");
    for (int i = 0; i < 100; ++i)
        chain += "/d" + std::to_string(i);
    MakeDirs(chain);

    std::vector<rlim_t> limits;
    for (rlim_t limit = 4; limit <= 64; ++limit)
        limits.push_back(limit);
    limits.push_back(1024);
    Outcome previous = Outcome::TreeWatchFails;
    std::string sequence;
    for (const rlim_t limit : limits)
    {
        std::string detail;
        const Outcome outcome = Run(limit, false, &detail);
        EXPECT_NE(outcome, Outcome::Other) << "limit " << limit << ": " << detail;
        EXPECT_GE(static_cast<int>(outcome), static_cast<int>(previous))
            << "limit " << limit << ": " << OutcomeName(outcome) << " after " << OutcomeName(previous) << " at a lower one";
        if (sequence.empty() || outcome != previous)
            sequence += (sequence.empty() ? "" : ", ") + std::string("from ") + std::to_string(limit) + ": " +
                        OutcomeName(outcome);
        previous = outcome;
    }
    // One left for the first watch and none for the second, by the limit
    // and by a limit of plenty with every other descriptor taken.
    std::string detail;
    EXPECT_EQ(Run(4, false, &detail), Outcome::TreeWatchFails) << detail;
    EXPECT_EQ(Run(1024, true, &detail), Outcome::TreeWatchFails) << detail;
    EXPECT_EQ(previous, Outcome::Watches);
    printf("[fault] %s descriptors: %zu limits tried, and 1024 with all but one taken: %s\n", IdentityName(GetParam()),
           limits.size(), sequence.c_str());
    fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Limits, Descriptors, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

// ---------------------------------------------------------------------------
// Standard output gone: the program ends at its next line, killed by
// SIGPIPE without a word, or with status 1 and the line that says why.

enum class Stdout { Pipe, Closed, FullDevice };

// What the reader of the pipe does: stays, or goes after the first line (as
// `| head -1` does), with a change after it or nothing changing at all.
enum class Reader { Stays, GoesThenAChange, GoesWhileQuiet };

struct OutputRow {
    const char* name;
    bool ignorePipe;  // SIGPIPE ignored, as some launchers leave it
    Reader reader;
    Stdout stdoutIs;
    int signal;        // the signal that ends it, or 0 for exit status 1
    const char* said;  // the system's text on standard error; nullptr: nothing
};

const std::vector<OutputRow> kOutputRows = {
    {"HeadOne", false, Reader::GoesThenAChange, Stdout::Pipe, SIGPIPE, nullptr},
    {"HeadOneWithSigpipeIgnored", true, Reader::GoesThenAChange, Stdout::Pipe, 0, "Broken pipe"},
    // The program waits, nothing changes: it ends in its wait, as soon as
    // the reader has gone, as its next line would end it.
    {"HeadOneWhileNothingChanges", false, Reader::GoesWhileQuiet, Stdout::Pipe, SIGPIPE, nullptr},
    {"HeadOneWhileNothingChangesWithSigpipeIgnored", true, Reader::GoesWhileQuiet, Stdout::Pipe, 0, "Broken pipe"},
    {"ClosedAtTheStart", true, Reader::Stays, Stdout::Closed, 0, "Bad file descriptor"},
    {"ClosedAtTheStartWithSigpipe", false, Reader::Stays, Stdout::Closed, 0, "Bad file descriptor"},
    {"FullDevice", true, Reader::Stays, Stdout::FullDevice, 0, "No space left on device"},
    {"FullDeviceWithSigpipe", false, Reader::Stays, Stdout::FullDevice, 0, "No space left on device"},
};

// The line of a program that cannot write its standard output, as the
// platform's tools say it ("yes: standard output: No space left on device").
std::string OutputFailureLine(const char* text)
{
    return text == nullptr ? "" : "dirwatch: standard output: " + std::string(text) + "\n";
}

class OutputGone : public IdentityRowTest<OutputRow> {};

TEST_P(OutputGone, EndsAsItsNextLineWould)
{
    const OutputRow& row = *GetParam().row;
    MakeDir(At("w"));
    Launch launch;
    launch.args = {At("w")};
    launch.identity = GetParam().identity;
    const bool ignore = row.ignorePipe;
    const Stdout stdoutIs = row.stdoutIs;
    launch.inChild = [ignore, stdoutIs] {
        if (ignore)
            signal(SIGPIPE, SIG_IGN);
        if (stdoutIs == Stdout::Closed)
            close(STDOUT_FILENO);
        if (stdoutIs == Stdout::FullDevice)
        {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
                _exit(121);
            close(full);
        }
    };
    Program program(launch);
    ASSERT_TRUE(program.Started()) << program.StartError();
    if (row.reader != Reader::Stays)
    {
        // head -1 reads the first line (the empty one) and goes.
        ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
        program.CloseStdout();
        // Its next line comes with the next change.
        if (row.reader == Reader::GoesThenAChange)
            WriteFile(At("w/f"));
    }
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status)) << "the program went on with its output gone";
    if (row.signal != 0)
    {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << DescribeStatus(status);
    }
    else
    {
        EXPECT_TRUE(ExitedWith(status, 1));
    }
    EXPECT_EQ(program.Stderr(), OutputFailureLine(row.said));
    printf("[fault] %s output %s: %s\n", IdentityName(GetParam().identity), row.name, DescribeStatus(status).c_str());
    fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Output, OutputGone, testing::ValuesIn(Cases(kOutputRows)), CaseName());

// ---------------------------------------------------------------------------
// Standard output a pipe nobody reads for a while.

struct UnreadRow {
    const char* name;
    int pipeBytes;  // 0: the system's default
};

const std::vector<UnreadRow> kUnreadRows = {
    {"OnePage", 4096},
    {"DefaultPipe", 0},
};

class UnreadPipe : public IdentityRowTest<UnreadRow> {};

TEST_P(UnreadPipe, WaitsLosesNothingAndGoesOn)
{
    const UnreadRow& row = *GetParam().row;
    const std::string typed = At("w");
    MakeDir(typed);
    MakeDir(At("t"));
    Launch launch = WatchLaunch(typed, GetParam().identity);
    launch.stdoutPipeBytes = row.pipeBytes;
    Session session(launch, typed, MountPoint());
    ASSERT_TRUE(session.Start("[fault] the unread pipe needs to look inside the program"));
    if (!session.observer.Precise())
        return;
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;

    // Nobody reads: one change at a time until the program is blocked in a
    // write.
    long changes = 0;
    long blocked = -1;
    while (blocked < 0 && changes < 100000)
    {
        WriteFile(typed + "/f" + std::to_string(changes++));
        for (const Clock::time_point end = Clock::now() + kDeadline; Clock::now() < end;)
        {
            blocked = observer.BlockedWriteBytes();
            if (blocked >= 0 || observer.WaitingForChanges())
                break;
            sched_yield();
        }
    }
    ASSERT_GE(blocked, 0) << "the program never waited in its write";
    const size_t waiting = program.UnreadStdout();

    // It waits asleep: no thread runs over a spell (a thread that ran would
    // have switched at least once).
    const long long switches = observer.Switches();
    bool asleep = switches >= 0;
    for (int look = 0; look < 5; ++look)
    {
        usleep(50000);
        asleep = asleep && observer.Switches() == switches && observer.BlockedWriteBytes() == blocked;
    }
    EXPECT_TRUE(asleep) << "the program ran while its output could not be written";

    // Changes while it waits, the last of each kind: their notices must come
    // once the reader reads.
    ledger.Before(Kind::Directory);
    WriteFile(typed + "/while-blocked");
    ledger.Before(Kind::Tree);
    MakeDir(At("t/while-blocked"));
    ASSERT_TRUE(ledger.Close("changes while the output waited"));
    // And it goes on.
    ledger.Before(Kind::Directory);
    WriteFile(typed + "/after");
    ASSERT_TRUE(ledger.Close("a change after"));

    printf("[fault] %s unread %s pipe: blocked after %ld changes with %zu bytes unread, asleep while blocked; "
           "then 2 changes while blocked and 1 after; notices: %ld directory, %ld tree; misses: %ld; false notices: "
           "%ld\n",
           IdentityName(GetParam().identity), row.name, changes, waiting, ledger.Notices(Kind::Directory),
           ledger.Notices(Kind::Tree), ledger.Misses(), ledger.FalseNotices());
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Output, UnreadPipe, testing::ValuesIn(Cases(kUnreadRows)), CaseName());

}  // namespace
}  // namespace e2e
