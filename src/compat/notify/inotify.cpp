// Provides the inotify backend of a change notification: the watch of a
// directory on an instance of its own, or of a tree (tree/dir_tree.h) on one or a
// few, the reading of their queues and the dispatch of the tree's events to
// the tree, and beside them, on a filesystem that changes behind this
// kernel, the poll (poll/poll.h) and what its findings do.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "compat/notify/backends.h"
#include "compat/system/limits.h"
#include "compat/poll/poll.h"
#include "compat/system/errors.h"
#include "compat/system/sys.h"
#include "compat/tree/dir_tree.h"
#include "compat/walk/policy.h"

namespace compat {

namespace {

// Over inotify: its own instance, the root's watch and, for a subtree, the
// tree of watched directories, whose watches may spread over more
// instances (queues[1] and on, opened where there are some to be had).
class InotifyBackend : public Backend {
public:
    bool Drain(Notification& n) override;
    size_t NeededWatches() const override { return tree ? tree->NeededWatches() : 0; }

    int rootWd = 0;
    std::unique_ptr<DirTree> tree;
    // On a filesystem that changes behind this kernel; let go of before the
    // tree.
    std::unique_ptr<DirectoryPoll> directoryPoll;
    std::unique_ptr<TreePoll> treePoll;

    // Closes the tree's instances that hold no directory any more
    // (DirTree::MayGiveBack): a small tree leaves most of them empty after
    // its walk, and a tree whose directories are removed empties some.
    void GiveBackEmptyInstances();
    // Where directories of the tree got no watch (past its budget, or
    // refused by the kernel) and no poll covers them yet: the poll of
    // those, and the line that says so, once. false where the poll cannot
    // be had: they cannot be covered.
    bool PollUnwatched();

    // Whether the poll covers only the directories with no watch (on a
    // filesystem that changes behind this kernel it covers them all).
    bool pollsUnwatchedOnly = false;
    bool toldPolled = false;

private:
    void ProcessEvent(Notification& n, unsigned instance, const struct inotify_event& event, bool& rescan);
    // What the kernel's event tells the poll: that it need not report
    // what the event already did.
    void TellPoll(unsigned instance, const struct inotify_event& event);
    void TakePollFindings(Notification& n);
};

// A walk that a change set off (a new directory, one that became readable,
// the end of a batch): a failure ends the watch, and what it found already
// there is a change when it is of the watched kind.
template <typename Walk>
void WalkForChange(Notification& n, Walk walk)
{
    WalkFindings findings;
    findings.wantFiles = Matches(n, false);
    const int err = walk(findings);
    if (err != 0)
        Fail(n, Win32FromErrno(err));
    else if ((findings.sawFile && Matches(n, false)) || (findings.sawDirectory && Matches(n, true)))
        n.signalled = true;
}

void InotifyBackend::TellPoll(unsigned instance, const struct inotify_event& event)
{
    if (directoryPoll)
    {
        if (event.mask & IN_Q_OVERFLOW)
            directoryPoll->KernelTold(nullptr);
        else if (event.wd == rootWd && (event.mask & kNameEvents) && event.len > 0)
            directoryPoll->KernelTold(event.name);
    }
    else if (treePoll)
    {
        if (event.mask & IN_Q_OVERFLOW)
            treePoll->TouchedAll();
        else if (event.mask & IN_ISDIR)
            treePoll->Touched(MakeKey(instance, event.wd));
        else if ((event.mask & IN_ATTRIB) && event.len == 0 && !tree->Denied().Entries().empty())
            treePoll->TouchedAll();  // may let in directories met but not readable, anywhere below
    }
}

void InotifyBackend::TakePollFindings(Notification& n)
{
    if (directoryPoll)
    {
        bool change = false;
        bool gone = false;
        directoryPoll->TakeFindings(change, gone);
        if (change)
            n.signalled = true;
        if (gone)
            Fail(n, ERROR_FILE_NOT_FOUND);
    }
    else if (treePoll)
    {
        bool nameChange = false;
        bool rootGone = false;
        WalkForChange(n, [&](WalkFindings& findings) {
            return treePoll->TakeFindings(*tree, findings, nameChange, rootGone);
        });
        if (nameChange && Matches(n, true))
            n.signalled = true;
        if (rootGone)
            Fail(n, ERROR_FILE_NOT_FOUND);
    }
}

void InotifyBackend::ProcessEvent(Notification& n, unsigned instance, const struct inotify_event& event,
                                  bool& rescan)
{
    if ((directoryPoll || (treePoll && !pollsUnwatchedOnly)) && ThePollSettings().kernelBlind)
        return;
    TellPoll(instance, event);
    if (event.mask & IN_Q_OVERFLOW)
    {
        // Changes were lost: that is a change, and the tree may lack
        // directories made meanwhile.
        n.signalled = true;
        if (tree)
            rescan = true;
        return;
    }
    if (event.mask & IN_UNMOUNT)
    {
        // Only the filesystem of the root is watched: it is gone.
        Fail(n, ERROR_DEV_NOT_EXIST);
        return;
    }
    const bool isRoot = tree ? MakeKey(instance, event.wd) == tree->RootKey() : event.wd == rootWd;
    if (isRoot && (event.mask & (IN_DELETE_SELF | IN_IGNORED)))
    {
        Fail(n, ERROR_FILE_NOT_FOUND);
        return;
    }
    if (tree)
    {
        // The tree's own answer (tree/events.cpp).
        bool nameChange = false;
        WalkForChange(n, [&](WalkFindings& findings) {
            return tree->OnEvent(instance, event, findings, nameChange);
        });
        if (nameChange && Matches(n, (event.mask & IN_ISDIR) != 0))
            n.signalled = true;
        return;
    }
    if (!(event.mask & kNameEvents) || event.len == 0 || (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_ATTRIB)))
        return;
    if (event.wd != rootWd)
        return;
    if (Matches(n, (event.mask & IN_ISDIR) != 0))
        n.signalled = true;
}

bool InotifyBackend::Drain(Notification& n)
{
    // The poll's copy of the tree, and what it found, wait while the
    // events change the tree.
    std::unique_lock<std::mutex> pollHold;
    if (directoryPoll)
        pollHold = directoryPoll->Hold();
    else if (treePoll)
        pollHold = treePoll->Hold();
    bool rescan = false;
    bool anyRead = false;
    const size_t instances = tree ? tree->Instances() : 1;
    if (instances == 1)
    {
        anyRead = ReadQueue(n, queues[0].get(), kLongestInotifyEvent, [&](size_t bytes) {
            const bool endsOnMoveFrom = ForEachInotifyEvent(n.events, bytes, [&](const struct inotify_event& event) {
                if (n.failure == ERROR_SUCCESS)
                    ProcessEvent(n, 0, event, rescan);
            });
            return endsOnMoveFrom && n.signalled;
        });
    }
    else
    {
        // Every queue of the tree, then one end of the batch: the events of
        // one move may be on different queues.
        int fds[kMostQueues];
        QueueFds(fds, instances);
        anyRead = ReadQueues(n, fds, instances, queueSet.get(), [&](size_t queue, size_t bytes) {
            ForEachInotifyEvent(n.events, bytes, [&](const struct inotify_event& event) {
                if (n.failure == ERROR_SUCCESS)
                    ProcessEvent(n, static_cast<unsigned>(queue), event, rescan);
            });
        });
    }
    // What the poll found, once the kernel's events before it are in.
    if (n.failure == ERROR_SUCCESS)
        TakePollFindings(n);
    if (tree && n.failure == ERROR_SUCCESS)
    {
        bool unsettled = tree->SettlesLater();
        WalkForChange(n, [this](WalkFindings& findings) { return tree->EndBatch(findings); });
        if ((rescan || tree->RescanDue()) && n.failure == ERROR_SUCCESS)
        {
            const int err = tree->Rescan(rescan);
            if (err != 0)
                Fail(n, Win32FromErrno(err));
            unsettled = true;
        }
        // Directories placed by the end of a batch or by a walk of the
        // whole tree, or still to be placed, came with no event of their
        // own: what the poll copied before may be older than the table.
        if (treePoll && (unsettled || tree->SettlesLater()))
            treePoll->TouchedAll();
        if (n.failure == ERROR_SUCCESS)
            GiveBackEmptyInstances();
        if (n.failure == ERROR_SUCCESS && !PollUnwatched())
        {
            TellWatchShortage(tree->NeededWatches(), true, -1);
            Fail(n, ERROR_NOT_ENOUGH_QUOTA);
        }
    }
    return anyRead;
}

// Inotify instances to close, as many as a tree may open past its first.
struct Closing {
    UniqueFd fds[Backend::kMostQueues * kShareOfFreeInstances];
    unsigned count = 0;

    void Add(UniqueFd fd) { fds[count++] = std::move(fd); }
};

// What the thread that closes them shares with its starter, and owns: once
// it has a table of descriptors of its own (ownTable), the starter closes
// its copies of them, and the thread then the last ones.
struct CloseStart {
    CloseStart()
    {
        sem_init(&copied, 0, 0);
        sem_init(&released, 0, 0);
    }
    CloseStart(const CloseStart&) = delete;
    CloseStart& operator=(const CloseStart&) = delete;
    ~CloseStart()
    {
        sem_destroy(&copied);
        sem_destroy(&released);
    }

    Closing closing;
    sem_t copied;
    sem_t released;
    bool ownTable = false;
};

void WaitFor(sem_t& semaphore)
{
    while (sem_wait(&semaphore) != 0 && errno == EINTR)
    {
    }
}

// The instances being closed aside, at most kMostClosingAside: past them
// they are closed at once, so that a process that makes and closes watches
// faster than the kernel lets their instances go does not hold more and
// more of the user's (while one tree's setup, its spare instances and those
// it leaves empty, never waits).
constexpr unsigned kMostClosingAside = 2 * kMostInstances;
std::atomic<unsigned> gClosingAside{0};

void* CloseInstances(void* args)
{
    const std::unique_ptr<CloseStart> start(static_cast<CloseStart*>(args));
    start->ownTable = unshare(CLONE_FILES) == 0;
    sem_post(&start->copied);
    WaitFor(start->released);
    for (unsigned k = 0; k < start->closing.count; ++k)
    {
        start->closing.fds[k].reset();
        gClosingAside.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
}

// Closes the instances, on a thread of its own where one can be had: the
// kernel lets an instance go only once the watches being removed anywhere
// on the system are gone, which takes it a grace period for each instance
// while other programs add and remove watches, and the watch need not wait
// for that. The thread takes a copy of the table of descriptors and closes
// them there for good, once this one's are closed: a table shared by two
// threads makes each growth of it wait for a grace period too, and the
// walk grows it.
void CloseAside(Closing&& closing)
{
    const unsigned count = closing.count;
    if (gClosingAside.fetch_add(count, std::memory_order_relaxed) + count > kMostClosingAside)
    {
        gClosingAside.fetch_sub(count, std::memory_order_relaxed);
        return;  // closing closes them at once
    }
    std::unique_ptr<CloseStart> start(new (std::nothrow) CloseStart);
    pthread_attr_t attributes;
    bool started = false;
    if (start && pthread_attr_init(&attributes) == 0)
    {
        start->closing = std::move(closing);
        pthread_t thread;
        started = pthread_attr_setstacksize(&attributes, kWalkStackBytes) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, CloseInstances, start.get()) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started)
    {
        gClosingAside.fetch_sub(count, std::memory_order_relaxed);
        return;  // closing or start closes them at once
    }
    // The thread's now; it waits for this one to let go of its copies.
    CloseStart& shared = *start.release();
    WaitFor(shared.copied);
    if (shared.ownTable)
        for (unsigned k = 0; k < shared.closing.count; ++k)
            close(shared.closing.fds[k].get());
    sem_post(&shared.released);
}

void InotifyBackend::GiveBackEmptyInstances()
{
    if (!tree)
        return;
    Closing closing;
    for (unsigned k = 0; k < tree->Instances(); ++k)
    {
        if (!tree->MayGiveBack(k))
            continue;
        // Out of the epoll set once closed: no other descriptor shares it.
        tree->GiveBack(k);
        closing.Add(std::move(queues[k]));
    }
    if (closing.count > 0)
        CloseAside(std::move(closing));
}

// The instances of a tree past the first, closed from `from` on: aside
// (CloseAside) where they hold no watch, else at once, for the descriptors
// they free and the watches the line about a shortage counts.
void CloseExtraInstances(InotifyBackend& inotify, unsigned from, bool empty)
{
    Closing closing;
    for (unsigned k = std::max(from, 1u); k < Backend::kMostQueues; ++k)
    {
        if (!empty)
            inotify.queues[k].reset();
        else if (inotify.queues[k])
            closing.Add(std::move(inotify.queues[k]));
    }
    if (closing.count > 0)
        CloseAside(std::move(closing));
}

// An epoll set of the tree's count queues (Backend::queueSet), each known by
// its index; none where none can be had: the wait then polls every queue.
UniqueFd QueueSet(const UniqueFd* queues, unsigned count)
{
    UniqueFd set(epoll_create1(EPOLL_CLOEXEC));
    for (unsigned k = 0; set && k < count; ++k)
    {
        if (!queues[k])
            continue;  // given back
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u32 = k;
        if (epoll_ctl(set.get(), EPOLL_CTL_ADD, queues[k].get(), &event) != 0)
            set.reset();
    }
    return set;
}

// The poll's descriptor as the queue after the tree's count: the wait polls
// it beside them, in their epoll set where they have one (the drain reads
// only the tree's queues from it, and what the poll found by itself).
void AddPollQueue(InotifyBackend& inotify, unsigned count, UniqueFd fd)
{
    inotify.queues[count] = std::move(fd);
    if (!inotify.queueSet || !inotify.queues[count])
        return;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u32 = count;
    if (epoll_ctl(inotify.queueSet.get(), EPOLL_CTL_ADD, inotify.queues[count].get(), &event) != 0)
    {
        // Without it in the set the wait would not see the poll: it polls
        // every queue instead.
        inotify.queueSet.reset();
    }
}

bool InotifyBackend::PollUnwatched()
{
    if (toldPolled || !tree || tree->Unwatched() == 0)
        return true;
    if (!treePoll)
    {
        treePoll = TreePoll::Start(*tree, true);
        if (!treePoll)
            return false;
        pollsUnwatchedOnly = true;
        AddPollQueue(*this, tree->Instances(), UniqueFd(treePoll->DupFd()));
    }
    // Once, however many more are polled later: a line each time would
    // flood standard error while another program holds the watches.
    toldPolled = true;
    const size_t swept = pollsUnwatchedOnly ? tree->Unwatched() : tree->DirectoryCount();
    TellPolled(tree->Unwatched(), tree->DirectoryCount(), tree->Budget(), tree->OthersHeld(),
               TreePoll::ExpectedDelayMs(swept));
    return true;
}

// The tree of the backend, on as many instances as TreeInstances says pay
// here and its share of those free allows: the user's other programs share
// the limit of instances, so none past the first is ever a failure. A walk
// that ran out of descriptors on several is tried again on one. Those the
// tree leaves empty go back at once.
int BuildTree(InotifyBackend& inotify, const std::string& path)
{
    // A queue's place is left for the poll: of a filesystem that changes
    // behind this kernel, or of the directories past the tree's budget of
    // watches.
    const unsigned wanted = std::min<unsigned>(TreeInstances(), Backend::kMostQueues - 1);
    // Past the first: opened until the kernel refuses one (InstancesToOpen),
    // then the share of them kept and the others closed aside.
    Closing opened;
    bool refused = false;
    for (const unsigned opens = InstancesToOpen(wanted, UserInstanceLimit()); opened.count < opens;)
    {
        UniqueFd instance(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!instance)
        {
            refused = InstanceFailure(errno) == ERROR_NOT_ENOUGH_QUOTA;
            break;
        }
        opened.Add(std::move(instance));
    }
    const unsigned count = 1 + InstancesToKeep(wanted, opened.count, refused);
    Closing spare;
    for (unsigned k = 0; k < opened.count; ++k)
    {
        if (1 + k < count)
            inotify.queues[1 + k] = std::move(opened.fds[k]);
        else
            spare.Add(std::move(opened.fds[k]));
    }
    if (spare.count > 0)
        CloseAside(std::move(spare));
    int fds[Backend::kMostQueues];
    inotify.QueueFds(fds, count);
    inotify.tree = std::make_unique<DirTree>(fds, count, kTreeMask);
    int err = inotify.tree->Build(path, inotify.rootWd);
    if ((err == EMFILE || err == ENFILE) && count > 1)
    {
        inotify.tree.reset();
        CloseExtraInstances(inotify, 1, false);
        inotify.tree = std::make_unique<DirTree>(fds, 1, kTreeMask);
        err = inotify.tree->Build(path, inotify.rootWd);
    }
    // A tree that failed keeps none: the line about a shortage of watches
    // counts those of the program's other instances.
    CloseExtraInstances(inotify, err != 0 ? 1 : inotify.tree->Instances(), err == 0);
    if (err == 0)
        inotify.GiveBackEmptyInstances();
    if (err == 0 && inotify.tree->Instances() > 1)
        inotify.queueSet = QueueSet(inotify.queues, inotify.tree->Instances());
    return err;
}

}  // namespace

UniqueFd NewInotifyInstance(DWORD& code)
{
    UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd)
    {
        code = InstanceFailure(errno);
        if (code == ERROR_NOT_ENOUGH_QUOTA)
            TellInstanceShortage();
    }
    return fd;
}

DWORD WatchWithInotify(Notification& n, const std::string& path, bool subtree, bool withPoll)
{
    auto backend = std::make_unique<InotifyBackend>();
    DWORD code = ERROR_SUCCESS;
    UniqueFd instance = NewInotifyInstance(code);
    if (!instance)
        return code;
    const int fd = instance.get();
    backend->queues[0] = std::move(instance);
    InotifyBackend& inotify = *backend;
    n.backend = std::move(backend);
    if (subtree)
    {
        const int err = BuildTree(inotify, path);
        if (err != 0)
        {
            if (err == ENOSPC)
                TellWatchShortage(inotify.tree->NeededWatches(), true, fd);
            return Win32FromPathErrno(err, path, true);
        }
        if (withPoll)
        {
            inotify.treePoll = TreePoll::Start(*inotify.tree, false);
            if (inotify.treePoll)
                AddPollQueue(inotify, inotify.tree->Instances(), UniqueFd(inotify.treePoll->DupFd()));
        }
        if (!inotify.PollUnwatched())
        {
            // No thread for the poll: the directories past the budget
            // would be silent.
            TellWatchShortage(inotify.tree->NeededWatches(), true, fd);
            return ERROR_NOT_ENOUGH_QUOTA;
        }
    }
    else
    {
        inotify.rootWd = inotify_add_watch(fd, path.c_str(), kDirectoryMask);
        if (inotify.rootWd < 0)
        {
            const int err = errno;
            if (err == ENOSPC)
                TellWatchShortage(1, false, fd);
            return Win32FromPathErrno(err, path, true);
        }
        if (withPoll)
        {
            inotify.directoryPoll = DirectoryPoll::Start(path, n.filter);
            if (inotify.directoryPoll)
                inotify.queues[1].reset(inotify.directoryPoll->DupFd());
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace compat
