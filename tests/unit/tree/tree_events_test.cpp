// The inotify tree's answer to events (tree/events.cpp) under every order of
// changes and reads: a burst of moves whose events the tree reads one at a
// time, each change made after a chosen number of them, a batch ended after
// any of them; and a rename whose IN_MOVED_TO never comes. However far the
// tree has moved on by the time an event is read, once every event is read
// each directory there is is watched. And every other rename case: the
// renames seen through a subtree watch over either interface, the drain
// that reads the second half of a rename, a directory moved between
// parents whose watches are on other inotify instances, the move above
// a new directory's parent read late or never, and a directory removed
// while a descriptor holds it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compat/tree/dir_tree.h"
#include "spread_tree.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using compat::TreeBackend;
using namespace testsupport;

// One change of the tree's shape: a rename, or a new directory when to is "".
struct Change {
    std::string from;
    std::string to;
};

struct MoveCase {
    const char* name;
    std::vector<std::string> prepare;  // directories made, in order, before the tree is built
    std::vector<Change> burst;
};

// A chain of depth levels below rel, each level with a side directory, as
// the end-to-end tree suite makes it; rel first.
std::vector<std::string> Populate(const std::string& rel, int depth)
{
    std::vector<std::string> dirs{rel};
    std::string dir = rel;
    for (int i = 0; i < depth; ++i)
    {
        dirs.push_back(dir + "/side" + std::to_string(i));
        dir += "/l" + std::to_string(i);
        dirs.push_back(dir);
    }
    return dirs;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<MoveCase> kMoveCases = {
    {"NamesSwapped", Joined(Joined({"top"}, Populate("top/a", 2)), Populate("top/b", 3)),
     {{"top/a", "top/t"}, {"top/b", "top/a"}, {"top/t", "top/b"}}},
    {"RenamedThenItsParentRenamed", Joined({"top", "top/a"}, Populate("top/a/x", 3)),
     {{"top/a/x", "top/a/y"}, {"top/a", "top/b"}}},
    {"MovedThenItsNewParentMoved", Joined({"top", "top/p", "top/m"}, Populate("top/p/q", 3)),
     {{"top/p/q", "top/m/q"}, {"top/m", "top/p/m"}}},
    {"MovedDeepThenBackUp", Joined({"top"}, Populate("top/u", 3)), {{"top/u", "top/u2"}, {"top/u2/l0", "top/v"}}},
    {"MadeThenItsParentRenamed", Joined({"top"}, Populate("top/a", 2)),
     {{"top/a/l0/new", ""}, {"top/a/l0/new/deeper", ""}, {"top/a", "top/b"}}},
};

// One order of a list of changes: change k is made once before[k] events
// are read, one at a time; a batch ends after the i-th read where ends[i]
// is set. Then the rest of the events is read.
struct Schedule {
    std::vector<unsigned> before;
    std::vector<bool> ends;
};

std::string Describe(const std::vector<Change>& changes, const Schedule& s)
{
    std::string text;
    size_t next = 0;
    for (size_t read = 0; read <= s.ends.size(); ++read)
    {
        for (; next < changes.size() && s.before[next] == read; ++next)
        {
            const Change& change = changes[next];
            text += change.to.empty() ? "mkdir " + change.from + "; " : "mv " + change.from + " " + change.to + "; ";
        }
        if (read == s.ends.size())
            break;
        text += s.ends[read] ? "read, end; " : "read; ";
    }
    return text + "then the rest";
}

// The tree of one schedule, on an inotify instance of its own.
class Harness {
public:
    // fd: an inotify instance whose queue is empty (closing one takes the
    // kernel long, so the schedules share one).
    Harness(const std::string& root, int fd) : root_(root), fd_(fd) {}

    bool Build(std::string& why)
    {
        tree_ = std::make_unique<compat::DirTree>(fd_, compat::kTreeMask);
        int rootWd = 0;
        const int err = tree_->Build(root_, rootWd);
        why = err == 0 ? "" : "build: " + std::string(strerror(err));
        return err == 0;
    }

    // The tree is not given the IN_MOVED_TO of the rename with this
    // serial (0 the first), as when the kernel does not deliver it (seen
    // under load: a rename's IN_MOVED_FROM and IN_MOVE_SELF read, its
    // IN_MOVED_TO never). -1: every event is given.
    void LoseMovedTo(int serial) { lose_ = serial; }

    // Reads exactly one event (the smallest buffer that takes the first
    // one holds only it) and hands it to the tree; false when none is
    // queued.
    bool ReadOne(bool& bNameChange, std::string& why)
    {
        bNameChange = false;
        alignas(struct inotify_event) char buffer[sizeof(struct inotify_event) + NAME_MAX + 1 + 16];
        for (size_t cb = sizeof(struct inotify_event); cb <= sizeof buffer; cb += sizeof(struct inotify_event))
        {
            const ssize_t got = read(fd_, buffer, cb);
            if (got > 0)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer);
                if ((event->mask & IN_MOVED_TO) && movedTo_++ == lose_)
                    return true;
                compat::WalkFindings findings;
                const int err = tree_->OnEvent(*event, findings, bNameChange);
                if (err != 0)
                    why = "event: " + std::string(strerror(err));
                return err == 0;
            }
            if (got < 0 && errno == EAGAIN)
                return false;
            if (got == 0 || errno != EINVAL)
            {
                why = "read: " + Errno();
                return false;
            }
        }
        why = "an event larger than any";
        return false;
    }

    // The end of a batch as the backend has it: a walk of the whole tree
    // follows when the tree asks for one.
    // Takes the events queued now out of the queue, to be handed to the
    // tree later (Deliver): events the kernel has yet to queue.
    bool Hold(std::vector<char>& held, std::string& why)
    {
        alignas(struct inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
            held.insert(held.end(), buffer, buffer + got);
        if (errno != EAGAIN)
            why = "read: " + Errno();
        return why.empty();
    }

    // Hands events held to the tree, in one batch.
    bool Deliver(const std::vector<char>& held, std::string& why)
    {
        for (size_t pos = 0; pos < held.size();)
        {
            alignas(struct inotify_event) char event[sizeof(struct inotify_event) + NAME_MAX + 1 + 16];
            struct inotify_event header;
            memcpy(&header, held.data() + pos, sizeof header);
            memcpy(event, held.data() + pos, sizeof header + header.len);
            pos += sizeof header + header.len;
            bool bNameChange = false;
            compat::WalkFindings findings;
            const int err = tree_->OnEvent(*reinterpret_cast<const struct inotify_event*>(event), findings, bNameChange);
            if (err != 0)
            {
                why = "event: " + std::string(strerror(err));
                return false;
            }
        }
        return EndBatch(why);
    }

    bool EndBatch(std::string& why)
    {
        compat::WalkFindings findings;
        int err = tree_->EndBatch(findings);
        if (err == 0 && tree_->RescanDue())
        {
            ++rescans_;
            err = tree_->Rescan(false);
        }
        if (err != 0)
            why = "end of batch: " + std::string(strerror(err));
        return err == 0;
    }

    // Reads every event there is, in one batch after another, until none
    // is left after the end of a batch; whether one of them was a name
    // change in the tree.
    bool ReadAll(bool& bNameChange, std::string& why)
    {
        bNameChange = false;
        for (int rounds = 0; rounds < 10000; ++rounds)
        {
            bool bChange = false;
            while (ReadOne(bChange, why))
                bNameChange = bNameChange || bChange;
            if (!why.empty() || !EndBatch(why))
                return false;
            int queued = 0;
            if (ioctl(fd_, FIONREAD, &queued) != 0 || queued == 0)
                return true;
        }
        why = "the events never end";
        return false;
    }

    size_t Count() const { return tree_->DirectoryCount(); }
    // The walks of the whole tree that the ends of batches asked for.
    unsigned Rescans() const { return rescans_; }

private:
    std::string root_;
    int fd_;
    std::unique_ptr<compat::DirTree> tree_;
    int lose_ = -1;
    int movedTo_ = 0;
    unsigned rescans_ = 0;
};

std::string CheckComplete(const std::string& root, Harness& harness);

// Empties the queue of fd, whatever tree its events were for.
void Discard(int fd)
{
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0)
    {
    }
}

// Makes prepare below root, builds a tree on fd, and runs changes in the
// order s: "" when every directory is watched afterwards (a directory made
// in it is a change, and so is one made in that one, which the tree adds
// by its path), else what went wrong. *lpRescans, when given: the walks of
// the whole tree the run needed.
std::string RunSchedule(const std::string& root, int fd, const std::vector<std::string>& prepare,
                        const std::vector<Change>& changes, const Schedule& s, int lose = -1, bool bLate = false,
                        unsigned* lpRescans = nullptr)
{
    RemoveTreeAt(AT_FDCWD, (root + "/top").c_str());
    for (const std::string& dir : prepare)
        if (mkdir((root + "/" + dir).c_str(), 0755) != 0)
            return "mkdir " + dir + ": " + Errno();
    // The root's watch outlives each tree: its events are not this tree's.
    Discard(fd);
    Harness harness(root, fd);
    std::string why;
    if (!harness.Build(why))
        return why;
    harness.LoseMovedTo(lose);

    size_t next = 0;
    for (size_t read = 0;; ++read)
    {
        for (; next < changes.size() && s.before[next] == read; ++next)
        {
            const Change& change = changes[next];
            // Late: the last change is on disk, its events not yet queued,
            // when the tree reads every event before it and ends that batch.
            const bool bHeld = bLate && next + 1 == changes.size();
            std::vector<char> earlier;
            std::vector<char> last;
            if (bHeld && !harness.Hold(earlier, why))
                return why;
            const int done = change.to.empty() ? mkdir((root + "/" + change.from).c_str(), 0755)
                                               : rename((root + "/" + change.from).c_str(),
                                                        (root + "/" + change.to).c_str());
            if (done != 0)
                return "change " + std::to_string(next) + ": " + Errno();
            if (bHeld && (!harness.Hold(last, why) || !harness.Deliver(earlier, why) || !harness.Deliver(last, why)))
                return why;
        }
        if (read == s.ends.size())
            break;
        bool bNameChange = false;
        if (!harness.ReadOne(bNameChange, why) && !why.empty())
            return why;
        if (s.ends[read] && !harness.EndBatch(why))
            return why;
    }
    const std::string report = CheckComplete(root, harness);
    if (lpRescans != nullptr)
        *lpRescans = harness.Rescans();
    return report;
}

// After the changes: "" when every directory below root is watched (a
// directory made in it is a change, and so is one made in that one, which
// the tree adds by its path), else what went wrong.
std::string CheckComplete(const std::string& root, Harness& harness)
{
    std::string why;
    bool bNameChange = false;
    if (!harness.ReadAll(bNameChange, why))
        return why;

    std::vector<std::string> dirs;
    ListDirectories(root + "/top", dirs);
    std::string report;
    for (const std::string& dir : dirs)
    {
        const std::string rel = dir.substr(root.size() + 1);
        for (const char* probe : {"/probe", "/probe/inner"})
        {
            if (mkdir((dir + probe).c_str(), 0755) != 0)
                return "mkdir " + rel + probe + ": " + Errno();
            if (!harness.ReadAll(bNameChange, why))
                return why;
            if (!bNameChange)
            {
                report += " " + rel + probe;
                break;
            }
        }
        RemoveTreeAt(AT_FDCWD, (dir + "/probe").c_str());
        if (!harness.ReadAll(bNameChange, why))
            return why;
    }
    if (!report.empty())
        return "not noticed:" + report;
    if (harness.Count() != dirs.size() + 1)
        return "the tree holds " + std::to_string(harness.Count()) + " directories, not " +
               std::to_string(dirs.size() + 1);
    return "";
}

// The schedules of a burst: where each change falls among the reads of
// the events before it (up to three events per change: the old parent's,
// the new parent's and the moved directory's own), and every set of batch
// ends among the first six reads; after those, a batch ends after every
// read or after none.
void AddSchedules(size_t changes, std::vector<unsigned>& before, std::vector<Schedule>& out)
{
    if (before.size() == changes)
    {
        const unsigned reads = static_cast<unsigned>(3 * changes);
        const unsigned free = reads < 6 ? reads : 6;
        for (unsigned ends = 0; ends < (1u << free); ++ends)
        {
            for (const bool bRest : {false, true})
            {
                if (bRest && free == reads)
                    continue;
                Schedule s{before, std::vector<bool>(reads, bRest)};
                for (unsigned i = 0; i < free; ++i)
                    s.ends[i] = ((ends >> i) & 1) != 0;
                out.push_back(std::move(s));
            }
        }
        return;
    }
    const unsigned first = before.empty() ? 0 : before.back();
    const unsigned last = static_cast<unsigned>(3 * before.size());
    for (unsigned at = first; at <= last; ++at)
    {
        before.push_back(at);
        AddSchedules(changes, before, out);
        before.pop_back();
    }
}

// Every schedule of a burst of this many changes.
std::vector<Schedule> AllSchedules(size_t changes)
{
    std::vector<Schedule> schedules;
    std::vector<unsigned> before;
    AddSchedules(changes, before, schedules);
    return schedules;
}

// Whether a schedule reads its events one at a time or all in one batch.
bool ReadsOneByOneOrAllInOne(const Schedule& s)
{
    return std::all_of(s.ends.begin(), s.ends.end(), [](bool b) { return b; }) ||
           std::none_of(s.ends.begin(), s.ends.end(), [](bool b) { return b; });
}

// The tree's instance for a test, on a tmpfs of its own.
class TreeEventsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        tmpfs_ = std::make_unique<TmpfsMount>(root_);
        SUPPORT_SKIP_UNLESS_READY(tmpfs_->why());
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd_, 0) << Errno();
        compat::TheWalkSettings().threads = 1;
    }
    void TearDown() override
    {
        compat::TheWalkSettings() = compat::WalkSettings();
        if (fd_ >= 0)
            close(fd_);
    }

    TempDir temp_;
    const std::string root_ = temp_ / "root";
    std::unique_ptr<TmpfsMount> tmpfs_;
    int fd_ = -1;
};

// The burst after a tree that saw every directory made: every schedule.
// With every event read, the events place every directory: none needs a
// walk of the whole tree.
TEST_F(TreeEventsTest, EveryDirectoryWatchedWhateverTheOrderOfMovesAndReads)
{
    for (const MoveCase& c : kMoveCases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<Schedule> schedules = AllSchedules(c.burst.size());
        size_t failed = 0;
        size_t walked = 0;
        for (const Schedule& s : schedules)
        {
            unsigned rescans = 0;
            const std::string report = RunSchedule(root_, fd_, c.prepare, c.burst, s, -1, false, &rescans);
            if (rescans != 0 && ++walked <= 5)
                ADD_FAILURE() << Describe(c.burst, s) << ": " << rescans << " walks of the whole tree";
            if (report.empty())
                continue;
            if (++failed <= 5)
                ADD_FAILURE() << Describe(c.burst, s) << ": " << report;
        }
        printf("[tree events] %s: %zu schedules, %zu incomplete, %zu with a walk of the whole tree\n", c.name,
               schedules.size(), failed, walked);
        fflush(stdout);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(walked, 0u);
    }
}

// A rename whose IN_MOVED_TO never comes: the directory is still in the
// tree, under a name the events did not give. Each rename of each burst
// in turn, its changes placed in every way among reads one at a time,
// read in batches of one event or all in one.
TEST_F(TreeEventsTest, EveryDirectoryWatchedWhenARenameLosesItsMovedTo)
{
    for (const MoveCase& c : kMoveCases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<Schedule> schedules = AllSchedules(c.burst.size());
        int renames = 0;
        for (const Change& change : c.burst)
            renames += change.to.empty() ? 0 : 1;
        size_t runs = 0;
        size_t failed = 0;
        for (const Schedule& s : schedules)
        {
            if (!ReadsOneByOneOrAllInOne(s))
                continue;
            for (int lose = 0; lose < renames; ++lose)
            {
                ++runs;
                const std::string report = RunSchedule(root_, fd_, c.prepare, c.burst, s, lose);
                if (report.empty())
                    continue;
                if (++failed <= 5)
                    ADD_FAILURE() << Describe(c.burst, s) << ", the IN_MOVED_TO of rename " << lose << " lost: " << report;
            }
        }
        printf("[tree events] %s, an IN_MOVED_TO lost: %zu schedules, %zu incomplete\n", c.name, runs, failed);
        fflush(stdout);
        EXPECT_EQ(failed, 0u);
    }
}

// The last change of a burst on disk before its events are queued: the
// tree reads what came before it, ends that batch with nothing left to
// read, and only then gets the last change's events. No event is lost, so
// none needs a walk of the whole tree.
TEST_F(TreeEventsTest, EveryDirectoryWatchedWhenTheLastChangesEventsComeLate)
{
    for (const MoveCase& c : kMoveCases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<Schedule> schedules = AllSchedules(c.burst.size());
        size_t runs = 0;
        size_t failed = 0;
        size_t walked = 0;
        for (const Schedule& s : schedules)
        {
            if (!ReadsOneByOneOrAllInOne(s))
                continue;
            ++runs;
            unsigned rescans = 0;
            const std::string report = RunSchedule(root_, fd_, c.prepare, c.burst, s, -1, true, &rescans);
            if (rescans != 0 && ++walked <= 5)
                ADD_FAILURE() << Describe(c.burst, s) << ", the last change's events late: " << rescans
                              << " walks of the whole tree";
            if (report.empty())
                continue;
            if (++failed <= 5)
                ADD_FAILURE() << Describe(c.burst, s) << ", the last change's events late: " << report;
        }
        printf("[tree events] %s, the last change's events late: %zu schedules, %zu incomplete, %zu with a walk of "
               "the whole tree\n",
               c.name, runs, failed, walked);
        fflush(stdout);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(walked, 0u);
    }
}

// The burst while the directories are still being made, their events not
// yet read: schedules drawn at random (DIRWATCH_SEED repeats them,
// DIRWATCH_SCHEDULES says how many per case).
TEST_F(TreeEventsTest, EveryDirectoryWatchedWhenTheBurstMeetsTheMaking)
{
    const char* lpSeed = getenv("DIRWATCH_SEED");
    const char* lpCount = getenv("DIRWATCH_SCHEDULES");
    const unsigned long long seed = lpSeed != nullptr ? strtoull(lpSeed, nullptr, 0) : std::random_device()();
    const long count = lpCount != nullptr ? strtol(lpCount, nullptr, 0) : 300;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (const MoveCase& c : kMoveCases)
    {
        SCOPED_TRACE(c.name);
        // The first directory of the preparation is there before the tree;
        // the rest are changes like the burst's.
        const std::vector<std::string> prepare(c.prepare.begin(), c.prepare.begin() + 1);
        std::vector<Change> changes;
        for (size_t i = 1; i < c.prepare.size(); ++i)
            changes.push_back(Change{c.prepare[i], ""});
        changes.insert(changes.end(), c.burst.begin(), c.burst.end());
        long failed = 0;
        for (long n = 0; n < count; ++n)
        {
            Schedule s;
            unsigned at = 0;
            for (size_t k = 0; k < changes.size(); ++k)
            {
                if (k > 0)
                    at += static_cast<unsigned>(random() % 4);
                s.before.push_back(at);
            }
            const unsigned p = static_cast<unsigned>(random() % 3);
            s.ends.resize(at + 4 + random() % 8);
            for (size_t i = 0; i < s.ends.size(); ++i)
                s.ends[i] = random() % 4 <= p;
            const std::string report = RunSchedule(root_, fd_, prepare, changes, s);
            if (report.empty())
                continue;
            if (++failed <= 5)
                ADD_FAILURE() << Describe(changes, s) << ": " << report;
        }
        printf("[tree events] %s while made: %ld schedules, %ld incomplete\n", c.name, count, failed);
        fflush(stdout);
        EXPECT_EQ(failed, 0);
    }
}

// The burst made by another thread while this one reads the events one at
// a time, with pauses of random length anywhere (DIRWATCH_SCHEDULES rounds
// per case, DIRWATCH_SEED, DIRWATCH_MOVE_CASE: only the case of that name).
// Run long on two loaded CPUs, this is where IN_MOVED_TO went missing.
TEST_F(TreeEventsTest, EveryDirectoryWatchedWhileTheBurstRuns)
{
    const char* lpSeed = getenv("DIRWATCH_SEED");
    const char* lpCount = getenv("DIRWATCH_SCHEDULES");
    const unsigned long long seed = lpSeed != nullptr ? strtoull(lpSeed, nullptr, 0) : std::random_device()();
    const long count = lpCount != nullptr ? strtol(lpCount, nullptr, 0) : 100;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    const char* lpOnly = getenv("DIRWATCH_MOVE_CASE");
    for (const MoveCase& c : kMoveCases)
    {
        if (lpOnly != nullptr && strcmp(lpOnly, c.name) != 0)
            continue;
        SCOPED_TRACE(c.name);
        long failed = 0;
        for (long n = 0; n < count; ++n)
        {
            RemoveTreeAt(AT_FDCWD, (root_ + "/top").c_str());
            for (const std::string& dir : c.prepare)
                ASSERT_EQ(mkdir((root_ + "/" + dir).c_str(), 0755), 0) << dir << ": " << Errno();
            Discard(fd_);
            Harness harness(root_, fd_);
            std::string why;
            ASSERT_TRUE(harness.Build(why)) << why;
            const unsigned long long burstSeed = random();
            std::atomic<bool> bDone{false};
            std::thread burst([&] {
                std::mt19937_64 pauses(burstSeed);
                for (const Change& change : c.burst)
                {
                    usleep(static_cast<useconds_t>(pauses() % 200));
                    if (change.to.empty())
                        mkdir((root_ + "/" + change.from).c_str(), 0755);
                    else
                        rename((root_ + "/" + change.from).c_str(), (root_ + "/" + change.to).c_str());
                }
                bDone = true;
            });
            while (!bDone.load())
            {
                bool bNameChange = false;
                if (random() % 2 == 0)
                    usleep(static_cast<useconds_t>(random() % 100));
                if (!harness.ReadOne(bNameChange, why) && !why.empty())
                    break;
                if (random() % 3 == 0 && !harness.EndBatch(why))
                    break;
            }
            burst.join();
            ASSERT_EQ(why, "");
            const std::string report = CheckComplete(root_, harness);
            if (report.empty())
                continue;
            if (++failed <= 5)
                ADD_FAILURE() << "round " << n << ": " << report;
        }
        printf("[tree events] %s while the burst runs: %ld rounds, %ld incomplete\n", c.name, count, failed);
        fflush(stdout);
        EXPECT_EQ(failed, 0);
    }
}

// The renames seen through a subtree watch, over either interface.
class SubtreeRenames : public Subtree {};

INSTANTIATE_TEST_SUITE_P(Backends, SubtreeRenames, testing::Values(TreeBackend::kInotify, TreeBackend::kFanotify),
                         [](const testing::TestParamInfo<TreeBackend>& info) { return BackendName(info.param); });

// The renames only a tree that is not a whole filesystem has: in from and
// out to the outside, and of the root itself.
class InotifySubtreeRenames : public InotifySubtree {};

TEST_F(InotifySubtreeRenames, DirectoryMovedInIsWatchedWithWhatItHolds)
{
    Start(kDirName);
    MakeDirs(Outside() + "/x/y/z");
    Rename(Outside() + "/x", In("x"));
    ExpectSignalThenRearm("moved in");
    MakeDir(In("x/y/z/new"));
    ExpectSignalThenRearm("inside the moved-in tree");
}

TEST_P(SubtreeRenames, RenamedDirectoryKeepsItsWatchesUnderItsNewName)
{
    Start(kDirName, {"a/b"});
    Rename(In("a"), In("c"));
    ExpectSignalThenRearm("renamed");
    MakeDir(In("c/b/n"));
    ExpectSignalThenRearm("inside the renamed directory");
    MakeDir(In("c/b/n/m"));
    ExpectSignalThenRearm("inside a directory made under the new name");
}

TEST_P(SubtreeRenames, DirectoryRenamedTwiceBeforeAnyWaitIsWatchedUnderItsLastName)
{
    Start(kDirName);
    MakeDir(In("a"));
    Rename(In("a"), In("b"));
    MakeDir(In("b/inner"));
    Rename(In("b"), In("c"));
    ExpectSignalThenRearm("made and renamed twice");
    MakeDir(In("c/inner/x"));
    ExpectSignalThenRearm("inside it");
}

TEST_F(InotifySubtreeRenames, DirectoryMovedOutNoLongerSignalsUntilItIsBack)
{
    Start(kBoth, {"a/b"});
    Rename(In("a"), Outside() + "/a");
    ExpectSignalThenRearm("moved out");
    MakeDir(Outside() + "/a/n");
    Touch(Outside() + "/a/b/f");
    Rename(Outside() + "/a/b", Outside() + "/a/c");
    EXPECT_TRUE(Quiet(h())) << "changes in a directory that left the tree";

    Rename(Outside() + "/a", In("back"));
    ExpectSignalThenRearm("moved back in");
    MakeDir(In("back/c/new"));
    ExpectSignalThenRearm("inside it, once back");

    // Moved in from outside, it leaves the tree as any other.
    Rename(In("back"), Outside() + "/again");
    ExpectSignalThenRearm("moved out again");
    MakeDir(Outside() + "/again/m");
    MakeDir(Outside() + "/again/c/m");
    EXPECT_TRUE(Quiet(h())) << "changes in a directory that left the tree again";
}

TEST_F(InotifySubtreeRenames, DirectoryMovedOutAndBackBeforeAnyWaitHoldsWhatWasMadeMeanwhile)
{
    Start(kDirName, {"a"});
    Rename(In("a"), Outside() + "/a");
    MakeDir(Outside() + "/a/made-outside");
    Rename(Outside() + "/a", In("a"));
    ExpectSignalThenRearm("out and back");
    MakeDir(In("a/made-outside/x"));
    ExpectSignalThenRearm("inside what was made while it was out");
}

TEST_P(SubtreeRenames, DirectoryMovedBetweenParentsInsideTheTreeStaysWatched)
{
    Start(kDirName, {"p/x/y", "q"});
    Rename(In("p/x"), In("q/x"));
    Rmdir(In("p"));
    ExpectSignalThenRearm("moved to another parent");
    MakeDir(In("q/x/y/z"));
    ExpectSignalThenRearm("inside it");
}

TEST_F(InotifySubtreeRenames, RootRenamedAwayGoesOnBeingWatched)
{
    Start(kBoth, {"sub"});
    Rename(Root(), temp_ / "moved");
    EXPECT_TRUE(Quiet(h())) << "the root's own move is no change within it";
    Touch(temp_ / "moved/f");
    ExpectSignalThenRearm("in the moved root");
    Touch(temp_ / "moved/sub/g");
    ExpectSignalThenRearm("below the moved root");
}


// A rename queues its two halves one after the other, and a read can come
// between them: the drain looks again for the second half, so that one
// rename is one notice. The queue here is a pipe the test fills itself; the
// second half is written as the first read is applied, as the kernel queues
// it while the reader is busy.
TEST(RenameDrain, ReadsTheSecondHalfOfARenameThatFollowsTheFirstRead)
{
    struct Row {
        const char* lpWhat;
        uint32_t firstMask;
        bool bSecondHalfComes;
        int readsExpected;
    };
    const Row kRows[] = {
        {"a rename within: its second half is read in the same drain", IN_MOVED_FROM, true, 2},
        {"a move out: no second half comes, and the drain ends", IN_MOVED_FROM, false, 1},
        {"a creation: nothing else is waited for", IN_CREATE, true, 1},
    };
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(row.lpWhat);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        auto Event = [](uint32_t mask) {
            std::vector<char> bytes(sizeof(struct inotify_event) + 16, '\0');
            struct inotify_event event = {};
            event.wd = 1;
            event.mask = mask;
            event.cookie = 7;
            event.len = 16;
            memcpy(bytes.data(), &event, sizeof event);
            memcpy(bytes.data() + sizeof event, "name", 4);
            return bytes;
        };
        const std::vector<char> first = Event(row.firstMask);
        const std::vector<char> second = Event(IN_MOVED_TO);
        ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));

        compat::Notification n;
        n.events.resize(32768);
        int reads = 0;
        std::vector<uint32_t> masks;
        compat::ReadQueue(n, fds[0], compat::kLongestInotifyEvent, [&](size_t cb) {
            if (++reads == 1 && row.bSecondHalfComes)
            {
                EXPECT_EQ(write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
            }
            n.signalled = true;
            return compat::ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
                masks.push_back(event.mask);
            });
        });
        EXPECT_EQ(reads, row.readsExpected);
        EXPECT_EQ(masks.size(), static_cast<size_t>(row.readsExpected));
        EXPECT_EQ(n.failure, static_cast<DWORD>(ERROR_SUCCESS));
        close(fds[0]);
        close(fds[1]);
    }
}

// The two halves of a rename between parents of different instances are on
// different queues, the second queued just after the first: the drain of a
// tree reads every queue again while a first half that signalled waits for
// its second, so that one rename is one notice, and waits for nothing else.
// The queues here are pipes the test fills itself, the second half written
// as the first read is applied, as the kernel queues it meanwhile; the
// drain tells which hold anything by one poll of all, and by their epoll
// set as a tree on several instances has one.
TEST(RenameDrain, ReadsTheSecondHalfOfARenameOnAnotherQueue)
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
    for (const bool bSet : {false, true})
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(std::string(row.lpWhat) + (bSet ? ", by the queues' epoll set" : ", by a poll of all"));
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
        const int set = bSet ? epoll_create1(EPOLL_CLOEXEC) : -1;
        for (uint32_t k = 0; bSet && k < 2; ++k)
        {
            struct epoll_event event = {};
            event.events = EPOLLIN;
            event.data.u32 = k;
            ASSERT_EQ(epoll_ctl(set, EPOLL_CTL_ADD, fds[k], &event), 0);
        }
        std::vector<std::pair<size_t, uint32_t>> applied;
        compat::ReadQueues(n, fds, 2, set, [&](size_t queue, size_t cb) {
            if (applied.empty() && queue == 1 && row.bSecondDuring)
            {
                EXPECT_EQ(write(queues[0][1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
            }
            n.signalled = true;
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
        if (set >= 0)
            close(set);
    }
}


// The three queues that tell of a directory's move from one parent to
// another: its old parent's (IN_MOVED_FROM), its new parent's (IN_MOVED_TO)
// and its own (IN_MOVE_SELF), each of another instance, read in every order.
enum Role { kFrom, kTo, kSelf };
struct QueueOrder {
    Role order[3];
};
const QueueOrder kQueueOrders[] = {{{kFrom, kTo, kSelf}}, {{kFrom, kSelf, kTo}}, {{kTo, kFrom, kSelf}},
                               {{kTo, kSelf, kFrom}}, {{kSelf, kFrom, kTo}}, {{kSelf, kTo, kFrom}}};

std::string RoleName(Role role)
{
    return role == kFrom ? "from" : role == kTo ? "to" : "self";
}

std::string QueueOrderName(const QueueOrder& c)
{
    return RoleName(c.order[0]) + ", " + RoleName(c.order[1]) + ", " + RoleName(c.order[2]);
}

void PrintTo(const QueueOrder& c, std::ostream* os)
{
    *os << QueueOrderName(c);
}

class AcrossInstances : public testing::TestWithParam<QueueOrder> {};

// A directory moved between parents whose watches are in other instances
// than its own keeps its one watch and its place in the table, goes on
// counting where it is now, and, moved out of the tree later, leaves it.
TEST_P(AcrossInstances, AMovedDirectoryKeepsExactlyOneWatch)
{
    TempDir temp;
    const QueueOrder c = GetParam();
    SUPPORT_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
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

INSTANTIATE_TEST_SUITE_P(Orders, AcrossInstances, testing::ValuesIn(kQueueOrders),
                         [](const testing::TestParamInfo<QueueOrder>& info) {
                             std::string name = QueueOrderName(info.param);
                             name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return ch == ' '; }),
                                        name.end());
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

// The tree as a walk left it, given the events of a rename late: the batch
// of a new directory ends before the move above its parent is queued, or
// that move is never given to the tree at all.
constexpr uint32_t kLateMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;

// Gives the tree the events in turn, then ends the batch. Whether one of
// them was a change of a directory's name in the tree.
bool ApplyBatch(compat::DirTree& tree, const std::vector<std::vector<char>>& events)
{
    compat::WalkFindings findings;
    bool bNameChange = false;
    for (const std::vector<char>& bytes : events)
    {
        const auto* event = reinterpret_cast<const struct inotify_event*>(bytes.data());
        EXPECT_EQ(tree.OnEvent(*event, findings, bNameChange), 0);
    }
    EXPECT_EQ(tree.EndBatch(findings), 0);
    return bNameChange;
}

// Whether a directory made in dir comes from a watch of the tree.
bool ProbeIsSeen(compat::DirTree& tree, int inotifyFd, const std::string& dir)
{
    const std::string probe = dir + "/probe";
    if (mkdir(probe.c_str(), 0755) != 0)
    {
        ADD_FAILURE() << "mkdir " << probe << ": " << Errno();
        return false;
    }
    return ApplyBatch(tree, ReadEvents(inotifyFd));
}

// A rename shows in the filesystem a moment before its events are queued.
// A batch that ends in that moment finds the queue empty, yet the path of
// a new directory's parent already leads nowhere: the move of a directory
// above it is on its way. Here the events of each change are taken from the
// queue at once and given to the tree only after the next change, so that
// the batch of the first ends with the queue empty and the second change
// made. Once the second batch is read, the new directory is watched.
TEST(LateMoves, ANewDirectoryIsWatchedWhenAMoveAboveItsParentIsQueuedLate)
{
    struct LateCase {
        const char* what;
        std::vector<std::string> before;  // directories made before the watch
        std::function<int(const std::string&)> first;
        std::function<int(const std::string&)> second;
        const char* watched;  // where the new directory is at the end
    };
    const LateCase cases[] = {
        {"made in a/p, then a renamed", {"a", "a/p"},
         [](const std::string& root) { return mkdir((root + "/a/p/n").c_str(), 0755); },
         [](const std::string& root) { return rename((root + "/a").c_str(), (root + "/b").c_str()); }, "b/p/n"},
        // p holds a directory, so that the walk listed it: its move alone
        // does not list it again.
        {"made in a/p, then p renamed", {"a", "a/p", "a/p/o"},
         [](const std::string& root) { return mkdir((root + "/a/p/n").c_str(), 0755); },
         [](const std::string& root) { return rename((root + "/a/p").c_str(), (root + "/a/q").c_str()); }, "a/q/n"},
        {"moved from c into a/p, then a renamed", {"a", "a/p", "c", "c/n"},
         [](const std::string& root) { return rename((root + "/c/n").c_str(), (root + "/a/p/n").c_str()); },
         [](const std::string& root) { return rename((root + "/a").c_str(), (root + "/b").c_str()); }, "b/p/n"},
    };
    for (const LateCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const std::string root = temp / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        for (const std::string& dir : c.before)
            ASSERT_EQ(mkdir((root + "/" + dir).c_str(), 0755), 0) << dir << ": " << Errno();
        const WalkSettingsScope settings(1, true);
        const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(inotifyFd, 0) << Errno();
        compat::DirTree tree(inotifyFd, kLateMask);
        int rootWd = 0;
        ASSERT_EQ(tree.Build(root, rootWd), 0);

        ASSERT_EQ(c.first(root), 0) << Errno();
        const std::vector<std::vector<char>> firstEvents = ReadEvents(inotifyFd);
        ASSERT_EQ(c.second(root), 0) << Errno();
        const std::vector<std::vector<char>> secondEvents = ReadEvents(inotifyFd);
        ASSERT_FALSE(firstEvents.empty());
        ASSERT_FALSE(secondEvents.empty());
        ApplyBatch(tree, firstEvents);
        ApplyBatch(tree, secondEvents);
        ApplyBatch(tree, ReadEvents(inotifyFd));

        EXPECT_TRUE(ProbeIsSeen(tree, inotifyFd, root + "/" + c.watched)) << c.watched << " is not watched";
        close(inotifyFd);
    }
}

// A new directory whose parent never opens by its path again, though the
// parent stays in the table (here the events of the move above it are
// never given to the tree), is not given up in silence: after the batches
// it may wait for, only a walk of the whole tree tells where it is, and
// that walk watches it.
TEST(LateMoves, ANewDirectoryWhoseParentNeverOpensAgainIsFoundByAWalkOfTheWholeTree)
{
    TempDir temp;
    const std::string root = temp / "root";
    for (const char* dir : {"", "/a", "/a/p", "/a/p/o"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << dir << ": " << Errno();
    const WalkSettingsScope settings(1, true);
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0) << Errno();
    compat::DirTree tree(inotifyFd, kLateMask);
    int rootWd = 0;
    ASSERT_EQ(tree.Build(root, rootWd), 0);

    ASSERT_EQ(mkdir((root + "/a/p/n").c_str(), 0755), 0) << Errno();
    const std::vector<std::vector<char>> made = ReadEvents(inotifyFd);
    ASSERT_EQ(rename((root + "/a").c_str(), (root + "/b").c_str()), 0) << Errno();
    ReadEvents(inotifyFd);  // lost to the tree
    ApplyBatch(tree, made);
    int batches = 1;
    for (; !tree.RescanDue() && batches < 100000; ++batches)
        ApplyBatch(tree, {});
    ASSERT_TRUE(tree.RescanDue()) << "still waiting after " << batches << " batches";
    ASSERT_EQ(tree.Rescan(), 0);
    EXPECT_FALSE(tree.RescanDue());
    ApplyBatch(tree, ReadEvents(inotifyFd));

    EXPECT_TRUE(ProbeIsSeen(tree, inotifyFd, root + "/b/p/n")) << "b/p/n is not watched";
    close(inotifyFd);
}

// A directory removed while a descriptor still holds it (the poll's, or
// another program's) gets its IN_DELETE_SELF and IN_IGNORED only once that
// descriptor closes. Where the table keeps each directory's children (a
// polled tree), its record goes with its parent's IN_DELETE: else the poll
// would find it gone later, a change the kernel told of already. One made
// again under that name, and placed by a walk before the old IN_DELETE is
// read, stays, watched.
TEST(RemovedWhileHeld, TheRecordGoesWithTheParentsEvent)
{
    TempDir temp;
    const std::string root = temp / "root";
    for (const char* dir : {"", "/p", "/p/x"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << dir << ": " << Errno();
    const WalkSettingsScope settings(1, true);
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0) << Errno();
    compat::DirTree tree(inotifyFd, kLateMask);
    int rootWd = 0;
    ASSERT_EQ(tree.Build(root, rootWd), 0);
    tree.Table().KeepChildren();
    ASSERT_EQ(tree.DirectoryCount(), 3u);

    compat::UniqueFd held(open((root + "/p/x").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held) << Errno();
    ASSERT_EQ(rmdir((root + "/p/x").c_str()), 0) << Errno();
    EXPECT_TRUE(ApplyBatch(tree, ReadEvents(inotifyFd)));
    EXPECT_EQ(tree.DirectoryCount(), 2u) << "the removed directory's record stayed while it was held";
    held.reset();
    ApplyBatch(tree, ReadEvents(inotifyFd));
    EXPECT_EQ(tree.DirectoryCount(), 2u);

    // Made, removed while held, made again; the tree walked again before
    // it reads those events.
    ASSERT_EQ(mkdir((root + "/p/x").c_str(), 0755), 0) << Errno();
    ApplyBatch(tree, ReadEvents(inotifyFd));
    held.reset(open((root + "/p/x").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(rmdir((root + "/p/x").c_str()), 0) << Errno();
    ASSERT_EQ(mkdir((root + "/p/x").c_str(), 0755), 0) << Errno();
    const std::vector<std::vector<char>> late = ReadEvents(inotifyFd);
    ASSERT_EQ(tree.Rescan(), 0);
    ApplyBatch(tree, late);
    ApplyBatch(tree, ReadEvents(inotifyFd));
    EXPECT_EQ(tree.DirectoryCount(), 3u);
    EXPECT_TRUE(ProbeIsSeen(tree, inotifyFd, root + "/p/x")) << "p/x made again is not watched";
    close(inotifyFd);
}

}  // namespace
