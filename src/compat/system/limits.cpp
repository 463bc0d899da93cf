// Provides the lines about exhausted limits (TellWatchShortage,
// TellInstanceShortage), the limit of inotify instances that binds
// (UserInstanceLimit) and the code of a failed inotify instance
// (InstanceFailure).
#include "compat/system/limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/system/errors.h"
#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"

namespace compat {

namespace {

long ReadLimit(const char* path)
{
    long value = -1;
    if (FILE* file = fopen(path, "re"))
    {
        if (fscanf(file, "%ld", &value) != 1)
            value = -1;
        fclose(file);
    }
    return value;
}

// The per-user inotify limit that binds: this user namespace's own where it
// is lower than the system's (fs.inotify.*, which is the initial
// namespace's).
void BindingLimit(const char* systemName, const char* namespaceName, const char*& name, long& value)
{
    const long system = ReadLimit((std::string("/proc/sys/fs/inotify/") + systemName).c_str());
    const long own = ReadLimit((std::string("/proc/sys/user/") + namespaceName).c_str());
    if (own >= 0 && (system < 0 || own < system))
    {
        name = namespaceName;
        value = own;
    }
    else
    {
        name = systemName;
        value = system;
    }
}

// The inotify watches this process holds in the instances it made itself,
// other than skipFd: the kernel lists each watch as a line "inotify wd:" of
// the instance's /proc/self/fdinfo entry. The layer makes every instance
// close-on-exec; one without the flag was inherited from the program that
// started this one (which may hold it still), and counts with the rest.
size_t OwnInotifyWatches(int skipFd)
{
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    const int listFd = dirfd(dir);
    while (const struct dirent* entry = readdir(dir))
    {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == skipFd || fd == listFd)
            continue;
        char target[32];
        const ssize_t length = readlink(FdPath(static_cast<int>(fd)).c_str(), target, sizeof target - 1);
        if (length < 0 || std::string(target, static_cast<size_t>(length)) != "anon_inode:inotify")
            continue;
        FILE* file = fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
        if (file == nullptr)
            continue;
        bool ownInstance = false;
        size_t watches = 0;
        char line[512];
        while (fgets(line, sizeof line, file) != nullptr)
        {
            unsigned long flags = 0;
            if (sscanf(line, "flags: %lo", &flags) == 1)
                ownInstance = (flags & O_CLOEXEC) != 0;
            else if (strncmp(line, "inotify wd:", 11) == 0)
                ++watches;
        }
        fclose(file);
        if (ownInstance)
            count += watches;
    }
    closedir(dir);
    return count;
}

}  // namespace

// inotify_init1 gives EMFILE both when the process is out of descriptors
// and when the user is out of inotify instances: a descriptor of another
// kind tells them apart.
DWORD InstanceFailure(int err)
{
    if (err != EMFILE)
        return Win32FromErrno(err);
    const UniqueFd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (probe)
        return ERROR_NOT_ENOUGH_QUOTA;
    return errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_QUOTA;
}

void TellWatchShortage(size_t needed, bool tree, int skipFd)
{
    const char* name = nullptr;
    long value = -1;
    BindingLimit("max_user_watches", "max_inotify_watches", name, value);
    const std::string limit = std::string(name == std::string("max_user_watches") ? "fs.inotify." : "user.") +
                              name + (value >= 0 ? " (" + std::to_string(value) + ")" : std::string()) + " allows";
    const bool aloneTooMany = value >= 0 && needed > static_cast<size_t>(value);
    const size_t own = aloneTooMany ? 0 : OwnInotifyWatches(skipFd);
    std::string line = std::string(program_invocation_short_name) + ": the " + (tree ? "tree" : "directory") +
                       (tree ? " needs at least " : " needs ") + std::to_string(needed) + " inotify watch" +
                       (needed == 1 ? "" : "es");
    if (aloneTooMany)
        line += ", more than " + limit;
    else if (value >= 0 && own > 0 && needed + own > static_cast<size_t>(value))
        line += " and this program holds " + std::to_string(own) + " more, together more than " + limit;
    else if (own > 0)
        line += " and this program holds " + std::to_string(own) +
                " more; with the watches this user's other programs hold, that is more than " + limit;
    else
        line += "; with the watches this user's other programs hold, that is more than " + limit;
    WriteStderr(line + "\n");
}

WatchLimit UserWatchLimit()
{
    const char* name = nullptr;
    WatchLimit limit;
    BindingLimit("max_user_watches", "max_inotify_watches", name, limit.value);
    limit.userNamespace = name == std::string("max_inotify_watches");
    return limit;
}

void TellPolled(size_t polled, size_t directories, size_t budget, size_t others, int64_t delayMs)
{
    const WatchLimit limit = UserWatchLimit();
    const std::string name = limit.userNamespace ? "user.max_inotify_watches" : "fs.inotify.max_user_watches";
    std::string line = std::string(program_invocation_short_name) + ": " + std::to_string(polled) + " of " +
                       std::to_string(directories) + " directories are polled, having no inotify watch: " + name;
    if (limit.value >= 0)
        line += " (" + std::to_string(limit.value) + ")";
    line += " leaves the tree " + std::to_string(budget);
    const size_t reserve = WatchReserve(limit.value);
    if (others > 0)
        line += ", beside " + std::to_string(others) + " held by this user's other watches";
    if (reserve > 0)
        line += std::string(others > 0 ? " and " : ", beside ") + std::to_string(reserve) +
                " kept free for this user's other programs";
    // Tenths of a second, rounded up.
    const int64_t tenths = std::max<int64_t>(1, (delayMs + 99) / 100);
    line += "; a change in a polled directory shows within about " + std::to_string(tenths / 10) + "." +
            std::to_string(tenths % 10) + " s; sysctl " + name + "=" +
            std::to_string(LimitForAll(directories, others)) + " would give every directory its watch\n";
    WriteStderr(line);
}

long UserInstanceLimit()
{
    const char* name = nullptr;
    long value = -1;
    BindingLimit("max_user_instances", "max_inotify_instances", name, value);
    return value;
}

void TellInstanceShortage()
{
    const char* name = nullptr;
    long value = -1;
    BindingLimit("max_user_instances", "max_inotify_instances", name, value);
    WriteStderr(std::string(program_invocation_short_name) + ": no inotify instance is left: " +
                (name == std::string("max_user_instances") ? "fs.inotify." : "user.") + name +
                (value >= 0 ? " (" + std::to_string(value) + ")" : std::string()) +
                " are all held by this user's programs\n");
}

}  // namespace compat
