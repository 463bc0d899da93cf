// What the poll of a watched directory (directory_poll.cpp) and the poll
// of a tree (tree_poll.cpp) share, beside the face they show the layer
// (poll.h): an entry of a listing and a finding, the state the
// thread and the drain share, the thread's pace, the listing of a
// directory, and the start of the thread.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_POLL_POLL_THREAD_H
#define DIRWATCH_COMPAT_POLL_POLL_THREAD_H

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
#include "compat/table/watches.h"

namespace compat {

// An entry of a listing.
struct ListedEntry {
    std::string name;
    bool bDirectory;

    bool operator<(const ListedEntry& other) const
    {
        return name != other.name ? name < other.name : bDirectory < other.bDirectory;
    }
    bool operator==(const ListedEntry& other) const { return name == other.name && bDirectory == other.bDirectory; }
};

// What the thread hands over to the drain.
struct PollFinding {
    // The watched directory, or the tree's root, is gone.
    bool bGone = false;
    // The count of the kernel's changes (PollShared::count) when what the
    // listing was compared with was taken.
    uint64_t since = 0;
    // A tree: the directory listed and its path, as the copy had them.
    WatchKey wd = 0;
    std::string rel;
    // A directory: the entries that differ from the listing before. A
    // tree: the directory names in wd.
    std::vector<ListedEntry> entries;
};

// What the thread and the drain share, under lock.
struct PollShared {
    std::mutex lock;
    std::condition_variable wake;
    // The watch closed: the thread ends.
    bool bClosed = false;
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
    // A tree, until the watch closes; the names the poll found that the
    // tree did not take in (a mount point, a directory on another
    // filesystem): no change, however often they are found.
    DirTree* tree = nullptr;
    std::vector<std::pair<WatchKey, std::string>> untaken;

    ~PollShared();

    // Under lock: hands a finding over.
    void Post(PollFinding&& finding);

    // Under lock: hands over, as one, what a round found: the drain takes
    // all or none of it, so that a change seen in two directories (a
    // subtree moved from one to the other) is one notice.
    void PostAll(std::vector<PollFinding>& found);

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

    bool Ending() const { return bClosed; }
};

// The thread's pace: it rests so that its time on the processor stays
// under its share of the time. A round runs in one piece, its requests to
// the filesystem back to back (a request after a rest costs the process
// several times one in a run, the daemon's and this thread's wake-ups),
// and the rest after it pays for it; only a round long enough to owe
// more than kLongestRunOwedNs rests in the middle.
class Pacer {
public:
    Pacer(PollShared& shared, double share) : shared_(shared), share_(share) { StartRound(); }

    // After a piece of work; false once the thread is to end.
    bool Breathe();

    // Between rounds: at least ms, and what the round owes; false once the
    // thread is to end. bSoon: after ms only, what the round owes is paid
    // after the next.
    bool Rest(int64_t ms, bool bSoon = false);

private:
    static constexpr unsigned kPiecesPerLook = 32;
    static constexpr int64_t kLongestRunOwedNs = 2000000000;

    void StartRound();
    int64_t Owed() const;
    bool Ending();
    bool Sleep(int64_t ns);

    PollShared& shared_;
    const double share_;
    int64_t cpu0_ = 0;
    int64_t wall0_ = 0;
    int64_t debt_ = 0;
    unsigned pieces_ = 0;
};

// Lists the directory lpRel relative to dirFd (any descriptor of a
// directory, O_PATH too), through a symlink at its end only if bFollow:
// every entry, or only the directories. An entry that goes while it is
// looked at is left out. 0, or the errno.
int ListDirectory(int dirFd, const char* lpRel, bool bFollow, bool bDirectoriesOnly, std::vector<ListedEntry>& entries);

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
    if (!pacer.Rest(settings.goneRecheckMs))
        return false;
    const int err = list();
    return err != 0 && IsGone(err);
}

}  // namespace compat

#endif
