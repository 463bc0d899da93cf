// Checks in a child process, and the children that need a namespace, a
// tmpfs or an ordinary user.
#include "support/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/identity.h"
#include "support/namespaces.h"

namespace testsupport {

std::string SkipReport(const std::string& why)
{
    return "skip: " + why;
}

std::string SkipReportUnless(const std::string& why)
{
    return why.empty() ? why : SkipReport(why);
}

std::string RunInChild(const std::function<std::string()>& body)
{
    int fds[2];
    // Close-on-exec keeps the write end out of any program the body starts; a copy held there
    // would keep the parent's read loop from reaching end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + strerror(errno);
    // Text still buffered in stdio would be copied by the fork, and come out twice if the body
    // flushed it.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + strerror(errno);
    if (pid == 0)
    {
        close(fds[0]);
        const std::string report = body();
        size_t done = 0;
        while (done < report.size())
        {
            const ssize_t cb = write(fds[1], report.data() + done, report.size() - done);
            if (cb <= 0)
                break;
            done += static_cast<size_t>(cb);
        }
        // _exit skips the exit handlers, static destructors and stdio flush that the child
        // inherited from the test runner.
        _exit(0);
    }
    // While the parent holds a write end of its own, read never returns 0 and the loop below never
    // ends.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    // The pipe is drained before waitpid: a child whose report is larger than the pipe holds would
    // block in write while the parent waited for it.
    for (;;)
    {
        const ssize_t cb = read(fds[0], buffer, sizeof buffer);
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            break;
        report.append(buffer, static_cast<size_t>(cb));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // Appended to whatever arrived, so a child killed before it reported does not pass for one
    // with no failures.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "the child process did not end normally (status " + std::to_string(status) + ")";
    return report;
}

std::string RunInChildWithTmpfs(const std::string& mnt, const std::function<std::string()>& body)
{
    return RunInChild([&] {
        // The forked child has one thread, as a new user namespace requires, and the runner's own
        // namespaces stay as they were.
        std::string why = EnterPrivateMountNamespace();
        if (why.empty())
            why = MountTmpfs(mnt, "");
        return why.empty() ? body() : SkipReport(why);
    });
}

std::string RunInChildAs(uid_t uid, const std::function<std::string()>& body)
{
    return RunInChild([&] {
        if (geteuid() == 0 && DropTo(uid) != 0)
            return SkipReport(std::string("cannot become an ordinary user: ") + strerror(errno));
        return body();
    });
}

bool MakeDirectories(Checks& checks, std::initializer_list<std::string> paths)
{
    for (const std::string& path : paths)
    {
        if (mkdir(path.c_str(), 0755) != 0)
        {
            checks.That(false, "mkdir " + path + ": " + strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace testsupport
