// End-to-end tests of dirwatch's failures: a watch that cannot be created,
// a watch that cannot be re-armed once its directory is gone, and the
// message box that waits for a person only where one can answer.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr char kNotFound[] = "The system cannot find the file specified.";
constexpr char kPathNotFound[] = "The system cannot find the path specified.";
constexpr char kAccessDenied[] = "Access is denied.";
constexpr char kNotADirectory[] = "The directory name is invalid.";
constexpr char kTooLong[] = "The filename or extension is too long.";
constexpr char kCannotResolve[] = "The name of the file cannot be resolved by the system.";
constexpr char kFirstWatch[] = "FindFirstChangeNotification() 1";
constexpr char kTreeWatch[] = "FindFirstChangeNotification() 2";
constexpr char kDeviceGone[] = "The specified network resource or device is no longer available.";
constexpr char kRearm[] = "FindNextChangeNotification()";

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
// A watch that cannot be created: the report on standard error, nothing on
// standard output, the code as the exit status.

struct CreateFailureRow {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // in the case directory
    std::string typed;                                     // run from the case directory
    const char* label;
    unsigned code;
    const char* text;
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
     "loop", kFirstWatch, 1921, kCannotResolve, false},
    {"ThroughAClosedDirectory",
     [](const std::string& d) {
         MakeDir(d + "/closed", 0700);
         MakeDir(d + "/closed/w");
     },
     "closed/w", kFirstWatch, 5, kAccessDenied, true},
    // The directory itself can be watched, but the root of its tree cannot
    // be read.
    {"UnreadableTreeRoot", [](const std::string& d) { MakeDir(d + "/w"); }, "w", kTreeWatch, 5, kAccessDenied,
     true, 0711},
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
    EXPECT_EQ(program.Stderr(), ReportText(row.label, row.code, row.text));
    EXPECT_TRUE(ExitedWith(status, StatusFor(row.code)));
}

INSTANTIATE_TEST_SUITE_P(BadPaths, CreateFailure, testing::ValuesIn(Cases(kCreateFailureRows)), CaseName());

// ---------------------------------------------------------------------------
// The watched directory gone while watched: its handle fires, the re-arm
// fails (2 for a directory removed, 55 for a filesystem unmounted), the
// report names the re-arm, the code is the exit status. The program ends
// instead of spinning.

struct RearmFailureRow {
    const char* name;
    std::string watched;  // relative to the case
    std::function<void(const std::string& dir)> prepare;
    std::function<void(const std::string& dir)> remove;
    unsigned code;
    const char* text;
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
     2, kNotFound},
    {"WatchedDirectoryRemovedWithItsContents", "w",
     [](const std::string& d) {
         WriteFile(d + "/w/file");
         MakeDirs(d + "/w/sub/deeper");
         WriteFile(d + "/w/sub/deeper/file");
     },
     [](const std::string& d) { RemoveTree(d + "/w"); }, 2, kNotFound},
    {"ParentRemoved", "parent/w", [](const std::string& d) { WriteFile(d + "/parent/w/file"); },
     [](const std::string& d) { RemoveTree(d + "/parent"); }, 2, kNotFound},
    {"FilesystemUnmounted", "mnt", [](const std::string& d) { WriteFile(d + "/mnt/file"); },
     [](const std::string& d) { Unmount(d + "/mnt"); }, 55, kDeviceGone, true},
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
    EXPECT_EQ(program.Stderr(), ReportText(kRearm, row.code, row.text));
    EXPECT_TRUE(ExitedWith(status, StatusFor(row.code)));
}

INSTANTIATE_TEST_SUITE_P(Gone, RearmFailure, testing::ValuesIn(Cases(kRearmFailureRows)), CaseName());

// ---------------------------------------------------------------------------
// The box waits for Enter where a person can answer (standard input and
// standard error both terminals, the program in the terminal's foreground
// process group) and returns at once otherwise: in the background of its
// terminal a read would stop it (SIGTTIN) until someone brought it back.

struct TerminalRow {
    const char* name;
    bool stdinTerminal;
    bool stderrTerminal;
    bool background;
};

const std::vector<TerminalRow> kTerminalRows = {
    {"StdinAndStderr", true, true, false},
    {"StdinOnly", true, false, false},
    {"StderrOnly", false, true, false},
    {"StdinAndStderrInTheBackground", true, true, true},
    {"StderrInTheBackground", false, true, true},
};

class MessageBoxOnTerminal : public SandboxTest, public testing::WithParamInterface<const TerminalRow*> {};

TEST_P(MessageBoxOnTerminal, WaitsForEnterOnlyWhereSomeoneCanAnswer)
{
    const TerminalRow& row = *GetParam();
    const bool waits = row.stdinTerminal && row.stderrTerminal && !row.background;
    Launch launch;
    launch.args = {At("missing")};
    launch.stdinTerminal = row.stdinTerminal;
    launch.stderrTerminal = row.stderrTerminal;
    launch.terminalBackground = row.background;
    Program program(launch);
    ASSERT_TRUE(program.Started()) << program.StartError();
    const std::string report = ReportText(kFirstWatch, 2, kNotFound);
    int status = 0;

    if (waits)
    {
        ASSERT_TRUE(program.ExpectOnTerminal("Press Enter to close."));
        ASSERT_TRUE(program.ExpectQuiet());
        ASSERT_TRUE(program.Running()) << "the box did not wait for Enter";
        program.Type("\n");
    }
    // A program stopped by its terminal never ends: WaitExit's deadline
    // catches it.
    ASSERT_TRUE(program.WaitExit(&status));
    EXPECT_TRUE(ExitedWith(status, 2));
    EXPECT_EQ(program.Stdout(), "");
    // The terminal turns each line break into CR LF; the Enter typed is
    // echoed.
    std::string shown = report;
    shown.replace(shown.size() - 1, 1, "\r\n");
    if (waits)
        EXPECT_EQ(program.Terminal(), shown + "Press Enter to close.\r\n");
    else if (row.stderrTerminal)
        EXPECT_EQ(program.Terminal(), shown);
    else
        EXPECT_EQ(program.Stderr(), report);
}

std::vector<const TerminalRow*> TerminalCases()
{
    std::vector<const TerminalRow*> cases;
    for (const TerminalRow& row : kTerminalRows)
        cases.push_back(&row);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Box, MessageBoxOnTerminal, testing::ValuesIn(TerminalCases()),
                         [](const testing::TestParamInfo<const TerminalRow*>& info) { return info.param->name; });

}  // namespace
}  // namespace e2e
