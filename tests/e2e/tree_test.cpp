// The tree stays complete: after each change of the tree's shape (a chain a
// hundred levels deep made at once, a directory moved in from another
// filesystem or from elsewhere in the tree, renamed, removed and made
// again...), a directory made in any directory of the new shape fires the
// tree watch, and one made where the tree no longer reaches fires nothing.
//
// Each round runs one case of the table, chosen by a seeded generator,
// either while the program runs or while it is stopped (SIGSTOP), so that
// it meets all of the case's events in one read. 1,000 rounds by default;
// DIRWATCH_TREE_ROUNDS sets their number (10,000 with DIRWATCH_LONG=1),
// DIRWATCH_SEED repeats a run.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "reliability.h"

extern char** environ;

namespace e2e {
namespace {

// Where a case works: `top` in the watched filesystem, `other` the mount
// point of a second tmpfs inside it (not watched: the tree watch does not
// descend into other mounts), `aside` a directory of the watched
// filesystem outside `top`. Paths in the table are relative to the case
// directory.
struct Place {
    std::string base;
    long changes = 0;

    std::string At(const std::string& rel) const { return base + "/" + rel; }
    void Mkdir(const std::string& rel)
    {
        MakeDir(At(rel));
        ++changes;
    }
    void MkdirP(const std::string& rel)
    {
        for (size_t slash = rel.find('/'); ; slash = rel.find('/', slash + 1))
        {
            const std::string prefix = rel.substr(0, slash);
            struct stat st;
            if (stat(At(prefix).c_str(), &st) != 0)
                Mkdir(prefix);
            if (slash == std::string::npos)
                return;
        }
    }
    void Move(const std::string& from, const std::string& to)
    {
        Rename(At(from), At(to));
        ++changes;
    }
    void File(const std::string& rel) { WriteFile(At(rel), "content\n"); }
    void RemoveAll(const std::string& rel)
    {
        RemoveTree(At(rel));
        ++changes;
    }
    // A move across filesystems as the system's tools make it: the subtree
    // copied (each directory made, then filled), then the original removed.
    void CopyAndRemove(const std::string& from, const std::string& to)
    {
        Copy(At(from), At(to));
        RemoveAll(from);
    }
    void Copy(const std::string& from, const std::string& to)
    {
        MakeDir(to);
        ++changes;
        DIR* listing = opendir(from.c_str());
        ASSERT_NE(listing, nullptr) << from << ": " << strerror(errno);
        std::vector<std::pair<std::string, bool>> entries;
        while (const dirent* entry = readdir(listing))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
        closedir(listing);
        for (const auto& [name, directory] : entries)
        {
            if (directory)
                Copy(from + "/" + name, to + "/" + name);
            else
                WriteFile(to + "/" + name, "content\n");
        }
    }
    // mv(1) itself, for a move across filesystems: it copies, then removes.
    void Mv(const std::string& from, const std::string& to)
    {
        const std::string source = At(from);
        const std::string target = At(to);
        const char* argv[] = {"mv", "--", source.c_str(), target.c_str(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "mv", nullptr, nullptr, const_cast<char* const*>(argv), environ);
        ASSERT_EQ(rc, 0) << "posix_spawnp mv: " << strerror(rc);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mv " << from << " " << to << ": "
                                                                    << DescribeStatus(status);
        ++changes;
    }
};

std::string Chain(const std::string& top, int depth)
{
    std::string path = top;
    for (int i = 0; i < depth; ++i)
        path += "/d" + std::to_string(i);
    return path;
}

using Step = std::function<void(Place&)>;

struct TreeCase {
    const char* name;
    Step prepare;                    // before the burst, its notices not judged
    std::vector<Step> burst;         // at once: each step one change of the tree's shape
    std::vector<std::string> inside;   // directories that must be watched afterwards
    std::vector<std::string> outside;  // directories whose changes must fire nothing
};

void Nothing(Place&) {}

// A subtree with files and directories at every level.
void Populate(Place& p, const std::string& rel, int depth)
{
    std::string dir = rel;
    p.MkdirP(dir);
    for (int i = 0; i < depth; ++i)
    {
        p.File(dir + "/file" + std::to_string(i));
        p.Mkdir(dir + "/side" + std::to_string(i));
        dir += "/l" + std::to_string(i);
        p.Mkdir(dir);
    }
}

std::string Levels(const std::string& rel, int depth)
{
    std::string dir = rel;
    for (int i = 0; i < depth; ++i)
        dir += "/l" + std::to_string(i);
    return dir;
}

const std::vector<TreeCase> kCases = {
    {"MkdirP100ThenInsideTheDeepest", Nothing,
     {[](Place& p) { p.MkdirP(Chain("top", 100)); }, [](Place& p) { p.Mkdir(Chain("top", 100) + "/e"); }},
     {Chain("top", 100) + "/e", Chain("top", 100), Chain("top", 50), "top/d0"},
     {}},
    // Across filesystems a move is a copy and a removal: each directory is
    // made, then filled, and the original removed.
    {"CopiedInFromAnotherFilesystem", [](Place& p) { Populate(p, "other/x", 6); },
     {[](Place& p) { p.CopyAndRemove("other/x", "top/x"); }},
     {"top/x", Levels("top/x", 6), Levels("top/x", 3) + "/side3", "top/x/side0"},
     {"other"}},
    // Across filesystems mv(1) makes each directory mode 0700, fills it, and
    // opens it up only at the end.
    {"MovedInFromAnotherFilesystem", [](Place& p) { Populate(p, "other/x", 6); },
     {[](Place& p) { p.Mv("other/x", "top/x"); }},
     {"top/x", Levels("top/x", 6), Levels("top/x", 3) + "/side3", "top/x/side0"},
     {"other"}},
    // Two changes in a row: the second changes the path of the first one's
    // directory before the program has seen either.
    {"RenamedThenItsParentRenamed", [](Place& p) { Populate(p, "top/a/x", 3); },
     {[](Place& p) { p.Move("top/a/x", "top/a/y"); }, [](Place& p) { p.Move("top/a", "top/b"); }},
     {"top/b", "top/b/y", Levels("top/b/y", 3)},
     {}},
    {"MadeThenItsParentRenamed", [](Place& p) { Populate(p, "top/a", 2); },
     {[](Place& p) { p.MkdirP("top/a/l0/new/deeper"); }, [](Place& p) { p.Move("top/a", "top/b"); }},
     {"top/b/l0/new", "top/b/l0/new/deeper", "top/b/l0/l1"},
     {}},
    {"MovedThenItsNewParentMoved",
     [](Place& p) {
         Populate(p, "top/p/q", 3);
         p.Mkdir("top/m");
     },
     {[](Place& p) { p.Move("top/p/q", "top/m/q"); }, [](Place& p) { p.Move("top/m", "top/p/m"); }},
     {"top/p/m/q", Levels("top/p/m/q", 3), "top/p"},
     {}},
    {"MovedUnderANewDirectory", [](Place& p) { Populate(p, "top/old", 3); },
     {[](Place& p) { p.Mkdir("top/n"); }, [](Place& p) { p.Move("top/old", "top/n/old"); }},
     {"top/n", "top/n/old", Levels("top/n/old", 3)},
     {}},
    {"MovedOutToAnotherFilesystem", [](Place& p) { Populate(p, "top/x", 4); },
     {[](Place& p) { p.Mv("top/x", "other/x"); }},
     {"top"},
     {"other/x", Levels("other/x", 4)}},
    {"MovedInFromElsewhereInTheTree", [](Place& p) { Populate(p, "aside/x", 6); },
     {[](Place& p) { p.Move("aside/x", "top/x"); }},
     {"top/x", Levels("top/x", 6), "aside"},
     {}},
    {"RenamedThenInside", [](Place& p) { Populate(p, "top/r", 4); },
     {[](Place& p) { p.Move("top/r", "top/r2"); }},
     {"top/r2", Levels("top/r2", 4), Levels("top/r2", 2) + "/side2"},
     {}},
    {"RemovedAndMadeAgainAtOnce", [](Place& p) { Populate(p, "top/g", 4); },
     {[](Place& p) { p.RemoveAll("top/g"); }, [](Place& p) { p.MkdirP(Levels("top/g", 4)); }},
     {"top/g", Levels("top/g", 4), Levels("top/g", 2)},
     {}},
    {"NamesSwapped",
     [](Place& p) {
         Populate(p, "top/a", 2);
         Populate(p, "top/b", 3);
     },
     {[](Place& p) { p.Move("top/a", "top/t"); }, [](Place& p) { p.Move("top/b", "top/a"); },
      [](Place& p) { p.Move("top/t", "top/b"); }},
     {Levels("top/a", 3), Levels("top/b", 2), "top/a", "top/b"},
     {}},
    {"MovedDeepThenBackUp", [](Place& p) { Populate(p, "top/u", 3); },
     {[](Place& p) { p.Move("top/u", Levels("top/u2", 0)); },
      [](Place& p) { p.Move("top/u2/l0", "top/v"); }},
     {"top/u2", "top/v", "top/v/l1/l2"},
     {}},
};

// Removes what a directory holds, leaving the directory (a mount point
// stays where it is).
void RemoveContents(const std::string& dir)
{
    DIR* listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir << ": " << strerror(errno);
    const std::vector<std::string> names = testsupport::EntryNames(listing);
    closedir(listing);
    for (const std::string& name : names)
        RemoveTree(dir + "/" + name);
}

enum class Mode { Live, Stopped };

class TreeComplete : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RequireIdentity(GetParam());
        if (IsSkipped() || HasFatalFailure())
            return;
        MakeDir(At("other"));
        MountTmpfs(At("other"), "16m");
    }
};

TEST_P(TreeComplete, EveryDirectoryOfTheNewShapeIsWatched)
{
    const uint64_t seed = SuiteSeed();
    const long rounds = EnvNumber("DIRWATCH_TREE_ROUNDS", LongRun() ? 10000 : 1000);
    printf("[tree] %s: seed %llu (DIRWATCH_SEED=%llu repeats it), %ld rounds\n", IdentityName(GetParam()),
           static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), rounds);
    fflush(stdout);
    std::mt19937_64 random(seed);

    Place place{Case()};
    MakeDir(At("w"));
    MakeDir(At("top"));
    MakeDir(At("aside"));
    Session session(WatchLaunch(At("w"), GetParam()), At("w"), MountPoint());
    ASSERT_TRUE(session.Start("[tree] quiet moments by spells of silence"));
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;

    std::vector<std::array<long, 2>> byCase(kCases.size());
    std::vector<std::array<long, 2>> missed(kCases.size());
    long wrongBefore = 0;
    long probes = 0;
    long quietProbes = 0;
    long done = 0;
    for (long round = 1; round <= rounds && !HasFailure(); ++round)
    {
        const size_t index = std::uniform_int_distribution<size_t>(0, kCases.size() - 1)(random);
        const TreeCase& c = kCases[index];
        const Mode mode = random() % 2 == 0 ? Mode::Live : Mode::Stopped;
        ++byCase[index][static_cast<int>(mode)];
        const std::string what = "round " + std::to_string(round) + " " + c.name +
                                 (mode == Mode::Live ? " (live)" : " (stopped)");

        c.prepare(place);
        ASSERT_TRUE(ledger.Skip()) << what;
        if (mode == Mode::Stopped)
        {
            program.Signal(SIGSTOP);
            const Clock::time_point end = Clock::now() + kDeadline;
            while (!observer.Stopped() && Clock::now() < end)
                usleep(100);
            ASSERT_TRUE(observer.Stopped()) << what << ": the program did not stop";
        }
        for (const Step& step : c.burst)
        {
            ledger.Before(Kind::Tree);
            step(place);
        }
        if (mode == Mode::Stopped)
            program.Signal(SIGCONT);
        ASSERT_TRUE(ledger.Close(what + ", the burst")) << program.Stderr();

        for (const std::string& dir : c.inside)
        {
            ledger.Before(Kind::Tree);
            place.Mkdir(dir + "/probe");
            ASSERT_TRUE(ledger.Close(what + ", a directory made in " + dir));
            ledger.Before(Kind::Tree);
            ASSERT_EQ(rmdir(At(dir + "/probe").c_str()), 0) << strerror(errno);
            ++place.changes;
            ASSERT_TRUE(ledger.Close(what + ", a directory removed in " + dir));
            ++probes;
        }
        for (const std::string& dir : c.outside)
        {
            // No Before: any notice is a false one.
            place.Mkdir(dir + "/probe");
            ASSERT_TRUE(ledger.Close(what + ", a directory made in " + dir + ", out of reach"));
            ASSERT_EQ(rmdir(At(dir + "/probe").c_str()), 0) << strerror(errno);
            ++quietProbes;
        }

        // Clean up: everything below the three places goes.
        for (const char* area : {"top", "aside", "other"})
            RemoveContents(At(area));
        ASSERT_TRUE(ledger.Skip()) << what;
        ++done;
        missed[index][static_cast<int>(mode)] += ledger.Misses() + ledger.FalseNotices() - wrongBefore;
        wrongBefore = ledger.Misses() + ledger.FalseNotices();
    }

    printf("[tree] %s: %ld rounds, %ld changes of the tree made; %ld directories checked inside the tree, %ld out "
           "of reach; notices: %ld tree, %ld directory; misses: %ld; false notices: %ld\n",
           IdentityName(GetParam()), done, place.changes, probes, quietProbes,
           ledger.Notices(Kind::Tree), ledger.Notices(Kind::Directory), ledger.Misses(), ledger.FalseNotices());
    for (size_t i = 0; i < kCases.size(); ++i)
        printf("[tree]   %-32s live %4ld (%ld wrong), stopped %4ld (%ld wrong)\n", kCases[i].name,
               byCase[i][0], missed[i][0], byCase[i][1], missed[i][1]);
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger, " (seed " + std::to_string(seed) + ")");
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Identities, TreeComplete, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

}  // namespace
}  // namespace e2e
