// The program as a child process, and the patterns of its output.
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/files.h"

// Starts a program with chosen standard streams, identity, locale and environment, then collects
// what it writes and compares that with patterns. The constructor forks; a close-on-exec pipe
// tells the parent whether execve was reached and succeeded. Waiting is built on Pump, which moves
// ready bytes into out_, err_ and tty_, and on Reap, which records the exit status once.
// Expectations look at out_ from checkpoint_ onwards, and a successful Expect or ExpectSettled
// moves checkpoint_ to the end of what was read, so calls consume the output in order. SetBinary
// has to come before the first Program is made.
extern char** environ;

namespace testsupport {

namespace {

// A static inside the function is built on first use, so the path can be set or read even while
// other statics are being initialized.
std::string& BinaryPath()
{
    static std::string path;
    return path;
}

// Pump reads until EAGAIN, so a descriptor left blocking would hang it once the pending bytes are
// gone.
void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// In the child, which leads a session with slave as its terminal: hands the
// foreground to another process group of the session, as a shell does for
// `dirwatch DIR &`. That group's helper also puts a process of its own in the
// child's group, so that the group is not orphaned: a read from the terminal
// stops it (SIGTTIN) as it stops a background job of a shell, instead of
// failing with EIO. Both helpers hold no descriptor and end with the child.
// Only system calls.
bool PutInTheBackground(int slave)
{
    const pid_t leader = getpid();
    // The group member sends one byte here once it has joined the leader's group. End of file
    // without a byte means that a step failed.
    int joined[2];
    if (pipe(joined) != 0)
        return false;
    const pid_t helper = fork();
    if (helper < 0)
        return false;
    if (helper == 0)
    {
        // Done before the member is forked, so by the time the leader reads the byte the helper's
        // group exists.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come. A
        // changed parent id reveals that.
        if (getppid() != leader)
            _exit(0);
        const pid_t self = getpid();
        const pid_t member = fork();
        if (member == 0)
        {
            // The death signal setting is not inherited across fork, so the member sets its own.
            // Its parent is the helper: when the program ends the helper is killed, and that kills
            // the member.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self || setpgid(0, leader) != 0)
                _exit(0);
            ssize_t ignored = write(joined[1], "j", 1);
            (void)ignored;
            // The helpers do not exec, so close-on-exec does nothing for them. A copy of the
            // report pipe kept here would leave the constructor waiting for end of file, and a
            // copy of the output pipe would keep it open after the program ended.
            syscall(SYS_close_range, 0U, ~0U, 0U);
            for (;;)
                pause();
        }
        syscall(SYS_close_range, 0U, ~0U, 0U);
        for (;;)
            pause();
    }
    // With the leader's own write end open, read could not see end of file when the member fails
    // to join.
    close(joined[1]);
    char byte = 0;
    ssize_t n;
    do
        n = read(joined[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    close(joined[0]);
    if (n != 1)
        return false;
    if (setpgid(helper, helper) != 0 && errno != EACCES && errno != EPERM)
        return false;
    return tcsetpgrp(slave, helper) == 0;
}

}  // namespace

const std::string& Binary()
{
    return BinaryPath();
}

// Made absolute because the child may change directory before execve, where a relative path would
// name something else. A path that cannot be resolved is kept as given, and starting the program
// then reports the error.
void SetBinary(const std::string& path)
{
    char resolved[PATH_MAX];
    BinaryPath() = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// ---------------------------------------------------------------------------
// Patterns.

Pattern& Pattern::Then(const std::string& text, int min, int max)
{
    return ThenAnyOf({text}, min, max);
}

Pattern& Pattern::ThenAnyOf(const std::vector<std::string>& texts, int min, int max)
{
    steps_.push_back(Step{texts, min, max});
    return *this;
}

// Appends copies of the other pattern's steps, so a pattern can be assembled from shared pieces.
Pattern& Pattern::Then(const Pattern& other)
{
    steps_.insert(steps_.end(), other.steps_.begin(), other.steps_.end());
    return *this;
}

// Full means the steps account for the whole output, Prefix that more output could still complete
// them, Mismatch that no further output can.
Pattern::Result Pattern::Match(const std::string& output) const
{
    return MatchFrom(output, 0, 0, 0);
}

// Backtracking search: count is how often the current step has matched so far, pos how much output
// is used up. It tries leaving the step first, then one more repetition, and keeps the best
// result, which relies on Mismatch being the lowest value and Full the highest. For one step "a\n"
// with 1 to 2 repetitions and output "a\na", the first repetition ends at pos 2; leaving there
// fails as one byte is left, but that byte begins a second repetition, so the result is Prefix.
Pattern::Result Pattern::MatchFrom(const std::string& output, size_t step, size_t pos, int count) const
{
    if (step == steps_.size())
        return pos == output.size() ? Result::Full : Result::Mismatch;
    const Step& current = steps_[step];
    Result best = Result::Mismatch;
    if (count >= current.min)
        best = std::max(best, MatchFrom(output, step + 1, pos, 0));
    // At max no repetition may follow, so the result of leaving the step stands, even if it is
    // just a Prefix.
    if (best == Result::Full || count >= current.max)
        return best;
    const size_t remaining = output.size() - pos;
    for (const std::string& text : current.texts)
    {
        // Too little output is left for this text. It is a Prefix if what is left begins the text,
        // which includes nothing being left at all.
        if (remaining < text.size())
        {
            if (text.compare(0, remaining, output, pos, remaining) == 0)
                best = std::max(best, Result::Prefix);
        }
        else if (output.compare(pos, text.size(), text) == 0)
        {
            best = std::max(best, MatchFrom(output, step, pos + text.size(), count + 1));
        }
        if (best == Result::Full)
            break;
    }
    return best;
}

std::string Pattern::Describe() const
{
    std::ostringstream out;
    for (const Step& step : steps_)
    {
        out << "  ";
        for (size_t i = 0; i < step.texts.size(); ++i)
            out << (i > 0 ? " | " : "") << '"' << Escape(step.texts[i]) << '"';
        if (step.min != 1 || step.max != 1)
        {
            out << "  x " << step.min << "..";
            if (step.max != kMany)
                out << step.max;
        }
        out << "\n";
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// The program.

namespace {

// Sent as raw bytes from child to parent through the report pipe; stage is an index into kStages.
struct StartFailure {
    int stage;
    int err;
};

// The order is tied to the numbers passed to ChildFails. DropTo gives 1 to 3 and the caller adds
// 1, so a failed setresgid (2) becomes index 3.
const char* const kStages[] = {"stdio and terminal", "chdir", "setgroups", "setresgid", "setresuid", "execve"};

// Takes errno before write can change it, and leaves by _exit so that the test runner's exit
// handlers do not run in the child.
[[noreturn]] void ChildFails(int fd, int stage)
{
    const StartFailure failure{stage, errno};
    ssize_t ignored = write(fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace

// On failure startError_ holds the reason. The constructor returns once the child has exec'd or
// reported a failure, so an exec error is known here and is not mistaken for an early exit of the
// program.
Program::Program(const Launch& launch)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    // Close-on-exec matters most for the report pipe: a successful execve closes the child's write
    // end, and the parent reads end of file.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(reportPipe, O_CLOEXEC) != 0)
    {
        startError_ = ErrnoText("pipe2", errno);
        return;
    }
    if (launch.stdoutPipeBytes > 0 && fcntl(outPipe[0], F_SETPIPE_SZ, launch.stdoutPipeBytes) < 0)
    {
        startError_ = ErrnoText("F_SETPIPE_SZ", errno);
        return;
    }
    std::string terminalName;
    const bool terminal = launch.stdinTerminal || launch.stdoutTerminal || launch.stderrTerminal;
    if (terminal)
    {
        ttyFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (ttyFd_ < 0 || grantpt(ttyFd_) != 0 || unlockpt(ttyFd_) != 0 || ptsname_r(ttyFd_, name, sizeof name) != 0)
        {
            startError_ = ErrnoText("pseudo-terminal", errno);
            return;
        }
        terminalName = name;
        if (launch.terminalColumns != 0)
        {
            const winsize size{24, launch.terminalColumns, 0, 0};
            if (ioctl(ttyFd_, TIOCSWINSZ, &size) != 0)
            {
                startError_ = ErrnoText("TIOCSWINSZ", errno);
                return;
            }
        }
    }

    // Everything the child needs is made before the fork.
    const std::string argv0 = launch.argv0.value_or(Binary());
    std::vector<std::string> arguments = {argv0};
    arguments.insert(arguments.end(), launch.args.begin(), launch.args.end());
    // These pointers lead into the strings of arguments, which therefore must not be changed or
    // grown before execve. The same holds for envp and environment.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // The runner's own locale settings are dropped, so that the program's messages and text
    // decoding depend on launch.locale alone unless launch.env adds more.
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string variable = *entry;
        if (variable.rfind("LANG=", 0) == 0 || variable.rfind("LC_", 0) == 0 || variable.rfind("LANGUAGE=", 0) == 0)
            continue;
        environment.push_back(variable);
    }
    environment.push_back("LC_ALL=" + launch.locale);
    environment.insert(environment.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string binary = Binary();
    // Pending stdio output would otherwise be copied into the child, where it could be printed a
    // second time.
    fflush(nullptr);

    pid_ = fork();
    if (pid_ < 0)
    {
        startError_ = ErrnoText("fork", errno);
        return;
    }
    if (pid_ == 0)
    {
        const int report = reportPipe[1];
        const int devNull = open("/dev/null", O_RDWR);
        const int slave = terminal ? open(terminalName.c_str(), O_RDWR | O_NOCTTY) : -1;
        if (devNull < 0 || (terminal && slave < 0))
            ChildFails(report, 0);
        if (dup2(launch.stdinTerminal ? slave : devNull, STDIN_FILENO) < 0 ||
            dup2(launch.stdoutTerminal ? slave : outPipe[1], STDOUT_FILENO) < 0 ||
            dup2(launch.stderrTerminal ? slave : errPipe[1], STDERR_FILENO) < 0)
            ChildFails(report, 0);
        // setsid succeeds because a freshly forked child leads no process group. The new session
        // has no terminal until TIOCSCTTY gives it the slave, which was opened with O_NOCTTY.
        if (terminal && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0))
            ChildFails(report, 0);
        if (terminal && launch.terminalBackground && !PutInTheBackground(slave))
            ChildFails(report, 0);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            ChildFails(report, 1);
        // Runs after the streams and directory are set and before the identity is dropped, so it
        // still has the runner's privileges.
        if (launch.inChild)
            launch.inChild();
        if (launch.identity == Identity::Unprivileged)
        {
            const int step = DropTo(kNobody);
            if (step != 0)
                ChildFails(report, 1 + step);
        }
        execve(binary.c_str(), argv.data(), envp.data());
        ChildFails(report, 5);
    }

    // The parent gives up its write ends, or the reads below and in Pump would not reach end of
    // file when the child is done.
    close(outPipe[1]);
    close(errPipe[1]);
    close(reportPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    StartFailure failure{};
    ssize_t n;
    do
        n = read(reportPipe[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    close(reportPipe[0]);
    // A whole record means the child failed before or at execve; zero bytes mean the exec went
    // through.
    if (n == static_cast<ssize_t>(sizeof failure))
    {
        startError_ = ErrnoText(std::string("starting the program: ") + kStages[failure.stage], failure.err);
        // The child is collected while pid_ is still known. After that pid_ is -1, so Kill, Signal
        // and Reap leave it alone.
        Reap(0);
        pid_ = -1;
        return;
    }
    SetNonBlocking(outFd_);
    SetNonBlocking(errFd_);
    if (ttyFd_ >= 0)
        SetNonBlocking(ttyFd_);
}

Program::~Program()
{
    Kill();
    for (int fd : {outFd_, errFd_, ttyFd_})
        if (fd >= 0)
            close(fd);
}

// Waits up to timeoutMs for one of the open streams, then drains each ready one until it is empty
// or ended. An ended stream gets descriptor -1, which the callers take as end of file. A signal
// during poll simply ends this round early, so callers loop against their own deadline.
void Program::Pump(int timeoutMs)
{
    struct Source {
        int* fd;
        std::string* buffer;
    };
    Source sources[] = {{&outFd_, &out_}, {&errFd_, &err_}, {&ttyFd_, &tty_}};
    pollfd fds[3];
    Source* polled[3];
    nfds_t count = 0;
    for (Source& source : sources)
    {
        if (*source.fd < 0)
            continue;
        fds[count] = pollfd{*source.fd, POLLIN, 0};
        polled[count++] = &source;
    }
    if (count == 0)
    {
        // With every stream closed this is a plain sleep, which keeps callers' loops from
        // spinning.
        poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(fds, count, timeoutMs) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i)
    {
        if (fds[i].revents == 0)
            continue;
        Source& source = *polled[i];
        char chunk[4096];
        for (;;)
        {
            const ssize_t n = read(*source.fd, chunk, sizeof chunk);
            if (n > 0)
            {
                source.buffer->append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            // End of file; a terminal whose other side is closed gives EIO.
            close(*source.fd);
            *source.fd = -1;
            break;
        }
    }
}

void Program::Read(int timeoutMs)
{
    Pump(timeoutMs);
}

// Counts bytes still in the pipe, not yet in out_; 0 also when stdout is closed or cannot be
// asked.
size_t Program::UnreadStdout() const
{
    int bytes = 0;
    if (outFd_ < 0 || ioctl(outFd_, FIONREAD, &bytes) != 0 || bytes < 0)
        return 0;
    return static_cast<size_t>(bytes);
}

testing::AssertionResult Program::Fail(const std::string& what, const Pattern* pattern) const
{
    testing::AssertionResult result = testing::AssertionFailure();
    result << what << "\n";
    if (pattern != nullptr)
        result << "expected after the checkpoint (byte " << checkpoint_ << "):\n" << pattern->Describe();
    result << "stdout: \"" << Escape(out_) << "\"\n";
    result << "stderr: \"" << Escape(err_) << "\"\n";
    if (ttyFd_ >= 0 || !tty_.empty())
        result << "terminal: \"" << Escape(tty_) << "\"\n";
    if (reaped_)
        result << "the program " << DescribeStatus(status_) << "\n";
    return result;
}

// Returns at the first full match without waiting for optional repetitions still to come. A
// failure leaves checkpoint_ where it was.
testing::AssertionResult Program::Expect(const Pattern& pattern)
{
    if (!Started())
        return testing::AssertionFailure() << "the program did not start: " << startError_;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    for (;;)
    {
        // Matching comes before the end-of-file test, so output that arrived together with the end
        // still counts.
        const Pattern::Result result = pattern.Match(out_.substr(checkpoint_));
        if (result == Pattern::Result::Full)
        {
            checkpoint_ = out_.size();
            return testing::AssertionSuccess();
        }
        if (result == Pattern::Result::Mismatch)
            return Fail("the output does not match", &pattern);
        if (outFd_ < 0)
            return Fail("standard output ended before the expected output", &pattern);
        if (Clock::now() >= deadline)
            return Fail("no expected output within " + std::to_string(kDeadline.count()) + " s", &pattern);
        Pump(20);
    }
}

// Matches like Expect, then keeps reading and matches everything from the old checkpoint again on
// each arrival. With "a\n" 1 to 2 times, a second "a\n" during the spell is accepted and restarts
// it, while a third is a mismatch.
testing::AssertionResult Program::ExpectSettled(const Pattern& pattern)
{
    const size_t start = checkpoint_;
    testing::AssertionResult first = Expect(pattern);
    if (!first)
        return first;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    Clock::time_point lastOutput = Clock::now();
    size_t seen = out_.size();
    Pattern::Result result = Pattern::Result::Full;
    // Settled: a quiet spell with the whole matching, not halfway through a
    // line.
    while (result != Pattern::Result::Full || Clock::now() - lastOutput < kQuietSpell)
    {
        if (Clock::now() >= deadline)
        {
            // Expect already moved the checkpoint; it goes back so that the message names the byte
            // where this pattern began.
            checkpoint_ = start;
            return Fail("the output never settled", &pattern);
        }
        Pump(10);
        if (out_.size() != seen)
        {
            seen = out_.size();
            lastOutput = Clock::now();
            result = pattern.Match(out_.substr(start));
            if (result == Pattern::Result::Mismatch)
            {
                checkpoint_ = start;
                return Fail("the output went on past the pattern", &pattern);
            }
        }
    }
    checkpoint_ = out_.size();
    return testing::AssertionSuccess();
}

// Output read earlier but not yet consumed by an expectation fails this too. The checkpoint does
// not move.
testing::AssertionResult Program::ExpectQuiet()
{
    const Clock::time_point end = Clock::now() + kQuietSpell;
    while (Clock::now() < end)
    {
        Pump(10);
        if (out_.size() > checkpoint_)
            return Fail("output came where none was due: \"" + Escape(out_.substr(checkpoint_)) + "\"", nullptr);
    }
    return testing::AssertionSuccess();
}

// Searches all terminal text since the start, with no checkpoint, so text shown before the call
// satisfies it at once.
testing::AssertionResult Program::ExpectOnTerminal(const std::string& text)
{
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (tty_.find(text) == std::string::npos)
    {
        if (ttyFd_ < 0 || Clock::now() >= deadline)
            return Fail("the terminal never showed \"" + Escape(text) + "\"", nullptr);
        Pump(20);
    }
    return testing::AssertionSuccess();
}

void Program::Type(const std::string& text)
{
    if (ttyFd_ < 0 || write(ttyFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "could not type on the terminal";
}

void Program::ResizeTerminal(unsigned short columns)
{
    // The kernel signals the terminal's foreground process group.
    const winsize size{24, columns, 0, 0};
    if (ttyFd_ < 0 || ioctl(ttyFd_, TIOCSWINSZ, &size) != 0)
        ADD_FAILURE() << "could not resize the terminal";
}

// True when there is nothing left to wait for: no child, or one already collected. With WNOHANG a
// running child gives false; with 0 the call blocks until it ends. status_ has meaning only once
// reaped_ is set.
bool Program::Reap(int options)
{
    if (pid_ <= 0 || reaped_)
        return true;
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid_, &status, options);
    while (r < 0 && errno == EINTR);
    if (r == pid_)
    {
        reaped_ = true;
        status_ = status;
    }
    return reaped_;
}

bool Program::Running()
{
    // Started is asked first because Reap also returns true when there is no child.
    return Started() && !Reap(WNOHANG);
}

// After the exit it reads until all streams end, under the same deadline, since another process
// may still hold one open. *status is written only on success.
testing::AssertionResult Program::WaitExit(int* status)
{
    if (!Started())
        return testing::AssertionFailure() << "the program did not start: " << startError_;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (!Reap(WNOHANG))
    {
        if (Clock::now() >= deadline)
            return Fail("the program did not end within " + std::to_string(kDeadline.count()) + " s", nullptr);
        Pump(20);
    }
    // What it wrote before it ended is still in the pipes.
    while ((outFd_ >= 0 || errFd_ >= 0 || ttyFd_ >= 0) && Clock::now() < deadline)
        Pump(20);
    *status = status_;
    return testing::AssertionSuccess();
}

void Program::Kill()
{
    // Once reaped, the process id may belong to another process, so no signal may go to it. Signal
    // keeps the same rule.
    if (pid_ > 0 && !reaped_)
    {
        kill(pid_, SIGKILL);
        Reap(0);
    }
}

void Program::Signal(int signal)
{
    if (pid_ > 0 && !reaped_ && kill(pid_, signal) != 0)
        ADD_FAILURE() << ErrnoText("kill", errno);
}

// Discards unread output. With no reader left, the program's next write to the pipe fails with
// EPIPE or raises SIGPIPE.
void Program::CloseStdout()
{
    if (outFd_ >= 0)
        close(outFd_);
    outFd_ = -1;
}

void CloseInheritedDescriptors()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The limit may be unlimited or huge; taking the minimum as rlim_t before the cast keeps it
    // within int and the loop short. Descriptors marked close-on-exec are left open, as an exec
    // closes them anyway.
    for (int fd = 3; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16)); ++fd)
    {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            close(fd);
    }
}

// Worded to follow "the program". On Linux a status of 256 gives "exited with 1", and 9 gives "was
// killed by signal 9".
std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

// Death by a signal matches no code: a program killed by signal 9 does not count as exit status
// 137.
testing::AssertionResult ExitedWith(int status, int code)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the program " << DescribeStatus(status) << ", expected exit status "
                                       << code;
}

}  // namespace testsupport
