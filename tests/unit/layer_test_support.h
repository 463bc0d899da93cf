// What the tests of the Linux layer share beside the support library
// (tests/support): paths as the layer's wide strings, paths that a call must
// fail on, the walks' settings for a scope, and the poll of a filesystem
// that changes behind this kernel for a scope, with its threads counted.
#ifndef DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H
#define DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "compat/notify/handles.h"
#include "compat/win32/text.h"
#include "compat/windows.h"
#include "compat/system/filesystems.h"
#include "compat/poll/poll.h"
#include "compat/walk/walker.h"
#include "support/child.h"
#include "support/files.h"
#include "support/namespaces.h"
#include "support/skip.h"

namespace layertest {

inline std::wstring Wide(const std::string& path)
{
    return compat::DecodeBytes(path);
}

// A path a call of the layer must fail on, and the code it must give.
struct PathFailure {
    const char* lpWhat;
    std::string path;
    DWORD code;
};

// A path below base longer than PATH_MAX, of names that need not exist.
inline std::string PathLongerThanPathMax(const std::string& base)
{
    std::string path = base;
    while (path.size() <= PATH_MAX)
        path += "/dd";
    return path;
}

// The walks' settings for one test, over inotify for every tree, back to
// their defaults at the end. instances 0: as many as pay here.
class WalkSettingsScope {
public:
    WalkSettingsScope(unsigned threads, bool trustLinkCounts, unsigned instances = 0)
    {
        compat::TheWalkSettings().threads = threads;
        compat::TheWalkSettings().trustLinkCounts = trustLinkCounts;
        compat::TheWalkSettings().instances = instances;
        compat::TheTreeBackend() = compat::TreeBackend::kInotify;
    }
    WalkSettingsScope(const WalkSettingsScope&) = delete;
    WalkSettingsScope& operator=(const WalkSettingsScope&) = delete;
    ~WalkSettingsScope()
    {
        compat::TheWalkSettings() = compat::WalkSettings();
        compat::TheTreeBackend() = compat::TreeBackend::kAutomatic;
    }
};

// The threads of this process named dirwatch-poll: the polls that run.
inline size_t PollThreads()
{
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const struct dirent* task = readdir(tasks))
        {
            char comm[32] = {};
            const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            const ssize_t cb = read(fd, comm, sizeof comm - 1);
            close(fd);
            count += cb > 0 && std::string(comm, static_cast<size_t>(cb)) == "dirwatch-poll\n";
        }
        closedir(tasks);
    }
    return count;
}

// Waits, for at most ms, until at most `most` polls run; whether they do.
inline bool PollThreadsSettle(size_t most, int ms = 20000)
{
    for (int waited = 0; PollThreads() > most; waited += 5)
    {
        if (waited >= ms)
            return false;
        usleep(5000);
    }
    return true;
}

// Every filesystem taken for one that changes behind this kernel, for one
// test: each watch made meanwhile is polled, in short rounds at no limit of
// the processor's time, and with kernelBlind the kernel's events of the
// polled watches are dropped, so that only the poll can find a change.
class PollScope {
public:
    explicit PollScope(bool kernelBlind)
    {
        compat::TheRemoteSetting() = compat::RemoteSetting::kAlways;
        compat::PollSettings& settings = compat::ThePollSettings();
        settings.directoryListMs = kRoundMs;
        settings.treeSweepMs = kRoundMs;
        settings.goneRecheckMs = kRoundMs;
        // A change is found by the times of its directory: no directory's
        // turn to be listed whatever its times comes.
        settings.listEvery = 0;
        settings.directoryCpuShare = 1;
        settings.treeCpuShare = 1;
        settings.kernelBlind = kernelBlind;
    }
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;
    // The threads of the watches closed meanwhile end on their own; the
    // next test starts without them, as some need this process to have one
    // thread.
    ~PollScope()
    {
        compat::TheRemoteSetting() = compat::RemoteSetting::kAutomatic;
        compat::ThePollSettings() = compat::PollSettings();
        PollThreadsSettle(0);
    }

    static constexpr int64_t kRoundMs = 10;
    // Long enough for many rounds: a watch quiet for this long found no
    // change.
    static constexpr DWORD kQuietMs = 120;
};

}  // namespace layertest

#endif
