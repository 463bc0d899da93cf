// What the tests of change notifications share: a watch and the waits for
// its signal, changes to files that fail the test on an error, the tree's
// interface forced for a scope, descriptors that run out, the uid of an
// ordinary user, and the
// fixture of a subtree watch over either interface.
#ifndef DIRWATCH_TESTS_WATCH_SUPPORT_H
#define DIRWATCH_TESTS_WATCH_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compat/notify/backends.h"
#include "compat/notify/handles.h"
#include "layer_test_support.h"

namespace compat {

// Names the interface in the names of parameterised tests' failures.
inline void PrintTo(TreeBackend backend, std::ostream* os)
{
    *os << (backend == TreeBackend::kFanotify ? "fanotify" : backend == TreeBackend::kInotify ? "inotify" : "automatic");
}

}  // namespace compat

namespace layertest {

inline constexpr DWORD kFileName = FILE_NOTIFY_CHANGE_FILE_NAME;
inline constexpr DWORD kDirName = FILE_NOTIFY_CHANGE_DIR_NAME;
inline constexpr DWORD kBoth = kFileName | kDirName;

// A change is queued before the call that makes it returns, so a wait for
// a change already made returns at once: the deadline only bounds a test
// that fails, and "not signalled" is asked with a zero time limit.
inline constexpr DWORD kDeadline = 20000;

inline DWORD WaitOne(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, FALSE, ms);
}

inline bool Signalled(HANDLE h)
{
    return WaitOne(h, kDeadline) == WAIT_OBJECT_0;
}

inline bool Quiet(HANDLE h)
{
    return WaitOne(h, 0) == WAIT_TIMEOUT;
}

// A polled watch (PollScope) that stays quiet for many of the poll's
// rounds: the poll found no change.
inline bool QuietWhilePolled(HANDLE h)
{
    return WaitOne(h, PollScope::kQuietMs) == WAIT_TIMEOUT;
}

// In a child, where a Watch's assertions do not reach the runner: a watch,
// or INVALID_HANDLE_VALUE and a failed check that says what and the code.
inline HANDLE WatchChecked(testsupport::Checks& checks, const std::string& path, BOOL bSubtree, DWORD filter, const std::string& what)
{
    const HANDLE h = FindFirstChangeNotificationW(Wide(path).c_str(), bSubtree, filter);
    checks.That(h != INVALID_HANDLE_VALUE, what + ": code " + std::to_string(GetLastError()));
    return h;
}

class Watch {
public:
    Watch(const std::string& path, BOOL bSubtree, DWORD filter)
        : h_(FindFirstChangeNotificationW(Wide(path).c_str(), bSubtree, filter)),
          error_(h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch()
    {
        if (ok())
            FindCloseChangeNotification(h_);
    }
    HANDLE h() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; }

private:
    HANDLE h_;
    DWORD error_;
};

inline std::string Errno()
{
    return strerror(errno);
}

inline void Touch(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        ADD_FAILURE() << "create " << path << ": " << Errno();
    else
        close(fd);
}

inline void Unlink(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        ADD_FAILURE() << "unlink " << path << ": " << Errno();
}

inline void Rmdir(const std::string& path)
{
    if (rmdir(path.c_str()) != 0)
        ADD_FAILURE() << "rmdir " << path << ": " << Errno();
}

inline void Symlink(const std::string& target, const std::string& path)
{
    if (symlink(target.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "symlink " << path << ": " << Errno();
}

inline void Check(bool bOk, const std::string& what)
{
    if (!bOk)
        ADD_FAILURE() << what << ": " << Errno();
}

// Subtree watches use this interface for as long as it lives.
class ForcedBackend {
public:
    explicit ForcedBackend(compat::TreeBackend backend) { compat::TheTreeBackend() = backend; }
    ForcedBackend(const ForcedBackend&) = delete;
    ForcedBackend& operator=(const ForcedBackend&) = delete;
    ~ForcedBackend() { compat::TheTreeBackend() = compat::TreeBackend::kAutomatic; }
};

inline const char* BackendName(compat::TreeBackend backend)
{
    return backend == compat::TreeBackend::kFanotify ? "fanotify" : "inotify";
}

// Where a change happens: the watched directory (or a directory deep in a

// In a child: descriptors limited to `limit`, and all but `free` of them
// taken. "" or why not.
inline std::string LeaveFreeDescriptors(rlim_t limit, int free)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return "setrlimit: " + Errno();
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    for (int i = 0; i < free && !held.empty(); ++i)
    {
        close(held.back());
        held.pop_back();
    }
    return "";
}

// The uid a child takes to be an ordinary user; one of its own, so that
// per-user limits are not shared with anything else running.
inline uid_t UnprivilegedUid()
{
    return 40000 + static_cast<uid_t>(getpid() % 20000);
}

// A subtree watch of a fresh temporary directory, with the directories it
// should hold made first. Over fanotify the root is a filesystem of its own
// (a tmpfs), and the outside lies on another.
class SubtreeBase : public testing::Test {
protected:
    explicit SubtreeBase(compat::TreeBackend backend) : backend_(backend), forced_(backend) {}
    void SetUp() override
    {
        testsupport::MakeDir(Root());
        testsupport::MakeDir(Outside());
        if (backend_ == compat::TreeBackend::kFanotify)
        {
            mount_ = std::make_unique<testsupport::TmpfsMount>(Root());
            SUPPORT_SKIP_UNLESS_READY(mount_->why());
        }
    }
    void Start(DWORD filter, std::initializer_list<const char*> dirs = {})
    {
        for (const char* lpRel : dirs)
            testsupport::MakeDirs(Root() + "/" + lpRel);
        watch_ = std::make_unique<Watch>(Root(), TRUE, filter);
        ASSERT_TRUE(watch_->ok()) << watch_->error();
    }
    std::string Root() const { return temp_ / "root"; }
    std::string Outside() const { return temp_ / "outside"; }
    std::string In(const std::string& rel) const { return Root() + "/" + rel; }
    HANDLE h() const { return watch_->h(); }
    // Waits for the signal a change made, then re-arms.
    void ExpectSignalThenRearm(const std::string& what)
    {
        EXPECT_TRUE(Signalled(h())) << what;
        ASSERT_TRUE(FindNextChangeNotification(h())) << what << ": " << GetLastError();
        EXPECT_TRUE(Quiet(h())) << what << ": still signalled after the re-arm";
    }

    compat::TreeBackend backend_;
    testsupport::TempDir temp_;
    ForcedBackend forced_;
    std::unique_ptr<testsupport::TmpfsMount> mount_;
    std::unique_ptr<Watch> watch_;
};

// What both interfaces do alike.
class Subtree : public SubtreeBase, public testing::WithParamInterface<compat::TreeBackend> {
protected:
    Subtree() : SubtreeBase(GetParam()) {}
};

// What only a tree that is not a whole filesystem has: an outside to move
// from and to, and a root that can be renamed.
class InotifySubtree : public SubtreeBase {
protected:
    InotifySubtree() : SubtreeBase(compat::TreeBackend::kInotify) {}
};

}  // namespace layertest

#endif
