// A tree's watches spread over several inotify instances, as their tests
// see them: the walks' settings, every watch of the instances by inode as
// the kernel lists them, the check that each directory has exactly one, and
// a tree on instances of its own whose queues the test reads and hands over
// in the order a case asks for.
#ifndef DIRWATCH_TESTS_SPREAD_TREE_H
#define DIRWATCH_TESTS_SPREAD_TREE_H

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/tree/dir_tree.h"
#include "layer_test_support.h"

namespace layertest {

// The walks' settings for one test: threads and instances at most.
class Settings : public WalkSettingsScope {
public:
    Settings(unsigned threads, unsigned instances) : WalkSettingsScope(threads, true, instances) {}
};

inline uint64_t InodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One watch: the instance (an index into the descriptors asked about) and
// its descriptor there.
struct Place {
    size_t instance;
    int wd;
    bool operator==(const Place& other) const { return instance == other.instance && wd == other.wd; }
};

// Every watch of the given inotify instances by inode, as the kernel lists
// them in /proc/self/fdinfo.
inline std::map<uint64_t, std::vector<Place>> WatchesByInode(const std::vector<int>& fds)
{
    std::map<uint64_t, std::vector<Place>> watches;
    for (size_t k = 0; k < fds.size(); ++k)
    {
        FILE* file = fopen(("/proc/self/fdinfo/" + std::to_string(fds[k])).c_str(), "re");
        if (file == nullptr)
            continue;
        char line[512];
        while (fgets(line, sizeof line, file) != nullptr)
        {
            int wd = 0;
            unsigned long ino = 0;
            if (sscanf(line, "inotify wd:%x ino:%lx", &wd, &ino) == 2)
                watches[ino].push_back(Place{k, wd});
        }
        fclose(file);
    }
    return watches;
}

// The inotify instances of this process.
inline std::vector<int> InotifyInstances()
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (const struct dirent* entry = readdir(dir))
    {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strcmp(target, "anon_inode:inotify") == 0)
            fds.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Every directory below path (path included), by a walk of this test's own.
inline void ListDirectories(const std::string& path, std::vector<std::string>& out)
{
    out.push_back(path);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir))
        if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names)
        ListDirectories(path + "/" + name, out);
}

// testsupport::Checks that each directory of the tree at root has exactly one watch
// among the instances, and that they hold no other; `what` names the moment.
inline void ExpectOneWatchEach(testsupport::Checks& checks, const std::vector<int>& fds, const std::string& root, const std::string& what)
{
    std::vector<std::string> dirs;
    ListDirectories(root, dirs);
    const std::map<uint64_t, std::vector<Place>> watches = WatchesByInode(fds);
    size_t total = 0;
    for (const auto& entry : watches)
        total += entry.second.size();
    checks.That(total == dirs.size(), what + ": " + std::to_string(total) + " watches for " +
                                          std::to_string(dirs.size()) + " directories");
    for (const std::string& dir : dirs)
    {
        const auto it = watches.find(InodeOf(dir));
        const size_t count = it == watches.end() ? 0 : it->second.size();
        checks.That(count == 1, what + ": " + dir.substr(root.size()) + " has " + std::to_string(count) + " watches");
    }
}

// The events queued on an inotify instance, each kept whole.
inline std::vector<std::vector<char>> ReadEvents(int fd)
{
    std::vector<std::vector<char>> events;
    std::vector<char> buffer(65536);
    for (;;)
    {
        const ssize_t cb = read(fd, buffer.data(), buffer.size());
        if (cb <= 0)
            break;
        for (ssize_t pos = 0; pos < cb;)
        {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + pos);
            const size_t size = sizeof(struct inotify_event) + event->len;
            events.emplace_back(buffer.data() + pos, buffer.data() + pos + size);
            pos += static_cast<ssize_t>(size);
        }
    }
    return events;
}

// A tree on instances of its own, its queues read by the test and handed to
// the tree in the order a case asks for.
class SpreadTree {
public:
    explicit SpreadTree(unsigned count)
    {
        for (unsigned k = 0; k < count; ++k)
            fds_.push_back(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        tree_ = std::make_unique<compat::DirTree>(fds_.data(), count, compat::kTreeMask);
    }
    SpreadTree(const SpreadTree&) = delete;
    SpreadTree& operator=(const SpreadTree&) = delete;
    ~SpreadTree()
    {
        tree_.reset();
        for (const int fd : fds_)
            close(fd);
    }

    compat::DirTree& tree() { return *tree_; }
    const std::vector<int>& fds() const { return fds_; }

    // The instance that watches the directory at path; -1 if none does.
    int InstanceOf(const std::string& path) const
    {
        const auto watches = WatchesByInode(fds_);
        const auto it = watches.find(InodeOf(path));
        return it == watches.end() || it->second.empty() ? -1 : static_cast<int>(it->second[0].instance);
    }
    Place PlaceOf(const std::string& path) const
    {
        const auto watches = WatchesByInode(fds_);
        const auto it = watches.find(InodeOf(path));
        return it == watches.end() || it->second.empty() ? Place{0, 0} : it->second[0];
    }

    // Reads every queue, hands the tree the events of the instances in
    // `first` in that order and then those of the others, and ends the
    // batch. 0 or the errno that ends the watch; bNameChange says whether
    // any event was a name change of the tree.
    int Feed(const std::vector<int>& first, bool& bNameChange)
    {
        std::vector<std::vector<std::vector<char>>> queued;
        for (const int fd : fds_)
            queued.push_back(ReadEvents(fd));
        std::vector<int> order = first;
        for (int k = 0; k < static_cast<int>(fds_.size()); ++k)
            if (std::find(order.begin(), order.end(), k) == order.end())
                order.push_back(k);
        bNameChange = false;
        compat::WalkFindings findings;
        for (const int k : order)
        {
            for (const std::vector<char>& bytes : queued[static_cast<size_t>(k)])
            {
                const auto& event = *reinterpret_cast<const struct inotify_event*>(bytes.data());
                bool bName = false;
                const int err = tree_->OnEvent(static_cast<unsigned>(k), event, findings, bName);
                bNameChange |= bName;
                if (err != 0)
                    return err;
            }
        }
        // As the drain does: a batch that leaves only a walk of the whole
        // tree to tell where a directory is has it walked.
        const int err = tree_->EndBatch(findings);
        return err == 0 && tree_->RescanDue() ? tree_->Rescan(false) : err;
    }

private:
    std::vector<int> fds_;
    std::unique_ptr<compat::DirTree> tree_;
};

}  // namespace layertest

#endif
