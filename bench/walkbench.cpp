// walkbench: times the walk that sets up an inotify subtree watch, alone,
// for each number of threads asked for, on the processors this process may
// run on (taskset chooses them). Prints one JSON object.
//
//   walkbench ROOT [--threads 1,0] [--repeat 5]
//
// A thread count of 0 is the walk's own choice for this machine. Runs of
// the counts alternate, so that a disturbance of the machine spreads over
// all of them.
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/tree.h"

namespace {

struct Sample {
    double ms = 0;
    size_t directories = 0;
    size_t bytes = 0;
};

// One walk of the whole tree on a fresh inotify instance; the watches are
// removed after the clock stops.
bool Walk(const std::string& root, unsigned threads, Sample& sample)
{
    compat::TheWalkSettings().threads = threads;
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0)
    {
        fprintf(stderr, "walkbench: inotify_init1: %s\n", strerror(errno));
        return false;
    }
    bool bOk = true;
    {
        compat::DirTree tree(fd, compat::kTreeMask);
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
    }
    close(fd);
    return bOk;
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
    fprintf(stderr, "usage: walkbench ROOT [--threads 1,0] [--repeat N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string root = argv[1];
    std::vector<unsigned> counts = {1, 0};
    int repeat = 5;
    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
        {
            if (!ParseList(argv[++i], counts))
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
    compat::TheWalkSettings().bProgress = false;

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<std::vector<Sample>> samples(counts.size());
    for (int r = 0; r < repeat; ++r)
    {
        for (size_t c = 0; c < counts.size(); ++c)
        {
            Sample sample;
            if (!Walk(root, counts[c], sample))
                return 1;
            samples[c].push_back(sample);
        }
    }

    compat::TheWalkSettings().threads = 0;
    printf("{\"cpus\": %d, \"walks\": [", cpus);
    for (size_t c = 0; c < counts.size(); ++c)
    {
        std::vector<double> ms;
        for (const Sample& s : samples[c])
            ms.push_back(s.ms);
        std::sort(ms.begin(), ms.end());
        const double median = ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        const Sample& last = samples[c].back();
        printf("%s{\"threads_asked\": %u, \"threads_most\": %u, \"median_ms\": %.3f, \"runs_ms\": [", c ? ", " : "",
               counts[c], counts[c] != 0 ? counts[c] : compat::WalkThreads(false), median);
        for (size_t k = 0; k < ms.size(); ++k)
            printf("%s%.3f", k ? ", " : "", ms[k]);
        printf("], \"directories\": %zu, \"bytes\": %zu}", last.directories, last.bytes);
    }
    printf("]}\n");
    return 0;
}
