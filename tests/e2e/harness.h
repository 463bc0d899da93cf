// The harness of the end-to-end tests: a private tmpfs in a mount namespace
// of its own, the real dirwatch binary run as a child process with its
// output on pipes (or a terminal), and patterns of the output it must give.
#ifndef DIRWATCH_E2E_HARNESS_H
#define DIRWATCH_E2E_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// How long the tests wait for an expected output or an exit: generous, the
// program normally answers within milliseconds.
constexpr std::chrono::seconds kDeadline{20};
// How long a test listens for output that must not come.
constexpr std::chrono::milliseconds kQuietSpell{250};

constexpr char kWaiting[] = "\nWaiting for notification...\n";

// ---------------------------------------------------------------------------
// The sandbox: set up once by the test binary's main.

// Enters a private mount namespace (a user namespace as well when not
// root) with a fresh tmpfs; records why when that cannot be had.
void EnterSandbox();
// Unmounts and removes the tmpfs's mount point.
void LeaveSandbox();

// The dirwatch binary under test (from the command line or $DIRWATCH).
const std::string& Binary();
void SetBinary(const std::string& path);

bool SandboxReady();
const std::string& SandboxProblem();
// The tmpfs's mount point, with no symlink in it: the program's tree root
// for every path inside it.
const std::string& MountPoint();
// True where the tests can run the program as uid/gid 65534: the harness
// runs as root with that id mapped (not as root of a user namespace of its
// own, which maps only its own id).
bool CanDropPrivileges();
// CI=true: nothing may skip.
bool InCi();

// Skips the current test with a reason, or fails it under CI.
#define E2E_SKIP_OR_FAIL(reason)                                   \
    do {                                                           \
        if (::e2e::InCi())                                         \
            GTEST_FAIL() << "CI=true, cannot skip: " << (reason);  \
        GTEST_SKIP() << (reason);                                  \
    } while (0)

// Who the program runs as: the harness's own root, or uid/gid 65534 with no
// supplementary groups. The program picks its kernel interface by privilege,
// and both must behave the same.
enum class Identity { Privileged, Unprivileged };
const char* IdentityName(Identity identity);
const std::vector<Identity>& AllIdentities();
inline void PrintTo(Identity identity, std::ostream* os)
{
    *os << IdentityName(identity);
}

// One row of a table of cases, run under one identity.
template <typename Row>
struct IdentityCase {
    Identity identity;
    const Row* row;
};

template <typename Row>
void PrintTo(const IdentityCase<Row>& c, std::ostream* os)
{
    *os << IdentityName(c.identity) << " " << c.row->name;
}

template <typename Row, typename = void>
struct HasUnprivilegedMark : std::false_type {};
template <typename Row>
struct HasUnprivilegedMark<Row, std::void_t<decltype(Row::unprivilegedOnly)>> : std::true_type {};

template <typename Row>
bool OnlyUnprivileged(const Row& row)
{
    if constexpr (HasUnprivilegedMark<Row>::value)
        return row.unprivilegedOnly;
    (void)row;
    return false;
}

// Every row under every identity, but rows marked unprivilegedOnly only
// under Unprivileged (a row type without the mark runs under both).
template <typename Row>
std::vector<IdentityCase<Row>> Cases(const std::vector<Row>& rows)
{
    std::vector<IdentityCase<Row>> cases;
    for (Identity identity : AllIdentities())
        for (const Row& row : rows)
            if (!OnlyUnprivileged(row) || identity == Identity::Unprivileged)
                cases.push_back(IdentityCase<Row>{identity, &row});
    return cases;
}

// Test names: "<Identity>_<row name>".
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<IdentityCase<Row>>& info) const
    {
        return std::string(IdentityName(info.param.identity)) + "_" + info.param.row->name;
    }
};

// A fixture for tests that need the sandbox: each test gets a fresh case
// directory in the tmpfs, removed at the end.
class SandboxTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Call from SetUp of a derived fixture (after SandboxTest::SetUp).
    void RequireIdentity(Identity identity);
    // The case directory and paths in it.
    const std::string& Case() const { return case_; }
    std::string At(const std::string& relative) const { return case_ + "/" + relative; }
    // Mounts a fresh tmpfs of the given size ("8m") on path, an existing
    // directory; a failure is fatal to the test. TearDown unmounts it
    // (lazily, so that a mount the case unmounted or left busy does no
    // harm) before the case directory is removed.
    void MountTmpfs(const std::string& path, const std::string& size = "8m");

private:
    std::string case_;
    std::vector<std::string> mounts_;
};

// A fixture for a table of rows, each run under the identity its case names.
template <typename Row>
class IdentityRowTest : public SandboxTest, public testing::WithParamInterface<IdentityCase<Row>> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(this->GetParam().identity);
    }
};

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

// The program's lines.
std::string DirectoryNotice(const std::string& path);  // "Directory <path> changed!\n"
std::string TreeNotice(const std::string& root);       // "Directory tree <root> changed!\n"
// A notice followed by the waiting line of the next wait: what each firing
// of a watch prints while the program goes on.
std::string DirectoryFired(const std::string& path);
std::string TreeFired(const std::string& root);
std::string UsageText(const std::string& argv0);
std::string ReportText(const std::string& label, unsigned code, const std::string& systemText);

// ---------------------------------------------------------------------------
// The program as a child process.

struct Launch {
    std::vector<std::string> args;     // the arguments after argv[0]
    std::optional<std::string> argv0;  // argv[0]; the binary's path by default
    std::string cwd;                   // the working directory; inherited when empty
    Identity identity = Identity::Privileged;
    std::string locale = "C";          // LC_ALL of the child; LANG and LC_* removed
    bool stdinTerminal = false;        // standard input on a pseudo-terminal
    bool stderrTerminal = false;       // standard error on the same terminal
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

// The program run as `dirwatch typed` under an identity, from cwd (when
// not empty).
Launch WatchLaunch(const std::string& typed, Identity identity, const std::string& cwd = "");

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

// "exited with N" / "killed by signal N", for messages.
std::string DescribeStatus(int status);
testing::AssertionResult ExitedWith(int status, int code);

// ---------------------------------------------------------------------------
// File system helpers: each fails the current test on an error.

void MakeDirs(const std::string& path, mode_t mode = 0755);
void MakeDir(const std::string& path, mode_t mode = 0755);
void WriteFile(const std::string& path, const std::string& content = "");
void RemoveTree(const std::string& path);
void Rename(const std::string& from, const std::string& to);
void ChangeMode(const std::string& path, mode_t mode);

}  // namespace e2e

#endif
