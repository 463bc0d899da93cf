// End-to-end tests of dirwatch's failures: a watch that cannot be created,
// for want of inotify watches or instances too (and with few instances or
// watches left, the share of them the tree leaves to others, the tree
// polled past its watches), a watch that cannot be re-armed once its
// directory is gone, and the message box that waits for a person only
// where one can answer.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

int StatusFor(unsigned code)
{
    return code == 0 ? 1 : code > 255 ? 255 : static_cast<int>(code);
}

// Restores what a case changed outside its own directory, however it ends.
class Restore {
public:
    explicit Restore(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~Restore()
    {
        if (undo_)
            undo_();
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    std::function<void()> undo_;
};

// ---------------------------------------------------------------------------
// A watch that cannot be created: the line that names the path and the
// reason, then the report, on standard error, nothing on standard output,
// the code as the exit status.

struct CreateFailureRow {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // in the case directory
    std::string typed;                                     // run from the case directory
    const char* label;
    unsigned code;
    const char* text;
    int err;  // behind the code, as the naming line says it
    bool unprivilegedOnly;
    // Changes the tree's root for the run; undone afterwards.
    mode_t mountMode = 0;
};

void Nothing(const std::string&) {}

// Bad arguments (a missing directory or parent, a file, the empty string,
// names and paths too long, an unreadable directory...) are in the table of
// badinput_test.cpp; these are failures of what lies around the argument.
const std::vector<CreateFailureRow> kCreateFailureRows = {
    {"SymlinkLoop",
     [](const std::string& d) {
         if (symlink("loop", (d + "/loop").c_str()) != 0)
             ADD_FAILURE() << "symlink: " << strerror(errno);
     },
     "loop", kFirstWatch, 1921, kCannotResolve, ELOOP, false},
    {"ThroughAClosedDirectory",
     [](const std::string& d) {
         MakeDir(d + "/closed", 0700);
         MakeDir(d + "/closed/w");
     },
     "closed/w", kFirstWatch, 5, kAccessDenied, EACCES, true},
    // The directory itself can be watched, but the root of its tree cannot
    // be read.
    {"UnreadableTreeRoot", [](const std::string& d) { MakeDir(d + "/w"); }, "w", kTreeWatch, 5, kAccessDenied,
     EACCES, true, 0711},
};

class CreateFailure : public IdentityRowTest<CreateFailureRow> {};

TEST_P(CreateFailure, ReportsAndExitsWithTheCode)
{
    const CreateFailureRow& row = *GetParam().row;
    row.prepare(Case());
    std::function<void()> undo;
    if (row.mountMode != 0)
    {
        ChangeMode(MountPoint(), row.mountMode);
        undo = [] { ChangeMode(MountPoint(), 0755); };
    }
    Restore restore(undo);

    Launch launch;
    launch.args = {row.typed};
    launch.identity = GetParam().identity;
    launch.cwd = Case();
    Program program(launch);
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status));
    EXPECT_EQ(program.Stdout(), "");
    // The path of the watch that failed: the directory's as typed, the
    // tree's root.
    const std::string path = std::string(row.label) == kTreeWatch ? MountPoint() : row.typed;
    EXPECT_EQ(program.Stderr(), NamedReport(path, row.err, row.label, row.code, row.text));
    EXPECT_TRUE(ExitedWith(status, StatusFor(row.code)));
}

INSTANTIATE_TEST_SUITE_P(BadPaths, CreateFailure, testing::ValuesIn(Cases(kCreateFailureRows)), CaseName());

// ---------------------------------------------------------------------------
// Past the limit of inotify watches: the tree takes what the limit leaves
// it less a reserve for the user's other programs (a tenth of the limit),
// polls the directories past that and says so in one line; only with no
// watch at all for the directory or the tree's root, before the report
// (1816, status 255), one line says which limit ran out, and counts the
// watches the program holds itself apart from those of this user's other
// programs. The limit is lowered in a user namespace of the test's own, in
// which uid 65534 is itself; only the program as uid 65534 takes inotify
// for its tree.

// Reads one byte from fd: whether it came.
bool ReadByte(int fd, char* byte)
{
    ssize_t n;
    do
        n = read(fd, byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// A user namespace that maps root and uid 65534 onto themselves, with one
// of its per-user inotify limits lowered (max_inotify_<which>: "watches" or
// "instances"); held by a descriptor.
class InotifyLimitNamespace {
public:
    InotifyLimitNamespace(const char* lpWhich, int limit)
    {
        const std::string file = std::string("/proc/sys/user/max_inotify_") + lpWhich;
        const std::string value = std::to_string(limit);
        int toKeeper[2];
        int fromKeeper[2];
        if (pipe2(toKeeper, O_CLOEXEC) != 0 || pipe2(fromKeeper, O_CLOEXEC) != 0)
        {
            problem_ = std::string("pipe2: ") + strerror(errno);
            return;
        }
        const pid_t keeper = fork();
        if (keeper == 0)
        {
            // Made here, set from inside once its ids are mapped.
            char byte = 0;
            if (unshare(CLONE_NEWUSER) != 0 || write(fromKeeper[1], "u", 1) != 1 || !ReadByte(toKeeper[0], &byte))
                _exit(1);
            const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            const bool set = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
            _exit(set && write(fromKeeper[1], "s", 1) == 1 ? 0 : 1);
        }
        close(toKeeper[0]);
        close(fromKeeper[1]);
        char byte = 0;
        if (keeper < 0 || !ReadByte(fromKeeper[0], &byte))
            problem_ = "no user namespace could be made";
        const std::string proc = "/proc/" + std::to_string(keeper);
        const std::string map = "0 0 1\n" + std::to_string(kNobody) + " " + std::to_string(kNobody) + " 1\n";
        if (problem_.empty())
        {
            for (const char* lpMap : {"/uid_map", "/gid_map"})
            {
                const int fd = open((proc + lpMap).c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, map.data(), map.size()) != static_cast<ssize_t>(map.size()))
                    problem_ = "writing " + proc + lpMap + ": " + strerror(errno);
                if (fd >= 0)
                    close(fd);
            }
        }
        if (problem_.empty() && (fd_ = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            problem_ = "opening " + proc + "/ns/user: " + strerror(errno);
        if (problem_.empty() && (write(toKeeper[1], "g", 1) != 1 || !ReadByte(fromKeeper[0], &byte)))
            problem_ = "the limit of the namespace could not be set";
        close(toKeeper[1]);
        close(fromKeeper[0]);
        int status = 0;
        while (keeper > 0 && waitpid(keeper, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    ~InotifyLimitNamespace()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    InotifyLimitNamespace(const InotifyLimitNamespace&) = delete;
    InotifyLimitNamespace& operator=(const InotifyLimitNamespace&) = delete;

    int Fd() const { return fd_; }
    const std::string& Problem() const { return problem_; }

private:
    int fd_ = -1;
    std::string problem_;
};

// Enters the namespace and becomes uid 65534: in a child, system calls only.
bool BecomeNobodyIn(int nsFd)
{
    return setns(nsFd, CLONE_NEWUSER) == 0 && DropTo(kNobody) == 0;
}

// Another program of uid 65534 in the namespace that holds one inotify
// watch of each directory until it is destroyed.
class WatchHolder {
public:
    WatchHolder(int nsFd, const std::vector<std::string>& dirs)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(release_[1]);
            if (getppid() != parent || !BecomeNobodyIn(nsFd))
                _exit(1);
            const int fd = inotify_init1(IN_CLOEXEC);
            for (const std::string& dir : dirs)
                if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0)
                    _exit(1);
            char byte = 0;
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            ReadByte(release_[0], &byte);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        release_[0] = -1;
        char byte = 0;
        holding_ = pid_ > 0 && ReadByte(ready[0], &byte);
        close(ready[0]);
    }
    ~WatchHolder()
    {
        if (release_[1] >= 0)
            close(release_[1]);
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    WatchHolder(const WatchHolder&) = delete;
    WatchHolder& operator=(const WatchHolder&) = delete;

    bool Holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

struct LimitRow {
    const char* name;
    int limit;         // user.max_inotify_watches in the namespace
    int treeDirs;      // the directories of the tree, its root and the watched one included
    int heldByOthers;  // watches another program of the same user holds
    // Watches of an inotify instance the program inherits from the process
    // that started it: not its own, as that process's.
    int inherited;
    bool grows;  // a directory made in the tree once the program waits
    // Where it ends with the report, the watch that fails; nullptr where
    // it watches on, some of its directories polled.
    const char* label;
    const char* said;  // the line after "dirwatch: "
    bool unprivilegedOnly = true;
};

// A tenth of 8 is no reserve: the tree takes every watch it can have, and
// polls the directories past them.
const std::vector<LimitRow> kLimitRows = {
    {"TreeMoreThanTheLimit", 8, 10, 0, 0, false, nullptr,
     "3 of 10 directories are polled, having no inotify watch: user.max_inotify_watches (8) leaves the tree 7, "
     "beside 1 held by this user's other watches; a change in a polled directory shows within about 0.3 s; sysctl "
     "user.max_inotify_watches=12 would give every directory its watch"},
    // The directory watch, made first, holds the one the tree lacks.
    {"TreeAndTheProgramsOwnWatch", 8, 8, 0, 0, false, nullptr,
     "1 of 8 directories are polled, having no inotify watch: user.max_inotify_watches (8) leaves the tree 7, "
     "beside 1 held by this user's other watches; a change in a polled directory shows within about 0.3 s; sysctl "
     "user.max_inotify_watches=9 would give every directory its watch"},
    {"TreeGrowsPastTheLimit", 8, 7, 0, 0, true, nullptr,
     "1 of 8 directories are polled, having no inotify watch: user.max_inotify_watches (8) leaves the tree 7, "
     "beside 1 held by this user's other watches; a change in a polled directory shows within about 0.3 s; sysctl "
     "user.max_inotify_watches=9 would give every directory its watch"},
    {"TreeAndAnotherProgramsWatches", 8, 5, 3, 0, false, nullptr,
     "1 of 5 directories are polled, having no inotify watch: user.max_inotify_watches (8) leaves the tree 4, "
     "beside 4 held by this user's other watches; a change in a polled directory shows within about 0.3 s; sysctl "
     "user.max_inotify_watches=9 would give every directory its watch"},
    {"TreeBesideAnInheritedInstance", 8, 5, 0, 3, false, nullptr,
     "1 of 5 directories are polled, having no inotify watch: user.max_inotify_watches (8) leaves the tree 4, "
     "beside 4 held by this user's other watches; a change in a polled directory shows within about 0.3 s; sysctl "
     "user.max_inotify_watches=9 would give every directory its watch"},
    // What still fails: no watch at all, for the directory or for the
    // tree's root.
    {"DirectoryWhileAnotherProgramHoldsThemAll", 8, 3, 8, 0, false, kFirstWatch,
     "the directory needs 1 inotify watch; with the watches this user's other programs hold, that is more than "
     "user.max_inotify_watches (8) allows"},
    {"TreeRootWhileAnotherProgramHoldsTheRest", 8, 3, 7, 0, false, kTreeWatch,
     "the tree needs at least 1 inotify watch and this program holds 1 more; with the watches this user's other "
     "programs hold, that is more than user.max_inotify_watches (8) allows"},
};

class WatchLimit : public IdentityRowTest<LimitRow> {};

TEST_P(WatchLimit, PollsPastTheLimitOrSaysWhichLimitAndWhoHoldsTheWatches)
{
    const LimitRow& row = *GetParam().row;
    MakeDirs(At("vol"));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(At("vol")));
    MakeDir(At("vol/w"));
    for (int i = 2; i < row.treeDirs; ++i)
        MakeDir(At("vol/d" + std::to_string(i)));
    std::vector<std::string> held;
    std::vector<std::string> inherited;
    MakeDir(At("held"));
    for (int i = 0; i < row.heldByOthers + row.inherited; ++i)
    {
        (i < row.heldByOthers ? held : inherited).push_back(At("held/h" + std::to_string(i)));
        MakeDir(At("held/h" + std::to_string(i)));
    }

    InotifyLimitNamespace ns("watches", row.limit);
    if (!ns.Problem().empty())
        SUPPORT_SKIP_OR_FAIL("no user namespace with a lowered watch limit: " + ns.Problem());
    WatchHolder holder(ns.Fd(), held);
    ASSERT_TRUE(holder.Holding()) << "the other program could not take its watches";

    Launch launch = WatchLaunch(At("vol/w"), GetParam().identity);
    const int nsFd = ns.Fd();
    launch.inChild = [nsFd] {
        if (setns(nsFd, CLONE_NEWUSER) != 0)
            _exit(122);
    };
    if (row.inherited > 0)
    {
        // The child becomes uid 65534 itself, so that the instance it leaves
        // open for the program is that user's.
        launch.identity = Identity::Privileged;
        launch.inChild = [nsFd, inherited] {
            if (!BecomeNobodyIn(nsFd))
                _exit(122);
            const int fd = inotify_init1(0);
            for (const std::string& dir : inherited)
                if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0)
                    _exit(123);
        };
    }
    Program program(launch);
    const std::string line = std::string("dirwatch: ") + row.said + "\n";
    if (row.label != nullptr)
    {
        int status = 0;
        ASSERT_TRUE(program.WaitExit(&status));
        EXPECT_EQ(program.Stdout(), "");
        EXPECT_EQ(program.Stderr(), line + ReportText(row.label, 1816, kNoQuota));
        EXPECT_TRUE(ExitedWith(status, 255));
        return;
    }
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
    if (row.grows)
    {
        MakeDir(At("vol/new"));
        EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    }
    program.Read(0);
    EXPECT_EQ(program.Stderr(), line);
    EXPECT_TRUE(program.Running()) << "it ended: " << program.Stderr();
    program.Kill();
}

INSTANTIATE_TEST_SUITE_P(OutOfWatches, WatchLimit, testing::ValuesIn(Cases(kLimitRows)), CaseName());

// The inode numbers of the directories that the inotify instances of pid
// watch: one for each line "inotify wd:" of their fdinfo.
std::vector<unsigned long> WatchedInodes(pid_t pid)
{
    std::vector<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr)
        return inodes;
    while (const struct dirent* entry = readdir(fds))
    {
        FILE* file = fopen((dir + "/" + entry->d_name).c_str(), "re");
        if (file == nullptr)
            continue;
        char line[512];
        unsigned long inode = 0;
        while (fgets(line, sizeof line, file) != nullptr)
            if (sscanf(line, "inotify wd:%*x ino:%lx", &inode) == 1)
                inodes.push_back(inode);
        fclose(file);
    }
    closedir(fds);
    return inodes;
}

unsigned long InodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// 3,053 directories under a limit of 500: the directory watch takes one,
// the tree what is left (499) less the reserve of 50, 449, and polls the
// other 2,604, the deepest; the 50 stay free for a program started after.
// A change in a watched directory and one in a polled directory are seen
// (and the polled one earns a watch), a directory moved from the polled
// part into the watched one and another the other way stay covered, and
// through it all the program holds its 449 watches of the tree's
// directories, and says its line once.
TEST_F(SandboxTest, PastTheWatchLimitPollsTheDeepestAndLeavesTheReserve)
{
    RequireIdentity(Identity::Unprivileged);
    MakeDirs(At("vol"));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(At("vol")));
    MakeDir(At("vol/w"));
    MakeDir(At("vol/t"));
    std::vector<std::string> leaves;
    for (int i = 0; i < 50; ++i)
    {
        MakeDir(At("vol/t/" + std::to_string(i)));
        for (int j = 0; j < 60; ++j)
        {
            leaves.push_back(At("vol/t/" + std::to_string(i) + "/" + std::to_string(j)));
            MakeDir(leaves.back());
        }
    }
    std::vector<std::string> reserve;
    MakeDir(At("held"));
    for (int i = 0; i < 50; ++i)
    {
        reserve.push_back(At("held/h" + std::to_string(i)));
        MakeDir(reserve.back());
    }
    InotifyLimitNamespace ns("watches", 500);
    if (!ns.Problem().empty())
        SUPPORT_SKIP_OR_FAIL("no user namespace with a lowered watch limit: " + ns.Problem());
    Launch launch = WatchLaunch(At("vol/w"), Identity::Unprivileged);
    const int nsFd = ns.Fd();
    launch.inChild = [nsFd] {
        if (setns(nsFd, CLONE_NEWUSER) != 0)
            _exit(122);
    };
    Program program(launch);
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
    const std::string line =
        "dirwatch: 2604 of 3053 directories are polled, having no inotify watch: user.max_inotify_watches (500) "
        "leaves the tree 449, beside 1 held by this user's other watches and 50 kept free for this user's other "
        "programs; a change in a polled directory shows within about 0.3 s; sysctl user.max_inotify_watches=3393 "
        "would give every directory its watch\n";

    // Which directories have a watch: the tree's 449 (the root, w, t and
    // the 50 below it among them) and the directory watch's one of w.
    const auto watched = [&program] {
        std::vector<unsigned long> inodes = WatchedInodes(program.Pid());
        std::sort(inodes.begin(), inodes.end());
        return inodes;
    };
    const auto has = [](const std::vector<unsigned long>& inodes, const std::string& path) {
        return std::binary_search(inodes.begin(), inodes.end(), InodeOf(path));
    };
    std::vector<unsigned long> inodes = watched();
    EXPECT_EQ(inodes.size(), 450u);
    for (const char* lpShallow : {"vol", "vol/w", "vol/t", "vol/t/0", "vol/t/49"})
        EXPECT_TRUE(has(inodes, At(lpShallow))) << lpShallow << " has no watch";
    std::vector<std::string> polled;
    std::vector<std::string> watchedLeaves;
    for (const std::string& leaf : leaves)
        (has(inodes, leaf) ? watchedLeaves : polled).push_back(leaf);
    EXPECT_EQ(polled.size(), 2604u);
    ASSERT_GE(watchedLeaves.size(), 2u);
    ASSERT_GE(polled.size(), 2u);

    {
        // The reserve: another program gets its 50 watches.
        WatchHolder holder(ns.Fd(), reserve);
        EXPECT_TRUE(holder.Holding()) << "a program started after it found no watches free";
    }

    // Made in a watched directory, in a polled one; the polled one, where
    // changes come, earns a watch, and a watched one quiet since the start
    // goes to the poll in its place.
    MakeDir(watchedLeaves[0] + "/new");
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    MakeDir(polled[0] + "/new");
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    for (int wait = 0; wait < 100 && !has(watched(), polled[0]); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inodes = watched();
    EXPECT_TRUE(has(inodes, polled[0])) << "the polled directory that changed has no watch";
    EXPECT_EQ(inodes.size(), 450u);

    // A polled directory moved into a watched one, a watched one into a
    // polled one; what is made in each after is seen.
    std::string intoWatched;
    std::string intoPolled;
    std::string fromPolled;
    std::string fromWatched;
    for (const std::string& leaf : leaves)
    {
        if (leaf == polled[0] || leaf == watchedLeaves[0])
            continue;
        const bool hasWatch = has(inodes, leaf);
        if (hasWatch && intoWatched.empty())
            intoWatched = leaf + "/moved";
        else if (hasWatch && fromWatched.empty())
            fromWatched = leaf;
        else if (!hasWatch && fromPolled.empty())
            fromPolled = leaf;
        else if (!hasWatch && intoPolled.empty())
            intoPolled = leaf + "/moved";
    }
    ASSERT_FALSE(intoWatched.empty() || fromWatched.empty() || fromPolled.empty() || intoPolled.empty());
    MakeDir(fromPolled + "/inside");
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    ASSERT_EQ(rename(fromPolled.c_str(), intoWatched.c_str()), 0) << strerror(errno);
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    ASSERT_EQ(rename(fromWatched.c_str(), intoPolled.c_str()), 0) << strerror(errno);
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    MakeDir(intoWatched + "/inside/new");
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    MakeDir(intoPolled + "/new");
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));

    // Idle, nothing is noticed; the watches are still 449, all of
    // directories of the tree, beside the directory watch's. (The watched
    // directory that left the watched part leaves its place unknown to the
    // kernel's events: a walk of the whole tree finds it, which keeps the
    // polled directories polled and the watches where they were.)
    EXPECT_TRUE(program.ExpectQuiet());
    inodes = watched();
    EXPECT_EQ(inodes.size(), 450u);
    std::vector<unsigned long> tree;
    for (const char* lpTop : {"vol", "vol/w", "vol/t"})
        tree.push_back(InodeOf(At(lpTop)));
    for (int i = 0; i < 50; ++i)
        tree.push_back(InodeOf(At("vol/t/" + std::to_string(i))));
    for (const std::string& leaf : leaves)
        if (const unsigned long inode = InodeOf(leaf); inode != 0)
            tree.push_back(inode);
    for (const std::string& made : {intoWatched, intoPolled, intoWatched + "/inside", intoWatched + "/inside/new",
                                    intoPolled + "/new", watchedLeaves[0] + "/new", polled[0] + "/new"})
        if (const unsigned long inode = InodeOf(made); inode != 0)
            tree.push_back(inode);
    std::sort(tree.begin(), tree.end());
    for (const unsigned long inode : inodes)
        EXPECT_TRUE(std::binary_search(tree.begin(), tree.end(), inode)) << "a watch of inode " << inode
                                                                         << " outside the tree";
    program.Read(0);
    EXPECT_EQ(program.Stderr(), line);
    program.Kill();
}

// ---------------------------------------------------------------------------
// Few inotify instances left: the tree takes at most half of those still
// free beyond its first and leaves the rest to the user's other programs;
// with none left for the tree, the line that says so and the report (1816,
// status 255). Root watches the tree by fanotify: its two instances are all
// it holds.

// Another program of uid 65534 in the namespace that holds `count` inotify
// instances until it is destroyed; asked, it makes as many more as it can
// and closes them again.
class InstanceHolder {
public:
    InstanceHolder(int nsFd, int count)
    {
        int ask[2];
        int answer[2];
        if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ask[1]);
            close(answer[0]);
            if (getppid() != parent || !BecomeNobodyIn(nsFd))
                _exit(1);
            for (int i = 0; i < count; ++i)
                if (inotify_init1(IN_CLOEXEC) < 0)
                    _exit(1);
            char byte = 0;
            if (write(answer[1], "r", 1) != 1)
                _exit(1);
            while (ReadByte(ask[0], &byte))
            {
                int made[4096];
                int more = 0;
                while (more < 4096 && (made[more] = inotify_init1(IN_CLOEXEC)) >= 0)
                    ++more;
                for (int k = 0; k < more; ++k)
                    close(made[k]);
                const unsigned char reply = static_cast<unsigned char>(std::min(more, 255));
                if (write(answer[1], &reply, 1) != 1)
                    _exit(1);
            }
            _exit(0);
        }
        close(ask[0]);
        close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
        char byte = 0;
        holding_ = pid_ > 0 && ReadByte(answer_, &byte);
    }
    ~InstanceHolder()
    {
        if (ask_ >= 0)
            close(ask_);
        if (answer_ >= 0)
            close(answer_);
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    InstanceHolder(const InstanceHolder&) = delete;
    InstanceHolder& operator=(const InstanceHolder&) = delete;

    bool Holding() const { return holding_; }
    // How many more it could make just now; -1 where it did not say.
    int More()
    {
        char byte = 0;
        if (write(ask_, "m", 1) != 1 || !ReadByte(answer_, &byte))
            return -1;
        return static_cast<unsigned char>(byte);
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1;
    int answer_ = -1;
    bool holding_ = false;
};

struct InstanceRow {
    const char* name;
    int limit;  // user.max_inotify_instances in the namespace
    int held;   // by another program of the same user
    // Left free once the program watches (at least); -1: it ends with the
    // report instead.
    int reserve;
    bool unprivilegedOnly = true;
};

// 40 instances, 30 held: the program's two and 8 free, of which the tree
// takes 4; 34 held leave 4, of which it takes 2.
const std::vector<InstanceRow> kInstanceRows = {
    {"EightFreeLeaveFour", 40, 30, 4},
    {"FourFreeLeaveTwo", 40, 34, 2},
    {"TwoLeftAreEnough", 12, 10, 0},
    {"OneLeftIsTooFew", 11, 10, -1},
};

// The directories of the volume: w, the watched one, and 200 more below t,
// so that the tree's instances all hold watches.
void MakeInstanceTree(const std::string& vol)
{
    MakeDir(vol + "/w");
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 10; ++j)
            MakeDirs(vol + "/t/" + std::to_string(i) + "/" + std::to_string(j));
}

// The inotify instances and fanotify groups the process pid holds.
void CountNotifiers(pid_t pid, int& instances, int& groups)
{
    instances = 0;
    groups = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr)
        return;
    while (const struct dirent* entry = readdir(fds))
    {
        char target[64] = {};
        if (readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) < 0)
            continue;
        instances += strcmp(target, "anon_inode:inotify") == 0 ? 1 : 0;
        groups += strcmp(target, "anon_inode:[fanotify]") == 0 ? 1 : 0;
    }
    closedir(fds);
}

class InstanceLimit : public IdentityRowTest<InstanceRow> {};

TEST_P(InstanceLimit, LeavesTheReserveAndWatchesTheWholeTree)
{
    const InstanceRow& row = *GetParam().row;
    MakeDirs(At("vol"));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(At("vol")));
    MakeInstanceTree(At("vol"));
    InotifyLimitNamespace ns("instances", row.limit);
    if (!ns.Problem().empty())
        SUPPORT_SKIP_OR_FAIL("no user namespace with a lowered instance limit: " + ns.Problem());
    InstanceHolder holder(ns.Fd(), row.held);
    ASSERT_TRUE(holder.Holding()) << "the other program could not take its instances";

    Launch launch = WatchLaunch(At("vol/w"), GetParam().identity);
    const int nsFd = ns.Fd();
    launch.inChild = [nsFd] {
        if (setns(nsFd, CLONE_NEWUSER) != 0)
            _exit(122);
    };
    Program program(launch);
    if (row.reserve < 0)
    {
        int status = 0;
        ASSERT_TRUE(program.WaitExit(&status));
        EXPECT_EQ(program.Stdout(), "");
        EXPECT_EQ(program.Stderr(), "dirwatch: no inotify instance is left: user.max_inotify_instances (" +
                                        std::to_string(row.limit) + ") are all held by this user's programs\n" +
                                        ReportText(kTreeWatch, 1816, kNoQuota));
        EXPECT_TRUE(ExitedWith(status, 255));
        return;
    }
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
    // What the program gives back it closes on a thread of its own: the
    // reserve may take a moment to be whole.
    int more = holder.More();
    for (int wait = 0; wait < 100 && more < row.reserve; ++wait)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        more = holder.More();
    }
    int instances = 0;
    int groups = 0;
    CountNotifiers(program.Pid(), instances, groups);
    EXPECT_GE(more, row.reserve) << "the other program can make " << more << " more; the watch holds " << instances;
    MakeDir(At("vol/t/19/9/new"));
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    program.Kill();
}

INSTANTIATE_TEST_SUITE_P(FewInstances, InstanceLimit, testing::ValuesIn(Cases(kInstanceRows)), CaseName());

// As root, fanotify watches the tree: the program holds the directory's
// inotify instance and the one that watches the root, never the tree's.
TEST_F(SandboxTest, AsRootTheTreeTakesNoInotifyInstances)
{
    RequireIdentity(Identity::Privileged);
    if (IsSkipped() || HasFatalFailure())
        return;
    MakeDirs(At("vol"));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(At("vol")));
    MakeInstanceTree(At("vol"));
    Program program(WatchLaunch(At("vol/w"), Identity::Privileged));
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
    int instances = 0;
    int groups = 0;
    CountNotifiers(program.Pid(), instances, groups);
    if (groups == 0)
        SUPPORT_SKIP_OR_FAIL("fanotify does not serve root here");
    EXPECT_LE(instances, 2);
    MakeDir(At("vol/t/19/9/new"));
    EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(At("vol")))));
    program.Kill();
}

// ---------------------------------------------------------------------------
// The watched directory gone while watched: its handle fires, the re-arm
// fails (2 for a directory removed, 55 for a filesystem unmounted), the
// naming line says so in Linux's words, the report names the re-arm, the
// code is the exit status. The program ends instead of spinning.

struct RearmFailureRow {
    const char* name;
    std::string watched;  // relative to the case
    std::function<void(const std::string& dir)> prepare;
    std::function<void(const std::string& dir)> remove;
    unsigned code;
    const char* text;
    int err;
    // The watched directory is the mount point of a tmpfs of its own, and
    // so the root of the tree watch too.
    bool ownMount = false;
};

void Unmount(const std::string& path)
{
    if (umount2(path.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "umount " << path << ": " << strerror(errno);
}

const std::vector<RearmFailureRow> kRearmFailureRows = {
    {"WatchedDirectoryRemoved", "w", Nothing,
     [](const std::string& d) {
         if (rmdir((d + "/w").c_str()) != 0)
             ADD_FAILURE() << "rmdir: " << strerror(errno);
     },
     2, kNotFound, ENOENT},
    {"WatchedDirectoryRemovedWithItsContents", "w",
     [](const std::string& d) {
         WriteFile(d + "/w/file");
         MakeDirs(d + "/w/sub/deeper");
         WriteFile(d + "/w/sub/deeper/file");
     },
     [](const std::string& d) { RemoveTree(d + "/w"); }, 2, kNotFound, ENOENT},
    {"ParentRemoved", "parent/w", [](const std::string& d) { WriteFile(d + "/parent/w/file"); },
     [](const std::string& d) { RemoveTree(d + "/parent"); }, 2, kNotFound, ENOENT},
    {"FilesystemUnmounted", "mnt", [](const std::string& d) { WriteFile(d + "/mnt/file"); },
     [](const std::string& d) { Unmount(d + "/mnt"); }, 55, kDeviceGone, ENODEV, true},
};

class RearmFailure : public IdentityRowTest<RearmFailureRow> {};

TEST_P(RearmFailure, ReportsAndExitsWithTheCode)
{
    const RearmFailureRow& row = *GetParam().row;
    const std::string watched = At(row.watched);
    MakeDirs(watched);
    if (row.ownMount)
    {
        // Unmounted at the end where the case does not get to it.
        ASSERT_NO_FATAL_FAILURE(MountTmpfs(watched));
    }
    const std::string root = row.ownMount ? watched : MountPoint();
    row.prepare(Case());
    Launch launch;
    launch.args = {watched};
    launch.identity = GetParam().identity;
    Program program(launch);
    ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));

    row.remove(Case());
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status));
    // Whatever fired on the way (the contents' removal, the tree), the last
    // line is the notice of the handle whose re-arm failed: the directory's,
    // or for an unmount either of the two.
    std::vector<std::string> last = {DirectoryNotice(watched)};
    if (row.ownMount)
        last.push_back(TreeNotice(root));
    EXPECT_TRUE(program.Expect(Pattern()
                                   .ThenAnyOf({DirectoryFired(watched), TreeFired(root)}, 0, Pattern::kMany)
                                   .ThenAnyOf(last, 1, 1)));
    // Unmounted, either handle's re-arm may fail first: both are of the
    // watched directory, which is the tree's root too.
    EXPECT_EQ(program.Stderr(), NamedReport(watched, row.err, kRearm, row.code, row.text));
    EXPECT_TRUE(ExitedWith(status, StatusFor(row.code)));
}

INSTANTIATE_TEST_SUITE_P(Gone, RearmFailure, testing::ValuesIn(Cases(kRearmFailureRows)), CaseName());

// ---------------------------------------------------------------------------
// The box waits for Enter only where a person reads the program at its
// terminal (standard input, output and error all terminals, the program in
// the terminal's foreground process group) and returns at once otherwise:
// in a pipe (dirwatch DIR | cat at a terminal), with its output in a file,
// and in the background of its terminal, where a read would stop it
// (SIGTTIN) until someone brought it back. End of input at the prompt
// (Ctrl+D) closes the box as Enter does, and ends the prompt's line.

struct TerminalRow {
    const char* name;
    bool stdinTerminal;
    bool stdoutTerminal;
    bool stderrTerminal;
    bool background;
    bool endOfInput;  // Ctrl+D at the prompt instead of Enter
};

const std::vector<TerminalRow> kTerminalRows = {
    {"AllThree", true, true, true, false, false},
    {"AllThreeEndOfInput", true, true, true, false, true},
    {"OutputInAPipe", true, false, true, false, false},
    {"InputNotATerminal", false, true, true, false, false},
    {"ErrorInAPipe", true, true, false, false, false},
    {"StderrOnly", false, false, true, false, false},
    {"AllThreeInTheBackground", true, true, true, true, false},
    {"StderrInTheBackground", false, false, true, true, false},
};

class MessageBoxOnTerminal : public IdentityRowTest<TerminalRow> {};

TEST_P(MessageBoxOnTerminal, WaitsForEnterOnlyWhereSomeoneReadsIt)
{
    const TerminalRow& row = *GetParam().row;
    const bool waits = row.stdinTerminal && row.stdoutTerminal && row.stderrTerminal && !row.background;
    const std::string missing = At("missing");
    Launch launch;
    launch.args = {missing};
    launch.identity = GetParam().identity;
    launch.stdinTerminal = row.stdinTerminal;
    launch.stdoutTerminal = row.stdoutTerminal;
    launch.stderrTerminal = row.stderrTerminal;
    launch.terminalBackground = row.background;
    Program program(launch);
    ASSERT_TRUE(program.Started()) << program.StartError();
    const std::string report = NamedReport(missing, ENOENT, kFirstWatch, 2, kNotFound);
    int status = 0;

    if (waits)
    {
        ASSERT_TRUE(program.ExpectOnTerminal("Press Enter to close."));
        ASSERT_TRUE(program.ExpectQuiet());
        ASSERT_TRUE(program.Running()) << "the box did not wait for Enter";
        // Ctrl+D: the terminal's end of input, at the start of a line.
        program.Type(row.endOfInput ? "\x04" : "\n");
    }
    // A program stopped by its terminal never ends: WaitExit's deadline
    // catches it.
    ASSERT_TRUE(program.WaitExit(&status));
    EXPECT_TRUE(ExitedWith(status, 2));
    EXPECT_EQ(program.Stdout(), "");
    // The terminal turns each line break into CR LF. The Enter typed is
    // echoed; end of input is not, and the program ends the line itself.
    std::string shown;
    for (const char c : report)
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (waits)
        EXPECT_EQ(program.Terminal(), shown + "Press Enter to close.\r\n");
    else if (row.stderrTerminal)
        EXPECT_EQ(program.Terminal(), shown);
    else
        EXPECT_EQ(program.Stderr(), report);
}

INSTANTIATE_TEST_SUITE_P(Box, MessageBoxOnTerminal, testing::ValuesIn(Cases(kTerminalRows)), CaseName());

}  // namespace
}  // namespace e2e
