// Provides TreeWalker's root and its pool (walker.h): what a walk knows
// of the root, the start of a walk, the worker threads that take
// directories from the walk's queue, and the end of a walk.
#include "compat/walk/walker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

void CloseAll(std::vector<int>& fds)
{
    for (const int fd : fds)
        close(fd);
    fds.clear();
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
    bCountsLinks_ = TheWalkSettings().bTrustLinkCounts && filesystem_->bCountsSubdirectoryLinks;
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

int TreeWalker::Walk(const WalkStart& start, bool bInCaller)
{
    Job job;
    job.settings.stamp = start.stamp;
    job.settings.bPaths = !HaveProcFd();
    job.settings.fdBudget = start.fdBudget != 0 ? start.fdBudget : WalkFdBudget();
    job.settings.findings = start.findings;
    job.settings.bListLeaves = start.bListLeaves;
    job.settings.bGatesTaken = TheWalkSettings().bInstancesTaken;
    job.settings.settledBeforeNs = SettledBeforeNs();
    if (start.wd == 0)
    {
        // Out of watches already: the walk only counts what the tree needs.
        job.settings.bNoSpace.store(true);
        job.err = ENOSPC;
        job.countUntilMs = NowMs() + kCountingMs;
        job.unwatched = 1;
    }
    WalkItem item;
    item.self = StartRef(start.fd, start.wd, start.rel);
    job.openFds = 1;
    job.queue.push_back(std::move(item));
    if (!bInCaller)
        return Run(job);
    RunHere(job);
    return Finish(job);
}

int64_t TreeWalker::SettledBeforeNs() const
{
    // Only where the status time of a directory is this kernel's, changed
    // whenever the directory is moved (rename changes it on each of these
    // filesystems): a network filesystem's is its server's, and on FUSE the
    // daemon's to give.
    if (!filesystem_->bMaySpread || filesystem_->bChangesBehind)
        return -1;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    // The kernel stamps by a clock that may lag a tick behind this one; a
    // second's margin covers that and a clock slewed meanwhile.
    return (static_cast<int64_t>(now.tv_sec) - 1) * 1000000000 + now.tv_nsec;
}

TreeWalker::DirRef* TreeWalker::StartRef(int fd, WatchKey wd, const std::string& rel)
{
    auto* dir = new DirRef{nullptr, fd, wd, 0, 1, mounts_.HasMountBelow(rel), std::string(), std::string()};
    if (dir->bMountBelow || !HaveProcFd())
        dir->rel = rel;
    return dir;
}

void TreeWalker::ReleaseItem(Job& job, WalkItem& item, std::vector<int>& toClose)
{
    Release(job, item.parent, toClose);
    Release(job, item.self, toClose);
    item.parent = nullptr;
    item.self = nullptr;
}

void TreeWalker::Release(Job& job, DirRef* dir, std::vector<int>& toClose)
{
    while (dir != nullptr && --dir->refs == 0)
    {
        if (dir->fd >= 0)
        {
            toClose.push_back(dir->fd);
            job.openFds.fetch_sub(1, std::memory_order_relaxed);
        }
        DirRef* parent = dir->parent;
        delete dir;
        dir = parent;
    }
}

bool TreeWalker::TakeItem(Job& job, std::unique_lock<std::mutex>& guard, WalkItem& item, std::vector<int>& toClose)
{
    for (;;)
    {
        while (job.queue.empty() && !job.bDone)
        {
            if (job.busy == 0)
            {
                job.bDone = true;
                break;
            }
            ++job.waiting;
            job.work.wait(guard);
            --job.waiting;
        }
        if (job.bDone)
        {
            job.work.notify_all();
            job.coordinator.notify_all();
            return false;
        }
        if (job.settings.handOverAfter != 0 && job.watched >= job.settings.handOverAfter && job.busy == 0)
            return false;  // a big one: threads take over (RunHere)
        if (job.settings.bNoSpace.load(std::memory_order_relaxed) && NowMs() > job.countUntilMs)
        {
            // Counted for long enough: "at least" is what the count says.
            for (WalkItem& waiting : job.queue)
                ReleaseItem(job, waiting, toClose);
            job.queue.clear();
            continue;
        }
        item = std::move(job.queue.back());
        job.queue.pop_back();
        ++job.busy;
        if (job.queue.size() >= 2 && job.running + job.wanted < job.maxThreads)
        {
            ++job.wanted;
            job.coordinator.notify_all();
        }
        return true;
    }
}

namespace {

// How long a thread spins for the job's lock before it sleeps. The lock is
// held for a couple of microseconds at a time; one held much longer than
// this has a holder that lost its processor, and sleeping is better then.
// Woken from a futex, a thread had often waited on an idle processor for
// longer than the whole wait (100,000 directories, 9 threads on 8
// processors: 800 sleeps a walk, 120 with the spin, the walk 7 % faster).
constexpr int64_t kLockSpinNs = 20000;

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Takes the job's lock (guard holds it, unlocked), spinning first.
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

void TreeWalker::Work(Job& job, WatchMethod method, bool bHelper)
{
    WorkerBuffers buffers;
    VisitFindings found;
    std::unique_lock<std::mutex> guard(job.lock);
    if (Guarded([&] { buffers.listing.reset(new char[kListingBytes]); }) != 0)
    {
        if (bHelper)
            GiveUpHelper(job);
        else
            EndEarly(job, ENOMEM, buffers.toClose);
        return;
    }
    WalkItem item;
    while (TakeItem(job, guard, item, buffers.toClose))
    {
        int err = 0;
        WalkSettings& settings = TheWalkSettings();
        if (bHelper && settings.helperShortages > 0)
        {
            --settings.helperShortages;
            err = ENOMEM;
        }
        guard.unlock();
        CloseAll(buffers.toClose);
        if (err == 0)
        {
            found = VisitFindings::Fresh(item.wd, std::move(found));
            err = Guarded([&] { Visit(job, item, found, buffers, method); });
        }
        LockSoon(guard);
        --job.busy;
        if (err == 0)
            err = AfterVisit(job, item, found, buffers, method);
        if (err != 0 && bHelper && IsShortage(err))
        {
            // Visited again by another thread: what this visit did is done
            // again or found done.
            if (Guarded([&] { job.queue.push_back(item); }) != 0)
            {
                ReleaseItem(job, item, buffers.toClose);
                EndEarly(job, err, buffers.toClose);
            }
            GiveUpHelper(job);
            break;
        }
        ReleaseItem(job, item, buffers.toClose);
        if (err != 0)
            EndEarly(job, err, buffers.toClose);
    }
    guard.unlock();
    CloseAll(buffers.toClose);
}

int TreeWalker::AfterVisit(Job& job, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers,
                           WatchMethod method)
{
    return Guarded([&] {
        if (found.bDenied)
        {
            // Watched, but it may not be entered: what lies below it waits
            // for a change of its mode.
            const DirRef* parent = item.self != nullptr ? item.self->parent : item.parent;
            const std::string& name = item.self != nullptr ? item.self->name : item.name;
            if (parent != nullptr && parent->wd > 0)
                denied_.Add(parent->wd, name.c_str(), name.size());
        }
        if (item.self != nullptr)
            Commit(job, *item.self, found, buffers, method);
    });
}

void TreeWalker::EndEarly(Job& job, int err, std::vector<int>& toClose)
{
    // Whatever was counted, this ends the walk.
    if (job.err == 0 || job.err == ENOSPC)
        job.err = err;
    for (WalkItem& pending : job.queue)
        ReleaseItem(job, pending, toClose);
    job.queue.clear();
    job.bDone = true;
}

void TreeWalker::GiveUpHelper(Job& job)
{
    // The others go on, and no thread starts in its place; with none left,
    // the calling thread walks on (Run).
    --job.running;
    job.maxThreads = job.running;
    job.wanted = 0;
    job.work.notify_all();
    job.coordinator.notify_all();
}

void TreeWalker::RunHere(Job& job)
{
    // Most walks after an event are small; one that turns out big (a large
    // tree moved in) is handed over to threads.
    job.settings.handOverAfter = kHandOverAfter;
    Work(job, SharedDirectoryMethod(), false);
    job.settings.handOverAfter = 0;
    std::unique_lock<std::mutex> guard(job.lock);
    if (job.bDone || job.queue.empty())
        return;
    guard.unlock();
    Run(job);
}

namespace {

struct HelperArgs {
    TreeWalker* walker;
    void* job;
};

}  // namespace

void* TreeWalker::HelperThread(void* lpArgs)
{
    const HelperArgs args = *static_cast<HelperArgs*>(lpArgs);
    delete static_cast<HelperArgs*>(lpArgs);
    // A working directory of its own, so that watches go by name.
    WatchMethod method = WatchMethod::kWorkingDirectory;
    if (unshare(CLONE_FS) != 0)
        method = SharedDirectoryMethod();
    args.walker->Work(*static_cast<Job*>(args.job), method, true);
    return nullptr;
}

bool TreeWalker::StartHelper(Job& job, std::vector<pthread_t>& pool)
{
    if (pool.size() >= TheWalkSettings().threadStarts || pool.size() == pool.capacity())
        return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    HelperArgs* lpArgs = new (std::nothrow) HelperArgs{this, &job};
    pthread_t thread;
    const bool bStarted = lpArgs != nullptr && pthread_attr_setstacksize(&attributes, kWalkStackBytes) == 0 &&
                          pthread_create(&thread, &attributes, HelperThread, lpArgs) == 0;
    pthread_attr_destroy(&attributes);
    if (!bStarted)
    {
        delete lpArgs;
        return false;
    }
    pool.push_back(thread);
    return true;
}

int TreeWalker::Run(Job& job)
{
    const int64_t startMs = NowMs();
    ProgressLine progress(startMs);
    std::vector<pthread_t> pool;
    std::unique_lock<std::mutex> guard(job.lock);
    job.maxThreads = std::max(WalkThreads(!filesystem_->bInMemory, watches_.OpenInstances()), 1u);
    if (Guarded([&] { pool.reserve(job.maxThreads); }) != 0)
        job.maxThreads = 0;
    if (job.maxThreads > 0)
    {
        ShareOneArena();
        // What the walk keeps open, and a listing for each thread.
        GrowDescriptorTable(watches_.AnyFd(), job.settings.fdBudget + job.maxThreads);
    }
    job.wanted = 1;
    while (!job.bDone)
    {
        if (job.running == 0 && job.maxThreads == 0)
        {
            // No helper to be had, or none could go on: this one walks on,
            // the slower way.
            guard.unlock();
            Work(job, SharedDirectoryMethod(), false);
            guard.lock();
            continue;
        }
        if (job.wanted > 0 && job.running < job.maxThreads)
        {
            // Counted before it starts: it may give up at once.
            --job.wanted;
            ++job.running;
            guard.unlock();
            const bool bStarted = StartHelper(job, pool);
            guard.lock();
            if (!bStarted)
            {
                // No task, or no memory for its stack: fewer threads.
                --job.running;
                job.maxThreads = job.running;
                job.wanted = 0;
            }
            continue;
        }
        job.wanted = 0;
        progress.Update(job.watched);
        const int64_t due = progress.DueMs();
        if (due == INT64_MAX)
            job.coordinator.wait(guard);
        else
            job.coordinator.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(due - NowMs(), 1)));
    }
    guard.unlock();
    for (const pthread_t thread : pool)
        pthread_join(thread, nullptr);
    progress.Erase();
    return Finish(job);
}

int TreeWalker::Finish(Job& job)
{
    if (job.err == ENOSPC)
        neededWatches_ = table_.Count() + job.unwatched;
    return job.err;
}

}  // namespace compat
