// End-to-end tests of what dirwatch prints while it watches: the usage, the
// directory watch and its re-arm, the kinds of change each watch answers,
// the path echoed as typed, and the tree watch kept complete while the tree
// changes.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

Pattern Just(const std::string& text)
{
    return Pattern().Then(text);
}

void Check(int rc, const std::string& what)
{
    if (rc != 0)
        ADD_FAILURE() << what << ": " << strerror(errno);
}

// ---------------------------------------------------------------------------
// A wrong argument count: the banner and the usage, exit 1, nothing watched.

struct UsageRow {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> argv0;
};

const std::vector<UsageRow> kUsageRows = {
    {"NoArgument", {}, std::nullopt},
    // Names of nothing: were either watched, a failure report would follow.
    {"TwoArguments", {"dirwatch-e2e-none-1", "dirwatch-e2e-none-2"}, std::nullopt},
    {"ThreeArguments", {"a", "b", "c"}, std::nullopt},
    // argv[0] is printed as given, bytes and format characters alike.
    {"ArgvZeroAsGiven", {}, std::string("watch %s%n \xff\xfe \xc3\xa9")},
};

class Usage : public testing::TestWithParam<const UsageRow*> {};

TEST_P(Usage, PrintsBannerAndUsageAndExits1)
{
    const UsageRow& row = *GetParam();
    Launch launch;
    launch.args = row.args;
    launch.argv0 = row.argv0;
    Program program(launch);
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status));
    EXPECT_EQ(program.Stdout(), UsageText(row.argv0.value_or(Binary())));
    EXPECT_EQ(program.Stderr(), "");
    EXPECT_TRUE(ExitedWith(status, 1));
}

std::vector<const UsageRow*> UsageCases()
{
    std::vector<const UsageRow*> cases;
    for (const UsageRow& row : kUsageRows)
        cases.push_back(&row);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WrongArgumentCount, Usage, testing::ValuesIn(UsageCases()),
                         [](const testing::TestParamInfo<const UsageRow*>& info) { return info.param->name; });

// ---------------------------------------------------------------------------
// The options, where no directory of their name exists: the usage or the
// version on standard output, exit 0, nothing watched. (A directory of
// their name is watched: the bad-input table has those rows.)

struct OptionRow {
    const char* name;
    const char* option;
    bool bVersion;
};

const std::vector<OptionRow> kOptionRows = {
    {"Help", "--help", false},
    {"H", "-h", false},
    {"Version", "--version", true},
};

class Options : public IdentityRowTest<OptionRow> {};

TEST_P(Options, PrintOnStandardOutputAndExit0)
{
    const OptionRow& row = *GetParam().row;
    Launch launch;
    launch.args = {row.option};
    launch.identity = GetParam().identity;
    launch.cwd = Case();
    Program program(launch);
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status));
    if (row.bVersion)
    {
        // The project's version, as the build gives it to the program.
        EXPECT_EQ(program.Stdout(), std::string("dirwatch ") + DIRWATCH_VERSION + "\n");
        EXPECT_TRUE(std::regex_match(program.Stdout(), std::regex("dirwatch [0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << program.Stdout();
    }
    else
    {
        const std::string usage = UsageText(Binary());
        EXPECT_EQ(program.Stdout().substr(0, usage.size()), usage);
        EXPECT_NE(program.Stdout().find("--version"), std::string::npos) << program.Stdout();
    }
    EXPECT_EQ(program.Stderr(), "");
    EXPECT_TRUE(ExitedWith(status, 0));
}

INSTANTIATE_TEST_SUITE_P(Arguments, Options, testing::ValuesIn(Cases(kOptionRows)), CaseName());

// ---------------------------------------------------------------------------
// The directory watch: a notice for each change, each on its own readable
// at once, the program waiting again after each.

class DirectoryWatch : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(GetParam());
    }
};

TEST_P(DirectoryWatch, NoticeForEachChangeAndWaitsAgain)
{
    const std::string watched = At("w");
    MakeDir(watched);
    Program program(WatchLaunch(watched, GetParam()));
    ASSERT_TRUE(program.Expect(Just(kWaiting)));

    const std::function<void()> changes[] = {
        [&] { WriteFile(watched + "/one"); },
        [&] { WriteFile(watched + "/two"); },
        [&] { Check(unlink((watched + "/one").c_str()), "unlink"); },
    };
    for (const auto& change : changes)
    {
        change();
        ASSERT_TRUE(program.Expect(Just(DirectoryFired(watched))));
        // Each notice reached the pipe while the program still runs.
        ASSERT_TRUE(program.Running()) << "the program ended";
    }
    ASSERT_TRUE(program.ExpectQuiet());
    EXPECT_EQ(program.Stdout(), std::string(kWaiting) + DirectoryFired(watched) + DirectoryFired(watched) +
                                    DirectoryFired(watched));
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Identities, DirectoryWatch, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

// ---------------------------------------------------------------------------
// Which watch each kind of change fires. The directory watch answers names
// of non-directories made, removed or renamed directly in the watched
// directory; the tree watch names of directories anywhere on the volume;
// neither answers content, attributes, opens or reads.

// Where the changes happen: the watched directory with a file and a
// subdirectory in it, and a directory deep elsewhere in the tree with the
// same.
struct Layout {
    std::string watched;    // w: holds "existing" and "subdir"
    std::string elsewhere;  // far/away/deep: holds "far" and "leaf"
};

enum class Fires { Directory, Tree, Nothing };

struct KindRow {
    const char* name;
    Fires fires;
    std::function<void(const Layout&)> change;
};

void MakeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Check(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind " + path);
    close(fd);
}

void Append(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "more\n", 5), 5);
    close(fd);
}

void ReadAll(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0)
    {
    }
    close(fd);
}

const std::vector<KindRow> kKindRows = {
    // Names of non-directories in the watched directory.
    {"CreateFile", Fires::Directory, [](const Layout& l) { WriteFile(l.watched + "/new"); }},
    {"RemoveFile", Fires::Directory,
     [](const Layout& l) { Check(unlink((l.watched + "/existing").c_str()), "unlink"); }},
    {"RenameFileWithin", Fires::Directory,
     [](const Layout& l) { Rename(l.watched + "/existing", l.watched + "/renamed"); }},
    {"MoveFileIn", Fires::Directory, [](const Layout& l) { Rename(l.elsewhere + "/far", l.watched + "/far"); }},
    {"MoveFileOut", Fires::Directory,
     [](const Layout& l) { Rename(l.watched + "/existing", l.elsewhere + "/gone"); }},
    {"MakeSymlink", Fires::Directory,
     [](const Layout& l) { Check(symlink("nowhere", (l.watched + "/link").c_str()), "symlink"); }},
    {"MakeSymlinkToDirectory", Fires::Directory,
     [](const Layout& l) { Check(symlink("subdir", (l.watched + "/dirlink").c_str()), "symlink"); }},
    {"MakeHardLink", Fires::Directory,
     [](const Layout& l) { Check(link((l.watched + "/existing").c_str(), (l.watched + "/hard").c_str()), "link"); }},
    {"MakeFifo", Fires::Directory,
     [](const Layout& l) { Check(mkfifo((l.watched + "/fifo").c_str(), 0644), "mkfifo"); }},
    {"BindSocket", Fires::Directory, [](const Layout& l) { MakeSocket(l.watched + "/sock"); }},
    // Names of directories, in the watched directory or anywhere in the tree.
    {"MakeSubdirectory", Fires::Tree, [](const Layout& l) { MakeDir(l.watched + "/sub"); }},
    {"RemoveSubdirectory", Fires::Tree,
     [](const Layout& l) { Check(rmdir((l.watched + "/subdir").c_str()), "rmdir"); }},
    {"RenameSubdirectory", Fires::Tree,
     [](const Layout& l) { Rename(l.watched + "/subdir", l.watched + "/subdir2"); }},
    {"MoveDirectoryIn", Fires::Tree, [](const Layout& l) { Rename(l.elsewhere + "/leaf", l.watched + "/leaf"); }},
    {"MakeDirectoryDeepElsewhere", Fires::Tree, [](const Layout& l) { MakeDir(l.elsewhere + "/new"); }},
    {"RemoveDirectoryDeepElsewhere", Fires::Tree,
     [](const Layout& l) { Check(rmdir((l.elsewhere + "/leaf").c_str()), "rmdir"); }},
    // Neither watch.
    {"AppendToFile", Fires::Nothing, [](const Layout& l) { Append(l.watched + "/existing"); }},
    {"TruncateFile", Fires::Nothing,
     [](const Layout& l) { Check(truncate((l.watched + "/existing").c_str(), 0), "truncate"); }},
    {"RewriteExistingFile", Fires::Nothing, [](const Layout& l) { WriteFile(l.watched + "/existing", "new text"); }},
    {"ReadFile", Fires::Nothing, [](const Layout& l) { ReadAll(l.watched + "/existing"); }},
    {"ChmodFile", Fires::Nothing, [](const Layout& l) { ChangeMode(l.watched + "/existing", 0600); }},
    {"ChownFile", Fires::Nothing,
     [](const Layout& l) {
         // As root of a user namespace only our own ids are mapped.
         const uid_t owner = CanDropPrivileges() ? 65534 : 0;
         Check(chown((l.watched + "/existing").c_str(), owner, owner), "chown");
     }},
    {"TouchFile", Fires::Nothing,
     [](const Layout& l) {
         Check(utimensat(AT_FDCWD, (l.watched + "/existing").c_str(), nullptr, 0), "utimensat");
     }},
    {"ChmodWatchedDirectory", Fires::Nothing, [](const Layout& l) { ChangeMode(l.watched, 0775); }},
    {"ChmodSubdirectory", Fires::Nothing, [](const Layout& l) { ChangeMode(l.watched + "/subdir", 0700); }},
    {"CreateFileDeepElsewhere", Fires::Nothing, [](const Layout& l) { WriteFile(l.elsewhere + "/file"); }},
    {"RemoveFileDeepElsewhere", Fires::Nothing,
     [](const Layout& l) { Check(unlink((l.elsewhere + "/far").c_str()), "unlink"); }},
};

class ChangeKinds : public SandboxTest, public testing::WithParamInterface<IdentityCase<KindRow>> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RequireIdentity(GetParam().identity);
        layout_.watched = At("w");
        layout_.elsewhere = At("far/away/deep");
        MakeDir(layout_.watched);
        WriteFile(layout_.watched + "/existing", "text\n");
        MakeDir(layout_.watched + "/subdir");
        MakeDirs(layout_.elsewhere);
        WriteFile(layout_.elsewhere + "/far", "text\n");
        MakeDir(layout_.elsewhere + "/leaf");
    }
    Layout layout_;
};

TEST_P(ChangeKinds, FiresOnlyItsWatch)
{
    const KindRow& row = *GetParam().row;
    const std::string& watched = layout_.watched;
    Program program(WatchLaunch(watched, GetParam().identity));
    ASSERT_TRUE(program.Expect(Just(kWaiting)));

    row.change(layout_);
    if (row.fires == Fires::Directory)
    {
        ASSERT_TRUE(program.Expect(Just(DirectoryFired(watched))));
    }
    else if (row.fires == Fires::Tree)
    {
        ASSERT_TRUE(program.Expect(Just(TreeFired(MountPoint()))));
    }
    ASSERT_TRUE(program.ExpectQuiet());

    // The program still answers both watches afterwards. A wrong directory
    // notice still pending would come before the tree notice: the wait
    // gives the lowest signalled handle first.
    MakeDir(layout_.elsewhere + "/sentinel");
    ASSERT_TRUE(program.Expect(Just(TreeFired(MountPoint()))));
    WriteFile(watched + "/sentinel");
    ASSERT_TRUE(program.Expect(Just(DirectoryFired(watched))));
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeKinds, testing::ValuesIn(Cases(kKindRows)), CaseName());

// ---------------------------------------------------------------------------
// The directory notice repeats the path exactly as typed, whatever its
// bytes and the locale; the tree notice names the volume's mount point.

struct PathRow {
    const char* name;
    std::string make;     // directories to make, relative to the case
    std::string watched;  // the directory that must be watched, relative
    std::string cwd;      // the program's working directory, relative
    std::string typed;    // the argument; "{case}" stands for the case's path
    std::string locale;
};

// Odd and bad arguments ("." and "..", a trailing slash, bytes that are
// not UTF-8, format characters, a newline, a leading dash...) are in the
// table of badinput_test.cpp.
const std::vector<PathRow> kPathRows = {
    {"Relative", "w", "w", "", "w", "C"},
    {"DotAndDoubleSlash", "x/y", "x/y", "", "./x//y", "C"},
    {"Absolute", "w", "w", "", "{case}/w", "C"},
    {"AbsoluteTrailingSlashes", "w", "w", "", "{case}//w//", "C"},
    {"Utf8NameInUtf8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "", "caf\xc3\xa9 \xe2\x82\xac",
     "C.UTF-8"},
    {"Utf8NameInC", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "", "caf\xc3\xa9 \xe2\x82\xac", "C"},
};

class PathAsTyped : public IdentityRowTest<PathRow> {};

TEST_P(PathAsTyped, EchoedByteForByte)
{
    const PathRow& row = *GetParam().row;
    MakeDirs(At(row.make));
    std::string typed = row.typed;
    const size_t placeholder = typed.find("{case}");
    if (placeholder != std::string::npos)
        typed.replace(placeholder, 6, Case());
    Launch launch = WatchLaunch(typed, GetParam().identity, row.cwd.empty() ? Case() : At(row.cwd));
    launch.locale = row.locale;
    Program program(launch);
    ASSERT_TRUE(program.Expect(Just(kWaiting)));

    WriteFile(At(row.watched) + "/file");
    ASSERT_TRUE(program.Expect(Just(DirectoryFired(typed))));
    // A directory made in it fires the tree watch, whose root is the
    // volume's mount point however the path was typed.
    MakeDir(At(row.watched) + "/sub");
    ASSERT_TRUE(program.Expect(Just(TreeFired(MountPoint()))));
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, PathAsTyped, testing::ValuesIn(Cases(kPathRows)), CaseName());

// ---------------------------------------------------------------------------
// The tree watch stays complete while the tree changes: a directory made,
// moved or renamed is watched at once, together with what was made inside
// it before its watch existed.

using TreeStep = std::function<void(const std::string& top)>;

struct TreeRow {
    const char* name;
    TreeStep prepare;
    TreeStep burst;                // done at once, no wait between its changes
    std::vector<TreeStep> later;   // each after the notices before it
};

std::string Chain(int depth)
{
    std::string path;
    for (int i = 0; i < depth; ++i)
        path += (i > 0 ? "/" : "") + std::string("d") + std::to_string(i);
    return path;
}

void Nothing(const std::string&) {}

TreeStep Mkdir(const std::string& relative)
{
    return [relative](const std::string& top) { MakeDir(top + "/" + relative); };
}

const std::vector<TreeRow> kTreeRows = {
    {"MkdirPThenInsideAtOnce", Nothing,
     [](const std::string& t) {
         MakeDirs(t + "/a/b/c/d");
         MakeDir(t + "/a/b/c/d/e");
     },
     {Mkdir("a/b/c/d/e/f"), Mkdir("a/b/c/d/e/f/g")}},
    {"DeepMkdirPThenInsideAtOnce", Nothing,
     [](const std::string& t) {
         MakeDirs(t + "/" + Chain(40));
         MakeDir(t + "/" + Chain(40) + "/e");
     },
     {Mkdir(Chain(40) + "/e/f"), Mkdir(Chain(40) + "/e/f/g")}},
    // After a rename, directories made below the new name are watched, and
    // so are those made below them.
    {"RenamedDirectory", [](const std::string& t) { MakeDirs(t + "/r/s/t"); },
     [](const std::string& t) { Rename(t + "/r/s", t + "/r/s2"); }, {Mkdir("r/s2/t/u"), Mkdir("r/s2/t/u/v")}},
    {"MovedDeeper",
     [](const std::string& t) {
         MakeDirs(t + "/p/q/r");
         MakeDir(t + "/x");
     },
     [](const std::string& t) { Rename(t + "/p", t + "/x/p"); }, {Mkdir("x/p/q/r/z"), Mkdir("x/p/q/r/z/y")}},
    {"RemovedAndMadeAgain", [](const std::string& t) { MakeDirs(t + "/g/h"); },
     [](const std::string& t) {
         RemoveTree(t + "/g");
         MakeDirs(t + "/g/h");
     },
     {Mkdir("g/h/i"), Mkdir("g/h/i/j")}},
};

class TreeWatch : public IdentityRowTest<TreeRow> {};

TEST_P(TreeWatch, NewDirectoriesAreWatchedAtOnce)
{
    const TreeRow& row = *GetParam().row;
    const std::string watched = At("w");
    const std::string top = At("tree");
    MakeDir(watched);
    MakeDir(top);
    row.prepare(top);
    Program program(WatchLaunch(watched, GetParam().identity));
    ASSERT_TRUE(program.Expect(Just(kWaiting)));

    // The burst may give one notice or several, as the program re-arms
    // between its changes or not.
    row.burst(top);
    ASSERT_TRUE(program.ExpectSettled(Pattern().Then(TreeFired(MountPoint()), 1, Pattern::kMany)));

    for (const TreeStep& step : row.later)
    {
        step(top);
        ASSERT_TRUE(program.Expect(Just(TreeFired(MountPoint()))));
    }
    ASSERT_TRUE(program.ExpectQuiet());
    WriteFile(watched + "/sentinel");
    ASSERT_TRUE(program.Expect(Just(DirectoryFired(watched))));
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, TreeWatch, testing::ValuesIn(Cases(kTreeRows)), CaseName());

// ---------------------------------------------------------------------------
// procfs as the tree: the listing of a process that has ended (a zombie's
// net directory) fails with EINVAL. The walk skips it, as it skips one it
// may not read, and the program waits for changes, as root and as uid
// 65534, instead of ending with error 87.

// A zombie for the scope: a child whose own child has ended unreaped.
class Zombie {
public:
    Zombie()
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        parent_ = fork();
        if (parent_ == 0)
        {
            const pid_t child = fork();
            if (child == 0)
                _exit(0);
            ssize_t ignored = write(report[1], &child, sizeof child);
            (void)ignored;
            for (;;)
                pause();
        }
        close(report[1]);
        if (parent_ > 0 && read(report[0], &pid_, sizeof pid_) != static_cast<ssize_t>(sizeof pid_))
            pid_ = -1;
        close(report[0]);
        // Until it has ended: its state, after the name in parentheses.
        for (const Clock::time_point end = Clock::now() + kDeadline; pid_ > 0 && Clock::now() < end;)
        {
            const std::string stat = ReadFileText("/proc/" + std::to_string(pid_) + "/stat");
            const size_t close = stat.rfind(") ");
            if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)
                return;
            usleep(1000);
        }
        pid_ = -1;
    }
    ~Zombie()
    {
        if (parent_ > 0)
        {
            kill(parent_, SIGKILL);
            waitpid(parent_, nullptr, 0);
        }
    }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;

    pid_t Pid() const { return pid_; }

private:
    pid_t parent_ = -1;
    pid_t pid_ = -1;
};

class Procfs : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(GetParam());
    }
    void TearDown() override
    {
        if (!proc_.empty())
            umount2(proc_.c_str(), MNT_DETACH);
        SandboxTest::TearDown();
    }

    std::string proc_;
};

TEST_P(Procfs, WatchedDespiteListingsItRefuses)
{
    if (SandboxInUserNamespace())
        SUPPORT_SKIP_OR_FAIL("root of a user namespace may not mount a procfs of its own");
    const std::string proc = At("proc");
    MakeDir(proc);
    ASSERT_EQ(mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0) << strerror(errno);
    proc_ = proc;
    Zombie zombie;
    ASSERT_GT(zombie.Pid(), 0);
    // The fixture bites: the zombie's listing is refused.
    const std::string net = proc + "/" + std::to_string(zombie.Pid()) + "/net";
    const int fd = open(net.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << net << ": " << strerror(errno);
    char buffer[4096];
    const long cb = getdents64(fd, buffer, sizeof buffer);
    const int err = errno;
    close(fd);
    ASSERT_EQ(cb, -1) << net << " was listed";
    ASSERT_EQ(err, EINVAL) << strerror(err);

    Program program(WatchLaunch(proc, GetParam()));
    ASSERT_TRUE(program.Expect(Just(kWaiting)));
    EXPECT_TRUE(program.ExpectQuiet());
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Identities, Procfs, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

// ---------------------------------------------------------------------------
// The tree watch covers the filesystem that holds the watched directory,
// from its mount point down, and no other: not the filesystem around it,
// not one mounted inside it.

struct VolumeRow {
    const char* name;
    std::string mount;     // a tmpfs mounted here, relative to the case
    std::string watched;   // relative to the case
    std::string root;      // the tree's root, relative; empty: the sandbox's
    std::string change;    // a directory made here, relative
    bool fires;            // whether that fires the tree watch
    std::string sentinel;  // a directory made afterwards, which fires it
};

const std::vector<VolumeRow> kVolumeRows = {
    {"WatchedInsideNestedMount", "vol", "vol/w", "vol", "vol/new", true, "vol/w/s"},
    {"WatchedIsMountPoint", "vol", "vol", "vol", "vol/a", true, "vol/b"},
    {"AroundTheVolumeIsNotWatched", "vol", "vol/w", "vol", "outside", false, "vol/s"},
    {"NestedMountIsNotDescended", "inner", "w", "", "inner/new", false, "w/s"},
};

class TreeVolume : public IdentityRowTest<VolumeRow> {};

TEST_P(TreeVolume, RootIsTheMountPointOfTheWatchedDirectory)
{
    const VolumeRow& row = *GetParam().row;
    MakeDirs(At(row.mount));
    ASSERT_NO_FATAL_FAILURE(MountTmpfs(At(row.mount)));
    MakeDirs(At(row.watched));
    const std::string root = row.root.empty() ? MountPoint() : At(row.root);
    Program program(WatchLaunch(At(row.watched), GetParam().identity));
    ASSERT_TRUE(program.Expect(Just(kWaiting)));

    MakeDir(At(row.change));
    if (row.fires)
    {
        ASSERT_TRUE(program.Expect(Just(TreeFired(root))));
    }
    ASSERT_TRUE(program.ExpectQuiet());
    MakeDir(At(row.sentinel));
    ASSERT_TRUE(program.Expect(Just(TreeFired(root))));
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, TreeVolume, testing::ValuesIn(Cases(kVolumeRows)), CaseName());

}  // namespace
}  // namespace e2e
