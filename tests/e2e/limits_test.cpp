// The program under resource limits, on a tree of about 100,000
// directories on a tmpfs of the test's own (made once for the test binary):
// the address space, the stack, the descriptors and the tasks of a pids
// cgroup (the threads it may make), each at values around the least it
// needs. At every value it either watches (a directory made deep in the
// tree is noticed) or ends with its report and status, never with a
// signal; where it watches, it watches at every larger value; and from the
// least that docs/limits.md states for the limit, it watches.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

constexpr rlim_t kKiB = 1024;
constexpr rlim_t kMiB = 1024 * 1024;
// The cgroup hierarchy of the pids controller: cgroup v1's, or v2's where
// it is the unified one.
const char* const kPidsHierarchies[] = {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"};

// The tree of the table: 10 × 100 × 100 directories below its root, on a
// tmpfs of its own, made on first use and kept for every row.
class LimitsTree {
public:
    static LimitsTree& Get()
    {
        static LimitsTree tree;
        return tree;
    }

    // "" once the tree is there, else why not.
    const std::string& Problem() const { return problem_; }
    const std::string& Root() const { return root_; }
    // A directory of its deepest level.
    std::string Deep() const { return root_ + "/9/99/99"; }

private:
    LimitsTree()
    {
        root_ = MountPoint() + "/limits";
        if (mkdir(root_.c_str(), 0755) != 0 ||
            mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,nr_inodes=200000") != 0)
        {
            problem_ = "tmpfs at " + root_ + ": " + strerror(errno);
            return;
        }
        std::string path;
        for (int a = 0; a < 10 && problem_.empty(); ++a)
            for (int b = 0; b < 100 && problem_.empty(); ++b)
                for (int c = -1; c < 100 && problem_.empty(); ++c)
                {
                    path = root_ + "/" + std::to_string(a);
                    if (b == 0 && c == -1)
                        Make(path);
                    path += "/" + std::to_string(b);
                    if (c >= 0)
                        path += "/" + std::to_string(c);
                    Make(path);
                }
    }

    void Make(const std::string& path)
    {
        if (mkdir(path.c_str(), 0755) != 0)
            problem_ = "mkdir " + path + ": " + strerror(errno);
    }

    std::string root_;
    std::string problem_;
};

// A pids cgroup of the test's own, for the program's tasks: "" once made,
// else why not.
class PidsGroup {
public:
    PidsGroup()
    {
        for (const char* lpHierarchy : kPidsHierarchies)
        {
            const std::string hierarchy = lpHierarchy;
            if (access((hierarchy + "/cgroup.procs").c_str(), W_OK) != 0 ||
                (hierarchy == "/sys/fs/cgroup" && !Holds(hierarchy + "/cgroup.subtree_control", "pids")))
                continue;
            path_ = hierarchy + "/dirwatch-limits-" + std::to_string(getpid());
            if (mkdir(path_.c_str(), 0755) == 0)
                return;
            problem_ = "mkdir " + path_ + ": " + strerror(errno);
            path_.clear();
            return;
        }
        problem_ = "no pids cgroup can be made here (neither cgroup v1's pids controller nor v2's is writable)";
    }
    ~PidsGroup()
    {
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    PidsGroup(const PidsGroup&) = delete;
    PidsGroup& operator=(const PidsGroup&) = delete;

    const std::string& Problem() const { return problem_; }
    // Where a task writes "0" to join it; pids.max takes the limit.
    std::string Procs() const { return path_ + "/cgroup.procs"; }
    bool SetMax(rlim_t tasks) const
    {
        const std::string text = tasks == RLIM_INFINITY ? "max" : std::to_string(tasks);
        const int fd = open((path_ + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    }

private:
    static bool Holds(const std::string& file, const std::string& word)
    {
        char text[256] = {};
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        return n > 0 && strstr(text, word.c_str()) != nullptr;
    }

    std::string path_;
    std::string problem_;
};

enum class Limit { AddressSpace, Stack, Descriptors, Tasks };

struct LimitRow {
    const char* name;
    Limit limit;
    std::vector<rlim_t> values;  // ascending
    rlim_t least;                // from here on it must watch (docs/limits.md's figure)
    rlim_t unit;                 // for the messages
    const char* unitName;
};

// What a run came to.
struct Outcome {
    bool bWatches = false;
    bool bReported = false;  // ended with its report and status
    std::string detail;
};

// The program's own reports when a limit leaves it no way to work: a watch
// of root (the watched directory, the root of its tree too) that cannot be
// made (4: descriptors, 8: memory), after the line that names it, or no
// stack to start on.
bool IsReport(const std::string& err, int status, const std::string& root)
{
    if (!WIFEXITED(status))
        return false;
    const int code = WEXITSTATUS(status);
    const char* lpText = code == 4 ? kCannotOpen : code == 8 ? kNoMemory : nullptr;
    if (lpText == nullptr)
        return false;
    for (const char* lpLabel : {kFirstWatch, kTreeWatch})
        if (err == NamedReport(root, code == 4 ? EMFILE : ENOMEM, lpLabel, static_cast<unsigned>(code), lpText))
            return true;
    return code == 8 && err == "dirwatch: no memory for the program's stack of 1 MiB: Cannot allocate memory\n";
}

// Too little address space for even the system's dynamic loader to map
// the libraries: its own report, and status 127.
bool IsLoaderReport(const std::string& err, int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 &&
           err.find(": error while loading shared libraries: ") != std::string::npos;
}

class Limits : public IdentityRowTest<LimitRow> {
protected:
    Outcome Run(const LimitRow& row, rlim_t value, const PidsGroup* group)
    {
        const LimitsTree& tree = LimitsTree::Get();
        Launch launch;
        launch.args = {tree.Root()};
        launch.identity = GetParam().identity;
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at exit needs a descriptor that a program out of
        // them does not have.
        if (row.limit == Limit::Descriptors)
            launch.env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
        const std::string procs = group != nullptr ? group->Procs() : std::string();
        const int resource = row.limit == Limit::AddressSpace ? RLIMIT_AS
                             : row.limit == Limit::Stack     ? RLIMIT_STACK
                                                             : RLIMIT_NOFILE;
        const bool bRlimit = row.limit != Limit::Tasks;
        launch.inChild = [bRlimit, resource, value, procs] {
            if (!procs.empty())
            {
                const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, "0", 1) != 1)
                    _exit(121);
                close(fd);
            }
            if (!bRlimit)
                return;
            if (resource == RLIMIT_NOFILE)
                CloseInheritedDescriptors();
            const rlimit rl{value, value};
            if (setrlimit(resource, &rl) != 0)
                _exit(120);
        };
        Outcome outcome;
        Program program(launch);
        if (!program.Started())
        {
            outcome.detail = program.StartError();
            return outcome;
        }
        for (const Clock::time_point end = Clock::now() + kDeadline; Clock::now() < end;)
        {
            program.Read(20);
            if (!program.Running() || program.Stdout().size() >= strlen(kWaiting))
                break;
        }
        if (program.Running())
        {
            const testing::AssertionResult waiting = program.Expect(Pattern().Then(kWaiting));
            const std::string made = tree.Deep() + "/new";
            MakeDir(made);
            const testing::AssertionResult noticed = program.Expect(Pattern().Then(TreeFired(tree.Root())));
            rmdir(made.c_str());
            outcome.bWatches = waiting && noticed;
            if (!outcome.bWatches)
                outcome.detail = std::string(waiting ? noticed.message() : waiting.message()) + ", stderr \"" +
                                 program.Stderr() + "\"";
            program.Kill();
            return outcome;
        }
        int status = 0;
        if (!program.WaitExit(&status))
        {
            outcome.detail = "it did not end";
            return outcome;
        }
        outcome.bReported =
            program.Stdout().empty() && (IsReport(program.Stderr(), status, tree.Root()) || IsLoaderReport(program.Stderr(), status));
        outcome.detail = DescribeStatus(status) + ", stdout \"" + program.Stdout() + "\", stderr \"" +
                         program.Stderr() + "\"";
        return outcome;
    }
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers reserve terabytes of address space for their shadow.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::vector<LimitRow>& Rows()
{
    static const std::vector<LimitRow> rows = [] {
        std::vector<LimitRow> all = {
            {"AddressSpace", Limit::AddressSpace,
             {4 * kMiB, 8 * kMiB, 10 * kMiB, 11 * kMiB, 12 * kMiB, 13 * kMiB, 14 * kMiB, 16 * kMiB, 24 * kMiB,
              32 * kMiB, 64 * kMiB, 96 * kMiB, 128 * kMiB, 160 * kMiB, 192 * kMiB, 256 * kMiB, 384 * kMiB,
              1024 * kMiB},
             16 * kMiB, kMiB, "MiB"},
            // Below about 20 KiB the system's dynamic loader itself may fault
            // now and then, before the program has started (a run in 50
            // at 16 KiB, mapping the C library).
            {"Stack", Limit::Stack, {24 * kKiB, 32 * kKiB, 64 * kKiB, 128 * kKiB, 256 * kKiB, 1024 * kKiB, 8192 * kKiB},
             24 * kKiB, kKiB, "KiB"},
            {"Descriptors", Limit::Descriptors, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 24, 64, 1024}, 8, 1, ""},
            {"Tasks", Limit::Tasks, {1, 2, 3, 4, 6, 10, 32, RLIM_INFINITY}, 1, 1, ""},
        };
        std::vector<LimitRow> rows;
        for (LimitRow& row : all)
        {
            if (kSanitized && row.limit == Limit::AddressSpace)
                continue;
            rows.push_back(row);
        }
        return rows;
    }();
    return rows;
}

std::string Shown(const LimitRow& row, rlim_t value)
{
    if (value == RLIM_INFINITY)
        return "unlimited";
    return std::to_string(value / row.unit) + (row.unitName[0] != '\0' ? std::string(" ") + row.unitName : "");
}

TEST_P(Limits, WatchesOrReportsAndWorksAtEveryLargerValue)
{
    const LimitRow& row = *GetParam().row;
    const LimitsTree& tree = LimitsTree::Get();
    ASSERT_EQ(tree.Problem(), "");
    std::unique_ptr<PidsGroup> group;
    if (row.limit == Limit::Tasks)
    {
        group = std::make_unique<PidsGroup>();
        if (!group->Problem().empty())
            SUPPORT_SKIP_OR_FAIL(group->Problem());
    }

    std::string seen;
    rlim_t firstWatching = 0;
    bool bWatched = false;
    for (const rlim_t value : row.values)
    {
        if (group != nullptr)
        {
            ASSERT_TRUE(group->SetMax(value)) << "pids.max: " << strerror(errno);
        }
        const Outcome outcome = Run(row, value, group.get());
        seen += " " + Shown(row, value) + (outcome.bWatches ? ": watches;" : outcome.bReported ? ": report;" : ": ?;");
        const std::string at = std::string(row.name) + " at " + Shown(row, value);
        EXPECT_TRUE(outcome.bWatches || outcome.bReported)
            << at << ": neither watches nor ends with its report: "
            << outcome.detail;
        EXPECT_TRUE(outcome.bWatches || !bWatched)
            << at << ": it watched at " << Shown(row, firstWatching) << " but not here: " << outcome.detail;
        EXPECT_TRUE(outcome.bWatches || value < row.least)
            << at << ": at or above the least it needs (" << Shown(row, row.least)
            << "), it does not watch: " << outcome.detail;
        if (outcome.bWatches && !bWatched)
        {
            bWatched = true;
            firstWatching = value;
        }
    }
    printf("[limits] %s %s:%s\n", IdentityName(GetParam().identity), row.name, seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, Limits, testing::ValuesIn(Cases(Rows())), CaseName());

}  // namespace
}  // namespace e2e
