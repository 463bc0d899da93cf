// The program under test as a child process: launched as an identity with
// its output on pipes (or a terminal), read against patterns of the output
// it must give, signalled, and waited for.
#ifndef DIRWATCH_TESTS_SUPPORT_PROGRAM_H
#define DIRWATCH_TESTS_SUPPORT_PROGRAM_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/identity.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

// How long the tests wait for an expected output or an exit: generous, the
// program normally answers within milliseconds.
constexpr std::chrono::seconds kDeadline{20};
// How long a test listens for output that must not come.
constexpr std::chrono::milliseconds kQuietSpell{250};

// The binary under test, made absolute, since the tests run it from working
// directories of their own.
const std::string& Binary();
void SetBinary(const std::string& path);

// ---------------------------------------------------------------------------
// Patterns of output.

// A sequence of steps; each step is one of a set of texts, repeated between
// min and max times. A pattern matches an output when the output is exactly
// one sequence it allows.
class Pattern {
public:
    static constexpr int kMany = 1 << 20;

    Pattern& Then(const std::string& text, int min = 1, int max = 1);
    Pattern& ThenAnyOf(const std::vector<std::string>& texts, int min, int max);
    Pattern& Then(const Pattern& other);

    enum class Result { Mismatch, Prefix, Full };
    Result Match(const std::string& output) const;
    std::string Describe() const;

private:
    struct Step {
        std::vector<std::string> texts;
        int min;
        int max;
    };
    Result MatchFrom(const std::string& output, size_t step, size_t pos, int count) const;
    std::vector<Step> steps_;
};

// ---------------------------------------------------------------------------
// The program as a child process.

struct Launch {
    std::vector<std::string> args;     // the arguments after argv[0]
    std::optional<std::string> argv0;  // argv[0]; the binary's path by default
    std::string cwd;                   // the working directory; inherited when empty
    Identity identity = Identity::Privileged;
    std::string locale = "C";          // LC_ALL of the child; LANG and LC_* removed
    // Standard input, output and error, each on a pseudo-terminal or not;
    // the terminal, where any is, is the program's controlling terminal (it
    // leads a session of its own). What it writes there is Terminal().
    bool stdinTerminal = false;
    bool stdoutTerminal = false;
    bool stderrTerminal = false;
    // The terminal's size in columns (TIOCSWINSZ); the kernel's 0 when 0.
    unsigned short terminalColumns = 0;
    // With a terminal: the program runs in a background process group of
    // it (as `dirwatch DIR &` in a shell), not in the foreground one.
    bool terminalBackground = false;
    std::vector<std::string> env;      // more NAME=value variables
    // Run in the child just before it drops privileges and execs (limits,
    // descriptors); it must only make system calls.
    std::function<void()> inChild;
    // The capacity of the standard output pipe in bytes (F_SETPIPE_SZ; the
    // kernel rounds it up to a page); the system's default when 0. A small
    // pipe fills after a few lines, so that a test that stops reading makes
    // the program wait in its write.
    int stdoutPipeBytes = 0;
};

class Program {
public:
    explicit Program(const Launch& launch);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return pid_ > 0; }
    const std::string& StartError() const { return startError_; }
    pid_t Pid() const { return pid_; }

    // Everything read so far.
    const std::string& Stdout() const { return out_; }
    const std::string& Stderr() const { return err_; }
    const std::string& Terminal() const { return tty_; }

    // Waits until the output since the last checkpoint matches the pattern
    // fully, then moves the checkpoint to the end of the output. Fails at
    // once when the output can no longer match, or at the deadline.
    testing::AssertionResult Expect(const Pattern& pattern);
    // As Expect, then goes on reading until no output came for a quiet
    // spell, the whole still matching: for patterns that allow repeats.
    testing::AssertionResult ExpectSettled(const Pattern& pattern);
    // Listens for a quiet spell: no output may come past the checkpoint.
    testing::AssertionResult ExpectQuiet();
    // Waits until the terminal's output contains the text.
    testing::AssertionResult ExpectOnTerminal(const std::string& text);
    // Types on the terminal.
    void Type(const std::string& text);
    // Resizes the terminal (the program gets SIGWINCH, as from a terminal
    // window resized).
    void ResizeTerminal(unsigned short columns);

    // Reads what the program wrote, waiting up to timeoutMs for something
    // to come (0: only what is there already).
    void Read(int timeoutMs);
    // Bytes written to standard output and not read yet; 0 once it closed.
    size_t UnreadStdout() const;

    // Whether the process is still running (reaps it when it ended).
    bool Running();
    // Waits for the end (reading all the while) and gives its wait status;
    // a failure when it has not ended by the deadline.
    testing::AssertionResult WaitExit(int* status);
    void Kill();
    // Sends a signal (SIGSTOP, SIGCONT...) to the running program.
    void Signal(int signal);
    // Closes the reading end of standard output: the program's next write
    // meets a closed pipe.
    void CloseStdout();

private:
    void Pump(int timeoutMs);
    testing::AssertionResult Fail(const std::string& what, const Pattern* pattern) const;
    bool Reap(int options);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int outFd_ = -1;
    int errFd_ = -1;
    int ttyFd_ = -1;
    std::string out_;
    std::string err_;
    std::string tty_;
    size_t checkpoint_ = 0;
    std::string startError_;
};

// For Launch::inChild: closes every descriptor past the standard streams
// that the exec would pass on (what the environment let leak, such as one
// the test runner passed down), so that none takes a place under a limit
// of descriptors; the harness's own close at exec. Only system calls.
void CloseInheritedDescriptors();

// "exited with N" / "killed by signal N", for messages.
std::string DescribeStatus(int status);
testing::AssertionResult ExitedWith(int status, int code);

}  // namespace testsupport

#endif
