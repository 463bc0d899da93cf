// The program held at one system call, through ptrace.
#include "tracer.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

std::string Errno(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// A string of the tracee's memory, up to PATH_MAX bytes.
std::string ReadString(pid_t pid, unsigned long long address)
{
    std::string text;
    char chunk[256];
    // The string is read in pieces of 256 bytes: a path of 300 bytes takes a second read at
    // address + 256. A failed read ends it with what has been gathered so far.
    while (text.size() < PATH_MAX)
    {
        struct iovec local = {chunk, sizeof chunk};
        struct iovec remote = {reinterpret_cast<void*>(address + text.size()), sizeof chunk};
        const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            break;
        const void* end = memchr(chunk, '\0', static_cast<size_t>(n));
        if (end != nullptr)
            return text.append(chunk, static_cast<const char*>(end) - chunk);
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

std::string LinkOf(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink writes no terminator, so the length comes from its result. A failure gives an empty
    // string, which matches no real directory.
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Whether the path that inotify_add_watch is given names dir.
bool NamesDir(pid_t pid, const std::string& path, const std::string& dir)
{
    // Here self means the traced program, so its link is read under its own pid: /proc/self/fd/7
    // of process 42 becomes /proc/42/fd/7. A path with more components after the number is
    // compared as plain text.
    const std::string proc = "/proc/self/fd/";
    if (path.compare(0, proc.size(), proc) == 0 && path.find('/', proc.size()) == std::string::npos)
        return LinkOf("/proc/" + std::to_string(pid) + "/fd/" + path.substr(proc.size())) == dir;
    return path == dir;
}

}  // namespace

bool AtTheWatchOf(pid_t pid, const std::string& dir, const std::function<void()>& start,
                  const std::function<void()>& atTheWatch, std::string* why)
{
    // PTRACE_SEIZE attaches without stopping the program and is what permits PTRACE_INTERRUPT
    // later. TRACESYSGOOD marks system call stops with bit 0x80.
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
    {
        *why = Errno("PTRACE_SEIZE");
        return false;
    }
    bool found = false;
    // Cleared once the program has ended, when there is nothing left to detach from.
    bool attached = true;
    int status = 0;
    auto wait = [&]() {
        while (waitpid(pid, &status, __WALL) < 0)
            if (errno != EINTR)
            {
                *why = Errno("waitpid");
                return false;
            }
        if (WIFEXITED(status) || WIFSIGNALED(status))
        {
            *why = "the program ended while held: " + DescribeStatus(status);
            attached = false;
            return false;
        }
        return true;
    };
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
        *why = Errno("PTRACE_INTERRUPT");
    else if (wait())
    {
        // The program is still stopped here, so the change is complete before it can react to it.
        start();
        const Clock::time_point end = Clock::now() + kDeadline;
        int signal = 0;
        while (Clock::now() < end)
        {
            // Runs to the next entry to or exit from a system call, delivering the signal held
            // back at the previous stop; 0 delivers none.
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0)
            {
                *why = Errno("PTRACE_SYSCALL");
                break;
            }
            signal = 0;
            if (!wait())
                break;
            if (!WIFSTOPPED(status))
                continue;
            const int stop = WSTOPSIG(status);
            // SIGTRAP is 5, so a system call stop reads 5 | 0x80 = 133 and cannot be taken for a
            // real SIGTRAP.
            if (stop != (SIGTRAP | 0x80))
            {
                // A signal for the program is passed on; a stop of the
                // tracer's own making is not.
                if (status >> 16 == 0)
                    signal = stop;
                continue;
            }
            struct __ptrace_syscall_info info;
            memset(&info, 0, sizeof info);
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            {
                *why = Errno("PTRACE_GET_SYSCALL_INFO");
                break;
            }
            // Each call stops twice, at entry and at exit; only at entry is the watch not yet
            // added. The path is the second argument of inotify_add_watch, hence args[1].
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_inotify_add_watch &&
                NamesDir(pid, ReadString(pid, info.entry.args[1]), dir))
            {
                // The kernel has not carried out the call yet, so whatever this changes happens
                // before the watch exists. Detaching below lets the call proceed.
                atTheWatch();
                found = true;
                break;
            }
        }
        if (!found && why->empty())
            *why = "the program did not add a watch on " + dir + " within the deadline";
    }
    // Detaching works only from a ptrace stop, which is where most ways out of the loop leave the
    // program.
    if (attached && ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
    {
        // Not in a ptrace stop: stop it first, then let go.
        if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && waitpid(pid, &status, __WALL) == pid)
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
    return found;
}

}  // namespace e2e
