// Provides TreeWalker's root and its pool (walker.h): what a walk knows
// of the root, the start of a walk, the worker threads that take
// directories from the walk's queue, and the end of a walk.
#include "compat/walk/walker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>

#include "compat/system/sys.h"
#include "compat/walk/parts.h"
#include "compat/walk/progress.h"

namespace compat {

namespace {

// A walk after an event runs in the calling thread for this many
// directories, then on threads.
constexpr size_t kHandOverAfter = 1024;

// Runs step; 0, or the errno of the failure it threw.
template <typename Step>
int Guarded(Step step)
{
    try
    {
        step();
    }
    catch (const std::system_error& failure)
    {
        return failure.code().value();
    }
    catch (const std::bad_alloc&)
    {
        return ENOMEM;
    }
    return 0;
}

}  // namespace

TreeWalker::TreeWalker(TreeWatches& watches, DirTable& table, DeniedDirectories& denied)
    : watches_(watches), table_(table), denied_(denied), filesystem_(&FilesystemByMagic(0))
{
}

int TreeWalker::LoadRoot(int rootFd)
{
    haveMountTable_ = mounts_.Load(watches_.RootPath());
    ProbeProcFd();

    EntryStat st;
    const int err = StatEntry(rootFd, "", AT_EMPTY_PATH, st);
    if (err != 0)
        return err;
    rootDevice_ = st.device;
    rootMountId_ = st.mountId;
    filesystem_ = &FilesystemOf(rootFd);
    countsLinks_ = TheWalkSettings().trustLinkCounts && filesystem_->countsSubdirectoryLinks;
    return 0;
}

bool TreeWalker::IsOtherFilesystem(int fd, int& err) const
{
    err = 0;
    if (haveMountTable_)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        err = errno;
        return true;
    }
    return st.st_dev != rootDevice_;
}

int TreeWalker::Walk(WalkStart start, bool inCaller)
{
    RunningWalk walk;
    walk.settings.stamp = start.stamp;
    walk.settings.fromRoot = start.rel.empty();
    walk.settings.keepPaths = !HaveProcFd();
    walk.settings.fdBudget = start.fdBudget != 0 ? start.fdBudget : WalkFdBudget();
    walk.settings.findings = start.findings;
    walk.settings.listLeaves = start.listLeaves;
    walk.settings.gatesTaken = TheWalkSettings().instancesTaken;
    walk.settings.settledBeforeNs = SettledBeforeNs();
    if (IsUnwatched(start.wd) || (!walk.settings.fromRoot && table_.WatchedCount() >= watches_.Budget()))
    {
        // Out of watches already: what it meets gets none either.
        walk.settings.noSpace.store(true);
    }
    WalkItem item;
    item.self = StartRef(start.fd, start.wd, start.rel);
    walk.openFds = 1;
    walk.queue.push_back(std::move(item));
    if (!inCaller)
        return Run(walk);
    RunHere(walk);
    return Finish(walk);
}

int64_t TreeWalker::SettledBeforeNs() const
{
    // Only where the status time of a directory is this kernel's, changed
    // whenever the directory is moved (rename changes it on each of these
    // filesystems): a network filesystem's is its server's, and on FUSE the
    // daemon's to give.
    if (!filesystem_->maySpread || filesystem_->changesBehind)
        return -1;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    // The kernel stamps by a clock that may lag a tick behind this one; a
    // second's margin covers that and a clock slewed meanwhile.
    return (static_cast<int64_t>(now.tv_sec) - 1) * 1000000000 + now.tv_nsec;
}

TreeWalker::DirRef* TreeWalker::StartRef(UniqueFd& fd, WatchKey wd, const std::string& rel)
{
    WalkSettings& settings = TheWalkSettings();
    if (settings.startShortages > 0)
    {
        --settings.startShortages;
        throw std::bad_alloc();
    }
    // Where its record cannot be had, fd stays the start's, which closes it.
    auto* dir = new DirRef{nullptr, std::move(fd), wd, 0, 1, mounts_.HasMountBelow(rel), std::string(), std::string()};
    if (dir->mountBelow || !HaveProcFd())
        dir->rel = rel;
    return dir;
}

void TreeWalker::ReleaseItem(RunningWalk& walk, WalkItem& item, std::vector<UniqueFd>& toClose)
{
    Release(walk, item.parent, toClose);
    Release(walk, item.self, toClose);
    item.parent = nullptr;
    item.self = nullptr;
}

void TreeWalker::Release(RunningWalk& walk, DirRef* dir, std::vector<UniqueFd>& toClose)
{
    while (dir != nullptr && --dir->refs == 0)
    {
        if (dir->fd)
        {
            toClose.push_back(std::move(dir->fd));
            walk.openFds.fetch_sub(1, std::memory_order_relaxed);
        }
        DirRef* parent = dir->parent;
        delete dir;
        dir = parent;
    }
}

bool TreeWalker::TakeItem(RunningWalk& walk, std::unique_lock<std::mutex>& guard, WalkItem& item)
{
    for (;;)
    {
        while (walk.queue.empty() && !walk.done)
        {
            if (walk.busy == 0)
            {
                walk.done = true;
                break;
            }
            ++walk.waiting;
            walk.work.wait(guard);
            --walk.waiting;
        }
        if (walk.done)
        {
            walk.work.notify_all();
            walk.coordinator.notify_all();
            return false;
        }
        if (walk.settings.handOverAfter != 0 && walk.watched >= walk.settings.handOverAfter && walk.busy == 0)
            return false;  // a big one: threads take over (RunHere)
        item = std::move(walk.queue.back());
        walk.queue.pop_back();
        ++walk.busy;
        if (walk.queue.size() >= 2 && walk.running + walk.wanted < walk.maxThreads)
        {
            ++walk.wanted;
            walk.coordinator.notify_all();
        }
        return true;
    }
}

namespace {

// How long a thread spins for the walk's lock before it sleeps. The lock is
// held only while a visit's findings go into the table; one held much
// longer than this has a holder that lost its processor, and sleeping is
// better then. Woken from a futex, a thread often waits on an idle
// processor for longer than the whole wait would have lasted (the sleeps
// it saves: bench/README.md, "Figures behind the layer's choices").
constexpr int64_t kLockSpinNs = 20000;

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Takes the walk's lock (guard holds it, unlocked), spinning first.
void LockSoon(std::unique_lock<std::mutex>& guard)
{
    if (guard.try_lock())
        return;
    const int64_t untilNs = NowNs() + kLockSpinNs;
    do
    {
        for (int k = 0; k < 8; ++k)
            CpuRelax();
        if (guard.try_lock())
            return;
    } while (NowNs() < untilNs);
    guard.lock();
}

}  // namespace

void TreeWalker::Work(RunningWalk& walk, WatchMethod method, bool helper)
{
    WorkerBuffers buffers;
    VisitFindings found;
    std::unique_lock<std::mutex> guard(walk.lock);
    if (Guarded([&] { buffers.listing.reset(new char[kListingBytes]); }) != 0)
    {
        if (helper)
            GiveUpHelper(walk);
        else
            EndEarly(walk, ENOMEM, buffers.toClose);
        return;
    }
    WalkItem item;
    while (TakeItem(walk, guard, item))
    {
        int err = 0;
        WalkSettings& settings = TheWalkSettings();
        if (helper && settings.helperShortages > 0)
        {
            --settings.helperShortages;
            err = ENOMEM;
        }
        guard.unlock();
        buffers.toClose.clear();  // closes them
        if (err == 0)
        {
            found = VisitFindings::ReusingStorage(item.wd, std::move(found));
            err = Guarded([&] { Visit(walk, item, found, buffers, method); });
        }
        LockSoon(guard);
        --walk.busy;
        if (err == 0)
            err = AfterVisit(walk, item, found, buffers, method);
        if (err != 0 && helper && IsShortage(err))
        {
            // Visited again by another thread: what this visit did is done
            // again or found done.
            if (Guarded([&] { walk.queue.push_back(item); }) != 0)
            {
                ReleaseItem(walk, item, buffers.toClose);
                EndEarly(walk, err, buffers.toClose);
            }
            GiveUpHelper(walk);
            break;
        }
        ReleaseItem(walk, item, buffers.toClose);
        if (err != 0)
            EndEarly(walk, err, buffers.toClose);
    }
    guard.unlock();
    buffers.toClose.clear();  // closes them
}

int TreeWalker::AfterVisit(RunningWalk& walk, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers,
                           WatchMethod method)
{
    return Guarded([&] {
        if (found.selfDenied)
        {
            // Watched, but it may not be entered: what lies below it waits
            // for a change of its mode.
            const DirRef* parent = item.self != nullptr ? item.self->parent : item.parent;
            const std::string& name = item.self != nullptr ? item.self->name : item.name;
            if (parent != nullptr && parent->wd > 0)
                denied_.Add(parent->wd, name.c_str(), name.size());
        }
        if (item.self != nullptr)
            Commit(walk, *item.self, found, buffers, method);
    });
}

void TreeWalker::EndEarly(RunningWalk& walk, int err, std::vector<UniqueFd>& toClose)
{
    // Whatever was counted, this ends the walk.
    if (walk.err == 0 || walk.err == ENOSPC)
        walk.err = err;
    for (WalkItem& pending : walk.queue)
        ReleaseItem(walk, pending, toClose);
    walk.queue.clear();
    walk.done = true;
}

void TreeWalker::GiveUpHelper(RunningWalk& walk)
{
    // The others go on, and no thread starts in its place; with none left,
    // the calling thread walks on (Run).
    --walk.running;
    walk.maxThreads = walk.running;
    walk.wanted = 0;
    walk.work.notify_all();
    walk.coordinator.notify_all();
}

void TreeWalker::RunHere(RunningWalk& walk)
{
    // Most walks after an event are small; one that turns out big (a large
    // tree moved in) is handed over to threads.
    walk.settings.handOverAfter = kHandOverAfter;
    Work(walk, SharedDirectoryMethod(), false);
    walk.settings.handOverAfter = 0;
    std::unique_lock<std::mutex> guard(walk.lock);
    if (walk.done || walk.queue.empty())
        return;
    guard.unlock();
    Run(walk);
}

namespace {

struct HelperArgs {
    TreeWalker* walker;
    void* walk;
};

}  // namespace

void* TreeWalker::HelperThread(void* heapArgs)
{
    const HelperArgs args = *static_cast<HelperArgs*>(heapArgs);
    delete static_cast<HelperArgs*>(heapArgs);
    // The signals that erase the progress line are taken by the thread that
    // draws it (progress.h), not by one of these.
    sigset_t drawn;
    sigemptyset(&drawn);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        sigaddset(&drawn, sig);
    pthread_sigmask(SIG_BLOCK, &drawn, nullptr);
    // A working directory of its own, so that watches go by name.
    WatchMethod method = WatchMethod::kWorkingDirectory;
    if (unshare(CLONE_FS) != 0)
        method = SharedDirectoryMethod();
    args.walker->Work(*static_cast<RunningWalk*>(args.walk), method, true);
    return nullptr;
}

bool TreeWalker::StartHelper(RunningWalk& walk, std::vector<pthread_t>& pool)
{
    if (pool.size() >= TheWalkSettings().threadStarts || pool.size() == pool.capacity())
        return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    HelperArgs* heapArgs = new (std::nothrow) HelperArgs{this, &walk};
    pthread_t thread;
    const bool started = heapArgs != nullptr && pthread_attr_setstacksize(&attributes, kWalkStackBytes) == 0 &&
                          pthread_create(&thread, &attributes, HelperThread, heapArgs) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
    {
        delete heapArgs;
        return false;
    }
    pool.push_back(thread);
    return true;
}

int TreeWalker::Run(RunningWalk& walk)
{
    const int64_t startMs = NowMs();
    ProgressLine progress(startMs);
    std::vector<pthread_t> pool;
    std::unique_lock<std::mutex> guard(walk.lock);
    walk.maxThreads = std::max(WalkThreads(!filesystem_->inMemory, watches_.OpenInstances()), 1u);
    if (Guarded([&] { pool.reserve(walk.maxThreads); }) != 0)
        walk.maxThreads = 0;
    if (walk.maxThreads > 0)
    {
        ShareOneArena();
        // What the walk keeps open, and a listing for each thread.
        GrowDescriptorTable(watches_.AnyFd(), walk.settings.fdBudget + walk.maxThreads);
    }
    walk.wanted = 1;
    while (!walk.done)
    {
        if (walk.running == 0 && walk.maxThreads == 0)
        {
            // No helper to be had, or none could go on: this one walks on,
            // the slower way.
            guard.unlock();
            Work(walk, SharedDirectoryMethod(), false);
            guard.lock();
            continue;
        }
        if (walk.wanted > 0 && walk.running < walk.maxThreads)
        {
            // Counted before it starts: it may give up at once.
            --walk.wanted;
            ++walk.running;
            guard.unlock();
            const bool started = StartHelper(walk, pool);
            guard.lock();
            if (!started)
            {
                // No task, or no memory for its stack: fewer threads.
                --walk.running;
                walk.maxThreads = walk.running;
                walk.wanted = 0;
            }
            continue;
        }
        walk.wanted = 0;
        progress.Update(walk.watched);
        const int64_t due = progress.DueMs();
        if (due == INT64_MAX)
            walk.coordinator.wait(guard);
        else
            walk.coordinator.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(due - NowMs(), 1)));
    }
    guard.unlock();
    for (const pthread_t thread : pool)
        pthread_join(thread, nullptr);
    progress.Erase();
    return Finish(walk);
}

int TreeWalker::Finish(RunningWalk& walk)
{
    refused_ = refused_ || walk.refused;
    return walk.err;
}

}  // namespace compat
