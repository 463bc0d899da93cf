// The poll beside the kernel's watch where a filesystem can change without
// this kernel seeing it (system/filesystems.h): a thread of its own, named
// dirwatch-poll, lists what a watch covers and compares it with what the
// watch knows; what differs and no event of the kernel's told, it hands to
// the watch's drain through a descriptor in the watch's poll set. The
// thread never holds up the drain or the wait: it takes their lock only to
// copy what it compares with and to hand over what it found, never while it
// reads the filesystem, and nothing ever waits for it to end, so a server
// that stops answering holds up nothing but the thread.
// The poll of a directory is in directory_poll.cpp; that of a tree in
// tree_sweep.cpp (the thread's sweeps) and tree_poll.cpp (what the drain
// takes in); what both share (the thread, its pace, the state the thread
// and the drain share, PollBase) in poll_thread.h and poll_thread.cpp.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_POLL_POLL_H
#define DIRWATCH_COMPAT_POLL_POLL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/windows.h"
#include "compat/tree/dir_tree.h"

namespace compat {

// How often and how much the poll looks. The layer never changes them; the
// tests make them short, or small.
struct PollSettings {
    // Between two listings of a watched directory, at least.
    int64_t directoryListMs = 100;
    // A sweep over a tree (a look at every directory) takes at least this
    // long: a small tree is looked at no more often.
    int64_t treeSweepMs = 250;
    // The share of one processor each thread uses at most, on average: it
    // rests as it goes for what its looks took. The directory's and the
    // tree's together stay under 5 %.
    double directoryCpuShare = 0.005;
    double treeCpuShare = 0.045;
    // Each directory of a tree is also listed once in this many sweeps,
    // whatever its times say (0: never), a slice of them each sweep: a
    // filesystem whose directory times do not follow its changes is found
    // out, and from then on every directory is listed each sweep.
    unsigned listEvery = 64;
    // A directory of a tree that changed lately is looked at this often,
    // for this long, and this many of them at most.
    int64_t lateLookMs = 250;
    int64_t lateForMs = 60000;
    size_t mostLate = 64;
    // The descriptors the poll of a tree may hold open, one a directory,
    // where a look by a held descriptor asks the filesystem once whatever
    // its caches (0: every look is by name).
    size_t mostHeld = 65536;
    // A directory that does not open (removed) is looked at again this much
    // later before it counts as gone.
    int64_t goneRecheckMs = 100;
    // What the poll of the directories past the watch limit spends on
    // each of them in a sweep, about, the way down through the watched
    // ones above and the copies of the table included (bench/README.md,
    // bench/run --budget): the delay the line about them gives.
    int64_t localLookNs = 3600;
    // The tests: the kernel's events of a polled watch are read and
    // dropped, as if every change were made where this kernel cannot see
    // it, so that a local filesystem shows what the poll alone finds.
    bool kernelBlind = false;
};
PollSettings& ThePollSettings();

struct PollShared;
struct PollFinding;

// What both polls give the drain: a descriptor for the watch's poll set,
// readable while findings wait (a descriptor of the caller's own), and
// their lock, held by the drain while it applies the kernel's events and
// takes in the findings.
class PollBase {
public:
    PollBase(const PollBase&) = delete;
    PollBase& operator=(const PollBase&) = delete;
    // Tells the thread to end, and to touch the watch no more; never waits
    // for it.
    ~PollBase();

    int DupFd() const;
    std::unique_lock<std::mutex> Hold();

protected:
    explicit PollBase(std::shared_ptr<PollShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<PollShared> shared_;
};

// The poll of one watched directory: the names directly in it, those of
// the kinds the filter asks for, listed through a descriptor of the
// directory itself, so that the poll follows it wherever it is moved, as
// the kernel's watch does. It compares each listing with the one before: a
// name that differs is a change, unless an event of the kernel's watch told
// of that name since the first of the two was taken.
class DirectoryPoll : public PollBase {
public:
    // Opens the directory at path, lists it once (what later listings are
    // compared with) and starts the thread. Nothing where the thread cannot
    // be had: the kernel's watch goes on alone.
    static std::unique_ptr<DirectoryPoll> Start(const std::string& path, DWORD filter);

    // Under Hold: an event of the kernel's watch named this entry (nullptr:
    // events were lost, every name may have changed).
    void KernelTold(const char* name);
    // Under Hold: takes in what the thread found. changed: a name of the
    // watched kinds changed; gone: the directory is gone.
    void TakeFindings(bool& changed, bool& gone);

private:
    using PollBase::PollBase;
};

// The poll of a tree: the directory names in every directory of the tree,
// compared with the tree's table (tree/dir_tree.h). Sweeps go over the
// whole tree, evenly at the thread's share, and look at each directory's
// times; one whose times changed is listed. The directories that changed
// lately are looked at more often besides. What differs from the table,
// where no event of the kernel's touched that directory since, is applied
// to the tree as the kernel's event would have been: a new directory is
// walked and watched, one gone is dropped with its subtree.
class TreePoll : public PollBase {
public:
    // Takes the times of every directory of the tree, and starts the thread
    // over it; nothing where it cannot be had. unwatchedOnly: it covers
    // only the directories that have no watch (IsUnwatched), the kernel's
    // events the others; each is listed at its first look, since the walk
    // that met it may have been before its times were taken.
    static std::unique_ptr<TreePoll> Start(DirTree& tree, bool unwatchedOnly);
    // How long a change in one of so many polled directories of a local
    // filesystem takes to be seen, about: a sweep over them at the
    // thread's share, and the hold of a finding.
    static int64_t ExpectedDelayMs(size_t polled);

    // Under Hold: an event of the kernel's changed the directory names in
    // directory wd, or (TouchedAll) anywhere in the tree.
    void Touched(WatchKey wd);
    void TouchedAll();
    // Under Hold: takes in what the thread found, and applies it to the
    // tree. nameChanged: a directory name changed (not only the other side
    // of a move whose first side changed it already); rootGone: the root
    // is gone. 0, or the errno that ends the whole watch.
    int TakeFindings(DirTree& tree, WalkFindings& findings, bool& nameChanged, bool& rootGone);

private:
    // One side of a move that gave a notice: a subtree gone from a
    // directory or come into one, for the other side to be known by.
    struct MoveSide {
        bool came;
        uint64_t shape;
        size_t directories;
        // Its directory's time, and how far from it the other side's may be.
        int64_t changedNs;
        int64_t slackNs;
        unsigned sweep;
    };
    // What one finding did to the tree.
    struct Applied {
        std::vector<MoveSide> sides;
        bool changed = false;
    };

    using PollBase::PollBase;
    bool IsStale(DirTree& tree, const PollFinding& finding) const;
    void DropGone(DirTree& tree, const PollFinding& finding, Applied& applied);
    int AddNew(DirTree& tree, const PollFinding& finding, WalkFindings& findings, Applied& applied);
    // Whether every side of what a finding did is the other side of a move
    // that gave a notice already (each such side is then forgotten).
    bool OtherSidesOnly(const Applied& applied);
    // The thread is to look at wd more often for a while; listAgain: and to
    // list it at its next look, whatever its times.
    void NoteChangedLately(WatchKey wd, bool listAgain = false);

    std::vector<MoveSide> notified_;
};

}  // namespace compat

#endif
