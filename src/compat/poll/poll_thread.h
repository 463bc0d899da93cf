// What the poll of a watched directory (directory_poll.cpp) and the poll
// of a tree (tree_poll.cpp, tree_sweep.cpp) share, beside the face they
// show the layer (poll.h): an entry of a listing and a finding, the state
// the thread and the drain share, the thread's pace, the listing of a
// directory, and the start of the thread.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_POLL_POLL_THREAD_H
#define DIRWATCH_COMPAT_POLL_POLL_THREAD_H

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compat/poll/poll.h"

namespace compat {

// An entry of a listing.
struct ListedEntry {
    std::string name;
    bool isDirectory;

    bool operator<(const ListedEntry& other) const
    {
        return name != other.name ? name < other.name : isDirectory < other.isDirectory;
    }
    bool operator==(const ListedEntry& other) const
    {
        return name == other.name && isDirectory == other.isDirectory;
    }
};

// What the thread hands over to the drain.
struct PollFinding {
    // The watched directory, or the tree's root, is gone.
    bool gone = false;
    // The count of the kernel's changes (PollShared::count) when what the
    // listing was compared with was taken.
    uint64_t since = 0;
    // A tree: the directory listed and its path, as the thread had them.
    WatchKey wd = 0;
    std::string rel;
    // A directory: the entries that differ from the listing before. A
    // tree: the directory names in wd.
    std::vector<ListedEntry> entries;
    // A tree: the later of the directory's change and modification times
    // when it was listed, in the filesystem's own clock (ns), by which the
    // two sides of a move are told apart from two changes; and whether its
    // times were those of the look before, so that only its turn to be
    // listed whatever they say found the change.
    int64_t changedNs = 0;
    bool timesUnchanged = false;
    // A tree: when the thread found it (the monotonic clock), and how
    // coarse the filesystem's times are (0: to the nanosecond; a second
    // where no time it gave had a part of a second, as SFTP's).
    int64_t foundNs = 0;
    int64_t timesStepNs = 0;
};

// What the thread and the drain share, under lock.
struct PollShared {
    std::mutex lock;
    std::condition_variable wake;
    // The watch closed: the thread ends.
    bool closed = false;
    // Readable while findings wait.
    int eventFd = -1;
    std::vector<PollFinding> findings;
    // The kernel's changes applied so far, and when the last that may have
    // changed anything came.
    uint64_t count = 0;
    uint64_t allSince = 0;
    // The latest change the kernel told of each name (a directory) or in
    // each directory (a tree); those older than inUse, the count of what
    // the thread compares with now, are dropped.
    std::unordered_map<std::string, uint64_t> touchedNames;
    std::unordered_map<WatchKey, uint64_t> touchedDirs;
    uint64_t inUse = 0;
    // A tree, until the watch closes.
    DirTree* tree = nullptr;
    // Of the tree, only the directories with no watch are polled
    // (IsUnwatched); set before the thread starts.
    bool unwatchedOnly = false;
    // The names the poll found in a directory that the tree did not take
    // in (a mount point, a directory on another filesystem): no change,
    // however often they are found.
    std::vector<std::pair<WatchKey, std::string>> notTakenIn;
    // The directories of a tree that changed lately, for the thread to look
    // at more often (the drain adds them, the thread takes them), and
    // whether to list each at its next look whatever its times (a finding
    // there was older than the table).
    std::vector<std::pair<WatchKey, bool>> changedLately;
    // The thread's sweeps over a tree so far.
    unsigned sweeps = 0;
    // The changes found by a directory's turn to be listed, not by its
    // times: a few, and the filesystem's times do not follow its changes.
    unsigned timesMissChanges = 0;

    ~PollShared();

    // Under lock: hands a finding over.
    void Post(PollFinding&& finding);

    void Signal();

    // Under lock: takes every finding handed over.
    std::vector<PollFinding> Take();

    // Under lock, once the findings are taken: forgets what no finding to
    // come can be older than.
    template <typename Map>
    void Prune(Map& touched)
    {
        for (auto it = touched.begin(); it != touched.end();)
            it = it->second <= inUse ? touched.erase(it) : std::next(it);
    }

    bool Ending() const { return closed; }
};

// The thread's pace: it rests so that its time on the processor stays
// under its share of the time. Its work runs in pieces of requests back to
// back, each followed by a rest that pays for it: a rest costs a wake-up
// of the thread (and, on FUSE, of the daemon), worth it only once there is
// enough to pay for. A rest may end early, at wakeNs (the monotonic clock),
// for work that is due then, or when the drain hands the thread directories
// that changed lately: what it did not pay for is owed still.
class Pacer {
public:
    static constexpr int64_t kNever = INT64_MAX;

    Pacer(PollShared& shared, double share);

    // After a piece of work: rests what the pieces since the last rest owe,
    // once that is a rest worth its wake-up. ending() tells whether the
    // thread is to end.
    void Pace(int64_t wakeNs = kNever);
    // At the end of a round: rests what it owes, and at least until leastNs
    // after the round began. Whether the round's rest is over (false: woken
    // at wakeNs, or ending()).
    bool EndRound(int64_t leastNs, int64_t wakeNs = kNever);
    // Rests ns now.
    void Rest(int64_t ns);

    bool ending() const { return ending_; }

private:
    // A shorter rest costs more than the work it spaces out: after each
    // rest the thread meets the kernel's caches cold, and the looks of a
    // piece much shorter than this one's (9 ms at 4.5 %) cost half as much
    // again (bench/README.md).
    static constexpr int64_t kShortestRestNs = 200000000;
    // Time spent waiting beyond the share (a slow filesystem) is not
    // credit for more than this much work back to back.
    static constexpr int64_t kMostCreditNs = 100000000;

    // The thread's processor time and the clock, at once.
    struct Mark {
        int64_t cpuNs;
        int64_t wallNs;
    };
    static Mark Now();
    // What the pieces since the last rest owe, at the mark.
    int64_t Owed(const Mark& at) const;
    void StartPiece(const Mark& at, int64_t wallNs);
    // Sleeps until untilNs unless the thread is to end first.
    void SleepUntil(int64_t untilNs);

    PollShared& shared_;
    const double share_;
    int64_t cpu0_ = 0;
    int64_t wall0_ = 0;
    int64_t roundStart_ = 0;
    bool ending_ = false;
};

// A tree's finding is held this long before it is handed over, and the
// directories above it are looked at again then: a change made of many
// (rm -r removes from the bottom up) gives one notice. Where the
// filesystem's times are coarse, a step of them longer: the two sides of a
// move are then known only by being handed over together.
constexpr int64_t kFindingHoldNs = 50000000;
// The step assumed of times that never had a part of a second.
constexpr int64_t kCoarseTimesStepNs = 1000000000;
// The two sides of a move get their directories' times a moment apart in
// the filesystem's clock (each its own reading of it). Where its times are
// fine, a side found after the other gave its notice is taken as the
// move's own, no change of its own, when its time is at most this much
// from the other's, and the other waited that long between its finding and
// its notice: a change that close to it was made before the notice.
constexpr int64_t kMoveSlackNs = 10000000;

// The processor time of the calling thread so far, in ns.
int64_t ThreadCpuNs();

// Lists the directory rel relative to dirFd (any descriptor of a
// directory, O_PATH too), through a symlink at its end only if follow:
// every entry, or only the directories. An entry that goes while it is
// looked at is left out. 0, or the errno.
int ListDirectory(int dirFd, const char* rel, bool follow, bool directoriesOnly, std::vector<ListedEntry>& entries);

// Starts body on a thread of its own named dirwatch-poll, with every
// signal blocked (they are the program's), never to be joined; false where
// no thread can be had.
bool StartThread(std::function<void()> body);

// The state of a new poll, with its descriptor; nullptr where none can be
// had.
std::shared_ptr<PollShared> NewShared();

// Whether the directory, which did not open for want of being there, is
// still not there a moment later: only then is it gone.
template <typename List>
bool StaysGone(Pacer& pacer, const PollSettings& settings, List list)
{
    pacer.Rest(settings.goneRecheckMs * 1000000);
    if (pacer.ending())
        return false;
    const int err = list();
    return err != 0 && IsGone(err);
}

// Starts the thread of the poll of the tree shared->tree (tree_sweep.cpp),
// once it has taken the times of every directory, in the caller, so that a
// change made as soon as the watch is handed out is found; false where the
// thread cannot be had.
bool StartTreeSweep(const std::shared_ptr<PollShared>& shared, const PollSettings& settings);

}  // namespace compat

#endif
