// The tree suites' shapes and rounds, shared by the tmpfs suite and the
// filesystem rows.
#include "tree_shapes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "reliability.h"

// Handed to posix_spawnp, so that the tools run with the test's own environment.
extern char** environ;

namespace e2e {

using namespace testsupport;

// The changes counter feeds the summary line of RunTreeRounds; it plays no part in the verdict.
void Place::Mkdir(const std::string& rel)
{
    MakeDir(At(rel));
    ++changes;
}

// Walks the prefixes from the top: top/a/b is tried as top, top/a and top/a/b. Prefixes that exist
// are skipped and not counted, so a case may name a parent that is already there.
void Place::MkdirP(const std::string& rel)
{
    for (size_t slash = rel.find('/');; slash = rel.find('/', slash + 1))
    {
        const std::string prefix = rel.substr(0, slash);
        struct stat st;
        if (stat(At(prefix).c_str(), &st) != 0)
            Mkdir(prefix);
        if (slash == std::string::npos)
            return;
    }
}

void Place::Move(const std::string& from, const std::string& to)
{
    Rename(At(from), At(to));
    ++changes;
}

// Not counted in changes, which tallies operations on directories only.
void Place::File(const std::string& rel)
{
    WriteFile(At(rel), "content\n");
}

// Counts as one change, however many directories go with it.
void Place::RemoveAll(const std::string& rel)
{
    RemoveTree(At(rel));
    ++changes;
}

void Place::CopyAndRemove(const std::string& from, const std::string& to)
{
    Copy(At(from), At(to));
    RemoveAll(from);
}

// Takes full paths, unlike the other methods, because it calls itself on the paths it builds. Each
// directory is made before it is filled, so a watcher sees the copy grow from the top down. File
// contents are not carried over: each file is written anew with the same text that File writes.
void Place::Copy(const std::string& from, const std::string& to)
{
    MakeDir(to);
    ++changes;
    DIR* listing = opendir(from.c_str());
    ASSERT_NE(listing, nullptr) << from << ": " << strerror(errno);
    // The entries are collected and the listing closed before going deeper, so a deep tree does
    // not hold one open descriptor per level.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = readdir(listing))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        {
            bool directory = entry->d_type == DT_DIR;
            struct stat st;
            // Some filesystems do not fill in d_type and report DT_UNKNOWN; lstat settles those
            // entries.
            if (entry->d_type == DT_UNKNOWN && lstat((from + "/" + entry->d_name).c_str(), &st) == 0)
                directory = S_ISDIR(st.st_mode);
            entries.emplace_back(entry->d_name, directory);
        }
    closedir(listing);
    for (const auto& [name, directory] : entries)
    {
        if (directory)
            Copy(from + "/" + name, to + "/" + name);
        else
            WriteFile(to + "/" + name, "content\n");
    }
}

// Runs the real mv, which falls back to copying and removing when the two paths are on different
// filesystems. The -- keeps a path from being read as an option. The whole move counts as one
// change.
void Place::Mv(const std::string& from, const std::string& to)
{
    std::string why;
    EXPECT_TRUE(RunTool({"mv", "--", At(from), At(to)}, &why)) << why;
    ++changes;
}

// Returns 0 or an error number, as posix_spawn does, so callers pass the result to strerror and do
// not look at errno. The child reads from /dev/null and writes both its output streams to the
// given descriptor.
int Spawn(const std::vector<std::string>& argv, int output, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn
    // returns.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool RunTool(const std::vector<std::string>& argv, std::string* why)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the tool itself; the copies that Spawn puts on
    // descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        *why = std::string("pipe2: ") + strerror(errno);
        return false;
    }
    pid_t pid = 0;
    const int rc = Spawn(argv, pipeFds[1], &pid);
    // The parent's write end must go before the loop below, or read would never report the end of
    // the output.
    close(pipeFds[1]);
    std::string output;
    if (rc == 0)
    {
        char chunk[4096];
        ssize_t n;
        // The output is drained before waitpid: a tool that writes more than the pipe holds would
        // otherwise block and never exit.
        while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    std::string command;
    for (const std::string& arg : argv)
        command += (command.empty() ? "" : " ") + arg;
    // No child was started in this case, so there is none to wait for.
    if (rc != 0)
    {
        *why = command + ": " + strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *why = command + ": " + DescribeStatus(status) + (output.empty() ? "" : ": " + output);
    return false;
}

// Chain("top", 3) gives top/d0/d1/d2; a depth of 0 gives top itself.
std::string Chain(const std::string& top, int depth)
{
    std::string path = top;
    for (int i = 0; i < depth; ++i)
        path += "/d" + std::to_string(i);
    return path;
}

// The preparation of a case that needs no tree beforehand.
void Nothing(Place&) {}

// Each level gets a file, a side directory and the next level. Populate(p, "top/a", 2) makes
// file0, side0 and l0 in top/a, then file1, side1 and l1 in top/a/l0, and leaves l1 empty. Side
// directories thus end at side1, one less than the depth.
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

// The path of the level that Populate makes, so both must build the same names: Levels("top/a", 2)
// is top/a/l0/l1, and a depth of 0 gives rel back.
std::string Levels(const std::string& rel, int depth)
{
    std::string dir = rel;
    for (int i = 0; i < depth; ++i)
        dir += "/l" + std::to_string(i);
    return dir;
}

// Each row gives a name, the preparation, the steps of the burst, the directories that must be
// watched afterwards and those that must not be. Both lists are probed by making a directory in
// each entry, so every entry must exist once the burst is over. Rows start from emptied areas in
// the rounds and must not rely on what another row left.
const std::vector<TreeCase>& TreeShapes()
{
    static const std::vector<TreeCase> cases = {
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
             // q goes from top/p/q to top/m/q, and then its new parent moves under its old one, so
             // q ends at top/p/m/q.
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
             // The depths differ so that the swap shows: afterwards top/a has three levels and
             // top/b two, and the probe at Levels("top/a", 3) has a directory to work in only if
             // the names really changed places.
             Populate(p, "top/a", 2);
             Populate(p, "top/b", 3);
         },
         {[](Place& p) { p.Move("top/a", "top/t"); }, [](Place& p) { p.Move("top/b", "top/a"); },
          [](Place& p) { p.Move("top/t", "top/b"); }},
         {Levels("top/a", 3), Levels("top/b", 2), "top/a", "top/b"},
         {}},
        {"MovedDeepThenBackUp", [](Place& p) { Populate(p, "top/u", 3); },
         {[](Place& p) { p.Move("top/u", Levels("top/u2", 0)); }, [](Place& p) { p.Move("top/u2/l0", "top/v"); }},
         {"top/u2", "top/v", "top/v/l1/l2"},
         {}},
    };
    return cases;
}

// The directory itself stays, because later cases make and move things straight into it. The names
// are gathered before anything is removed, so the listing is not read while it changes.
void RemoveContents(const std::string& dir)
{
    DIR* listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir << ": " << strerror(errno);
    const std::vector<std::string> names = testsupport::EntryNames(listing);
    closedir(listing);
    for (const std::string& name : names)
        RemoveTree(dir + "/" + name);
}

namespace {

// The values index the two columns of byCase and missed in RunTreeRounds, so Live must stay 0 and
// Stopped 1.
enum class Mode { Live, Stopped };

// One case: its preparation, its burst (live or with the program stopped)
// and its probes, each stretch judged by the ledger.
void RunCase(const TreeCase& c, Mode mode, const std::string& what, Place& place, Session& session, long* probes,
             long* quietProbes)
{
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;
    c.prepare(place);
    // Sets the notices of the preparation apart, so that they can neither satisfy nor spoil the
    // burst.
    ASSERT_TRUE(ledger.Skip()) << what;
    if (mode == Mode::Stopped)
    {
        // While the program is stopped, the steps of the burst all pile up, and it meets them only
        // when the tree already has its final shape.
        program.Signal(SIGSTOP);
        // The signal takes effect some time after it is sent, so the state is polled; a step made
        // too early could still be seen live.
        const Clock::time_point end = Clock::now() + kDeadline;
        while (!observer.Stopped() && Clock::now() < end)
            usleep(100);
        ASSERT_TRUE(observer.Stopped()) << what << ": the program did not stop";
    }
    for (const Step& step : c.burst)
    {
        // Marked before every step, so the mark of the last one stands: in a burst of two, a
        // notice between the steps is not enough, and one must begin after the second was about to
        // start.
        ledger.Before(Kind::Tree);
        step(place);
    }
    // The program has to run again before Close, which waits for it to handle the burst and go
    // quiet.
    if (mode == Mode::Stopped)
        program.Signal(SIGCONT);
    ASSERT_TRUE(ledger.Close(what + ", the burst")) << program.Stderr();

    for (const std::string& dir : c.inside)
    {
        // Making and removing the probe are separate stretches, so each needs a notice of its own.
        // A directory whose watch was lost in the burst shows up here as a miss.
        ledger.Before(Kind::Tree);
        place.Mkdir(dir + "/probe");
        ASSERT_TRUE(ledger.Close(what + ", a directory made in " + dir));
        ledger.Before(Kind::Tree);
        ASSERT_EQ(rmdir(place.At(dir + "/probe").c_str()), 0) << strerror(errno);
        // Counted by hand, as the rmdir does not go through Place.
        ++place.changes;
        ASSERT_TRUE(ledger.Close(what + ", a directory removed in " + dir));
        ++*probes;
    }
    for (const std::string& dir : c.outside)
    {
        // No Before: any notice is a false one.
        place.Mkdir(dir + "/probe");
        ASSERT_TRUE(ledger.Close(what + ", a directory made in " + dir + ", out of reach"));
        ASSERT_EQ(rmdir(place.At(dir + "/probe").c_str()), 0) << strerror(errno);
        ++*quietProbes;
    }
}

}  // namespace

// Runs the once cases, then random rounds from run.cases, all against a single program, so state
// the program keeps from one case carries into the next. Misses and false notices only add up in
// the ledger and fail the test at the end; a fatal failure returns at once, without the summary.
void RunTreeRounds(const TreeRun& run)
{
    const char* const label = run.label.c_str();
    printf("%s: seed %llu (DIRWATCH_SEED=%llu repeats it), %ld rounds\n", label,
           static_cast<unsigned long long>(run.seed), static_cast<unsigned long long>(run.seed), run.rounds);
    fflush(stdout);
    // All choices come from this one generator. Adding, dropping or reordering a draw changes
    // every later case and mode, and an old seed then no longer repeats its run.
    std::mt19937_64 random(run.seed);

    Place place{run.base};
    // Areas that exist already are kept. The area named other is not made here, yet cleanUp opens
    // it, so it must exist by then, from the caller or from a case.
    for (const char* area : {"w", "top", "aside"})
    {
        struct stat st;
        if (stat(place.At(area).c_str(), &st) != 0)
            MakeDir(place.At(area));
    }
    ASSERT_FALSE(testing::Test::HasFailure());
    // The directory watch is on w, which the shapes above never touch, so a directory notice
    // during them counts as false.
    Session session(WatchLaunch(place.At("w"), run.identity), place.At("w"), run.root);
    ASSERT_TRUE(session.Start(run.label + " quiet moments by spells of silence"));
    Ledger& ledger = session.ledger;

    // An ASSERT inside the lambda leaves only the lambda, so each caller checks HasFatalFailure
    // afterwards. The same holds for RunCase.
    auto cleanUp = [&](const std::string& what) {
        // Everything below the three places goes.
        for (const char* area : {"top", "aside", "other"})
            RemoveContents(place.At(area));
        ASSERT_TRUE(ledger.Skip()) << what;
    };

    long probes = 0;
    long quietProbes = 0;
    long done = 0;
    long wrongBefore = 0;
    std::vector<long> onceWrong;
    for (const TreeCase& c : run.once)
    {
        const Mode mode = random() % 2 == 0 ? Mode::Live : Mode::Stopped;
        RunCase(c, mode, std::string("once ") + c.name + (mode == Mode::Live ? " (live)" : " (stopped)"), place,
                session, &probes, &quietProbes);
        if (testing::Test::HasFatalFailure())
            return;
        // The ledger keeps running totals, so a case's share is the difference: 3 wrong before it
        // and 5 after it make 2.
        onceWrong.push_back(ledger.Misses() + ledger.FalseNotices() - wrongBefore);
        wrongBefore = ledger.Misses() + ledger.FalseNotices();
    }
    if (!run.once.empty())
    {
        // Cleaned once after the whole group and not between its cases, so the once cases share
        // one tree and their names must not collide.
        cleanUp("after the cases run once");
        if (testing::Test::HasFatalFailure())
            return;
    }

    std::vector<std::array<long, 2>> byCase(run.cases.size());
    std::vector<std::array<long, 2>> missed(run.cases.size());
    // A miss does not stop the rounds, as it is no test failure until the verdict below; a failed
    // helper does.
    for (long round = 1; round <= run.rounds && !testing::Test::HasFailure(); ++round)
    {
        // At least one case is needed when there are rounds: with none, size() - 1 would wrap
        // round to a huge index.
        const size_t index = std::uniform_int_distribution<size_t>(0, run.cases.size() - 1)(random);
        const TreeCase& c = run.cases[index];
        const Mode mode = random() % 2 == 0 ? Mode::Live : Mode::Stopped;
        ++byCase[index][static_cast<int>(mode)];
        const std::string what = "round " + std::to_string(round) + " " + c.name +
                                 (mode == Mode::Live ? " (live)" : " (stopped)");
        RunCase(c, mode, what, place, session, &probes, &quietProbes);
        if (testing::Test::HasFatalFailure())
            return;
        cleanUp(what);
        if (testing::Test::HasFatalFailure())
            return;
        ++done;
        // Counts misses and false notices together, so the figure shown as wrong covers both.
        missed[index][static_cast<int>(mode)] += ledger.Misses() + ledger.FalseNotices() - wrongBefore;
        wrongBefore = ledger.Misses() + ledger.FalseNotices();
    }

    printf("%s: %ld rounds, %ld changes of the tree made; %ld directories checked inside the tree, %ld out "
           "of reach; notices: %ld tree, %ld directory; misses: %ld; false notices: %ld; tree root %s\n",
           label, done, place.changes, probes, quietProbes, ledger.Notices(Kind::Tree),
           ledger.Notices(Kind::Directory), ledger.Misses(), ledger.FalseNotices(), run.root.c_str());
    for (size_t i = 0; i < run.once.size(); ++i)
        printf("%s   %-32s once (%ld wrong)\n", label, run.once[i].name, onceWrong[i]);
    for (size_t i = 0; i < run.cases.size(); ++i)
        printf("%s   %-32s live %4ld (%ld wrong), stopped %4ld (%ld wrong)\n", label, run.cases[i].name,
               byCase[i][0], missed[i][0], byCase[i][1], missed[i][1]);
    fflush(stdout);
    // Comes after the summary is flushed, so the figures are printed even when the verdict fails
    // the test.
    ExpectNoMissNorFalseNotice(ledger, " (seed " + std::to_string(run.seed) + ")");
    // A program that handled every change is also expected to have written nothing to its standard
    // error.
    EXPECT_EQ(session.program.Stderr(), "");
}

}  // namespace e2e
