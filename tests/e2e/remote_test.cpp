// Filesystems that can change behind this kernel's back: there the program
// keeps the kernel's watches and polls beside them (a thread named
// dirwatch-poll). On FUSE filesystems that the test changes beneath their
// mount (bindfs over a directory of a tmpfs, sshfs to an SFTP server the
// test starts on a loopback port), as root and as uid 65534:
//
// - files and directories made, renamed and removed beneath the mount, in
//   the watched directory and deep in the tree, and whole subtrees moved
//   beneath it, each give their one notice within five times the delay the
//   poll promises (1 s in the watched directory, 5 s in the tree); files
//   written, files deep in the tree and a directory's times give none, and
//   nothing comes in the poll's rounds after a notice;
// - changes made through the mount are reported at once, by the kernel
//   (judged at the quiet moment, when the poll rests between its rounds),
//   once: the poll's later rounds add nothing;
// - the watched directory removed beneath the mount ends the program with
//   the same notice, report and status as when it is removed locally;
//   renamed through the mount, it is still watched, beneath the mount too.
//
// A table of filesystem types, faked by a preloaded library (statfs and the
// mount table), shows where the poll runs (network types and FUSE but
// fuseblk) and that the program watches in every row.
//
// A fault row: with the FUSE daemon stopped (SIGSTOP) the poll hangs in the
// filesystem, but the program's wait does not: it still waits for its
// watches, Ctrl+C ends it, and once the daemon goes on both its watches
// work again. No local filesystem can be watched beside the FUSE one (both
// watches cover the watched directory's own filesystem), so "the local
// watch" here is the kernel's watch and the wait itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filesystems.h"
#include "harness.h"
#include "reliability.h"
#include "tree_shapes.h"

extern char** environ;

namespace e2e {

using namespace testsupport;

namespace {

using namespace std::chrono_literals;

// The delays the poll promises, and the deadlines the tests allow: five
// times as long.
constexpr std::chrono::seconds kDirectoryDeadline = 5 * 1s;
constexpr std::chrono::seconds kTreeDeadline = 5 * 5s;
// Rounds of the poll a stretch waits for after its notices, so that a
// second notice for the same change would have come: the poll holds what
// it finds for a moment, and where the filesystem's times are coarse
// (sshfs) a second more, and its rounds are at least a quarter of a second
// apart. After a change that must give none, more; at the end, more still.
constexpr int kRoundsAfterNotice = 6;
constexpr int kRoundsAfterNone = 8;
constexpr int kRoundsAtTheEnd = 12;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// The FUSE filesystems: each mounts `source` (a directory the test changes
// directly) on mountPoint, with scratch for its own files; *daemon is the
// FUSE daemon.

using MountFuse = std::function<bool(const std::string& scratch, const std::string& source,
                                     const std::string& mountPoint, Mounted* mounted, pid_t* daemon,
                                     std::string* why)>;

constexpr char kSftpServer[] = "/usr/lib/openssh/sftp-server";

// An SFTP server on a loopback port, as our child, with no sshd and no
// keys: the port is bound and listening before the fork, the child takes
// the one connection sshfs makes (-o directport) and becomes sftp-server
// on it, serving it on its standard input and output as sshd's subsystem
// would. It ends by itself when sshfs goes. *port says where it listens.
bool StartSftpServer(const std::string& dir, Mounted* mounted, int* port, std::string* why)
{
    MakeDir(dir, 0700);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        *why = std::string("a listening socket on the loopback address: ") + strerror(errno);
        if (listener >= 0)
            close(listener);
        return false;
    }
    *port = ntohs(address.sin_port);
    const std::string log = dir + "/sftp-server.log";
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char* argv[] = {"sftp-server", "-e", "-l", "ERROR", nullptr};
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0 || dup2(connection, 0) != 0 || dup2(connection, 1) != 1 || dup2(logFd, 2) != 2)
            _exit(126);
        execve(kSftpServer, const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    const int error = errno;
    close(listener);
    if (logFd >= 0)
        close(logFd);
    if (pid < 0)
    {
        *why = std::string("fork: ") + strerror(error);
        return false;
    }
    mounted->End(pid);
    return true;
}

bool MountSshfs(const std::string& scratch, const std::string& source, const std::string& mountPoint,
                Mounted* mounted, pid_t* daemon, std::string* why)
{
    int port = 0;
    if (!StartSftpServer(scratch + "/sftp", mounted, &port, why))
        return false;
    // Its own listings' cache off: it would hide a change for 20 s.
    const std::string options = "allow_other,dir_cache=no,directport=" + std::to_string(port);
    return StartFuseDaemon({"sshfs", "-f", "-o", options, "127.0.0.1:" + source, mountPoint}, mountPoint,
                           scratch + "/sshfs.log", mounted, daemon, why);
}

bool MountBindfsOf(const std::string& scratch, const std::string& source, const std::string& mountPoint,
                   Mounted* mounted, pid_t* daemon, std::string* why)
{
    return MountBindfs(source, mountPoint, scratch + "/bindfs.log", mounted, daemon, why);
}

// bindfs whose kernel caches keep what its lookups told for 30 s, many of
// the poll's rounds: a look that does not go past them shows a directory
// as it was.
bool MountBindfsCaching(const std::string& scratch, const std::string& source, const std::string& mountPoint,
                        Mounted* mounted, pid_t* daemon, std::string* why)
{
    return StartFuseDaemon({"bindfs", "-f", "-o", "allow_other,attr_timeout=30,entry_timeout=30", source, mountPoint},
                           mountPoint, scratch + "/bindfs.log", mounted, daemon, why);
}

struct FuseRow {
    const char* name;
    std::vector<std::string> tools;
    MountFuse mount;
    // The program's limit of descriptors: 0 leaves it as it is; a small one
    // leaves the poll none to hold, so that it looks at every directory by
    // its name.
    rlim_t descriptors = 0;
};

const std::vector<FuseRow> kFuseRows = {
    {"bindfs", {"bindfs"}, MountBindfsOf},
    {"sshfs", {"sshfs", kSftpServer}, MountSshfs},
};

// Why a FUSE row cannot run here, or "".
std::string WhyNotFuse(const FuseRow& row)
{
    Filesystem needs{row.name, "fuse", Needs::Fuse, {}, "", nullptr, {}, {}};
    for (const std::string& tool : row.tools)
        if (tool[0] != '/')
            needs.tools.push_back(tool);
    std::string why = WhyNot(needs);
    if (why.empty() && access(kSftpServer, X_OK) != 0 &&
        std::find(row.tools.begin(), row.tools.end(), kSftpServer) != row.tools.end())
        why = std::string(kSftpServer) + " is not installed (openssh-sftp-server; tools/install-deps installs it)";
    return why;
}

// The FUSE filesystem of a row mounted on At("fs") over At("scratch/source"),
// a tmpfs; At("scratch/outside") is on that tmpfs but not in the mount.
class FuseTest : public IdentityRowTest<FuseRow> {
protected:
    void SetUp() override
    {
        IdentityRowTest<FuseRow>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const FuseRow& row = *GetParam().row;
        const std::string why = WhyNotFuse(row);
        if (!why.empty())
            SUPPORT_SKIP_OR_FAIL(std::string(row.name) + ": " + why);
        MakeDir(At("scratch"));
        MountTmpfs(At("scratch"), "64m");
        MakeDir(Source());
        MakeDir(Outside());
        MakeDir(Mount());
        ASSERT_FALSE(HasFailure());
        std::string problem;
        ASSERT_TRUE(row.mount(At("scratch"), Source(), Mount(), &mounted_, &daemon_, &problem))
            << row.name << ": " << problem;
    }

    void TearDown() override
    {
        if (daemon_ > 0)
            kill(daemon_, SIGCONT);
        EXPECT_EQ(mounted_.Release(), "");
        IdentityRowTest<FuseRow>::TearDown();
    }

    // The program watching Typed() as the case's identity, set up and
    // quiet, with its poll threads; a skip (a failure under CI) where the
    // poll's rounds cannot be seen.
    void Watch(std::unique_ptr<Session>* session)
    {
        testsupport::Launch launch = WatchLaunch(Typed(), GetParam().identity);
        if (const rlim_t most = GetParam().row->descriptors; most != 0)
            launch.inChild = [most] {
                const struct rlimit limit = {most, most};
                setrlimit(RLIMIT_NOFILE, &limit);
            };
        *session = std::make_unique<Session>(launch, Typed(), Mount());
        ASSERT_TRUE((*session)->Start());
        if (!(*session)->observer.Precise())
            SUPPORT_SKIP_OR_FAIL("the poll's rounds cannot be seen: " + (*session)->observer.Why());
        ASSERT_GT((*session)->observer.PollThreads(), 0) << "no " << kPollThread << " thread on " << GetParam().row->name;
    }

    std::string Typed() const { return Mount() + "/w"; }
    std::string Source() const { return At("scratch/source"); }
    std::string Outside() const { return At("scratch/outside"); }
    std::string Mount() const { return At("fs"); }

    Mounted mounted_;
    pid_t daemon_ = 0;
};

// The output from `offset` on holds `text`, within the deadline; the time
// it took from `since`.
testing::AssertionResult AwaitText(Program& program, const std::string& text, size_t offset,
                                   std::chrono::seconds deadline, Clock::time_point since, double* seconds)
{
    const Clock::time_point end = since + deadline;
    while (program.Stdout().find(text, offset) == std::string::npos)
    {
        if (!program.Running())
            return testing::AssertionFailure() << "the program ended: " << program.Stderr();
        if (Clock::now() >= end)
            return testing::AssertionFailure() << "no \"" << testsupport::Escape(text) << "\" within "
                                               << deadline.count() << " s";
        program.Read(5);
    }
    *seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return testing::AssertionSuccess();
}

// The failures of the current test so far.
int Failures()
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failures += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failures;
}

// ---------------------------------------------------------------------------
// Changes beneath the mount and through it.

// Where a change is made: beneath the mount (in the source) or through it;
// `outside` is on the source's filesystem, outside the mount.
struct Where {
    std::string base;
    std::string outside;
    std::string At(const std::string& rel) const { return base + "/" + rel; }
};

struct Change {
    const char* what;
    bool through;    // made through the mount (the kernel sees it), else beneath it
    bool directory;  // a directory notice is due
    bool tree;       // a tree notice is due
    std::function<void(const Where&)> make;
};

const std::string kDeep = Chain("top", 10);

void Unlink(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        ADD_FAILURE() << "unlink " << path << ": " << strerror(errno);
}

void Append(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, "more\n", 5) != 5)
        ADD_FAILURE() << "append to " << path << ": " << strerror(errno);
    if (fd >= 0)
        close(fd);
}

void SetTimes(const std::string& path)
{
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << strerror(errno);
}

// In order: each builds on what the ones before left. Each is one change
// (one system call), which must give one notice of each kind it is due.
const std::vector<Change> kChanges = {
    {"a file made in the watched directory", false, true, false, [](const Where& w) { WriteFile(w.At("w/f")); }},
    {"a file renamed in the watched directory", false, true, false,
     [](const Where& w) { Rename(w.At("w/f"), w.At("w/g")); }},
    {"a file removed from the watched directory", false, true, false, [](const Where& w) { Unlink(w.At("w/g")); }},
    {"a file written in the watched directory", false, false, false, [](const Where& w) { Append(w.At("w/keep")); }},
    {"a directory made in the watched directory", false, false, true, [](const Where& w) { MakeDir(w.At("w/sub")); }},
    {"a directory renamed in the watched directory", false, false, true,
     [](const Where& w) { Rename(w.At("w/sub"), w.At("w/sub2")); }},
    {"a directory removed from the watched directory", false, false, true,
     [](const Where& w) { RemoveTree(w.At("w/sub2")); }},
    {"a directory made deep in the tree", false, false, true, [](const Where& w) { MakeDir(w.At(kDeep + "/n")); }},
    {"a directory renamed deep in the tree", false, false, true,
     [](const Where& w) { Rename(w.At(kDeep + "/n"), w.At(kDeep + "/m")); }},
    {"a directory removed deep in the tree", false, false, true,
     [](const Where& w) { RemoveTree(w.At(kDeep + "/m")); }},
    {"a file made deep in the tree", false, false, false, [](const Where& w) { WriteFile(w.At(kDeep + "/file")); }},
    {"a file renamed deep in the tree", false, false, false,
     [](const Where& w) { Rename(w.At(kDeep + "/file"), w.At(kDeep + "/file2")); }},
    {"a directory's times changed deep in the tree", false, false, false,
     [](const Where& w) { SetTimes(w.At(kDeep)); }},
    {"a subtree moved within the tree", false, false, true,
     [](const Where& w) { Rename(w.At("aside/sub"), w.At(kDeep + "/sub")); }},
    {"a directory made inside the moved subtree", false, false, true,
     [](const Where& w) { MakeDir(w.At(kDeep + "/sub/a/b/new")); }},
    {"a subtree moved in from outside the mount", false, false, true,
     [](const Where& w) { Rename(w.outside + "/in", w.At("top/in")); }},
    {"a directory made inside the subtree moved in", false, false, true,
     [](const Where& w) { MakeDir(w.At("top/in/x/y/new")); }},
    {"a subtree moved out of the mount", false, false, true,
     [](const Where& w) { Rename(w.At("top/in"), w.outside + "/gone"); }},
    {"a file made through the mount", true, true, false, [](const Where& w) { WriteFile(w.At("w/t")); }},
    {"a file removed through the mount", true, true, false, [](const Where& w) { Unlink(w.At("w/t")); }},
    {"a directory made deep through the mount", true, false, true,
     [](const Where& w) { MakeDir(w.At(kDeep + "/through")); }},
    {"a directory renamed through the mount", true, false, true,
     [](const Where& w) { Rename(w.At(kDeep + "/through"), w.At(kDeep + "/through2")); }},
    {"a subtree moved through the mount", true, false, true,
     [](const Where& w) { Rename(w.At(kDeep + "/sub"), w.At("top/sub")); }},
};

using ChangedBeneath = FuseTest;

TEST_P(ChangedBeneath, EachNoticedOnceNothingElse)
{
    const FuseRow& row = *GetParam().row;
    const Identity identity = GetParam().identity;
    const std::string label = std::string("[remote] ") + row.name + " " + IdentityName(identity);
    const Where beneath{Source(), Outside()};
    const Where through{Mount(), Outside()};
    MakeDir(beneath.At("w"));
    WriteFile(beneath.At("w/keep"), "kept\n");
    MakeDirs(beneath.At(kDeep));
    MakeDirs(beneath.At("aside/sub/a/b"));
    WriteFile(beneath.At("aside/sub/a/file"));
    MakeDirs(Outside() + "/in/x/y");
    WriteFile(Outside() + "/in/x/file");
    ASSERT_FALSE(HasFailure());

    const std::string typed = Typed();
    std::unique_ptr<Session> session;
    Watch(&session);
    if (HasFatalFailure() || IsSkipped())
        return;
    Program& program = session->program;
    Observer& observer = session->observer;
    Ledger& ledger = session->ledger;
    const int pollThreads = observer.PollThreads();

    double slowest[kKinds] = {0, 0};
    for (const Change& change : kChanges)
    {
        const size_t offset = observer.Written();
        if (change.directory)
            ledger.Before(Kind::Directory, offset);
        if (change.tree)
            ledger.Before(Kind::Tree, offset);
        const Clock::time_point made = Clock::now();
        const int failures = Failures();
        change.make(change.through ? through : beneath);
        ASSERT_EQ(Failures(), failures) << change.what;
        const std::string what = std::string(change.what) + (change.through ? "" : " beneath the mount");
        if (!change.through)
        {
            // The poll's notices within the deadline, then its rounds.
            for (const auto& [due, kind, text, deadline] :
                 {std::tuple{change.directory, Kind::Directory, DirectoryNotice(typed), kDirectoryDeadline},
                  std::tuple{change.tree, Kind::Tree, TreeNotice(Mount()), kTreeDeadline}})
            {
                double seconds = 0;
                if (!due)
                    continue;
                EXPECT_TRUE(AwaitText(program, text, offset, deadline, made, &seconds)) << what;
                slowest[static_cast<int>(kind)] = std::max(slowest[static_cast<int>(kind)], seconds);
            }
            ASSERT_TRUE(observer.AwaitPollRounds(change.directory || change.tree ? kRoundsAfterNotice
                                                                                  : kRoundsAfterNone))
                << what;
        }
        // Through the mount: judged at the quiet moment, which the poll's
        // rest does not delay: the kernel's notice must be there by then.
        ASSERT_TRUE(ledger.Close(what));
        int notices[kKinds] = {0, 0};
        for (const Notice& notice : ledger.Last())
            ++notices[static_cast<int>(notice.kind)];
        EXPECT_EQ(notices[0], change.directory ? 1 : 0) << what << ": directory notices";
        EXPECT_EQ(notices[1], change.tree ? 1 : 0) << what << ": tree notices";
        if (change.through)
        {
            // The poll sees the same change in its next rounds: no second
            // notice.
            ASSERT_TRUE(observer.AwaitPollRounds(kRoundsAfterNone)) << what;
            ASSERT_TRUE(ledger.Close(std::string("the poll's rounds after ") + what));
        }
    }
    ASSERT_TRUE(observer.AwaitPollRounds(kRoundsAtTheEnd));
    ASSERT_TRUE(ledger.Close("nothing changed for " + std::to_string(kRoundsAtTheEnd) + " rounds"));
    EXPECT_EQ(program.Stderr(), "");

    // The watched directory removed beneath the mount: its notice, then the
    // re-arm's report, as when it is removed locally.
    RemoveTree(beneath.At("w"));
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status));
    const std::string notice = DirectoryNotice(typed);
    const std::string& out = program.Stdout();
    EXPECT_TRUE(out.size() >= notice.size() && out.compare(out.size() - notice.size(), notice.size(), notice) == 0)
        << "stdout: " << testsupport::Escape(out);
    EXPECT_EQ(program.Stderr(), NamedReport(typed, ENOENT, kRearm, 2, kNotFound));
    EXPECT_TRUE(ExitedWith(status, 2));

    printf("%s: %d poll threads; %zu changes; notices: %ld directory, %ld tree; slowest beneath the mount: "
           "directory %.2f s, tree %.2f s; misses: %ld; false notices: %ld\n",
           label.c_str(), pollThreads, kChanges.size(), ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree),
           slowest[0], slowest[1], ledger.Misses(), ledger.FalseNotices());
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
}

// The directory watch follows the directory, not its name: renamed through
// the mount, the watched directory is still watched, for what changes
// beneath the mount as well.
TEST_P(ChangedBeneath, WatchedDirectoryRenamedThroughTheMount)
{
    MakeDir(Source() + "/w");
    MakeDirs(Source() + "/top");
    ASSERT_FALSE(HasFailure());
    const std::string typed = Typed();
    std::unique_ptr<Session> watching;
    Watch(&watching);
    if (HasFatalFailure() || IsSkipped())
        return;
    Session& session = *watching;
    Ledger& ledger = session.ledger;

    ledger.Before(Kind::Tree);
    Rename(typed, Mount() + "/top/w2");
    ASSERT_TRUE(ledger.Close("the watched directory renamed through the mount"));
    const size_t offset = session.observer.Written();
    ledger.Before(Kind::Directory, offset);
    const Clock::time_point made = Clock::now();
    WriteFile(Source() + "/top/w2/f");
    double seconds = 0;
    EXPECT_TRUE(AwaitText(session.program, DirectoryNotice(typed), offset, kDirectoryDeadline, made, &seconds))
        << "a file made beneath the mount in the renamed watched directory";
    ASSERT_TRUE(session.observer.AwaitPollRounds(kRoundsAfterNotice));
    ASSERT_TRUE(ledger.Close("a file made beneath the mount in the renamed watched directory"));
    EXPECT_TRUE(session.program.Running());
    EXPECT_EQ(session.program.Stderr(), "");
    ExpectNoMissNorFalseNotice(ledger);
}

INSTANTIATE_TEST_SUITE_P(Fuse, ChangedBeneath, testing::ValuesIn(Cases(kFuseRows)), CaseName());

// Where the kernel's caches hold a directory's times longer than a round,
// a subtree moved beneath the mount: each look goes past the caches (by a
// descriptor held open, or, with a limit of descriptors too low to hold
// any, by name, asked again where the caches answered), so that each move
// is found, and found whole: one tree notice, its other side found before
// or after it giving none. Moved there and back, and nothing follows
// either over many rounds.
const std::vector<FuseRow> kCachingRows = {{"bindfs_cached", {"bindfs"}, MountBindfsCaching},
                                           {"bindfs_cached_by_name", {"bindfs"}, MountBindfsCaching, 256}};
// Rounds enough for either side of a move to have been looked at again.
constexpr int kRoundsPastTheCaches = 18;

using CachedBeneath = FuseTest;

TEST_P(CachedBeneath, SubtreeMovedIsOneTreeNotice)
{
    MakeDir(Source() + "/w");
    MakeDirs(Source() + "/" + kDeep);
    MakeDirs(Source() + "/aside/sub/a/b");
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<Session> watching;
    Watch(&watching);
    if (HasFatalFailure() || IsSkipped())
        return;
    Session& session = *watching;
    const std::string aside = Source() + "/aside/sub";
    const std::string deep = Source() + "/" + kDeep + "/sub";
    for (const auto& [from, to] : {std::pair{aside, deep}, std::pair{deep, aside}})
    {
        const std::string what = "a subtree moved beneath the mount to " + to.substr(Source().size() + 1);
        const size_t offset = session.observer.Written();
        session.ledger.Before(Kind::Tree, offset);
        const Clock::time_point made = Clock::now();
        Rename(from, to);
        double seconds = 0;
        EXPECT_TRUE(AwaitText(session.program, TreeNotice(Mount()), offset, kTreeDeadline, made, &seconds)) << what;
        ASSERT_TRUE(session.observer.AwaitPollRounds(kRoundsPastTheCaches)) << what;
        ASSERT_TRUE(session.ledger.Close(what));
        const std::vector<Notice>& notices = session.ledger.Last();
        const auto trees =
            std::count_if(notices.begin(), notices.end(), [](const Notice& notice) { return notice.kind == Kind::Tree; });
        EXPECT_EQ(trees, 1) << what << ": tree notices";
    }
    EXPECT_TRUE(session.program.Running());
    EXPECT_EQ(session.program.Stderr(), "");
    ExpectNoMissNorFalseNotice(session.ledger);
}

INSTANTIATE_TEST_SUITE_P(Fuse, CachedBeneath, testing::ValuesIn(Cases(kCachingRows)), CaseName());

// ---------------------------------------------------------------------------
// The FUSE daemon stopped.

using DaemonStopped = FuseTest;

// A poll thread held by the stopped daemon: in one call for half a second.
testing::AssertionResult AwaitPollHeld(Observer& observer)
{
    const Clock::time_point end = Clock::now() + kDeadline;
    while (Clock::now() < end)
        if (observer.PollThreadsHeld(500ms) > 0)
            return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no poll thread was held by the stopped daemon";
}

TEST_P(DaemonStopped, CtrlCEndsTheProgramAndTheWatchesComeBack)
{
    const FuseRow& row = *GetParam().row;
    const Identity identity = GetParam().identity;
    MakeDir(Source() + "/w");
    MakeDirs(Source() + "/top/a");
    ASSERT_FALSE(HasFailure());
    const std::string typed = Mount() + "/w";

    // Stopped, then going on again: the kernel's watch and the poll both
    // work as before.
    {
        std::unique_ptr<Session> watching;
        Watch(&watching);
        if (HasFatalFailure() || IsSkipped())
            return;
        Session& session = *watching;
        Observer& observer = session.observer;
        Ledger& ledger = session.ledger;
        ASSERT_EQ(kill(daemon_, SIGSTOP), 0) << strerror(errno);
        ASSERT_TRUE(AwaitPollHeld(observer));
        EXPECT_TRUE(observer.WaitingForChanges()) << "the program's wait is held by the stopped daemon";
        ASSERT_EQ(kill(daemon_, SIGCONT), 0) << strerror(errno);
        ASSERT_TRUE(ledger.Skip());  // whatever the poll's round found held up

        ledger.Before(Kind::Directory);
        WriteFile(typed + "/through");
        ASSERT_TRUE(ledger.Close("a file made through the mount after SIGCONT"));
        const size_t offset = observer.Written();
        ledger.Before(Kind::Tree, offset);
        const Clock::time_point made = Clock::now();
        MakeDir(Source() + "/top/a/beneath");
        double seconds = 0;
        EXPECT_TRUE(session.program.Running());
        EXPECT_TRUE(AwaitText(session.program, TreeNotice(Mount()), offset, kTreeDeadline, made, &seconds));
        ASSERT_TRUE(observer.AwaitPollRounds(kRoundsAfterNotice));
        ASSERT_TRUE(ledger.Close("a directory made beneath the mount after SIGCONT"));
        EXPECT_EQ(session.program.Stderr(), "");
        ExpectNoMissNorFalseNotice(ledger);
    }

    // Stopped: Ctrl+C ends the program all the same.
    Program program(WatchLaunch(typed, identity));
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
    Observer observer(program);
    ASSERT_TRUE(observer.Settle());
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0) << strerror(errno);
    ASSERT_TRUE(AwaitPollHeld(observer));
    const Clock::time_point interrupted = Clock::now();
    program.Signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status)) << "Ctrl+C did not end the program while the FUSE daemon was stopped";
    const double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << DescribeStatus(status);
    ASSERT_EQ(kill(daemon_, SIGCONT), 0) << strerror(errno);
    printf("[remote] %s %s: daemon stopped, the program ended %.3f s after SIGINT (%s); the mount then went cleanly\n",
           row.name, IdentityName(identity), seconds, DescribeStatus(status).c_str());
    fflush(stdout);
    // TearDown: the mount goes and the daemon ends by itself, or it fails.
}

// The fault needs a daemon that a signal stops: bindfs is one.
const std::vector<FuseRow> kStoppedRows(kFuseRows.begin(), kFuseRows.begin() + 1);
INSTANTIATE_TEST_SUITE_P(Fuse, DaemonStopped, testing::ValuesIn(Cases(kStoppedRows)), CaseName());

// ---------------------------------------------------------------------------
// The table of filesystem types, faked on the sandbox's tmpfs.

constexpr unsigned long kFuseMagic = 0x65735546;

struct TypeRow {
    const char* name;   // in test names
    const char* type;   // as the mount table names it
    unsigned long magic;  // statfs's f_type
    bool polls;
};

const std::vector<TypeRow> kTypeRows = {
    {"nfs", "nfs", 0x6969, true},
    {"nfs4", "nfs4", 0x6969, true},
    {"cifs", "cifs", 0xff534d42, true},
    {"smb3", "smb3", 0xfe534d42, true},
    {"9p", "9p", 0x01021997, true},
    {"ceph", "ceph", 0x00c36400, true},
    {"fuse_sshfs", "fuse.sshfs", kFuseMagic, true},
    // A local block device through FUSE (ntfs-3g): every change passes this kernel.
    {"fuseblk", "fuseblk", kFuseMagic, false},
    {"ext4", "ext4", 0xef53, false},
};

// The shim, copied where uid 65534 can load it.
const std::string& Shim()
{
    static const std::string shim = [] {
        const std::string dir = MountPoint() + "/.remote-tools";
        const std::string path = dir + "/fstype-shim.so";
        if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || !CopyExecutable(DIRWATCH_FSTYPE_SHIM, path, O_TRUNC))
            return std::string();
        return path;
    }();
    return shim;
}

// Which interfaces the process holds: whether a fanotify group is among them.
bool HoldsFanotify(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; ++fd)
    {
        char target[64];
        const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[fanotify]")
            return true;
    }
    return false;
}

using FilesystemType = IdentityRowTest<TypeRow>;

TEST_P(FilesystemType, PollsWhereTheKernelCannotSee)
{
    const TypeRow& row = *GetParam().row;
    const Identity identity = GetParam().identity;
    ASSERT_NE(Shim(), "") << "the shim could not be copied: " << strerror(errno);
    MakeDir(At("mark"), 0777);
    ChangeMode(At("mark"), 0777);
    MakeDir(At("w"));
    MakeDirs(At("t/a/b"));
    const std::string typed = At("w");

    Launch launch = WatchLaunch(typed, identity);
    launch.env = {Preload(Shim()), std::string("DIRWATCH_SHIM_FSTYPE=") + row.type,
                  "DIRWATCH_SHIM_MAGIC=" + std::to_string(row.magic), "DIRWATCH_SHIM_PATH=" + typed,
                  "DIRWATCH_SHIM_MARK=" + At("mark/calls")};
    Session session(launch, typed, MountPoint());
    ASSERT_TRUE(session.Start());
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;

    // The shim bit: the program got the faked type, and for FUSE (whose
    // magic does not tell the subtype) the faked mount table too.
    const std::string marks = ReadText(At("mark/calls"));
    EXPECT_NE(marks.find("statfs dirwatch\n"), std::string::npos) << "marks: " << marks;
    if (row.magic == kFuseMagic)
    {
        EXPECT_NE(marks.find("mountinfo dirwatch\n"), std::string::npos) << "marks: " << marks;
    }

    const int pollThreads = observer.PollThreads();
    EXPECT_EQ(pollThreads > 0, row.polls) << pollThreads << " " << testsupport::kPollThread << " threads";
    // Where the filesystem is local, the privileged tree watch stays one
    // fanotify mark.
    const bool fanotify = HoldsFanotify(program.Pid());
    if (!row.polls && identity == Identity::Privileged)
    {
        EXPECT_TRUE(fanotify) << "no fanotify group for the tree";
    }

    ledger.Before(Kind::Directory);
    WriteFile(typed + "/file");
    ASSERT_TRUE(ledger.Close("a file made in the watched directory"));
    ledger.Before(Kind::Tree);
    MakeDir(At("t/a/b/c"));
    ASSERT_TRUE(ledger.Close("a directory made deep in the tree"));
    if (pollThreads > 0)
    {
        // The poll's rounds over the unchanged tmpfs find nothing.
        ASSERT_TRUE(observer.AwaitPollRounds(kRoundsAfterNone));
        ASSERT_TRUE(ledger.Close("the poll's rounds after the changes"));
    }
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Stderr(), "");
    printf("[remote] %s %s: %d poll threads, tree over %s; notices: %ld directory, %ld tree; misses: %ld; false "
           "notices: %ld\n",
           IdentityName(identity), row.type, pollThreads, fanotify ? "fanotify" : "inotify",
           ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree), ledger.Misses(), ledger.FalseNotices());
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
}

INSTANTIATE_TEST_SUITE_P(Types, FilesystemType, testing::ValuesIn(Cases(kTypeRows)), CaseName());

}  // namespace
}  // namespace e2e
