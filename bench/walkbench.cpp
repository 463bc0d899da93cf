// walkbench: times the walk that sets up an inotify subtree watch, alone,
// for each number of threads asked for, on the processors this process may
// run on (taskset chooses them). Prints one JSON object.
//
//   walkbench ROOT [--threads 1,0] [--instances 0] [--repeat 5]
//   walkbench ROOT --spread [--instances 1,0] [--threads 1,2,4,8] [--limit N] [--repeat 5]
//
// A thread count of 0 is the walk's own choice for this machine, and so is
// a number of inotify instances of 0 (the only one asked unless
// --instances is given). Runs of the counts alternate, so that a
// disturbance of the machine spreads over all of them.
//
// --spread weighs watches spread over several inotify instances against
// one, without the layer's walk: for each number of instances (0: one per
// thread; k: thread t adds into instance t % k) and of threads it times
// (a) "add": inotify_add_watch on each of the first N directories, whose
// paths are known beforehand, the list cut in one slice per thread; and
// (b) "walk": a bare parallel walk shaped like the layer's (a shared stack
// of open directories, each thread in a working directory of its own,
// watches by name, a link count of 2 telling a leaf, which is not opened),
// each thread adding into its own instance. The kinds "add-inode" and
// "walk-inode" place each directory instead by its inode number (the same
// directory always in the same instance, whichever thread meets it). Each
// run starts on fresh instances; closing them is not timed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/tree/dir_tree.h"

namespace {

struct Sample {
    double ms = 0;
    size_t directories = 0;
    size_t bytes = 0;
    unsigned instances = 1;
};

bool OpenInstances(unsigned count, std::vector<int>& fds);

// One walk of the whole tree on fresh inotify instances, as many as the
// layer would use (instances 0) or as asked; the watches are removed after
// the clock stops.
bool Walk(const std::string& root, unsigned threads, unsigned instances, Sample& sample)
{
    compat::TheWalkSettings().threads = threads;
    compat::TheWalkSettings().instances = instances;
    std::vector<int> fds;
    if (!OpenInstances(compat::TreeInstances(), fds))
        return false;
    bool bOk = true;
    {
        compat::DirTree tree(fds.data(), static_cast<unsigned>(fds.size()), compat::kTreeMask);
        int rootWd = 0;
        const auto start = std::chrono::steady_clock::now();
        const int err = tree.Build(root, rootWd);
        const auto end = std::chrono::steady_clock::now();
        if (err != 0)
        {
            fprintf(stderr, "walkbench: the walk of %s failed: %s\n", root.c_str(), strerror(err));
            bOk = false;
        }
        sample.ms = std::chrono::duration<double, std::milli>(end - start).count();
        sample.directories = tree.DirectoryCount();
        sample.bytes = tree.MemoryBytes();
        sample.instances = tree.Instances();
    }
    for (const int fd : fds)
        close(fd);
    return bOk;
}

// --spread: the watches of a tree on one inotify instance or on several.
struct SpreadRun {
    std::string kind;
    unsigned instances;  // as asked: 0 is one per thread
    unsigned threads;
    std::vector<double> ms;
    size_t watches = 0;
};

// The instance of a directory placed by its inode number.
size_t ByInode(uint64_t ino, size_t count)
{
    return static_cast<size_t>((ino * 0x9E3779B97F4A7C15ull) >> 32) % count;
}

double Median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

bool OpenInstances(unsigned count, std::vector<int>& fds)
{
    fds.clear();
    for (unsigned k = 0; k < count; ++k)
    {
        const int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0)
        {
            fprintf(stderr, "walkbench: inotify_init1: %s\n", strerror(errno));
            for (const int open : fds)
                close(open);
            return false;
        }
        fds.push_back(fd);
    }
    return true;
}

// The first `limit` directories below root (root included), by absolute
// path, depth first.
void CollectDirectories(const std::string& root, size_t limit, std::vector<std::string>& out,
                        std::vector<uint64_t>& inodes)
{
    out.clear();
    inodes.clear();
    std::vector<std::string> stack{root};
    while (!stack.empty() && out.size() < limit)
    {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        DIR* listing = opendir(dir.c_str());
        if (listing == nullptr)
            continue;
        out.push_back(dir);
        struct stat st;
        inodes.push_back(stat(dir.c_str(), &st) == 0 ? st.st_ino : 0);
        while (const struct dirent* entry = readdir(listing))
            if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                stack.push_back(dir + "/" + entry->d_name);
        closedir(listing);
    }
}

// (a) Known paths, one slice per thread.
double AddKnown(const std::vector<std::string>& paths, const std::vector<uint64_t>& inodes, bool bByInode,
                const std::vector<int>& fds, unsigned threads, size_t& watches)
{
    std::vector<std::thread> pool;
    std::vector<size_t> added(threads, 0);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t)
    {
        pool.emplace_back([&, t] {
            const int own = fds[t % fds.size()];
            const size_t begin = paths.size() * t / threads;
            const size_t end = paths.size() * (t + 1) / threads;
            for (size_t k = begin; k < end; ++k)
            {
                const int fd = bByInode ? fds[ByInode(inodes[k], fds.size())] : own;
                if (inotify_add_watch(fd, paths[k].c_str(), compat::kTreeMask | IN_DONT_FOLLOW) > 0)
                    ++added[t];
            }
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    const auto end = std::chrono::steady_clock::now();
    watches = 0;
    for (const size_t n : added)
        watches += n;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// (b) A bare parallel walk: a shared stack of open directories, each with
// the instance its watch is in (the check of its own watch goes there).
struct BareWalk {
    struct Item {
        int fd;
        int instance;
    };
    std::mutex lock;
    std::vector<Item> stack;
    unsigned busy = 0;
    bool bDone = false;
    std::atomic<size_t> watches{0};
};

void BareWorker(BareWalk& walk, const std::vector<int>& fds, bool bByInode, unsigned t)
{
    if (unshare(CLONE_FS) != 0)
        return;
    const int own = fds[t % fds.size()];
    std::vector<char> buffer(32768);
    std::vector<BareWalk::Item> found;
    for (;;)
    {
        BareWalk::Item item;
        {
            std::unique_lock<std::mutex> guard(walk.lock);
            while (walk.stack.empty() && !walk.bDone)
            {
                if (walk.busy == 0)
                {
                    walk.bDone = true;
                    break;
                }
                guard.unlock();
                sched_yield();
                guard.lock();
            }
            if (walk.bDone)
                return;
            item = walk.stack.back();
            walk.stack.pop_back();
            ++walk.busy;
        }
        found.clear();
        if (fchdir(item.fd) == 0)
        {
            // The layer checks that the directory it lists is the one it
            // watched: that watch's instance answers.
            inotify_add_watch(item.instance, ".", compat::kTreeMask);
            for (;;)
            {
                const long cb = syscall(SYS_getdents64, item.fd, buffer.data(), buffer.size());
                if (cb <= 0)
                    break;
                for (long pos = 0; pos < cb;)
                {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
                    pos += entry->d_reclen;
                    const char* lpName = entry->d_name;
                    if (entry->d_type != DT_DIR || strcmp(lpName, ".") == 0 || strcmp(lpName, "..") == 0)
                        continue;
                    const int instance = bByInode ? fds[ByInode(entry->d_ino, fds.size())] : own;
                    if (inotify_add_watch(instance, lpName, compat::kTreeMask | IN_DONT_FOLLOW) <= 0)
                        continue;
                    walk.watches.fetch_add(1, std::memory_order_relaxed);
                    struct statx stx;
                    if (statx(AT_FDCWD, lpName, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_NLINK, &stx) != 0 ||
                        stx.stx_nlink == 2)
                        continue;
                    const int fd = open(lpName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (fd >= 0)
                        found.push_back(BareWalk::Item{fd, instance});
                }
            }
        }
        close(item.fd);
        std::lock_guard<std::mutex> guard(walk.lock);
        walk.stack.insert(walk.stack.end(), found.begin(), found.end());
        --walk.busy;
    }
}

double WalkBare(const std::string& root, const std::vector<int>& fds, bool bByInode, unsigned threads,
                size_t& watches)
{
    BareWalk walk;
    const auto start = std::chrono::steady_clock::now();
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return -1;
    char lpProc[40];
    snprintf(lpProc, sizeof lpProc, "/proc/self/fd/%d", rootFd);
    struct stat st;
    const int first = bByInode && fstat(rootFd, &st) == 0 ? fds[ByInode(st.st_ino, fds.size())] : fds[0];
    if (inotify_add_watch(first, lpProc, compat::kTreeMask) > 0)
        walk.watches.fetch_add(1);
    walk.stack.push_back(BareWalk::Item{rootFd, first});
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&walk, &fds, bByInode, t] { BareWorker(walk, fds, bByInode, t); });
    for (std::thread& thread : pool)
        thread.join();
    const auto end = std::chrono::steady_clock::now();
    watches = walk.watches.load();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

int Spread(const std::string& root, const std::vector<unsigned>& instances, const std::vector<unsigned>& threads,
           size_t limit, int repeat, int cpus)
{
    std::vector<std::string> paths;
    std::vector<uint64_t> inodes;
    CollectDirectories(root, limit, paths, inodes);
    std::vector<SpreadRun> runs;
    for (const char* kind : {"add", "add-inode", "walk", "walk-inode"})
        for (const unsigned count : instances)
            for (const unsigned t : threads)
                if (t > 0 && (strstr(kind, "inode") == nullptr ? count <= 1 || count <= t : count != 1))
                    runs.push_back(SpreadRun{kind, count, t, {}, 0});
    for (int r = 0; r < repeat; ++r)
    {
        for (SpreadRun& run : runs)
        {
            std::vector<int> fds;
            if (!OpenInstances(run.instances == 0 ? run.threads : run.instances, fds))
                return 1;
            const bool bAdd = run.kind.compare(0, 3, "add") == 0;
            const bool bByInode = run.kind.find("inode") != std::string::npos;
            const double ms = bAdd ? AddKnown(paths, inodes, bByInode, fds, run.threads, run.watches)
                                   : WalkBare(root, fds, bByInode, run.threads, run.watches);
            for (const int fd : fds)
                close(fd);
            if (ms < 0)
            {
                fprintf(stderr, "walkbench: %s: %s\n", root.c_str(), strerror(errno));
                return 1;
            }
            run.ms.push_back(ms);
        }
    }
    printf("{\"cpus\": %d, \"directories\": %zu, \"spread\": [", cpus, paths.size());
    for (size_t k = 0; k < runs.size(); ++k)
    {
        const SpreadRun& run = runs[k];
        std::vector<double> ms = run.ms;
        std::sort(ms.begin(), ms.end());
        printf("%s{\"kind\": \"%s\", \"instances\": %u, \"threads\": %u, \"median_ms\": %.3f, \"runs_ms\": [",
               k ? ", " : "", run.kind.c_str(), run.instances == 0 ? run.threads : run.instances, run.threads, Median(ms));
        for (size_t m = 0; m < ms.size(); ++m)
            printf("%s%.3f", m ? ", " : "", ms[m]);
        printf("], \"watches\": %zu}", run.watches);
    }
    printf("]}\n");
    return 0;
}

bool ParseList(const char* text, std::vector<unsigned>& out)
{
    out.clear();
    std::string item;
    for (const char* p = text;; ++p)
    {
        if (*p == ',' || *p == '\0')
        {
            char* end = nullptr;
            const unsigned long value = strtoul(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || value > 64)
                return false;
            out.push_back(static_cast<unsigned>(value));
            item.clear();
            if (*p == '\0')
                return true;
        }
        else
        {
            item += *p;
        }
    }
}

int Usage()
{
    fprintf(stderr,
            "usage: walkbench ROOT [--threads 1,0] [--instances 0] [--repeat N]\n"
            "       walkbench ROOT --spread [--instances 1,0] [--threads 1,2,4,8] [--limit N] [--repeat N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string root = argv[1];
    std::vector<unsigned> counts = {1, 0};
    std::vector<unsigned> instances = {1, 0};
    bool bSpread = false;
    bool bThreadsGiven = false;
    bool bInstancesGiven = false;
    size_t limit = 100000;
    int repeat = 5;
    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
        {
            if (!ParseList(argv[++i], counts))
                return Usage();
            bThreadsGiven = true;
        }
        else if (strcmp(argv[i], "--spread") == 0)
        {
            bSpread = true;
        }
        else if (strcmp(argv[i], "--instances") == 0 && i + 1 < argc)
        {
            if (!ParseList(argv[++i], instances))
                return Usage();
            bInstancesGiven = true;
        }
        else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
        {
            limit = strtoul(argv[++i], nullptr, 10);
            if (limit == 0)
                return Usage();
        }
        else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
        {
            repeat = atoi(argv[++i]);
            if (repeat < 1)
                return Usage();
        }
        else
        {
            return Usage();
        }
    }
    compat::TheWalkSettings().showProgress = false;

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (bSpread)
        return Spread(root, instances, bThreadsGiven ? counts : std::vector<unsigned>{1, 2, 4, 8}, limit, repeat, cpus);
    // Each thread count with each number of instances (0: the layer's
    // choice, which is all that is asked unless --instances is given).
    std::vector<std::pair<unsigned, unsigned>> walks;
    for (const unsigned count : counts)
        for (const unsigned asked : bInstancesGiven ? instances : std::vector<unsigned>{0})
            walks.emplace_back(count, asked);
    std::vector<std::vector<Sample>> samples(walks.size());
    for (int r = 0; r < repeat; ++r)
    {
        for (size_t c = 0; c < walks.size(); ++c)
        {
            Sample sample;
            if (!Walk(root, walks[c].first, walks[c].second, sample))
                return 1;
            samples[c].push_back(sample);
        }
    }

    compat::TheWalkSettings() = compat::WalkSettings();
    compat::TheWalkSettings().showProgress = false;
    printf("{\"cpus\": %d, \"walks\": [", cpus);
    for (size_t c = 0; c < walks.size(); ++c)
    {
        std::vector<double> ms;
        for (const Sample& s : samples[c])
            ms.push_back(s.ms);
        std::sort(ms.begin(), ms.end());
        const double median = ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        const Sample& last = samples[c].back();
        const unsigned threads = walks[c].first;
        printf("%s{\"threads_asked\": %u, \"threads_most\": %u, \"instances_asked\": %u, \"instances\": %u, "
               "\"median_ms\": %.3f, \"runs_ms\": [",
               c ? ", " : "", threads, threads != 0 ? threads : compat::WalkThreads(false, last.instances),
               walks[c].second, last.instances, median);
        for (size_t k = 0; k < ms.size(); ++k)
            printf("%s%.3f", k ? ", " : "", ms[k]);
        printf("], \"directories\": %zu, \"bytes\": %zu}", last.directories, last.bytes);
    }
    printf("]}\n");
    return 0;
}
