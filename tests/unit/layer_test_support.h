// What the tests of the Linux layer's notifications and volumes share:
// temporary directories, checks run in a child process, and private mount
// and user namespaces for the cases that need them.
#ifndef DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H
#define DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "compat/internal.h"

namespace layertest {

inline std::wstring Wide(const std::string& path)
{
    return compat::DecodeBytes(path);
}

inline bool IsCi()
{
    const char* lpCi = getenv("CI");
    return lpCi != nullptr && strcmp(lpCi, "true") == 0;
}

// Removes a tree of any depth: each level relative to its parent.
inline void RemoveTreeAt(int parentFd, const char* lpName)
{
    if (unlinkat(parentFd, lpName, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    // Owner permissions first, or an unreadable test directory stays.
    fchmodat(parentFd, lpName, 0700, 0);
    const int fd = openat(parentFd, lpName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
    {
        const int listFd = dup(fd);
        DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (dir != nullptr)
        {
            std::vector<std::string> names;
            while (struct dirent* entry = readdir(dir))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            closedir(dir);
            for (const std::string& name : names)
                RemoveTreeAt(fd, name.c_str());
        }
        close(fd);
    }
    unlinkat(parentFd, lpName, AT_REMOVEDIR);
}

// A directory made for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* lpBase = getenv("TMPDIR");
        std::string pattern = std::string(lpBase != nullptr && *lpBase ? lpBase : "/tmp") + "/dirwatch-unit-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { RemoveTreeAt(AT_FDCWD, path_.c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Runs body in a child process and gives back what it reported: "" when
// every check held, "skip: why" when the environment lacks what it needs,
// otherwise the failures. The child never returns into the test runner.
inline std::string RunInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + strerror(errno);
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
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "the child process did not end normally (status " + std::to_string(status) + ")";
    return report;
}

// Failures collected in a child, where GoogleTest's assertions do not reach
// the runner.
class Checks {
public:
    void That(bool bHeld, const std::string& what)
    {
        if (!bHeld)
            failures_ += what + "\n";
    }
    std::string Report() const { return failures_; }

private:
    std::string failures_;
};

// In a child: makes the directories in turn, stopping at the first that
// cannot be made; that one and why fail a check. Whether all were made.
inline bool MakeDirectories(Checks& checks, std::initializer_list<std::string> paths)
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

inline bool WriteFileText(const char* lpPath, const std::string& text)
{
    const int fd = open(lpPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool bOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return bOk;
}

// In a child: a user namespace of its own, where this process is root and
// the per-namespace limits (/proc/sys/user) are its to set. "" or why not.
inline std::string EnterUserNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return std::string("skip: no user namespace (unshare: ") + strerror(errno) + ")";
    if (!WriteFileText("/proc/self/setgroups", "deny") ||
        !WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("skip: cannot map the user namespace: ") + strerror(errno);
    return "";
}

// In a child: a mount namespace of its own whose mounts reach no other
// process. "" or why not.
inline std::string EnterPrivateMountNamespace()
{
    if (geteuid() != 0)
    {
        const std::string why = EnterUserNamespace();
        if (!why.empty())
            return why;
    }
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("skip: no mount namespace (unshare: ") + strerror(errno) + ")";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: cannot make the mounts private: ") + strerror(errno);
    return "";
}

// Runs body in a child (see RunInChild) in a private mount namespace of its
// own with a tmpfs mounted on the directory mnt, and gives back its report;
// "skip: why" where the namespace or the mount cannot be had.
inline std::string RunInChildWithTmpfs(const std::string& mnt, const std::function<std::string()>& body)
{
    return RunInChild([&] {
        const std::string why = EnterPrivateMountNamespace();
        if (!why.empty())
            return why;
        if (mount("test", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
            return std::string("skip: cannot mount a tmpfs: ") + strerror(errno);
        return body();
    });
}

// Lets the tests mount filesystems of their own in this very process: the
// process in a mount namespace of its own whose mounts reach no other
// process. Done once, while the process has one thread. As root only.
// "" or "skip: why".
inline std::string PrivateMountsForThisProcess()
{
    static const std::string why = []() -> std::string {
        if (geteuid() != 0)
            return "skip: mounting a filesystem needs root";
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("skip: no mount namespace (unshare: ") + strerror(errno) + ")";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: cannot make the mounts private: ") + strerror(errno);
        return "";
    }();
    return why;
}

// A mount on an existing directory for one test, undone (lazily) at the end.
class ScopedMount {
public:
    ScopedMount(const char* lpSource, const std::string& path, const char* lpType, unsigned long flags,
                const char* lpData, const std::string& what)
        : path_(path), why_(PrivateMountsForThisProcess())
    {
        if (why_.empty() && mount(lpSource, path.c_str(), lpType, flags, lpData) != 0)
            why_ = "skip: cannot mount " + what + ": " + strerror(errno);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    ~ScopedMount()
    {
        if (why_.empty())
            umount2(path_.c_str(), MNT_DETACH);
    }
    // "" when mounted, else "skip: why".
    const std::string& why() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

// A tmpfs mounted on an existing directory, unmounted at the end.
class TmpfsMount : public ScopedMount {
public:
    explicit TmpfsMount(const std::string& path)
        : ScopedMount("dirwatch-test", path, "tmpfs", 0, "mode=0755", "a tmpfs")
    {
    }
};

// The directory from shown again at to, unmounted at the end.
class BindMount : public ScopedMount {
public:
    BindMount(const std::string& from, const std::string& to)
        : ScopedMount(from.c_str(), to, nullptr, MS_BIND, nullptr, "a bind of " + from)
    {
    }
};

// Skips the test (fails it with CI=true) when why ("skip: ...") is not "".
#define LAYER_SKIP_UNLESS_READY(why)                                                  \
    do                                                                                \
    {                                                                                 \
        const std::string layerWhy_ = (why);                                          \
        if (!layerWhy_.empty())                                                       \
        {                                                                             \
            if (layertest::IsCi())                                                    \
                FAIL() << "CI=true, so this may not skip: " << layerWhy_.substr(6);   \
            GTEST_SKIP() << layerWhy_.substr(6);                                      \
        }                                                                             \
    } while (0)

// Turns a child's report into the test's outcome.
#define LAYER_EXPECT_CHILD_REPORT(report)                                                \
    do                                                                                   \
    {                                                                                    \
        const std::string layerReport_ = (report);                                       \
        if (layerReport_.rfind("skip: ", 0) == 0)                                        \
        {                                                                                \
            if (layertest::IsCi())                                                       \
                FAIL() << "CI=true, so this may not skip: " << layerReport_.substr(6);   \
            GTEST_SKIP() << layerReport_.substr(6);                                      \
        }                                                                                \
        EXPECT_EQ(layerReport_, "");                                                     \
    } while (0)

}  // namespace layertest

#endif
