// A tree's watches spread over several inotify instances: a directory moved
// from one instance's part of the tree into another's keeps exactly one
// watch, whatever the order in which the queues tell of the move; an
// overflow of one queue is caught up by a rescan; a user out of instances
// gets a tree on fewer, just as complete; and the table stays small.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compat/backends.h"
#include "compat/handles.h"
#include "compat/internal.h"
#include "compat/tree.h"
#include "layer_test_support.h"

namespace {

using layertest::Checks;
using layertest::RunInChildWithTmpfs;
using layertest::TempDir;
using layertest::Wide;

constexpr DWORD kDeadline = 20000;

std::string Errno()
{
    return strerror(errno);
}

// The walks' settings for one test: threads and instances at most.
class Settings : public layertest::WalkSettingsScope {
public:
    Settings(unsigned threads, unsigned instances) : WalkSettingsScope(threads, true, instances) {}
};

uint64_t InodeOf(const std::string& path)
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
std::map<uint64_t, std::vector<Place>> WatchesByInode(const std::vector<int>& fds)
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
std::vector<int> InotifyInstances()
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
void ListDirectories(const std::string& path, std::vector<std::string>& out)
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

// Checks that each directory of the tree at root has exactly one watch
// among the instances, and that they hold no other; `what` names the moment.
void ExpectOneWatchEach(Checks& checks, const std::vector<int>& fds, const std::string& root, const std::string& what)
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
std::vector<std::vector<char>> ReadEvents(int fd)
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

// The three queues that tell of a directory's move from one parent to
// another: its old parent's (IN_MOVED_FROM), its new parent's (IN_MOVED_TO)
// and its own (IN_MOVE_SELF), each of another instance, read in every order.
enum Role { kFrom, kTo, kSelf };
struct MoveCase {
    Role order[3];
};
const MoveCase kMoveCases[] = {{{kFrom, kTo, kSelf}}, {{kFrom, kSelf, kTo}}, {{kTo, kFrom, kSelf}},
                               {{kTo, kSelf, kFrom}}, {{kSelf, kFrom, kTo}}, {{kSelf, kTo, kFrom}}};

std::string RoleName(Role role)
{
    return role == kFrom ? "from" : role == kTo ? "to" : "self";
}

std::string MoveCaseName(const MoveCase& c)
{
    return RoleName(c.order[0]) + ", " + RoleName(c.order[1]) + ", " + RoleName(c.order[2]);
}

void PrintTo(const MoveCase& c, std::ostream* os)
{
    *os << MoveCaseName(c);
}

class AcrossInstances : public testing::TestWithParam<MoveCase> {};

// A directory moved between parents whose watches are in other instances
// than its own keeps its one watch and its place in the table, goes on
// counting where it is now, and, moved out of the tree later, leaves it.
TEST_P(AcrossInstances, AMovedDirectoryKeepsExactlyOneWatch)
{
    TempDir temp;
    const MoveCase c = GetParam();
    LAYER_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
        Settings settings(4, 4);
        Checks checks;
        const std::string root = temp / "root";
        std::vector<std::string> made{root};
        for (int i = 0; i < 8; ++i)
        {
            const std::string top = root + "/a" + std::to_string(i);
            made.push_back(top);
            for (int k = 0; k < 12; ++k)
            {
                made.push_back(top + "/c" + std::to_string(k));
                made.push_back(top + "/c" + std::to_string(k) + "/below");
            }
        }
        for (const std::string& dir : made)
            if (mkdir(dir.c_str(), 0755) != 0)
                return "mkdir " + dir + ": " + Errno();
        SpreadTree spread(4);
        int rootWd = 0;
        if (spread.tree().Build(root, rootWd) != 0)
            return "walk: " + Errno();
        checks.That(spread.tree().Instances() == 4, "instances used: " + std::to_string(spread.tree().Instances()));
        ExpectOneWatchEach(checks, spread.fds(), root, "after the walk");
        const size_t count = spread.tree().DirectoryCount();

        // Parents in two instances, and a directory below the first in a
        // third.
        std::string from, to, moved;
        int instance[3] = {-1, -1, -1};
        for (int i = 0; i < 8 && moved.empty(); ++i)
        {
            for (int j = 0; j < 8 && moved.empty(); ++j)
            {
                const std::string a = root + "/a" + std::to_string(i);
                const std::string b = root + "/a" + std::to_string(j);
                if (spread.InstanceOf(a) == spread.InstanceOf(b))
                    continue;
                for (int k = 0; k < 12 && moved.empty(); ++k)
                {
                    const std::string d = a + "/c" + std::to_string(k);
                    if (spread.InstanceOf(d) != spread.InstanceOf(a) && spread.InstanceOf(d) != spread.InstanceOf(b))
                    {
                        from = a;
                        to = b;
                        moved = d;
                        instance[kFrom] = spread.InstanceOf(a);
                        instance[kTo] = spread.InstanceOf(b);
                        instance[kSelf] = spread.InstanceOf(d);
                    }
                }
            }
        }
        if (moved.empty())
            return std::string("no directory and parents in three instances");
        const std::vector<int> order{instance[c.order[0]], instance[c.order[1]], instance[c.order[2]]};
        const Place before = spread.PlaceOf(moved);

        bool bNameChange = false;
        const std::string there = to + "/moved";
        if (rename(moved.c_str(), there.c_str()) != 0)
            return "rename: " + Errno();
        checks.That(spread.Feed(order, bNameChange) == 0, "the move ends the watch");
        checks.That(bNameChange, "the move is a change");
        checks.That(spread.tree().DirectoryCount() == count, "after the move the table holds " +
                                                                 std::to_string(spread.tree().DirectoryCount()) +
                                                                 " directories, not " + std::to_string(count));
        checks.That(spread.PlaceOf(there) == before, "the moved directory's watch changed");
        ExpectOneWatchEach(checks, spread.fds(), root, "after the move");

        // Where it is now, it counts.
        if (mkdir((there + "/new").c_str(), 0755) != 0)
            return "mkdir: " + Errno();
        checks.That(spread.Feed(order, bNameChange) == 0 && bNameChange, "a directory made in the moved one is no change");
        checks.That(spread.tree().DirectoryCount() == count + 1, "the directory made in the moved one is not watched");
        ExpectOneWatchEach(checks, spread.fds(), root, "after a directory made in the moved one");

        // Moved out of the tree, it and what it holds leave the table and
        // lose their watches.
        const std::string outside = temp / "outside";
        if (rename(there.c_str(), outside.c_str()) != 0)
            return "rename out: " + Errno();
        checks.That(spread.Feed(order, bNameChange) == 0, "the move out ends the watch");
        checks.That(spread.tree().DirectoryCount() == count + 1 - 3, "after the move out the table holds " +
                                                                        std::to_string(spread.tree().DirectoryCount()) +
                                                                        " directories, not " + std::to_string(count - 2));
        ExpectOneWatchEach(checks, spread.fds(), root, "after the move out");
        const auto watches = WatchesByInode(spread.fds());
        checks.That(watches.count(InodeOf(outside)) == 0, "the directory moved out is still watched");
        return checks.Report();
    }));
}

INSTANTIATE_TEST_SUITE_P(Orders, AcrossInstances, testing::ValuesIn(kMoveCases),
                         [](const testing::TestParamInfo<MoveCase>& info) {
                             std::string name = MoveCaseName(info.param);
                             name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return ch == ' '; }),
                                        name.end());
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

// The two halves of a rename between parents of different instances are on
// different queues, the second queued just after the first: the drain of a
// tree reads every queue again while a first half that signalled waits for
// its second, so that one rename is one notice, and waits for nothing else.
// The queues here are pipes the test fills itself, the second half written
// as the first read is applied, as the kernel queues it meanwhile.
TEST(Drain, ReadsTheSecondHalfOfARenameOnAnotherQueue)
{
    struct Row {
        const char* lpWhat;
        uint32_t firstMask;   // queued on the second queue before the drain
        bool bSecondBefore;   // IN_MOVED_TO queued on the first queue before the drain
        bool bSecondDuring;   // IN_MOVED_TO written to the first queue as the first read is applied
        size_t eventsExpected;
    };
    const Row kRows[] = {
        {"the second half on a queue read before the first half", IN_MOVED_FROM, false, true, 2},
        {"the second half read first", IN_MOVED_FROM, true, false, 2},
        {"a move out: no second half comes, and the drain ends", IN_MOVED_FROM, false, false, 1},
        {"a creation: nothing else is waited for", IN_CREATE, false, true, 1},
    };
    auto Event = [](uint32_t mask) {
        std::vector<char> bytes(sizeof(struct inotify_event) + 16, '\0');
        struct inotify_event event = {};
        event.wd = 1;
        event.mask = mask | IN_ISDIR;
        event.cookie = 7;
        event.len = 16;
        memcpy(bytes.data(), &event, sizeof event);
        memcpy(bytes.data() + sizeof event, "name", 4);
        return bytes;
    };
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(row.lpWhat);
        int queues[2][2];
        ASSERT_EQ(pipe2(queues[0], O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(queues[1], O_NONBLOCK | O_CLOEXEC), 0);
        const std::vector<char> first = Event(row.firstMask);
        const std::vector<char> second = Event(IN_MOVED_TO);
        ASSERT_EQ(write(queues[1][1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        if (row.bSecondBefore)
        {
            ASSERT_EQ(write(queues[0][1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
        }

        compat::Notification n;
        n.events.resize(32768);
        const int fds[2] = {queues[0][0], queues[1][0]};
        std::vector<std::pair<size_t, uint32_t>> applied;
        compat::ReadQueues(n, fds, 2, [&](size_t queue, size_t cb) {
            if (applied.empty() && queue == 1 && row.bSecondDuring)
            {
                EXPECT_EQ(write(queues[0][1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
            }
            n.bSignalled = true;
            compat::ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
                applied.emplace_back(queue, event.mask & ~IN_ISDIR);
            });
        });
        EXPECT_EQ(applied.size(), row.eventsExpected);
        if (applied.size() == 2)
        {
            EXPECT_EQ(applied[0].second | applied[1].second, static_cast<uint32_t>(IN_MOVED_FROM | IN_MOVED_TO));
        }
        EXPECT_EQ(n.failure, static_cast<DWORD>(ERROR_SUCCESS));
        for (int (&queue)[2] : queues)
        {
            close(queue[0]);
            close(queue[1]);
        }
    }
}

// Runs body(root, checks) in a child with a tmpfs of its own on temp and the
// directory root made in it, the walks on `threads` threads and `instances`
// instances at most; gives back its report.
std::string InFreshRoot(const TempDir& temp, unsigned threads, unsigned instances,
                        const std::function<std::string(const std::string&, Checks&)>& body)
{
    return RunInChildWithTmpfs(temp.path(), [&] {
        Settings settings(threads, instances);
        Checks checks;
        const std::string root = temp / "root";
        if (mkdir(root.c_str(), 0755) != 0)
            return "mkdir: " + Errno();
        return body(root, checks);
    });
}

// Waits for h to be signalled and re-arms it; false if it was not.
bool SignalledThenRearmed(HANDLE h)
{
    return WaitForMultipleObjects(1, &h, FALSE, kDeadline) == WAIT_OBJECT_0 && FindNextChangeNotification(h);
}

int MaxQueuedEvents()
{
    int maxQueued = 16384;
    if (FILE* file = fopen("/proc/sys/fs/inotify/max_queued_events", "re"))
    {
        if (fscanf(file, "%d", &maxQueued) != 1)
            maxQueued = 16384;
        fclose(file);
    }
    return maxQueued;
}

// One queue overflows while another holds a change of its own: the wait
// signals, the rescan finds what the lost events told of, the other queue's
// change is kept, and each directory still has exactly one watch.
TEST(SpreadTree, AnOverflowOfOneQueueRescans)
{
    TempDir temp;
    LAYER_EXPECT_CHILD_REPORT(InFreshRoot(temp, 4, 4, [&](const std::string& root, Checks& checks) {
        std::vector<std::string> tops;
        for (int i = 0; i < 8; ++i)
        {
            tops.push_back(root + "/a" + std::to_string(i));
            if (mkdir(tops.back().c_str(), 0755) != 0)
                return "mkdir: " + Errno();
        }
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (h == INVALID_HANDLE_VALUE)
            return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
        const std::vector<int> fds = InotifyInstances();
        checks.That(fds.size() == 4, "instances: " + std::to_string(fds.size()));
        const auto watches = WatchesByInode(fds);
        const size_t full = watches.at(InodeOf(tops[0]))[0].instance;
        std::string other;
        for (const std::string& top : tops)
            if (watches.at(InodeOf(top))[0].instance != full)
                other = top;
        if (other.empty())
            return std::string("every top directory in one instance");

        // Nothing reads the queues meanwhile: the first one's last events
        // are lost.
        const int count = MaxQueuedEvents() + 64;
        for (int i = 0; i < count; ++i)
            if (mkdir((tops[0] + "/d" + std::to_string(i)).c_str(), 0755) != 0)
                return "mkdir: " + Errno();
        if (mkdir((other + "/kept").c_str(), 0755) != 0)
            return "mkdir: " + Errno();
        checks.That(SignalledThenRearmed(h), "no notice of the overflow");
        ExpectOneWatchEach(checks, fds, root, "after the rescan");
        for (const std::string& dir : {tops[0] + "/d" + std::to_string(count - 1), other + "/kept"})
        {
            if (mkdir((dir + "/x").c_str(), 0755) != 0)
                return "mkdir: " + Errno();
            checks.That(SignalledThenRearmed(h), "no notice inside " + dir.substr(root.size()));
        }
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// In a child with a user namespace of its own: its limit of inotify
// instances set to `value`.
std::string LimitInstances(int value)
{
    const std::string why = layertest::EnterUserNamespace();
    if (!why.empty())
        return why;
    if (!layertest::WriteFileText("/proc/sys/user/max_inotify_instances", std::to_string(value)))
        return "skip: cannot set the namespace's limit of inotify instances: " + Errno();
    return "";
}

// A user with fewer instances left than the tree would use gets a tree on
// as many as there are, never a failure, and just as complete: a deep new
// directory, a move between parents and a directory made in the moved one
// all signal, and each directory has exactly one watch.
TEST(SpreadTree, UsesFewerInstancesWhenTheUserHasNoMore)
{
    TempDir temp;
    for (const int limit : {1, 2, 3})
    {
        SCOPED_TRACE("limit " + std::to_string(limit));
        LAYER_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
            Settings settings(4, 4);
            Checks checks;
            const std::string root = temp / "root";
            if (!layertest::MakeDirectories(checks, {root, root + "/a", root + "/a/deep", root + "/b", root + "/b/c"}))
                return checks.Report();
            const std::string why = LimitInstances(limit);
            if (!why.empty())
                return why;
            const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
            if (h == INVALID_HANDLE_VALUE)
                return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
            const std::vector<int> fds = InotifyInstances();
            checks.That(fds.size() == static_cast<size_t>(limit), "instances: " + std::to_string(fds.size()));
            ExpectOneWatchEach(checks, fds, root, "after the walk");
            checks.That(mkdir((root + "/a/deep/new").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                        "no notice of a deep new directory");
            checks.That(rename((root + "/b/c").c_str(), (root + "/a/deep/c").c_str()) == 0 && SignalledThenRearmed(h),
                        "no notice of the move");
            checks.That(mkdir((root + "/a/deep/c/x").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                        "no notice inside the moved directory");
            ExpectOneWatchEach(checks, fds, root, "after the changes");
            FindCloseChangeNotification(h);
            return checks.Report();
        }));
    }
}

// Whether a subtree watch of root can be had with only `free` descriptors
// left, its tree on `instances` instances at most (in a child).
std::string WatchWithFreeDescriptors(const std::string& root, int free, unsigned instances, bool& bWatched)
{
    const std::string report = layertest::RunInChild([&]() -> std::string {
        Settings settings(1, instances);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return "setrlimit: " + Errno();
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); ++i)
        {
            close(held.back());
            held.pop_back();
        }
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (h != INVALID_HANDLE_VALUE)
            return "watched";
        return GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? "failed" : "code " + std::to_string(GetLastError());
    });
    bWatched = report == "watched";
    return report == "watched" || report == "failed" ? "" : report;
}

// Descriptors that run out during the walk on several instances are never
// a failure that one instance would not have: for every number of free
// descriptors, where a tree on one instance can be had, so can one that may
// spread.
TEST(SpreadTree, RunningOutOfDescriptorsIsNoWorseThanOnOneInstance)
{
    TempDir temp;
    LAYER_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
        Checks checks;
        const std::string root = temp / "root";
        if (!layertest::MakeDirectories(checks, {root, root + "/a", root + "/a/b", root + "/a/b/c", root + "/d"}))
            return checks.Report();
        bool bEverFailed = false;
        for (int free = 1; free <= 24; ++free)
        {
            bool bOne = false;
            bool bSpread = false;
            std::string why = WatchWithFreeDescriptors(root, free, 1, bOne);
            if (why.empty())
                why = WatchWithFreeDescriptors(root, free, 4, bSpread);
            if (!why.empty())
                return "with " + std::to_string(free) + " free: " + why;
            bEverFailed |= !bOne;
            checks.That(bSpread || !bOne, "with " + std::to_string(free) +
                                              " free descriptors one instance watches the tree and four fail");
        }
        checks.That(bEverFailed, "one instance never ran out of descriptors: the case shows nothing");
        return checks.Report();
    }));
}

// A complete tree of the given fanout numbered breadth first and cut at
// `count` directories below root, as the benchmarks make it.
void MakeTree(const std::string& root, size_t count, size_t fanout)
{
    std::vector<std::string> dirs{root};
    for (size_t parent = 0; dirs.size() < count + 1; ++parent)
    {
        for (size_t k = 0; k < fanout && dirs.size() < count + 1; ++k)
        {
            dirs.push_back(dirs[parent] + "/d" + std::to_string(k));
            if (mkdir(dirs.back().c_str(), 0755) != 0)
                return;
        }
    }
}

// Spread over the most instances, 100,000 directories are each watched
// once, and the table and the names still take less than 64 bytes each.
TEST(SpreadTree, KeepsLessThan64BytesPerDirectoryAt100000)
{
    TempDir temp;
    LAYER_EXPECT_CHILD_REPORT(InFreshRoot(temp, 0, 0, [&](const std::string& root, Checks& checks) {
        MakeTree(root, 100000, 6);
        SpreadTree spread(compat::kMostInstances);
        int rootWd = 0;
        checks.That(spread.tree().Build(root, rootWd) == 0, "walk: " + Errno());
        checks.That(spread.tree().Instances() == compat::kMostInstances,
                    "instances used: " + std::to_string(spread.tree().Instances()));
        checks.That(spread.tree().DirectoryCount() == 100001,
                    "watched " + std::to_string(spread.tree().DirectoryCount()));
        ExpectOneWatchEach(checks, spread.fds(), root, "after the walk");
        const double table =
            static_cast<double>(spread.tree().MemoryBytes()) / static_cast<double>(spread.tree().DirectoryCount());
        printf("[instances] %zu directories on %u instances: table and names %.1f bytes each\n",
               spread.tree().DirectoryCount(), spread.tree().Instances(), table);
        checks.That(table < 64, "the table takes " + std::to_string(table) + " bytes per directory");
        return checks.Report();
    }));
}

}  // namespace
