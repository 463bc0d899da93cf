// The poll beside the kernel's watch where a filesystem can change without
// this kernel seeing it (system/filesystems.h): a thread of its own, named
// dirwatch-poll, lists what a watch covers and compares it with what the
// watch knows; what differs and no event of the kernel's told, it hands to
// the watch's drain through a descriptor in the watch's poll set. The
// thread never holds up the drain or the wait: it takes their lock only to
// copy what it compares with and to hand over what it found, never while it
// reads the filesystem, and nothing ever waits for it to end, so a server
// that stops answering holds up nothing but the thread.
// The poll of a directory is in directory_poll.cpp, that of a tree in
// tree_poll.cpp, and what both share (the thread, its pace, the state the
// thread and the drain share, PollBase) in poll_thread.h and
// poll_thread.cpp.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_POLL_POLL_H
#define DIRWATCH_COMPAT_POLL_POLL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "compat/windows.h"
#include "compat/tree/dir_tree.h"

namespace compat {

// How often and how much the poll looks. The layer never changes them; the
// tests make the rounds short.
struct PollSettings {
    // Between two listings of a watched directory, at least.
    int64_t directoryRoundMs = 250;
    // Between two rounds over a tree, at least.
    int64_t treeRoundMs = 500;
    // Each directory of a tree is listed at least once in this many rounds,
    // whether its times changed or not (a slice of them each round): a
    // cache that holds a directory's old times hides no change for longer.
    unsigned listEvery = 16;
    // The share of one processor each thread uses at most, on average: it
    // rests whenever its time on the processor since the start of a round
    // goes past this share of the time since then. The directory's and the
    // tree's together stay under 5 %.
    double directoryCpuShare = 0.005;
    double treeCpuShare = 0.045;
    // A directory that does not open (removed) is looked at again this much
    // later before it counts as gone.
    int64_t goneRecheckMs = 100;
    // The tests: the kernel's events of a polled watch are read and
    // dropped, as if every change were made where this kernel cannot see
    // it, so that a local filesystem shows what the poll alone finds.
    bool bKernelBlind = false;
};
PollSettings& ThePollSettings();

struct PollShared;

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
// the kernel's watch does. It compares each listing with the one before: a name that differs is a change, unless an event of the kernel's
// watch told of that name since the first of the two was taken.
class DirectoryPoll : public PollBase {
public:
    // Opens the directory at path, lists it once (what later listings are
    // compared with) and starts the thread. Nothing where the thread cannot be had:
    // the kernel's watch goes on alone.
    static std::unique_ptr<DirectoryPoll> Start(const std::string& path, DWORD filter);

    // Under Hold: an event of the kernel's watch named this entry (nullptr:
    // events were lost, every name may have changed).
    void KernelTold(const char* lpName);
    // Under Hold: takes in what the thread found. bChange: a name of the
    // watched kinds changed; bGone: the directory is gone.
    void TakeFindings(bool& bChange, bool& bGone);

private:
    using PollBase::PollBase;
};

// The poll of a tree: the directory names in every directory of the tree,
// compared with the tree's table (tree/dir_tree.h). A directory whose times have not
// changed since its last look is not listed, but for its turn once in
// PollSettings::listEvery rounds; the times of every directory are taken
// once as the poll starts, before the watch is handed out. What differs from the
// table, where no event of the kernel's touched that directory since the
// table was copied, is applied to the tree as the kernel's event would
// have been: a new directory is walked and watched, one gone is dropped
// with its subtree.
class TreePoll : public PollBase {
public:
    // Takes the times of every directory of the tree, and starts the thread
    // over it; nothing where it cannot be had.
    static std::unique_ptr<TreePoll> Start(DirTree& tree);

    // Under Hold: an event of the kernel's changed the directory names in
    // directory wd, or (TouchedAll) anywhere in the tree.
    void Touched(WatchKey wd);
    void TouchedAll();
    // Under Hold: takes in what the thread found, and applies it to the
    // tree. bNameChange: a directory name changed; bRootGone: the root is
    // gone. 0, or the errno that ends the whole watch.
    int TakeFindings(DirTree& tree, WalkFindings& findings, bool& bNameChange, bool& bRootGone);

private:
    using PollBase::PollBase;
};

}  // namespace compat

#endif
