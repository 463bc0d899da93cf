// Tests of standard output that can no longer be written, in the Linux
// layer: the line a failed notice leaves on standard error before the
// process ends, and a wait that ends the process once the reader of a pipe
// or a socket has gone, as the next notice would. Each case runs in a
// child process of its own (a death test); the test process itself never
// writes through the layer nor waits, so that what the layer learns of
// standard output in one case does not carry over to the next.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "layer_test_support.h"

namespace {

using testsupport::TempDir;
using layertest::Wide;

// What the process does: ends by a signal, ends with a status, or goes on
// (the wait returned, the test's body ends with kWentOn).
struct Ending {
    int signal;  // 0: an exit status
    int status;
};

constexpr int kWentOn = 7;

bool EndsAs(const Ending& ending, int wait)
{
    return ending.signal != 0 ? WIFSIGNALED(wait) && WTERMSIG(wait) == ending.signal
                              : WIFEXITED(wait) && WEXITSTATUS(wait) == ending.status;
}

// The line of a process that cannot write its standard output.
std::string LineFor(const char* lpText)
{
    return lpText == nullptr ? std::string("^$")
                             : std::string("^") + program_invocation_short_name + ": standard output: " + lpText +
                                   "\n$";
}

// ---------------------------------------------------------------------------
// A notice that cannot be written: the program flushes it, sees the
// failure and ends with status 1; the layer says why, once.

enum class Target { DevFull, Closed, PipeWithoutReader };

struct NoticeRow {
    const char* name;
    Target target;
    bool ignorePipe;
    Ending ending;
    const char* said;  // the system's text; nullptr: nothing at all
};

const std::vector<NoticeRow> kNoticeRows = {
    {"FullDevice", Target::DevFull, false, {0, 1}, "No space left on device"},
    {"Closed", Target::Closed, false, {0, 1}, "Bad file descriptor"},
    {"PipeWithoutReaderSigpipeIgnored", Target::PipeWithoutReader, true, {0, 1}, "Broken pipe"},
    // As everywhere: SIGPIPE ends it without a word.
    {"PipeWithoutReader", Target::PipeWithoutReader, false, {SIGPIPE, 0}, nullptr},
};

void PointStdout(Target target)
{
    int fds[2];
    switch (target)
    {
    case Target::DevFull:
        dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        break;
    case Target::Closed:
        close(STDOUT_FILENO);
        break;
    case Target::PipeWithoutReader:
        if (pipe(fds) == 0)
        {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
        }
        break;
    }
}

// In the child: a notice printed as the program prints each one.
[[noreturn]] void PrintANotice(const NoticeRow& row)
{
    if (row.ignorePipe)
        signal(SIGPIPE, SIG_IGN);
    PointStdout(row.target);
    wprintf(L"\nWaiting for notification...\n");
    if (fflush(stdout) != 0)
    {
        // A second flush that fails says nothing more.
        fflush(stdout);
        ExitProcess(1);
    }
    ExitProcess(kWentOn);
}

void PrintTo(const NoticeRow& row, std::ostream* os)
{
    *os << row.name;
}

class FailedNotice : public testing::TestWithParam<NoticeRow> {};

TEST_P(FailedNotice, EndsWithTheLineThatSaysWhy)
{
    const NoticeRow& row = GetParam();
    EXPECT_EXIT(PrintANotice(row), [&row](int wait) { return EndsAs(row.ending, wait); }, LineFor(row.said));
}

INSTANTIATE_TEST_SUITE_P(Console, FailedNotice, testing::ValuesIn(kNoticeRows),
                         [](const testing::TestParamInfo<NoticeRow>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The reader of standard output gone while a wait waits, with nothing
// changing: the wait ends the process as the next notice would. Where
// standard output is not a pipe nor a socket, or its reader stays, the wait
// times out as usual.

enum class Output { Pipe, Socket, DevNull };

struct WaitRow {
    const char* name;
    Output output;
    bool readerGoes;
    bool ignorePipe;
    Ending ending;
    const char* said;
};

const std::vector<WaitRow> kWaitRows = {
    {"PipeReaderGoes", Output::Pipe, true, false, {SIGPIPE, 0}, nullptr},
    {"PipeReaderGoesSigpipeIgnored", Output::Pipe, true, true, {0, 1}, "Broken pipe"},
    {"SocketPeerGoes", Output::Socket, true, false, {SIGPIPE, 0}, nullptr},
    {"SocketPeerGoesSigpipeIgnored", Output::Socket, true, true, {0, 1}, "Broken pipe"},
    {"PipeReaderStays", Output::Pipe, false, false, {0, kWentOn}, nullptr},
    {"SocketPeerStays", Output::Socket, false, false, {0, kWentOn}, nullptr},
    {"DevNull", Output::DevNull, false, false, {0, kWentOn}, nullptr},
};

// In the child: a wait on a directory where nothing changes, with standard
// output as the row has it, whose reader may go while the wait is asleep.
[[noreturn]] void WaitWithNothingChanging(const WaitRow& row, const std::string& dir)
{
    if (row.ignorePipe)
        signal(SIGPIPE, SIG_IGN);
    int fds[2] = {-1, -1};
    if (row.output == Output::Pipe && pipe(fds) != 0)
        _exit(20);
    if (row.output == Output::Socket && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        _exit(20);
    if (row.output == Output::DevNull)
        fds[1] = open("/dev/null", O_WRONLY);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    const HANDLE h = FindFirstChangeNotificationW(Wide(dir).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (h == INVALID_HANDLE_VALUE)
        _exit(21);
    std::thread reader([&] {
        usleep(100000);
        if (row.readerGoes)
            close(fds[0]);
    });
    const DWORD status = WaitForMultipleObjects(1, &h, FALSE, row.readerGoes ? 20000 : 300);
    reader.join();
    _exit(status == WAIT_TIMEOUT ? kWentOn : 22);
}

void PrintTo(const WaitRow& row, std::ostream* os)
{
    *os << row.name;
}

class OutputGoneInTheWait : public testing::TestWithParam<WaitRow> {};

TEST_P(OutputGoneInTheWait, EndsAsTheNextNoticeWould)
{
    const WaitRow& row = GetParam();
    TempDir temp;
    EXPECT_EXIT(WaitWithNothingChanging(row, temp.path()), [&row](int wait) { return EndsAs(row.ending, wait); },
                LineFor(row.said));
}

INSTANTIATE_TEST_SUITE_P(Console, OutputGoneInTheWait, testing::ValuesIn(kWaitRows),
                         [](const testing::TestParamInfo<WaitRow>& info) { return info.param.name; });

}  // namespace
