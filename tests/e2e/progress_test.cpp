// End-to-end tests of the progress line of a long walk, on a real
// pseudo-terminal: it never wraps, whatever the terminal's width, follows a
// resize, and leaves nothing behind: erased when the walk is done, and when
// Ctrl+C or SIGTERM ends the program while it shows (which then dies of that
// signal) or Ctrl+Z stops it (it is drawn again once the program goes on).
// In the background of its terminal it never shows.
//
// A preloaded library makes each watch take a while, so that the walk of a
// few thousand directories lasts seconds on any machine. The line is the
// inotify tree's: as uid 65534, and as root without CAP_SYS_ADMIN (where
// root has it, one fanotify mark serves the tree, and nothing is walked).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

// The shim and the launcher, copied where uid 65534 can run them.
struct Tools {
    std::string shim;
    std::string launcher;
    std::string problem;
};

const Tools& TheTools()
{
    static const Tools tools = [] {
        Tools t;
        const std::string dir = MountPoint() + "/.progress-tools";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            t.problem = "mkdir " + dir + ": " + strerror(errno);
            return t;
        }
        t.shim = dir + "/slow-watch-shim.so";
        t.launcher = dir + "/dirwatch-sandbox";
        if (!CopyExecutable(DIRWATCH_SLOW_WATCH_SHIM, t.shim, O_TRUNC) ||
            !CopyExecutable(DIRWATCH_SANDBOX_LAUNCHER, t.launcher, O_TRUNC))
            t.problem = std::string("copying the shim and the launcher: ") + strerror(errno);
        return t;
    }();
    return tools;
}

// What a terminal of `columns` shows of the bytes written to it: its rows,
// each without its trailing blanks, and how often a row was full and the
// next character went on to the next row. (The terminal turns each line
// break into CR LF, and echoes Ctrl+C as ^C.)
struct Screen {
    std::vector<std::string> rows{std::string()};
    size_t wraps = 0;

    // Everything shown, rows joined by line breaks, trailing blanks gone.
    std::string Text() const
    {
        std::string text;
        for (const std::string& row : rows)
        {
            const size_t end = row.find_last_not_of(' ');
            text += (text.empty() ? "" : "\n") + (end == std::string::npos ? std::string() : row.substr(0, end + 1));
        }
        const size_t end = text.find_last_not_of('\n');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
};

Screen Show(const std::string& bytes, size_t columns)
{
    Screen screen;
    size_t row = 0;
    size_t column = 0;
    for (const char c : bytes)
    {
        if (c == '\r')
        {
            column = 0;
            continue;
        }
        if (c == '\n')
        {
            ++row;
            if (row == screen.rows.size())
                screen.rows.emplace_back();
            continue;
        }
        if (column == columns)
        {
            ++screen.wraps;
            column = 0;
            ++row;
            if (row == screen.rows.size())
                screen.rows.emplace_back();
        }
        std::string& line = screen.rows[row];
        if (line.size() <= column)
            line.resize(column + 1, ' ');
        line[column++] = c;
    }
    return screen;
}

// The widths of the writes between carriage returns, from byte `from` on.
std::vector<size_t> Rewrites(const std::string& bytes, size_t from)
{
    std::vector<size_t> widths;
    size_t start = bytes.find('\r', from);
    while (start != std::string::npos)
    {
        const size_t end = bytes.find('\r', start + 1);
        const size_t width = (end == std::string::npos ? bytes.size() : end) - start - 1;
        if (width > 0)
            widths.push_back(width);
        start = end;
    }
    return widths;
}

constexpr char kShown[] = " directories";

enum class Ending { WalkDone, CtrlC, Terminated, StoppedAndContinued, Resized, Background };

struct ProgressRow {
    const char* name;
    unsigned short columns;
    Ending ending;
};

const std::vector<ProgressRow> kRows = {
    {"Narrow40", 40, Ending::WalkDone},
    {"Narrow24", 24, Ending::WalkDone},
    {"Wide", 200, Ending::WalkDone},
    {"ResizedFrom80To30", 80, Ending::Resized},
    {"CtrlC", 40, Ending::CtrlC},
    {"Terminated", 40, Ending::Terminated},
    {"CtrlZThenContinued", 40, Ending::StoppedAndContinued},
    {"InTheBackground", 40, Ending::Background},
};

class ProgressLine : public IdentityRowTest<ProgressRow> {
protected:
    void SetUp() override
    {
        IdentityRowTest<ProgressRow>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(TheTools().problem, "");
        // A tree the walk takes seconds over: 4,000 directories, each watch
        // half a millisecond.
        for (int a = 0; a < 40; ++a)
            for (int b = 0; b < 100; ++b)
                MakeDirs(At("tree/" + std::to_string(a) + "/" + std::to_string(b)));
        MakeDir(At("w"));
    }

    // As root, through the launcher, without CAP_SYS_ADMIN: the inotify
    // tree, as uid 65534 has it.
    std::unique_ptr<Program> Start(const ProgressRow& row)
    {
        Launch launch;
        launch.identity = GetParam().identity;
        launch.stdinTerminal = true;
        launch.stderrTerminal = true;
        launch.terminalColumns = row.columns;
        launch.terminalBackground = row.ending == Ending::Background;
        launch.env = {Preload(TheTools().shim)};
        if (launch.identity == Identity::Privileged)
        {
            const std::string real = Binary();
            launch.argv0 = TheTools().launcher;
            launch.args = {"--drop-cap", "sys_admin", "--", real, At("w")};
            SetBinary(TheTools().launcher);
            auto program = std::make_unique<Program>(launch);
            SetBinary(real);
            return program;
        }
        launch.args = {At("w")};
        return std::make_unique<Program>(launch);
    }
};

TEST_P(ProgressLine, NeverWrapsAndLeavesNothingBehind)
{
    const ProgressRow& row = *GetParam().row;
    std::unique_ptr<Program> started = Start(row);
    Program& program = *started;
    ASSERT_TRUE(program.Started()) << program.StartError();
    size_t columns = row.columns;
    size_t checkedFrom = 0;

    if (row.ending != Ending::Background)
    {
        ASSERT_TRUE(program.ExpectOnTerminal(kShown));
    }
    switch (row.ending)
    {
    case Ending::WalkDone:
    case Ending::Background:
        break;
    case Ending::Resized:
    {
        program.ResizeTerminal(30);
        // A rewrite that read the width before the resize may still come;
        // each after it is within the new width.
        const size_t resizedAt = program.Terminal().size();
        while (Rewrites(program.Terminal(), resizedAt).size() < 3 && program.Stdout().empty())
            program.Read(20);
        const std::string& tty = program.Terminal();
        checkedFrom = tty.find('\r', tty.find('\r', resizedAt) + 1);
        ASSERT_NE(checkedFrom, std::string::npos) << "no rewrite after the resize";
        columns = 30;
        break;
    }
    case Ending::CtrlC:
    case Ending::Terminated:
    {
        if (row.ending == Ending::CtrlC)
            program.Type("\x03");
        else
            program.Signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(program.WaitExit(&status));
        const int expected = row.ending == Ending::CtrlC ? SIGINT : SIGTERM;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == expected) << DescribeStatus(status);
        EXPECT_EQ(program.Stdout(), "") << "the walk was done before the signal came";
        break;
    }
    case Ending::StoppedAndContinued:
    {
        program.Type("\x1a");
        // Stopped: nothing left on the screen meanwhile.
        std::string state;
        for (const Clock::time_point end = Clock::now() + kDeadline; Clock::now() < end && state != "T";)
        {
            const std::string stat = ReadFileText("/proc/" + std::to_string(program.Pid()) + "/stat");
            const size_t close = stat.rfind(") ");
            state = close == std::string::npos ? std::string() : stat.substr(close + 2, 1);
            program.Read(10);
        }
        ASSERT_EQ(state, "T") << "Ctrl+Z did not stop it";
        program.Read(50);
        EXPECT_EQ(Show(program.Terminal(), columns).Text(), "") << "left while stopped";
        const size_t stoppedAt = program.Terminal().size();
        program.Signal(SIGCONT);
        while (program.Terminal().find(kShown, stoppedAt) == std::string::npos && program.Stdout().empty())
            program.Read(20);
        EXPECT_NE(program.Terminal().find(kShown, stoppedAt), std::string::npos) << "not drawn again";
        break;
    }
    }
    if (row.ending != Ending::CtrlC && row.ending != Ending::Terminated)
    {
        // The walk done: the program waits, and the line is gone.
        ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
        program.Read(100);
        EXPECT_TRUE(program.Running());
    }

    const std::string& tty = program.Terminal();
    if (row.ending == Ending::Background)
    {
        EXPECT_EQ(tty, "") << "drawn in the background";
        return;
    }
    // Where it fits, the whole line.
    if (row.columns >= 80)
    {
        EXPECT_NE(tty.find(": watching the tree: "), std::string::npos) << Escape(tty);
    }
    for (const size_t width : Rewrites(tty, checkedFrom))
    {
        EXPECT_LT(width, columns) << "a rewrite as wide as the terminal: " << Escape(tty);
    }
    const Screen screen = Show(tty.substr(checkedFrom), columns);
    EXPECT_EQ(screen.wraps, 0u) << Escape(tty);
    // Ctrl+C's echo (^C) is erased with the line.
    EXPECT_EQ(screen.Text(), "") << "left on the terminal; written: " << Escape(tty);
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Walk, ProgressLine, testing::ValuesIn(Cases(kRows)), CaseName());

}  // namespace
}  // namespace e2e
