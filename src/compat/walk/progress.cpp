// Provides the progress line of a long walk (progress.h): its text made to
// fit the terminal's width, and its erasure wherever the program ends or
// stops while it shows.
#include "compat/walk/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "compat/system/sys.h"
#include "compat/walk/policy.h"

namespace compat {

namespace {

constexpr int64_t kProgressEveryMs = 100;
// The width of a terminal that does not say.
constexpr size_t kDefaultColumns = 80;
// Columns kept free at the end of the line: the last one, which wraps on
// some terminals and not on others, and two for the terminal's echo of
// Ctrl+C (^C), which comes after the line and is erased with it.
constexpr size_t kEchoColumns = 2;
constexpr size_t kFreeColumns = 1 + kEchoColumns;

// The columns the line takes on the terminal; 0 while none shows. Read by
// the signal handlers.
std::atomic<size_t> gShownColumns{0};
static_assert(std::atomic<size_t>::is_always_lock_free, "read in a signal handler");

// The signals that end the program at a terminal (Ctrl+C, Ctrl+\, a kill,
// the terminal closed), and the one that stops it (Ctrl+Z). While the line
// shows, each first erases it, then does what it would have done: ends the
// program, or stops it (the next rewrite draws the line again).
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
// Handlers are put only where the program left the default: a signal it
// ignores stays ignored (nohup, a background walk of a script).
bool gInstalled[kEndingCount + 1];

// The terminal's width, read afresh: the line follows a resize.
size_t TerminalColumns()
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return kDefaultColumns;
    return size.ws_col;
}

// Writes "\r", columns spaces and "\r": only system calls, for the handlers.
void WriteBlank(size_t columns)
{
    static const char kSpaces[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    WriteStderr("\r", 1);
    while (columns > 0)
    {
        const size_t bytes = std::min(columns, sizeof kSpaces);
        WriteStderr(kSpaces, bytes);
        columns -= bytes;
    }
    WriteStderr("\r", 1);
}

// Erases the line where it shows, and an echo after it, within the
// terminal's width now (a blank wider than that would wrap).
void EraseShown()
{
    const size_t shown = gShownColumns.exchange(0);
    if (shown != 0)
        WriteBlank(std::min(shown + kEchoColumns, TerminalColumns() - 1));
}

void EraseThenEnd(int sig)
{
    const int savedErrno = errno;
    EraseShown();
    // As without the line: the default action, which ends the process by
    // this signal once the handler returns.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    raise(sig);
    errno = savedErrno;
}

void EraseThenStop(int)
{
    const int savedErrno = errno;
    EraseShown();
    raise(SIGSTOP);
    errno = savedErrno;
}

void Install(int sig, void (*handler)(int), bool& installed)
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int other : kEndingSignals)
        sigaddset(&action.sa_mask, other);
    sigaddset(&action.sa_mask, SIGTSTP);
    action.sa_flags = SA_RESTART;
    installed = sigaction(sig, &action, nullptr) == 0;
}

void Uninstall(int sig, bool& installed)
{
    if (!installed)
        return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    installed = false;
}

// The line for watched directories, as much of it as fits in columns: the
// whole, else the count with fewer words, else cut.
std::string LineFor(size_t watched, size_t columns)
{
    const std::string name = program_invocation_short_name;
    const std::string count = std::to_string(watched);
    const std::string forms[] = {
        name + ": watching the tree: " + count + " directories so far",
        name + ": " + count + " directories so far",
        count + " directories so far",
        count + " directories",
    };
    for (const std::string& form : forms)
        if (form.size() <= columns)
            return form;
    return count.substr(0, columns);
}

}  // namespace

ProgressLine::ProgressLine(int64_t startMs)
{
    const WalkSettings& settings = TheWalkSettings();
    terminal_ = settings.showProgress && isatty(STDERR_FILENO) == 1;
    nextMs_ = startMs + settings.progressDelayMs;
}

void ProgressLine::Update(size_t watched)
{
    const int64_t now = NowMs();
    if (!terminal_ || now < nextMs_)
        return;
    nextMs_ = now + kProgressEveryMs;
    // Only in the foreground of its terminal (where it is the program's
    // controlling one): a walk in the background (dirwatch DIR &) would draw
    // over what the shell shows meanwhile.
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    if (foreground != -1 && foreground != getpgrp())
        return;
    if (!handlers_)
    {
        for (size_t i = 0; i < kEndingCount; ++i)
            Install(kEndingSignals[i], EraseThenEnd, gInstalled[i]);
        Install(SIGTSTP, EraseThenStop, gInstalled[kEndingCount]);
        handlers_ = true;
    }
    const size_t total = TerminalColumns();
    const size_t columns = total > kFreeColumns ? total - kFreeColumns : 0;
    std::string text;
    try
    {
        text = LineFor(watched, columns);
        // Over the one before, padded where that one was longer.
        const size_t shown = gShownColumns.load();
        const size_t width = text.size();
        if (shown > width)
            text.append(std::min(shown, columns) - width, ' ');
        text.insert(text.begin(), '\r');
        gShownColumns.store(std::max(width, std::min(shown, columns)));
    }
    catch (const std::bad_alloc&)
    {
        return;
    }
    WriteStderr(text);
}

void ProgressLine::Erase()
{
    EraseShown();
    if (!handlers_)
        return;
    // Back to what they were before the line showed. A signal that came
    // meanwhile has been handled or is pending on a handler still in place.
    for (size_t i = 0; i < kEndingCount; ++i)
        Uninstall(kEndingSignals[i], gInstalled[i]);
    Uninstall(SIGTSTP, gInstalled[kEndingCount]);
    handlers_ = false;
}

}  // namespace compat
