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

private:
    void ProcessEvent(Notification& n, unsigned instance, const struct inotify_event& event, bool& bRescan);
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
    findings.bWantFiles = Matches(n, false);
    const int err = walk(findings);
    if (err != 0)
        Fail(n, Win32FromErrno(err));
    else if ((findings.bSawFile && Matches(n, false)) || (findings.bSawDirectory && Matches(n, true)))
        n.bSignalled = true;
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
        bool bChange = false;
        bool bGone = false;
        directoryPoll->TakeFindings(bChange, bGone);
        if (bChange)
            n.bSignalled = true;
        if (bGone)
            Fail(n, ERROR_FILE_NOT_FOUND);
    }
    else if (treePoll)
    {
        bool bNameChange = false;
        bool bRootGone = false;
        WalkForChange(n, [&](WalkFindings& findings) {
            return treePoll->TakeFindings(*tree, findings, bNameChange, bRootGone);
        });
        if (bNameChange && Matches(n, true))
            n.bSignalled = true;
        if (bRootGone)
            Fail(n, ERROR_FILE_NOT_FOUND);
    }
}

void InotifyBackend::ProcessEvent(Notification& n, unsigned instance, const struct inotify_event& event,
                                  bool& bRescan)
{
    if ((directoryPoll || treePoll) && ThePollSettings().bKernelBlind)
        return;
    TellPoll(instance, event);
    if (event.mask & IN_Q_OVERFLOW)
    {
        // Changes were lost: that is a change, and the tree may lack
        // directories made meanwhile.
        n.bSignalled = true;
        if (tree)
            bRescan = true;
        return;
    }
    if (event.mask & IN_UNMOUNT)
    {
        // Only the filesystem of the root is watched: it is gone.
        Fail(n, ERROR_DEV_NOT_EXIST);
        return;
    }
    const bool bRoot = tree ? MakeKey(instance, event.wd) == tree->RootKey() : event.wd == rootWd;
    if (bRoot && (event.mask & (IN_DELETE_SELF | IN_IGNORED)))
    {
        Fail(n, ERROR_FILE_NOT_FOUND);
        return;
    }
    if (tree)
    {
        // The tree's own answer (tree/events.cpp).
        bool bNameChange = false;
        WalkForChange(n, [&](WalkFindings& findings) {
            return tree->OnEvent(instance, event, findings, bNameChange);
        });
        if (bNameChange && Matches(n, (event.mask & IN_ISDIR) != 0))
            n.bSignalled = true;
        return;
    }
    if (!(event.mask & kNameEvents) || event.len == 0 || (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_ATTRIB)))
        return;
    if (event.wd != rootWd)
        return;
    if (Matches(n, (event.mask & IN_ISDIR) != 0))
        n.bSignalled = true;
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
    bool bRescan = false;
    bool bRead = false;
    const size_t instances = tree ? tree->Instances() : 1;
    if (instances == 1)
    {
        bRead = ReadQueue(n, queues[0], kLongestInotifyEvent, [&](size_t cb) {
            const bool bEndsOnMoveFrom = ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
                if (n.failure == ERROR_SUCCESS)
                    ProcessEvent(n, 0, event, bRescan);
            });
            return bEndsOnMoveFrom && n.bSignalled;
        });
    }
    else
    {
        // Every queue of the tree, then one end of the batch: the events of
        // one move may be on different queues.
        bRead = ReadQueues(n, queues, instances, queueSet, [&](size_t queue, size_t cb) {
            ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
                if (n.failure == ERROR_SUCCESS)
                    ProcessEvent(n, static_cast<unsigned>(queue), event, bRescan);
            });
        });
    }
    // What the poll found, once the kernel's events before it are in.
    if (n.failure == ERROR_SUCCESS)
        TakePollFindings(n);
    if (tree && n.failure == ERROR_SUCCESS)
    {
        bool bUnsettled = tree->SettlesLater();
        WalkForChange(n, [this](WalkFindings& findings) { return tree->EndBatch(findings); });
        if ((bRescan || tree->RescanDue()) && n.failure == ERROR_SUCCESS)
        {
            const int err = tree->Rescan(bRescan);
            if (err != 0)
                Fail(n, Win32FromErrno(err));
            bUnsettled = true;
        }
        // Directories placed by the end of a batch or by a walk of the
        // whole tree, or still to be placed, came with no event of their
        // own: what the poll copied before may be older than the table.
        if (treePoll && (bUnsettled || tree->SettlesLater()))
            treePoll->TouchedAll();
        if (n.failure == ERROR_SUCCESS)
            GiveBackEmptyInstances();
    }
    return bRead;
}

// Inotify instances to close (as many as a tree may open past its first),
// and the thread that closes them.
struct Closing {
    int fds[Backend::kMostQueues * kShareOfFreeInstances];
    unsigned count = 0;
};

// What the thread that closes them shares with its starter, freed by the
// thread: once it has a table of descriptors of its own (bOwnTable), the
// starter closes its copies, and the thread then the last ones.
struct CloseStart {
    Closing closing;
    sem_t copied;
    sem_t released;
    bool bOwnTable = false;
};

void* CloseInstances(void* lpArgs)
{
    CloseStart* lpStart = static_cast<CloseStart*>(lpArgs);
    lpStart->bOwnTable = unshare(CLONE_FILES) == 0;
    sem_post(&lpStart->copied);
    while (sem_wait(&lpStart->released) != 0 && errno == EINTR)
    {
    }
    for (unsigned k = 0; k < lpStart->closing.count; ++k)
        CloseFd(lpStart->closing.fds[k]);
    sem_destroy(&lpStart->copied);
    sem_destroy(&lpStart->released);
    delete lpStart;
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
void CloseAside(const Closing& closing)
{
    CloseStart* lpStart = new (std::nothrow) CloseStart;
    if (lpStart != nullptr)
    {
        lpStart->closing = closing;
        if (sem_init(&lpStart->copied, 0, 0) != 0 || sem_init(&lpStart->released, 0, 0) != 0)
        {
            delete lpStart;
            lpStart = nullptr;
        }
    }
    bool bStarted = false;
    pthread_attr_t attributes;
    if (lpStart != nullptr && pthread_attr_init(&attributes) == 0)
    {
        pthread_t thread;
        bStarted = pthread_attr_setstacksize(&attributes, kWalkStackBytes) == 0 &&
                   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attributes, CloseInstances, lpStart) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!bStarted)
    {
        if (lpStart != nullptr)
        {
            sem_destroy(&lpStart->copied);
            sem_destroy(&lpStart->released);
            delete lpStart;
        }
        for (unsigned k = 0; k < closing.count; ++k)
            CloseFd(closing.fds[k]);
        return;
    }
    while (sem_wait(&lpStart->copied) != 0 && errno == EINTR)
    {
    }
    if (lpStart->bOwnTable)
        for (unsigned k = 0; k < closing.count; ++k)
            CloseFd(closing.fds[k]);
    sem_post(&lpStart->released);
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
        closing.fds[closing.count++] = queues[k];
        queues[k] = -1;
    }
    if (closing.count > 0)
        CloseAside(closing);
}

// The instances of a tree past the first, closed from `from` on: aside
// (CloseAside) where they hold no watch, else at once, for the descriptors
// they free and the watches the line about a shortage counts.
void CloseExtraInstances(InotifyBackend& inotify, unsigned from, bool bEmpty)
{
    Closing closing;
    for (unsigned k = std::max(from, 1u); k < Backend::kMostQueues; ++k)
    {
        if (inotify.queues[k] >= 0)
            closing.fds[closing.count++] = inotify.queues[k];
        inotify.queues[k] = -1;
    }
    if (bEmpty && closing.count > 0)
        CloseAside(closing);
    else
        for (unsigned k = 0; k < closing.count; ++k)
            CloseFd(closing.fds[k]);
}

// An epoll set of the tree's count queues (Backend::queueSet), each known by
// its index; -1 where none can be had: the wait then polls every queue.
int QueueSet(const int* fds, unsigned count)
{
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0)
        return -1;
    for (unsigned k = 0; k < count; ++k)
    {
        if (fds[k] < 0)
            continue;  // given back
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u32 = k;
        if (epoll_ctl(set, EPOLL_CTL_ADD, fds[k], &event) != 0)
        {
            close(set);
            return -1;
        }
    }
    return set;
}

// The poll's descriptor as the queue after the tree's count: the wait polls
// it beside them, in their epoll set where they have one (the drain reads
// only the tree's queues from it, and what the poll found by itself).
void AddPollQueue(InotifyBackend& inotify, unsigned count, int fd)
{
    inotify.queues[count] = fd;
    if (inotify.queueSet < 0 || fd < 0)
        return;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u32 = count;
    if (epoll_ctl(inotify.queueSet, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        // Without it in the set the wait would not see the poll: it polls
        // every queue instead.
        CloseFd(inotify.queueSet);
        inotify.queueSet = -1;
    }
}

// The tree of the backend, on as many instances as TreeInstances says pay
// here and its share of those free allows: the user's other programs share
// the limit of instances, so none past the first is ever a failure. A walk
// that ran out of descriptors on several is tried again on one. bPoll
// leaves a queue's place for the poll. Those the tree leaves empty go back
// at once.
int BuildTree(InotifyBackend& inotify, const std::string& path, bool bPoll)
{
    const unsigned wanted = std::min<unsigned>(TreeInstances(), Backend::kMostQueues - (bPoll ? 1 : 0));
    // Past the first: opened until the kernel refuses one (InstancesToOpen),
    // then the share of them kept and the others closed aside.
    Closing spare;
    bool bRefused = false;
    for (const unsigned opens = InstancesToOpen(wanted, UserInstanceLimit()); spare.count < opens;)
    {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
        {
            bRefused = InstanceFailure(errno) == ERROR_NOT_ENOUGH_QUOTA;
            break;
        }
        spare.fds[spare.count++] = fd;
    }
    const unsigned kept = InstancesToKeep(wanted, spare.count, bRefused);
    std::copy(spare.fds, spare.fds + kept, inotify.queues + 1);
    std::copy(spare.fds + kept, spare.fds + spare.count, spare.fds);
    spare.count -= kept;
    if (spare.count > 0)
        CloseAside(spare);
    const unsigned count = 1 + kept;
    inotify.tree = std::make_unique<DirTree>(inotify.queues, count, kTreeMask);
    int err = inotify.tree->Build(path, inotify.rootWd);
    if ((err == EMFILE || err == ENFILE) && count > 1)
    {
        inotify.tree.reset();
        CloseExtraInstances(inotify, 1, false);
        inotify.tree = std::make_unique<DirTree>(inotify.queues, 1, kTreeMask);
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

int NewInotifyInstance(DWORD& code)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        code = InstanceFailure(errno);
        if (code == ERROR_NOT_ENOUGH_QUOTA)
            TellInstanceShortage();
    }
    return fd;
}

DWORD WatchWithInotify(Notification& n, const std::string& path, bool bSubtree, bool bPoll)
{
    auto backend = std::make_unique<InotifyBackend>();
    DWORD code = ERROR_SUCCESS;
    const int fd = NewInotifyInstance(code);
    if (fd < 0)
        return code;
    backend->queues[0] = fd;
    InotifyBackend& inotify = *backend;
    n.backend = std::move(backend);
    if (bSubtree)
    {
        const int err = BuildTree(inotify, path, bPoll);
        if (err != 0)
        {
            if (err == ENOSPC)
                TellWatchShortage(inotify.tree->NeededWatches(), true, fd);
            return Win32FromPathErrno(err, path, true);
        }
        if (bPoll)
        {
            inotify.treePoll = TreePoll::Start(*inotify.tree);
            if (inotify.treePoll)
                AddPollQueue(inotify, inotify.tree->Instances(), inotify.treePoll->DupFd());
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
        if (bPoll)
        {
            inotify.directoryPoll = DirectoryPoll::Start(path, n.filter);
            if (inotify.directoryPoll)
                inotify.queues[1] = inotify.directoryPoll->DupFd();
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace compat
