// The parts of one walk that the walk's rooms share (pool.cpp,
// visit.cpp, placement.cpp): the directories it has open, its
// queue, the findings of one visit and a worker's buffers.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WALK_PARTS_H
#define DIRWATCH_COMPAT_WALK_PARTS_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "compat/walk/walker.h"

namespace compat {

// The buffer of each walking thread for a directory's listing: a few
// hundred entries a read. A larger one bought no speed and costs its size
// again in every thread (bench/README.md, "Figures behind the layer's
// choices").
constexpr size_t kListingBytes = 16384;
// A walk keeps the descriptor of a directory whose subdirectories wait to
// be opened while few are open; beyond that only every kAnchorLevels-th
// level keeps its own, and the others open relative to the nearest kept
// one, by a path of at most kAnchorLevels names (well within PATH_MAX).
constexpr uint32_t kAnchorLevels = 8;

// A directory a walk has open (or had: fd -1 once closed to save
// descriptors), for as long as it is being listed or has subdirectories
// waiting to be opened. Its fields do not change once others can see it.
struct TreeWalker::DirRef {
    DirRef* parent;  // holds a reference; nullptr at the start of a walk
    UniqueFd fd;
    WatchKey wd;     // 0 once out of watches
    uint32_t depth;  // levels below the start of the walk
    uint32_t refs;   // under the walk's lock
    bool mountBelow;  // some mount point lies below it
    std::string name;  // in its parent
    std::string rel;   // relative to the root; kept where needed (mount points, paths without /proc)
};

// A watched directory waiting to be listed.
struct TreeWalker::WalkItem {
    DirRef* parent = nullptr;  // holds a reference; nullptr for the start
    DirRef* self = nullptr;    // the start of a walk, open and watched already
    std::string name;
    WatchKey wd = 0;
    // The directory its name led to just after its watch was added (its
    // stat then), where it was stated: 0 where not.
    DirIdentity identity;
    bool mountBelow = false;
};

// What one visit found in the directory it listed, committed to the table
// under the walk's lock in one go. A fresh value for each directory.
struct TreeWalker::VisitFindings {
    struct Entry {
        WatchKey wd;
        DirIdentity identity;
        uint32_t nameOffset;
        uint16_t nameLength;
        bool leaf;
        bool mountBelow;
    };

    // A fresh value for the directory watched as wdSelf, whose lists take
    // over the storage of last's (their allocations, not their contents).
    static VisitFindings ReusingStorage(WatchKey wdSelf, VisitFindings&& last)
    {
        VisitFindings found;
        found.wdSelf = wdSelf;
        found.entries = Emptied(std::move(last.entries));
        found.names = Emptied(std::move(last.names));
        found.foreign = Emptied(std::move(last.foreign));
        found.denied = Emptied(std::move(last.denied));
        return found;
    }

    std::vector<Entry> entries;
    std::vector<char> names;
    // Watches that crossed into another mount, or whose directory belongs in
    // another instance (its name led elsewhere meanwhile).
    std::vector<WatchKey> foreign;
    std::vector<std::string> denied;  // subdirectories that could not be read
    WatchKey wdSelf = 0;      // the watch of the directory listed
    bool listed = false;
    bool refused = false;     // its listing ended early (IsRefused): listed again when met again
    bool selfDenied = false;  // the directory itself could not be entered
    bool noSpace = false;     // out of watches: the tree's budget, or the kernel's
    bool refusedByKernel = false;  // the kernel's
    bool sawFile = false;
    bool sawDirectory = false;
    bool subvolume = false;  // the directory listed is the root of a subvolume
    size_t unwatched = 0;

private:
    template <typename List>
    static List Emptied(List&& list)
    {
        List kept = std::move(list);
        kept.clear();
        return kept;
    }
};

// A subdirectory met in a listing whose watch is still to be added: its
// name points into the listing.
struct TreeWalker::Subdirectory {
    const char* name;
    uint64_t ino;
};

// What a worker keeps from one visit to the next: buffers only.
struct TreeWalker::WorkerBuffers {
    // kListingBytes, left uninitialised: a page of it counts toward the
    // process's memory only once a listing reaches it.
    std::unique_ptr<char[]> listing;
    std::vector<Subdirectory> met;  // of one read of the listing
    std::vector<UniqueFd> toClose;  // descriptors to close once the lock is let go
    std::string path;               // a watch's path, where it goes by one
};

// One walk: its queue of directories, the threads on it and its outcome.
// Everything but its settings and the atomics is under `lock`.
struct TreeWalker::RunningWalk {
    RunningWalk() { SpinBeforeSleeping(lock); }
    RunningWalk(const RunningWalk&) = delete;
    RunningWalk& operator=(const RunningWalk&) = delete;

    // Every visit takes the lock once, for a moment: a thread that finds it
    // held spins a little before it sleeps, rather than giving its
    // processor away and waiting to be woken, which saves most of a big
    // walk's context switches (bench/README.md). The pool's own spin
    // (LockSoon, pool.cpp) comes first.
    static void SpinBeforeSleeping(std::mutex& mutex)
    {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0)
            return;
        if (pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP) == 0)
            pthread_mutex_init(mutex.native_handle(), &attributes);
        pthread_mutexattr_destroy(&attributes);
    }

    // Set before the walk's threads start, or once (noSpace), and read by
    // every visit: on a cache line of their own, which the writes below
    // never take from the processors that read them (a visit that read
    // listLeaves beside openFds met another processor's write there most
    // of the time).
    struct alignas(64) Settings {
        uint32_t stamp = 0;
        bool fromRoot = false;    // the walk starts at the tree's root
        bool listLeaves = false;
        bool keepPaths = false;   // no /proc: every directory keeps its path
        bool gatesTaken = false;  // every gate looks taken (the tests' setting)
        // Out of watches: from here on the directories met get none (keys
        // of the tree's own, IsUnwatched), and the poll covers them.
        std::atomic<bool> noSpace{false};
        size_t fdBudget = 64;
        size_t handOverAfter = 0;  // a walk in the calling thread stops after this many
        WalkFindings* findings = nullptr;
        // A directory whose status changed before this (ns since the epoch)
        // was not moved or made while the walk ran; -1: nothing is taken
        // for settled.
        int64_t settledBeforeNs = -1;
    };
    Settings settings;

    std::mutex lock;
    std::condition_variable work;         // an item to take, or the end
    std::condition_variable coordinator;  // the end, or a thread wanted
    std::vector<WalkItem> queue;
    unsigned busy = 0;
    unsigned waiting = 0;
    unsigned running = 0;
    unsigned maxThreads = 1;
    unsigned wanted = 0;
    bool done = false;
    int err = 0;
    bool refused = false;  // the kernel refused a watch
    // The watches it met, where it walks the whole tree (fromRoot): those
    // the tree holds once the records it did not meet are dropped.
    size_t watchesMet = 1;
    size_t unwatched = 0;
    size_t watched = 0;
    // Changed by every open and close, without the lock.
    alignas(64) std::atomic<size_t> openFds{0};
    // Whether a thread of the walk is adding a watch into each instance. The
    // kernel adds one watch at a time into an instance, and a thread that
    // finds it busy waits; a thread that sees an instance taken adds the
    // watches of its other subdirectories first.
    struct alignas(64) Gate {
        std::atomic<bool> taken{false};
    };
    Gate gates[kMostInstances];
};

// Ends a visit with the errno of a failure that ends the whole watch.
[[noreturn]] inline void ThrowFailure(int err)
{
    throw std::system_error(err, std::generic_category());
}

inline std::string JoinRel(const std::string& rel, const char* name)
{
    return rel.empty() ? std::string(name) : rel + "/" + name;
}

}  // namespace compat

#endif
