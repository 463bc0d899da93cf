// Provides TreeWalker's root and its pool (tree_walk.h): what a walk knows
// of the root, the start of a walk, the worker threads that take
// directories from the walk's queue, and the end of a walk.
#include "compat/tree_walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <thread>

#include "compat/sys.h"
#include "compat/walk_parts.h"
#include "compat/walk_progress.h"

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
    job.stamp = start.stamp;
    job.bPaths = !HaveProcFd();
    job.fdBudget = start.fdBudget;
    job.findings = start.findings;
    job.bListLeaves = start.bListLeaves;
    if (start.wd == 0)
    {
        // Out of watches already: the walk only counts what the tree needs.
        job.bNoSpace.store(true);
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

TreeWalker::DirRef* TreeWalker::StartRef(int fd, WatchKey wd, const std::string& rel)
{
    auto* dir = new DirRef{nullptr, fd, wd, 0, 1, mounts_.HasMountBelow(rel), std::string(), std::string()};
    if (dir->bMountBelow || !HaveProcFd())
        dir->rel = rel;
    return dir;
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
        if (job.handOverAfter != 0 && job.watched >= job.handOverAfter && job.busy == 0)
            return false;  // a big one: threads take over (RunHere)
        if (job.bNoSpace.load(std::memory_order_relaxed) && NowMs() > job.countUntilMs)
        {
            // Counted for long enough: "at least" is what the count says.
            for (WalkItem& waiting : job.queue)
                Release(job, waiting.parent, toClose);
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

void TreeWalker::Work(Job& job, WatchMethod method)
{
    WorkerBuffers buffers;
    VisitFindings found;
    std::unique_lock<std::mutex> guard(job.lock);
    if (Guarded([&] { buffers.listing.resize(kListingBytes); }) != 0)
    {
        if (job.err == 0 || job.err == ENOSPC)
            job.err = ENOMEM;
        job.bDone = true;
    }
    WalkItem item;
    while (TakeItem(job, guard, item, buffers.toClose))
    {
        guard.unlock();
        CloseAll(buffers.toClose);
        found = VisitFindings::Fresh(item.wd, std::move(found));
        int err = Guarded([&] { Visit(job, item, found, buffers, method); });
        guard.lock();
        --job.busy;
        if (err == 0)
            err = AfterVisit(job, item, found, buffers, method);
        if (item.parent != nullptr)
            Release(job, item.parent, buffers.toClose);
        if (item.self != nullptr)
            Release(job, item.self, buffers.toClose);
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
        Release(job, pending.parent, toClose);
    job.queue.clear();
    job.bDone = true;
}

void TreeWalker::RunHere(Job& job)
{
    // Most walks after an event are small; one that turns out big (a large
    // tree moved in) is handed over to threads.
    job.handOverAfter = kHandOverAfter;
    Work(job, SharedDirectoryMethod());
    job.handOverAfter = 0;
    std::unique_lock<std::mutex> guard(job.lock);
    if (job.bDone || job.queue.empty())
        return;
    guard.unlock();
    Run(job);
}

int TreeWalker::Run(Job& job)
{
    const int64_t startMs = NowMs();
    ProgressLine progress(startMs);
    std::vector<std::thread> pool;
    auto worker = [this, &job] {
        // A working directory of its own, so that watches go by name.
        WatchMethod method = WatchMethod::kWorkingDirectory;
        if (unshare(CLONE_FS) != 0)
            method = SharedDirectoryMethod();
        Work(job, method);
    };
    std::unique_lock<std::mutex> guard(job.lock);
    job.maxThreads = std::max(WalkThreads(!filesystem_->bInMemory, watches_.Instances()), 1u);
    job.wanted = 1;
    while (!job.bDone)
    {
        if (job.wanted > 0 && job.running < job.maxThreads)
        {
            --job.wanted;
            guard.unlock();
            bool bStarted = true;
            try
            {
                pool.emplace_back(worker);
            }
            catch (const std::system_error&)
            {
                bStarted = false;
            }
            guard.lock();
            if (bStarted)
            {
                ++job.running;
            }
            else
            {
                job.maxThreads = job.running;
                job.wanted = 0;
                if (job.running == 0)
                {
                    // No thread to be had: this one walks, the slower way.
                    guard.unlock();
                    Work(job, SharedDirectoryMethod());
                    guard.lock();
                }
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
    for (std::thread& thread : pool)
        thread.join();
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
