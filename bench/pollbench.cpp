// pollbench: the poll of a tree on a local filesystem, where the layer
// would not poll (every change passes through this kernel), measured as on
// a filesystem that changes behind it: the tests' settings take the
// filesystem for one that does and drop the kernel's events, so that only
// the poll finds a change, as it will for the directories of a local
// volume that get no inotify watch. Prints one JSON object.
//
//   pollbench ROOT [--level D] [--changes K] [--idle S] [--revisit S] [--seed N]
//
// ROOT is watched as dirwatch watches a tree (directory names, the whole
// tree). Over S seconds (10) with no change: the poll thread's share of one
// processor and its wakeups. Then K changes (10), each a directory made in
// another directory at depth D below ROOT (chosen at random once the tree
// is listed), after a pause of 0.5 s to 0.5 s + twice --revisit seconds
// (2), so that it comes at any moment of the poll's sweeps; each followed,
// 1 to 5 s after its notice, by another in the same directory. The delay
// of each is from the mkdir to the wait's return.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compat/poll/poll.h"
#include "compat/system/filesystems.h"
#include "compat/system/sys.h"
#include "compat/windows.h"

namespace {

struct ThreadCount {
    long long cpuNs = -1;
    long wakeups = 0;
};

// The poll thread's time on the processor and its context switches.
ThreadCount PollThread()
{
    ThreadCount count;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return count;
    while (const struct dirent* task = readdir(tasks))
    {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "dirwatch-poll")
            continue;
        std::ifstream(dir + "/schedstat") >> count.cpuNs;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                count.wakeups += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    closedir(tasks);
    return count;
}

// The directories at depth below root.
void DirectoriesAt(const std::string& root, int depth, std::vector<std::string>& found)
{
    if (depth == 0)
    {
        found.push_back(root);
        return;
    }
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> subs;
    while (const struct dirent* entry = readdir(dir))
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
            subs.push_back(root + "/" + entry->d_name);
    closedir(dir);
    for (const std::string& sub : subs)
        DirectoriesAt(sub, depth - 1, found);
}

double Seconds(int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

void PrintList(const char* key, const std::vector<double>& values)
{
    printf(", \"%s\": [", key);
    for (size_t i = 0; i < values.size(); ++i)
        printf("%s%.4f", i ? ", " : "", values[i]);
    printf("]");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: pollbench ROOT [--level D] [--changes K] [--idle S] [--revisit S] [--seed N]\n");
        return 2;
    }
    const std::string root = argv[1];
    int level = 3;
    int changes = 10;
    double idle = 10;
    double revisit = 2;
    unsigned seed = 16;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--level")
            level = std::atoi(argv[i + 1]);
        else if (option == "--changes")
            changes = std::atoi(argv[i + 1]);
        else if (option == "--idle")
            idle = std::atof(argv[i + 1]);
        else if (option == "--revisit")
            revisit = std::atof(argv[i + 1]);
        else if (option == "--seed")
            seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else
        {
            fprintf(stderr, "pollbench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::vector<std::string> targets;
    DirectoriesAt(root, level, targets);
    if (targets.empty())
    {
        fprintf(stderr, "pollbench: no directory at depth %d below %s\n", level, root.c_str());
        return 1;
    }
    std::mt19937 rng(seed);
    std::shuffle(targets.begin(), targets.end(), rng);

    compat::TheRemoteSetting() = compat::RemoteSetting::kAlways;
    compat::ThePollSettings().kernelBlind = true;
    const int64_t start = compat::NowNs();
    std::wstring wide(root.begin(), root.end());
    const HANDLE h = FindFirstChangeNotificationW(wide.c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
    if (h == INVALID_HANDLE_VALUE)
    {
        fprintf(stderr, "pollbench: the watch of %s failed: code %u\n", root.c_str(), GetLastError());
        return 1;
    }
    const int64_t setup = compat::NowNs() - start;

    const ThreadCount before = PollThread();
    const int64_t idleStart = compat::NowNs();
    const bool quiet = WaitForMultipleObjects(1, &h, FALSE, static_cast<DWORD>(idle * 1000)) == WAIT_TIMEOUT;
    const ThreadCount after = PollThread();
    const int64_t idleNs = compat::NowNs() - idleStart;

    std::uniform_real_distribution<double> pause(0.5, 0.5 + 2 * revisit);
    std::uniform_real_distribution<double> againPause(1.0, 5.0);
    std::vector<double> delays;
    std::vector<double> again;
    const auto change = [&](const std::string& dir, int n) {
        const std::string made = dir + "/pollbench" + std::to_string(n);
        const int64_t t = compat::NowNs();
        if (mkdir(made.c_str(), 0755) != 0)
            return -1.0;
        if (WaitForMultipleObjects(1, &h, FALSE, 120000) != WAIT_OBJECT_0)
            return -1.0;
        const double seconds = Seconds(compat::NowNs() - t);
        FindNextChangeNotification(h);
        return seconds;
    };
    for (int i = 0; i < changes; ++i)
    {
        const std::string& dir = targets[static_cast<size_t>(i) % targets.size()];
        usleep(static_cast<useconds_t>(pause(rng) * 1e6));
        delays.push_back(change(dir, 2 * i));
        usleep(static_cast<useconds_t>(againPause(rng) * 1e6));
        again.push_back(change(dir, 2 * i + 1));
    }

    printf("{\"root\": \"%s\", \"targets\": %zu, \"setup_ms\": %.2f, \"idle_s\": %.2f, \"idle_quiet\": %s, "
           "\"idle_cpu_ms\": %.3f, \"idle_share\": %.5f, \"idle_wakeups\": %ld",
           root.c_str(), targets.size(), static_cast<double>(setup) / 1e6, Seconds(idleNs), quiet ? "true" : "false",
           static_cast<double>(after.cpuNs - before.cpuNs) / 1e6,
           static_cast<double>(after.cpuNs - before.cpuNs) / static_cast<double>(idleNs),
           after.wakeups - before.wakeups);
    PrintList("delays_s", delays);
    PrintList("again_s", again);
    printf("}\n");
    FindCloseChangeNotification(h);
    return 0;
}
