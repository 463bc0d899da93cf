// The harness of the end-to-end tests: the sandbox, the child process and
// the output patterns.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Runs a program under test as a child process inside a throwaway tmpfs and checks its output
// against patterns. SetBinary must come before EnterSandbox, which probes that path and may
// replace it with a copy; both keep their results in the single object behind State(), which the
// fixture and Program read later. A Program forks and execs in its constructor, and from then on
// Pump moves bytes from the child's descriptors into buffers. The Expect methods match standard
// output from checkpoint_ onwards and advance it on success, so successive calls check successive
// stretches of output.
extern char** environ;

namespace e2e {

namespace {

constexpr uid_t kNobody = 65534;

// Filled by SetBinary and EnterSandbox. The accessors hand out references into it, so a reference
// to the binary's path shows the new value once EnterSandbox switches to a copy.
struct SandboxState {
    std::string binary;
    bool ready = false;
    // Stands until EnterSandbox runs, so that a test started without it gets a reason too.
    std::string problem = "the sandbox was not set up";
    std::string mountPoint;
    bool realRoot = false;  // euid 0: no user namespace of our own needed
    bool canDrop = false;   // can run the program as uid 65534
};

SandboxState& State()
{
    static SandboxState state;
    return state;
}

std::string ErrnoText(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

bool WriteSmallFile(const char* path, const std::string& content, std::string* problem)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        *problem = ErrnoText(std::string("open ") + path, errno);
        return false;
    }
    // One write for the whole content: the id map files under /proc accept a single write, so the
    // text must not go in pieces, and a short write counts as failure.
    const ssize_t n = write(fd, content.data(), content.size());
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(content.size()))
    {
        *problem = ErrnoText(std::string("write ") + path, err);
        return false;
    }
    return true;
}

// Root of a user namespace of our own, mapped onto our own ids.
bool EnterUserNamespace(std::string* problem)
{
    // Read before unshare: inside the new namespace, until the maps are written, these calls would
    // give the overflow id instead.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Both flags in one call: the kernel makes the user namespace first, and that gives an
    // unprivileged process the right to the mount namespace. The process must still be
    // single-threaded here, or CLONE_NEWUSER is refused.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    {
        *problem = ErrnoText("unshare(CLONE_NEWUSER | CLONE_NEWNS)", errno);
        return false;
    }
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // The line "0 1000 1" maps id 0 inside to id 1000 outside, for a range of one id. The first
    // failure stops the chain and leaves its text in problem.
    return WriteSmallFile("/proc/self/setgroups", "deny", problem) &&
           WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", problem) &&
           WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", problem);
}

// Sets mountPoint as its last step, so a failure leaves it empty; failures after mkdtemp remove
// the directory again. Root that may not unshare a mount namespace falls through to the user
// namespace.
bool SetUpSandbox(SandboxState& state, std::string* problem)
{
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0)
    {
        state.realRoot = true;
    }
    else
    {
        // With euid 0 this branch is reached only when unshare failed, so errno is still its own.
        // The text is kept because the final message gives both reasons.
        std::string first = geteuid() == 0 ? ErrnoText("unshare(CLONE_NEWNS)", errno) : "not root";
        std::string second;
        if (!EnterUserNamespace(&second))
        {
            *problem = "no private mount namespace (" + first + "; " + second + ")";
            return false;
        }
    }
    // Nothing mounted here reaches the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        *problem = ErrnoText("making / private", errno);
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dirwatch-e2e.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
    {
        *problem = ErrnoText("mkdtemp " + pattern, errno);
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(buffer.data(), resolved) == nullptr)
    {
        *problem = ErrnoText("realpath", errno);
        rmdir(buffer.data());
        return false;
    }
    // The directory from mkdtemp has mode 0700; the root of the tmpfs covers it with 0755, which
    // lets uid 65534 in. There is no MS_NOEXEC, because a copy of the binary may have to run from
    // here.
    if (mount("tmpfs", resolved, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=256m") != 0)
    {
        *problem = ErrnoText(std::string("mounting a tmpfs on ") + resolved, errno);
        rmdir(resolved);
        return false;
    }
    state.mountPoint = resolved;
    return true;
}

// Makes any byte string printable on one line for failure messages: a tab becomes \x09, and the
// two UTF-8 bytes of an accented letter become, for example, \xc3\xa9. Backslashes are doubled, so
// an escape cannot be confused with the same characters in the text.
std::string Escape(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        // Plain char may be signed; without the cast a byte such as 0xc3 would be negative and
        // print as ffffffc3.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (byte < 0x20 || byte >= 0x7f)
        {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
        else
            out += c;
    }
    return out;
}

// Keeps the other status flags by reading them first. Pump needs this mode, since it reads each
// descriptor until EAGAIN.
void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Called by nftw through RemoveTree. It returns 0 even after a failure, because any other value
// would stop the walk and leave the rest of the tree behind.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    if (rc != 0)
        ADD_FAILURE() << ErrnoText(std::string("removing ") + path, errno);
    return 0;
}

// Goes up by one per test, so the first uses case1, and a directory that could not be removed does
// not collide with a later test's.
int g_caseNumber = 0;

// What uid 65534 can do here: take that identity at all (root of a user
// namespace cannot, with only its own id mapped), and then run the binary
// where it lies (a checkout under a home directory of mode 0700 keeps it
// out).
enum class Nobody { CannotBecome, CannotReach, CanRun };

// Works in a forked child, because a process that has given up all its ids cannot take them back.
// The exit status carries the answer: 0 can run, 1 cannot reach, 2 cannot become. A failed fork or
// a child killed by a signal counts as CannotBecome.
Nobody ProbeNobody(const std::string& binary)
{
    const pid_t pid = fork();
    if (pid < 0)
        return Nobody::CannotBecome;
    if (pid == 0)
    {
        // Groups first, then gid, then uid: once the uid is dropped, the right to change the
        // others is gone.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(2);
        // access checks with the real uid, which setresuid has changed along with the effective
        // one.
        _exit(access(binary.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return Nobody::CannotBecome;
    return WEXITSTATUS(status) == 0 ? Nobody::CanRun : Nobody::CannotReach;
}

// Copies the binary into the tmpfs, where every user can run it.
bool CopyBinary(const std::string& from, const std::string& dir, std::string* copy)
{
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    *copy = dir + "/dirwatch";
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes an existing file an error. The mode keeps its read and execute bits for others
    // because EnterSandbox has set the umask to 022 by now.
    const int out = open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, chunk, sizeof chunk)) > 0)
        ok = write(out, chunk, static_cast<size_t>(n)) == n;
    // The loop ends on end of file (0) as well as on a read error (-1); only the first means a
    // whole copy.
    ok = ok && n == 0;
    if (in >= 0)
        close(in);
    // A delayed write error may show up only at close. The descriptor must also be closed before
    // the copy is run, since Linux refuses to exec a file that is open for writing.
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The sandbox.

void EnterSandbox()
{
    SandboxState& state = State();
    std::string problem;
    state.ready = SetUpSandbox(state, &problem);
    // Replaces the initial text in either case: empty after success, the reason after failure.
    state.problem = problem;
    // Fixes the modes of what the tests create, whatever umask the harness was started with: 0755
    // and 0644 come out unchanged.
    umask(022);
    const Nobody nobody = state.ready ? ProbeNobody(state.binary) : Nobody::CannotBecome;
    // CannotReach still counts as able to drop: the identity works, and the copy made below deals
    // with the path.
    state.canDrop = nobody != Nobody::CannotBecome;
    if (nobody == Nobody::CannotReach)
    {
        std::string copy;
        if (CopyBinary(state.binary, state.mountPoint + "/.bin", &copy))
        {
            // Printed before the assignment below, as the message names the old path as well as
            // the new.
            printf("[sandbox] uid %u cannot reach %s: the tests run a copy, %s\n", kNobody, state.binary.c_str(),
                   copy.c_str());
            state.binary = copy;
        }
    }
    // The same choice as E2E_SKIP_OR_FAIL makes, so the log announces what the tests will do.
    const char* const outcome = InCi() ? "fail (CI=true)" : "skip";
    if (!state.ready)
        printf("[sandbox] %s: the tests that watch directories %s\n", state.problem.c_str(), outcome);
    else
        printf("[sandbox] private tmpfs at %s, %s\n", state.mountPoint.c_str(),
               !state.realRoot ? "as root of a user namespace of our own" : "as root");
    if (state.ready && !state.canDrop)
        printf("[sandbox] uid 65534 cannot be had here: the tests as that user %s\n", outcome);
    fflush(stdout);
}

// Does nothing when the sandbox was never set up or is already gone. MNT_DETACH takes the mount
// away even while something in it is busy, and the directory can be removed only after that.
void LeaveSandbox()
{
    SandboxState& state = State();
    if (!state.ready)
        return;
    if (umount2(state.mountPoint.c_str(), MNT_DETACH) == 0)
        rmdir(state.mountPoint.c_str());
    state.ready = false;
}

const std::string& Binary()
{
    return State().binary;
}

void SetBinary(const std::string& path)
{
    // Absolute, since the tests run the program from working directories
    // of their own.
    char resolved[PATH_MAX];
    // A path that does not resolve is kept as given.
    State().binary = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

bool SandboxReady()
{
    return State().ready;
}

const std::string& SandboxProblem()
{
    return State().problem;
}

const std::string& MountPoint()
{
    return State().mountPoint;
}

bool CanDropPrivileges()
{
    return State().canDrop;
}

// Only the exact value "true" counts; CI=1 or CI=TRUE leaves skipping allowed.
bool InCi()
{
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

const char* IdentityName(Identity identity)
{
    return identity == Identity::Privileged ? "Privileged" : "Unprivileged";
}

const std::vector<Identity>& AllIdentities()
{
    static const std::vector<Identity> identities = {Identity::Privileged, Identity::Unprivileged};
    return identities;
}

void SandboxTest::SetUp()
{
    // The macro returns from SetUp in both outcomes, so case_ stays empty, which TearDown checks
    // for.
    if (!SandboxReady())
        E2E_SKIP_OR_FAIL(SandboxProblem());
    case_ = MountPoint() + "/case" + std::to_string(++g_caseNumber);
    MakeDir(case_);
}

// Runs after a skipped SetUp too. Mounts go before the tree, because a directory that is still a
// mount point cannot be removed.
void SandboxTest::TearDown()
{
    // The latest first: one may be mounted inside another.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    mounts_.clear();
    if (!case_.empty())
        RemoveTree(case_);
}

void SandboxTest::MountTmpfs(const std::string& path, const std::string& size)
{
    const std::string options = "mode=0755,size=" + size;
    ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << ErrnoText("mount " + Escape(path), errno);
    // Reached only after a successful mount, as ASSERT_EQ returns on failure; TearDown therefore
    // unmounts nothing that was not mounted here.
    mounts_.push_back(path);
}

// Privileged needs no check: it means the identity the harness already has.
void SandboxTest::RequireIdentity(Identity identity)
{
    if (identity == Identity::Unprivileged && !CanDropPrivileges())
        E2E_SKIP_OR_FAIL("the harness cannot run the program as uid 65534 here (no such id in its user namespace)");
}

// The fields not set here keep the defaults of Launch: no terminal, locale C, and the binary's
// path as argv[0].
Launch WatchLaunch(const std::string& typed, Identity identity, const std::string& cwd)
{
    Launch launch;
    launch.args = {typed};
    launch.identity = identity;
    launch.cwd = cwd;
    return launch;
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

// Copies the steps one by one, so the other pattern is not repeated as a unit and later changes to
// it do not show here.
Pattern& Pattern::Then(const Pattern& other)
{
    steps_.insert(steps_.end(), other.steps_.begin(), other.steps_.end());
    return *this;
}

// Full means the whole output is used up and every step is satisfied; Prefix means more output
// could still complete it; Mismatch means nothing that follows can help. Expect relies on the last
// to fail without waiting.
Pattern::Result Pattern::Match(const std::string& output) const
{
    return MatchFrom(output, 0, 0, 0);
}

// Backtracking search: step is the current step, pos the bytes used so far, count how often this
// step has matched. It tries moving on to the next step as well as one more repeat, and keeps the
// better result. For "ab" with 1..2 and output "aba", the first "ab" takes pos to 2; moving on
// leaves a byte over, a mismatch, but the last "a" begins a second "ab", so the answer is Prefix.
Pattern::Result Pattern::MatchFrom(const std::string& output, size_t step, size_t pos, int count) const
{
    if (step == steps_.size())
        return pos == output.size() ? Result::Full : Result::Mismatch;
    const Step& current = steps_[step];
    Result best = Result::Mismatch;
    // std::max relies on the order of the enumerators: Mismatch, Prefix, Full. A step with min 0
    // can be left here without matching anything.
    if (count >= current.min)
        best = std::max(best, MatchFrom(output, step + 1, pos, 0));
    if (best == Result::Full || count >= current.max)
        return best;
    const size_t remaining = output.size() - pos;
    for (const std::string& text : current.texts)
    {
        if (remaining < text.size())
        {
            // The output ends inside this text. With no bytes remaining the comparison is of
            // nothing and succeeds, so an output that stops exactly between two texts is a Prefix
            // as well.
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

// One line per step, with alternatives separated by a bar. The count is left out for exactly once,
// and the upper bound for kMany, so 0..kMany reads "x 0..".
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

std::string DirectoryNotice(const std::string& path)
{
    return "Directory " + path + " changed!\n";
}

std::string TreeNotice(const std::string& root)
{
    return "Directory tree " + root + " changed!\n";
}

// kWaiting starts with a newline, so a blank line separates the notice from the waiting line.
std::string DirectoryFired(const std::string& path)
{
    return DirectoryNotice(path) + kWaiting;
}

std::string TreeFired(const std::string& root)
{
    return TreeNotice(root) + kWaiting;
}

std::string UsageText(const std::string& argv0)
{
    return "Change notification for directory\nUsage: " + argv0 + " <dir>\n";
}

std::string ReportText(const std::string& label, unsigned code, const std::string& systemText)
{
    return "Error: " + label + " failed with error " + std::to_string(code) + ": " + systemText + "\n";
}

// ---------------------------------------------------------------------------
// The program.

namespace {

// Sent over the report pipe as raw bytes from child to parent. It is far smaller than PIPE_BUF, so
// it arrives in one piece.
struct StartFailure {
    int stage;
    int err;
};

// Indexed by the stage passed to ChildFails; the order here and the numbers in the constructor
// must change together.
const char* const kStages[] = {"stdio", "chdir", "setgroups", "setresgid", "setresuid", "execve"};

// Called in the forked child right after a failed call, while errno still belongs to it. _exit
// avoids running the exit handlers and flushing the stdio buffers inherited from the harness.
[[noreturn]] void ChildFails(int fd, int stage)
{
    const StartFailure failure{stage, errno};
    ssize_t ignored = write(fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace

// Returns only when the program has been execed or the start has failed; in the second case
// Started() is false and startError_ names the step. Each of the three pipes is close-on-exec, and
// the report pipe depends on that: a successful execve closes its writing end, which the parent
// sees as end of file.
Program::Program(const Launch& launch)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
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
    const bool terminal = launch.stdinTerminal || launch.stderrTerminal;
    if (terminal)
    {
        // This is the controlling side, kept by the harness. The other side is opened in the
        // child, so reading here ends once the program's side is closed. O_NOCTTY keeps the
        // terminal from becoming the harness's own.
        ttyFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (ttyFd_ < 0 || grantpt(ttyFd_) != 0 || unlockpt(ttyFd_) != 0 || ptsname_r(ttyFd_, name, sizeof name) != 0)
        {
            startError_ = ErrnoText("pseudo-terminal", errno);
            return;
        }
        terminalName = name;
    }

    // Everything the child needs is made before the fork.
    const std::string argv0 = launch.argv0.value_or(Binary());
    std::vector<std::string> arguments = {argv0};
    arguments.insert(arguments.end(), launch.args.begin(), launch.args.end());
    // The pointers are taken after the vector of strings is complete: growing it could move the
    // strings and leave pointers to their old places. The same holds for envp below.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string variable = *entry;
        // LC_ also covers an inherited LC_ALL, so the entry added below is not a second one.
        // LANGUAGE needs its own test, as "LANG=" includes the equals sign.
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
    // Empties the stdio buffers, so that the child does not inherit a copy of pending output.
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
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the execve
        // while the pipe ends they came from are closed. Without a terminal, standard input is
        // /dev/null and gives end of file at once.
        if (dup2(launch.stdinTerminal ? slave : devNull, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
            dup2(launch.stderrTerminal ? slave : errPipe[1], STDERR_FILENO) < 0)
            ChildFails(report, 0);
        // Done before privileges are dropped, so the working directory may be one that uid 65534
        // could not enter itself.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            ChildFails(report, 1);
        if (launch.inChild)
            launch.inChild();
        if (launch.identity == Identity::Unprivileged)
        {
            // The supplementary groups and the gid go while the process still has the right to
            // change them. Setting real, effective and saved ids alike leaves no way back to root.
            if (setgroups(0, nullptr) != 0)
                ChildFails(report, 2);
            if (setresgid(kNobody, kNobody, kNobody) != 0)
                ChildFails(report, 3);
            if (setresuid(kNobody, kNobody, kNobody) != 0)
                ChildFails(report, 4);
        }
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve failed, since it does not return on success.
        ChildFails(report, 5);
    }

    // The parent's copies of the writing ends must go: while they are open, the pipes never reach
    // end of file and the read of the report below would block for good.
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
    // A whole record means the child failed before or at execve. No bytes at all means that execve
    // closed the pipe, so the program is running.
    if (n == static_cast<ssize_t>(sizeof failure))
    {
        startError_ = ErrnoText(std::string("starting the program: ") + kStages[failure.stage], failure.err);
        // Collects the child, which is about to exit with 127. This has to come before pid_ is
        // reset, as Reap does nothing without a pid.
        Reap(0);
        pid_ = -1;
        return;
    }
    // Affects the reading end alone; the program still has an ordinary blocking standard output
    // and waits when the pipe is full.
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

// Waits once for input on the open descriptors, then empties those that are ready into their
// buffers. May return early with nothing, for instance when a signal interrupts poll, so callers
// loop against their own deadline. A descriptor at its end is closed and set to -1, which is how
// the other methods learn of it.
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
        // Sleeps for the timeout when nothing is left to read; callers that loop until a deadline
        // would otherwise spin.
        poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(fds, count, timeoutMs) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i)
    {
        // Any event counts, not just POLLIN: a hang-up without data must reach read as well, so
        // that the end is noticed.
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

// Asks the kernel for the count without reading, so a test can watch the pipe fill while the
// program waits in its write.
size_t Program::UnreadStdout() const
{
    int bytes = 0;
    if (outFd_ < 0 || ioctl(outFd_, FIONREAD, &bytes) != 0 || bytes < 0)
        return 0;
    return static_cast<size_t>(bytes);
}

// Builds the failure with all the output so far, not just the part after the checkpoint. pattern
// may be null where no pattern was involved, and the exit status appears only if the process has
// been reaped.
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

testing::AssertionResult Program::Expect(const Pattern& pattern)
{
    if (!Started())
        return testing::AssertionFailure() << "the program did not start: " << startError_;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    for (;;)
    {
        // Matching comes before the checks for end and deadline, so output that is already
        // complete succeeds even if the program has closed the pipe.
        const Pattern::Result result = pattern.Match(out_.substr(checkpoint_));
        if (result == Pattern::Result::Full)
        {
            // Takes the first full match: a pattern with optional repeats at its end succeeds
            // without them, and repeats that come later fall to the next call. ExpectSettled is
            // for those.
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

testing::AssertionResult Program::ExpectSettled(const Pattern& pattern)
{
    // Expect moves the checkpoint past its match, but the repeats must be judged together with
    // what came before, so the matching below starts from here.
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
            // Put back so that the failure message names the byte where the pattern was applied.
            checkpoint_ = start;
            return Fail("the output never settled", &pattern);
        }
        Pump(10);
        if (out_.size() != seen)
        {
            seen = out_.size();
            // Each new piece of output starts the quiet spell again, and the deadline above bounds
            // the total.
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

testing::AssertionResult Program::ExpectQuiet()
{
    const Clock::time_point end = Clock::now() + kQuietSpell;
    while (Clock::now() < end)
    {
        Pump(10);
        // Output read earlier but not yet covered by a checkpoint counts too, so a matching Expect
        // normally comes first.
        if (out_.size() > checkpoint_)
            return Fail("output came where none was due: \"" + Escape(out_.substr(checkpoint_)) + "\"", nullptr);
    }
    return testing::AssertionSuccess();
}

// Searches everything the terminal has shown since the start, without a checkpoint; a text that
// appeared earlier satisfies it at once.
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

// Returns true when nothing is left to wait for, including a program that never started. With
// options 0 it blocks until the end; with WNOHANG it returns false while the program runs. The
// status is stored once, and the pid is not waited for again.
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
    return Started() && !Reap(WNOHANG);
}

testing::AssertionResult Program::WaitExit(int* status)
{
    if (!Started())
        return testing::AssertionFailure() << "the program did not start: " << startError_;
    // One deadline covers both loops: waiting for the exit and draining the pipes.
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (!Reap(WNOHANG))
    {
        if (Clock::now() >= deadline)
            return Fail("the program did not end within " + std::to_string(kDeadline.count()) + " s", nullptr);
        // Reading while waiting is needed: a program blocked on a full pipe would never get to its
        // exit.
        Pump(20);
    }
    // What it wrote before it ended is still in the pipes.
    while ((outFd_ >= 0 || errFd_ >= 0 || ttyFd_ >= 0) && Clock::now() < deadline)
        Pump(20);
    *status = status_;
    return testing::AssertionSuccess();
}

// Safe to repeat, and the destructor calls it too. SIGKILL ends a stopped program as well, so the
// blocking Reap does not hang on one left in SIGSTOP.
void Program::Kill()
{
    if (pid_ > 0 && !reaped_)
    {
        kill(pid_, SIGKILL);
        Reap(0);
    }
}

void Program::Signal(int signal)
{
    // Sends nothing after the process was reaped, because the kernel may have given its pid to
    // another process. Until then the pid stays reserved, even if the program has ended.
    if (pid_ > 0 && !reaped_ && kill(pid_, signal) != 0)
        ADD_FAILURE() << ErrnoText("kill", errno);
}

void Program::CloseStdout()
{
    if (outFd_ >= 0)
        close(outFd_);
    // Pump now skips the descriptor, and the destructor does not close it a second time.
    outFd_ = -1;
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

// Death by a signal never passes, whatever code is expected: the status must come from a normal
// exit.
testing::AssertionResult ExitedWith(int status, int code)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the program " << DescribeStatus(status) << ", expected exit status "
                                       << code;
}

// ---------------------------------------------------------------------------
// File system helpers.

void MakeDir(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0)
        ADD_FAILURE() << ErrnoText("mkdir " + Escape(path), errno);
}

void MakeDirs(const std::string& path, mode_t mode)
{
    // Goes through the path one slash at a time, starting after the leading one: /a/b makes /a,
    // then /a/b. On the last round slash is npos and substr gives the whole path. Directories that
    // exist already are accepted.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1))
    {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
        {
            ADD_FAILURE() << ErrnoText("mkdir " + Escape(prefix), errno);
            return;
        }
        if (slash == std::string::npos)
            return;
    }
}

// Replaces the content of an existing file and keeps its mode; 0644 applies only to a new one.
void WriteFile(const std::string& path, const std::string& content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        ADD_FAILURE() << ErrnoText("creating " + Escape(path), errno);
        return;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        ADD_FAILURE() << ErrnoText("writing " + Escape(path), errno);
    close(fd);
}

void RemoveTree(const std::string& path)
{
    // FTW_DEPTH visits the contents before their directory, which rmdir needs empty. FTW_PHYS
    // removes symlinks themselves instead of following them out of the tree. A path that does not
    // exist is no error.
    if (nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        ADD_FAILURE() << ErrnoText("removing " + Escape(path), errno);
}

void Rename(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        ADD_FAILURE() << ErrnoText("rename " + Escape(from) + " to " + Escape(to), errno);
}

// Unlike the mode given to mkdir or open, this one is not reduced by the umask.
void ChangeMode(const std::string& path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << ErrnoText("chmod " + Escape(path), errno);
}

}  // namespace e2e
