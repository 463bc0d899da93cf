// The harness of the end-to-end tests: the sandbox of a test binary, the
// case directory of each test, and the program's lines.
#include "harness.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstring>

#include "support/namespaces.h"

namespace e2e {

using namespace testsupport;

namespace {

// The defaults describe a sandbox that was never entered: not ready, with a problem text already
// in place for tests that run without EnterSandbox.
struct SandboxState {
    bool ready = false;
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

// Enters the namespace first, so that the tmpfs is mounted only in our own view. mountPoint is set
// last, and the failure returns after mkdtemp remove the directory it made.
bool SetUpSandbox(SandboxState& state, std::string* problem)
{
    bool viaUserNamespace = false;
    *problem = testsupport::EnterPrivateMountNamespace(&viaUserNamespace);
    if (!problem->empty())
        return false;
    state.realRoot = !viaUserNamespace;

    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dirwatch-e2e.XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy ending in a null
    // character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
    {
        *problem = ErrnoText("mkdtemp " + pattern, errno);
        return false;
    }
    // TMPDIR may be relative or lead through a symlink; mount tables and the rest of the harness
    // get the resolved path.
    char resolved[PATH_MAX];
    if (realpath(buffer.data(), resolved) == nullptr)
    {
        *problem = ErrnoText("realpath", errno);
        rmdir(buffer.data());
        return false;
    }
    *problem = testsupport::MountTmpfs(resolved, "mode=0755,size=256m", MS_NOSUID | MS_NODEV);
    if (!problem->empty())
    {
        rmdir(resolved);
        return false;
    }
    state.mountPoint = resolved;
    return true;
}

// Raised before each use, so the first directory is case1 and no name comes twice in one process.
int g_caseNumber = 0;

// Copies the binary into the tmpfs, where every user can run it.
bool CopyBinary(const std::string& from, const std::string& dir, std::string* copy)
{
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    *copy = dir + "/dirwatch";
    return CopyExecutable(from, *copy, O_EXCL);
}

}  // namespace

// createFlags decides what becomes of an existing target: O_EXCL refuses it, and without O_TRUNC a
// longer old file would keep its tail. The mode is cut by the umask, so EnterSandbox sets 022
// before it copies the binary: under 077 the copy would be 0700 and closed to uid 65534.
bool CopyExecutable(const std::string& from, const std::string& to, int createFlags)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | createFlags | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    ssize_t n = 0;
    // A short write counts as a failure and is not resumed. The loop also ends when read gives -1,
    // so the check after it asks for n == 0, the real end of the file.
    while (ok && (n = read(in, chunk, sizeof chunk)) > 0)
        ok = write(out, chunk, static_cast<size_t>(n)) == n;
    ok = ok && n == 0;
    if (in >= 0)
        close(in);
    // close can report a write error that came late. The descriptor must also be closed before the
    // copy is run, as Linux refuses to execute a file open for writing (ETXTBSY).
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

// The AddressSanitizer runtime has to come first among the loaded libraries, so when this process
// has it loaded, its path goes before ours: "LD_PRELOAD=/usr/lib/libasan.so:/x/hook.so". Otherwise
// the library stands alone.
std::string Preload(const std::string& library)
{
    std::string runtime;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            if (name != nullptr && strstr(name, "/libasan.so") != nullptr)
                *static_cast<std::string*>(data) = name;
            // 0 keeps dl_iterate_phdr going; another value would stop it.
            return 0;
        },
        &runtime);
    return "LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + library;
}

// ---------------------------------------------------------------------------
// The sandbox.

void EnterSandbox()
{
    SandboxState& state = State();
    std::string problem;
    state.ready = SetUpSandbox(state, &problem);
    state.problem = problem;
    umask(022);
    const Nobody nobody = state.ready ? testsupport::ProbeNobody(Binary()) : Nobody::CannotBecome;
    // CannotReach still counts as able to drop: the user can be had, only the binary is out of its
    // reach, and the copy below is made for that.
    state.canDrop = nobody != Nobody::CannotBecome;
    if (nobody == Nobody::CannotReach)
    {
        std::string copy;
        if (CopyBinary(Binary(), state.mountPoint + "/.bin", &copy))
        {
            printf("[sandbox] uid %u cannot reach %s: the tests run a copy, %s\n", kNobody, Binary().c_str(),
                   copy.c_str());
            SetBinary(copy);
        }
    }
    const char* const outcome = InCi() ? "fail (CI=true)" : "skip";
    if (!state.ready)
        printf("[sandbox] %s: the tests that watch directories %s\n", state.problem.c_str(), outcome);
    else
        printf("[sandbox] private tmpfs at %s, %s\n", state.mountPoint.c_str(),
               !state.realRoot ? "as root of a user namespace of our own" : "as root");
    if (state.ready && !state.canDrop)
        printf("[sandbox] uid 65534 cannot be had here: the tests as that user %s\n", outcome);
    // Left in the buffer, these lines could come out after the output of child processes, or twice
    // if a forked child flushed them.
    fflush(stdout);
}

void LeaveSandbox()
{
    SandboxState& state = State();
    if (!state.ready)
        return;
    // Lazy, so that files still open there do not hold it up. The directory is removed only once
    // the mount is off it, and ready goes false either way, so a second call does nothing.
    if (umount2(state.mountPoint.c_str(), MNT_DETACH) == 0)
        rmdir(state.mountPoint.c_str());
    state.ready = false;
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

bool SandboxInUserNamespace()
{
    // ready is checked too, because realRoot is also false when the sandbox was never set up.
    return State().ready && !State().realRoot;
}

void SandboxTest::SetUp()
{
    if (!SandboxReady())
        SUPPORT_SKIP_OR_FAIL(SandboxProblem());
    case_ = MountPoint() + "/case" + std::to_string(++g_caseNumber);
    MakeDir(case_);
}

void SandboxTest::TearDown()
{
    // The latest first: one may be mounted inside another.
    while (!mounts_.empty())
        mounts_.pop_back();
    // Runs after the mounts are gone, since a directory that is still a mount point cannot be
    // removed. case_ is empty when SetUp ended before naming one.
    if (!case_.empty())
        RemoveTree(case_);
}

void SandboxTest::MountTmpfs(const std::string& path, const std::string& size)
{
    // Stored before the check, so that TearDown drops the object whether or not the mount worked.
    mounts_.push_back(std::make_unique<TmpfsMount>(path, "mode=0755,size=" + size, MS_NOSUID | MS_NODEV));
    ASSERT_EQ(mounts_.back()->why(), "");
}

void SandboxTest::RequireIdentity(Identity identity)
{
    if (identity == Identity::Unprivileged && !CanDropPrivileges())
        SUPPORT_SKIP_OR_FAIL("the harness cannot run the program as uid 65534 here (no such id in its user namespace)");
}

Launch WatchLaunch(const std::string& typed, Identity identity, const std::string& cwd)
{
    Launch launch;
    launch.args = {typed};
    launch.identity = identity;
    launch.cwd = cwd;
    return launch;
}

// ---------------------------------------------------------------------------
// The program's lines.

std::string DirectoryNotice(const std::string& path)
{
    return "Directory " + path + " changed!\n";
}

std::string TreeNotice(const std::string& root)
{
    return "Directory tree " + root + " changed!\n";
}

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

std::string NamingLine(const std::string& path, int err)
{
    // An empty path is shown as a pair of quotes: with ENOENT the line is "dirwatch: '': No such
    // file or directory".
    return "dirwatch: " + (path.empty() ? std::string("''") : path) + ": " + strerror(err) + "\n";
}

// err is an errno value for the first line, while code and systemText go unchanged into the
// second; nothing here converts one into the other.
std::string NamedReport(const std::string& path, int err, const std::string& label, unsigned code,
                        const std::string& systemText)
{
    return NamingLine(path, err) + ReportText(label, code, systemText);
}

}  // namespace e2e
