// No lost change: a seeded, reproducible stress of file and directory
// changes made at random moments in the watched directory and deep in the
// tree, while the test reads the program's output at its own pace (at times
// not at all, so that the program waits in its write between the wait that
// returned and the re-arm).
//
// The changes come in rounds; each round ends in a quiet moment (the
// program has nothing left to print). Then, for each kind of notice:
//   - when the round made changes of that kind, a notice of that kind began
//     at or after the point of the output reached just before the last of
//     them (a miss otherwise);
//   - when it made none, no notice of that kind came (a false notice).
// Window probes make a change while the program is known to be blocked in
// writing a notice (the wait has returned, the re-arm not yet begun) or the
// waiting line (re-armed, not yet waiting); a notice of the probe's kind
// must then follow the line being written.
//
// DIRWATCH_SEED repeats a run's sequence of changes; DIRWATCH_STRESS_CHANGES
// sets their number (20,000 by default, 200,000 with DIRWATCH_LONG=1).
//
// The same stress also runs loaded: as uid 65534, on two processors, beside
// a busy neighbour of the same user that makes and removes directories by
// the hundred thousand on a tmpfs of its own and holds inotify watches on
// some (from the same per-user count as the program's). Short by default
// (3,000 changes); DIRWATCH_LOADED=1 makes it 1,000,000.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "reliability.h"

namespace e2e {

using namespace testsupport;

namespace {

constexpr int kChainDepth = 12;
constexpr size_t kMaxDynamic = 160;
constexpr size_t kMaxWatchedFiles = 60;

void Must(int rc, const std::string& what)
{
    if (rc != 0)
        ADD_FAILURE() << what << ": " << strerror(errno);
}

// The directories and files the stress changes, as the test believes them
// to be; each change keeps the belief true (a failed call is a test fault).
class World {
public:
    World(const std::string& base, uint64_t seed, bool subtreeMoves)
        : base_(base), random_(seed), subtreeMoves_(subtreeMoves)
    {
        MakeDir(At("w"));
        std::string chain = "tree";
        MakeDir(At(chain));
        anchors_.push_back(chain);
        for (int i = 0; i < kChainDepth; ++i)
        {
            chain += "/c" + std::to_string(i);
            MakeDir(At(chain));
            anchors_.push_back(chain);
        }
        deepFiles_ = chain + "/files";
        MakeDir(At(deepFiles_));
        anchors_.push_back("w");
        anchors_.push_back(deepFiles_);
        for (int i = 0; i < 20; ++i)
        {
            WriteFile(At(NewWatchedFile()), "text\n");
            WriteFile(At(NewDeepFile()), "text\n");
        }
    }

    std::mt19937_64& Random() { return random_; }
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    std::string At(const std::string& rel) const { return base_ + "/" + rel; }

    // One change of the kind; returns how many changes it made.
    int FileChange()
    {
        switch (watchedFiles_.empty() ? 0 : Pick(watchedFiles_.size() >= kMaxWatchedFiles ? 5 : 6))
        {
        case 0:
        default: {
            const std::string file = NewWatchedFile();
            last_ = "create " + file;
            const int fd = open(At(file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            Must(fd < 0 ? -1 : close(fd), last_);
            return 1;
        }
        case 1:
            last_ = "unlink " + TakeWatchedFile();
            Must(unlink(At(last_.substr(7)).c_str()), last_);
            return 1;
        case 2: {
            const std::string from = TakeWatchedFile();
            const std::string to = NewWatchedFile();
            last_ = "rename " + from + " " + to;
            Must(rename(At(from).c_str(), At(to).c_str()), last_);
            return 1;
        }
        case 3: {
            if (deepFilesList_.empty())
                return FileChange();
            const std::string from = TakeDeepFile();
            const std::string to = NewWatchedFile();
            last_ = "rename " + from + " " + to;
            Must(rename(At(from).c_str(), At(to).c_str()), last_);
            return 1;
        }
        case 4: {
            const std::string from = TakeWatchedFile();
            const std::string to = NewDeepFile();
            last_ = "rename " + from + " " + to;
            Must(rename(At(from).c_str(), At(to).c_str()), last_);
            return 1;
        }
        case 5:
            last_ = "symlink " + NewWatchedFile();
            Must(symlink("target", At(last_.substr(8)).c_str()), last_);
            return 1;
        }
    }

    int DirectoryChange()
    {
        if (dynamic_.empty())
        {
            last_ = "mkdir " + NewDirectoryUnder(AnyDirectory());
            Must(mkdir(At(last_.substr(6)).c_str(), 0755), last_);
            return 1;
        }
        size_t choice = Pick(5);
        if (dynamic_.size() >= kMaxDynamic && (choice == 0 || choice == 4))
            choice = 1;
        switch (choice)
        {
        case 0:
        default: {
            last_ = "mkdir " + NewDirectoryUnder(AnyDirectory());
            Must(mkdir(At(last_.substr(6)).c_str(), 0755), last_);
            return 1;
        }
        case 1:
            return RemoveLeaf();
        case 2: {
            // Renamed where it is.
            const std::string from = AnyMovable();
            const std::string to = from.substr(0, from.rfind('/')) + "/n" + std::to_string(++names_);
            last_ = "rename " + from + " " + to;
            Must(rename(At(from).c_str(), At(to).c_str()), last_);
            Move(from, to);
            return 1;
        }
        case 3: {
            // Moved under another directory, not into its own subtree.
            const std::string from = AnyMovable();
            std::string parent;
            for (int tries = 0; tries < 8 && parent.empty(); ++tries)
            {
                parent = subtreeMoves_ ? AnyDirectory() : anchors_[Pick(anchors_.size())];
                if (parent == from || parent.rfind(from + "/", 0) == 0 || parent.size() > 600)
                    parent.clear();
            }
            if (parent.empty())
                return RemoveLeaf();
            const std::string to = parent + "/n" + std::to_string(++names_);
            last_ = "rename " + from + " " + to;
            Must(rename(At(from).c_str(), At(to).c_str()), last_);
            Move(from, to);
            return 1;
        }
        case 4: {
            // mkdir -p: a short chain at once.
            std::string parent = AnyDirectory();
            const int depth = 2 + static_cast<int>(Pick(3));
            for (int i = 0; i < depth; ++i)
            {
                parent = NewDirectoryUnder(parent);
                last_ = "mkdir " + parent;
                Must(mkdir(At(parent).c_str(), 0755), last_);
            }
            return depth;
        }
        }
    }

    // Changes neither watch may answer.
    int NeutralChange()
    {
        switch (Pick(6))
        {
        case 0:
        default:
            WriteFile(At(NewDeepFile()), "");
            return 1;
        case 1:
            if (deepFilesList_.empty())
                return NeutralChange();
            Must(unlink(At(TakeDeepFile()).c_str()), "unlink deep");
            return 1;
        case 2: {
            if (watchedFiles_.empty())
                return NeutralChange();
            const int fd = open(At(watchedFiles_[Pick(watchedFiles_.size())]).c_str(),
                                O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
            {
                if (write(fd, "more\n", 5) != 5)
                    ADD_FAILURE() << "append: " << strerror(errno);
                close(fd);
            }
            else if (errno != ELOOP)
                ADD_FAILURE() << "open to append: " << strerror(errno);
            return 1;
        }
        case 3:
            if (watchedFiles_.empty())
                return NeutralChange();
            // fchmodat on a symlink is refused; a file keeps its name.
            (void)fchmodat(AT_FDCWD, At(watchedFiles_[Pick(watchedFiles_.size())]).c_str(), 0600, 0);
            return 1;
        case 4:
            Must(utimensat(AT_FDCWD, At(AnyDirectory()).c_str(), nullptr, 0), "touch directory");
            return 1;
        case 5: {
            // A file made and removed again in a directory of the tree.
            const std::string file = AnyDirectory() + "/x" + std::to_string(++names_);
            if (file.rfind("w/", 0) == 0)
                return NeutralChange();
            WriteFile(At(file), "");
            Must(unlink(At(file).c_str()), "unlink in tree");
            return 2;
        }
        }
    }

    size_t DynamicCount() const { return dynamic_.size(); }
    // The last change of a kind that fires a watch, for the messages.
    const std::string& Last() const { return last_; }

private:
    std::string NewWatchedFile()
    {
        watchedFiles_.push_back("w/f" + std::to_string(++names_));
        return watchedFiles_.back();
    }
    std::string TakeWatchedFile()
    {
        const size_t i = Pick(watchedFiles_.size());
        std::string name = watchedFiles_[i];
        watchedFiles_[i] = watchedFiles_.back();
        watchedFiles_.pop_back();
        return name;
    }
    std::string NewDeepFile()
    {
        deepFilesList_.push_back(deepFiles_ + "/g" + std::to_string(++names_));
        return deepFilesList_.back();
    }
    std::string TakeDeepFile()
    {
        const size_t i = Pick(deepFilesList_.size());
        std::string name = deepFilesList_[i];
        deepFilesList_[i] = deepFilesList_.back();
        deepFilesList_.pop_back();
        return name;
    }
    std::string AnyDirectory()
    {
        const size_t i = Pick(anchors_.size() + dynamic_.size());
        if (i < anchors_.size())
            return anchors_[i];
        return *std::next(dynamic_.begin(), static_cast<long>(i - anchors_.size()));
    }
    std::string NewDirectoryUnder(const std::string& parent)
    {
        std::string dir = parent + "/n" + std::to_string(++names_);
        dynamic_.insert(dir);
        return dir;
    }
    // The names sort so that a directory's subtree follows it at once: names
    // hold no byte below '/'.
    bool IsLeaf(std::set<std::string>::const_iterator it) const
    {
        const auto next = std::next(it);
        return next == dynamic_.end() || next->rfind(*it + "/", 0) != 0;
    }
    std::set<std::string>::iterator AnyLeafIterator()
    {
        auto it = std::next(dynamic_.begin(), static_cast<long>(Pick(dynamic_.size())));
        while (!IsLeaf(it))
            ++it;
        return it;
    }
    // What a rename or a move takes: any directory of the stress where
    // whole subtrees move, else one without subdirectories, and then only
    // under the fixed directories.
    std::string AnyMovable()
    {
        if (subtreeMoves_)
            return *std::next(dynamic_.begin(), static_cast<long>(Pick(dynamic_.size())));
        return *AnyLeafIterator();
    }
    int RemoveLeaf()
    {
        const auto it = AnyLeafIterator();
        last_ = "rmdir " + *it;
        Must(rmdir(At(*it).c_str()), last_);
        dynamic_.erase(it);
        return 1;
    }
    void Move(const std::string& from, const std::string& to)
    {
        std::vector<std::string> moved;
        for (auto it = dynamic_.lower_bound(from); it != dynamic_.end() && (*it == from || it->rfind(from + "/", 0) == 0);)
        {
            moved.push_back(to + it->substr(from.size()));
            it = dynamic_.erase(it);
        }
        dynamic_.insert(moved.begin(), moved.end());
    }

    std::string base_;
    std::mt19937_64 random_;
    bool subtreeMoves_;
    std::vector<std::string> anchors_;
    std::string deepFiles_;
    std::set<std::string> dynamic_;
    std::vector<std::string> watchedFiles_;
    std::vector<std::string> deepFilesList_;
    unsigned long names_ = 0;
    std::string last_;
};

struct Figures {
    long changes[3] = {};  // file names in the watched directory, directory names, neither
    long rounds = 0;
    long slowRounds = 0;
    long noticeWindowProbes = 0;
    long waitingWindowProbes = 0;
};

// What every round of a stress works with: the world it changes, the
// program that watches it and what judges its notices, the figures, and
// the lengths of the program's lines (a write blocked at one of them is
// the program's).
struct StressState {
    World& world;
    Program& program;
    Observer& observer;
    Ledger& ledger;
    Figures& figures;
    size_t noticeBytes[kKinds];
    size_t waitingBytes;
    long made = 0;
};

// One round of a stress: a burst of changes of the kinds it favours, read
// as they come or slowly, on every fourth round a change made while a line
// is being written (Probe), and the ledger's verdict on it all (Close).
class StressRound {
public:
    explicit StressRound(StressState& state) : state_(state), world_(state.world)
    {
        ++state_.figures.rounds;
        kinds_[0] = world_.Chance(0.6);
        kinds_[1] = world_.Chance(0.6);
        kinds_[2] = world_.Chance(0.4);
        forced_ = static_cast<int>(world_.Pick(3));
        slow_ = world_.Chance(0.15);
        state_.figures.slowRounds += slow_;
        probe_ = state_.observer.Precise() && state_.figures.rounds % 4 == 0;
        count_ = 1 + static_cast<long>(world_.Pick(40));
    }

    void Burst()
    {
        for (long i = 0; i < count_; ++i)
        {
            int kind = static_cast<int>(world_.Pick(3));
            for (int tries = 0; tries < 3 && !kinds_[kind] && kind != forced_; ++tries)
                kind = (kind + 1) % 3;
            Change(kind);
            Pace();
            if (!slow_)
                state_.program.Read(0);
        }
    }

    // Fills the pipe with firings of one kind until the program is blocked
    // writing a line, then changes something while it is.
    void Probe()
    {
        if (!probe_)
            return;
        const int fill = static_cast<int>(state_.figures.rounds / 4 % 2);
        bool probed = false;
        for (int i = 0; i < 2000 && !probed && !testing::Test::HasFatalFailure() && state_.program.Running(); ++i)
        {
            Change(fill);
            const long blocked = BlockedWrite();
            if (blocked < 0)
                continue;
            const bool atNotice = static_cast<size_t>(blocked) == state_.noticeBytes[0] ||
                                  static_cast<size_t>(blocked) == state_.noticeBytes[1];
            if (!atNotice && static_cast<size_t>(blocked) != state_.waitingBytes)
            {
                ADD_FAILURE() << "blocked in a write of " << blocked << " bytes, not a line of the program";
                break;
            }
            // The line being written comes first; the probe's notice
            // must come after it.
            const size_t after = state_.observer.Written() + static_cast<size_t>(blocked);
            const int kind = static_cast<int>(world_.Pick(kKinds));
            Change(kind);
            state_.ledger.Before(static_cast<Kind>(kind), after);
            last_[kind] += atNotice ? " (probe while a notice was being written)"
                                    : " (probe while the waiting line was being written)";
            (atNotice ? state_.figures.noticeWindowProbes : state_.figures.waitingWindowProbes)++;
            probed = true;
        }
        // A program that ended is the round's failure (its close says so).
        if (!probed && state_.program.Running())
            ADD_FAILURE() << "the pipe never filled: no window probe in round " << state_.figures.rounds;
    }

    // Whether the ledger found every change noticed and nothing else.
    bool Close()
    {
        const std::string what = "round " + std::to_string(state_.figures.rounds) + " (last " + last_[0] +
                                 "; last " + last_[1] + ")";
        const testing::AssertionResult closed = state_.ledger.Close(what);
        if (!closed)
            ADD_FAILURE() << closed.message();
        return closed;
    }

private:
    void Change(int kind)
    {
        if (kind < kKinds)
            state_.ledger.Before(static_cast<Kind>(kind));
        const int n = kind == 0 ? world_.FileChange() : kind == 1 ? world_.DirectoryChange() : world_.NeutralChange();
        state_.figures.changes[kind] += n;
        state_.made += n;
        if (kind < kKinds)
            last_[kind] = std::string(KindName(static_cast<Kind>(kind))) + " change " + std::to_string(state_.made) +
                          ": " + world_.Last();
    }

    void Pace()
    {
        const double p = std::uniform_real_distribution<double>(0, 1)(world_.Random());
        if (p < 0.6)
            return;
        if (p < 0.85)
            sched_yield();
        else if (p < 0.97)
            usleep(1 + static_cast<useconds_t>(world_.Pick(300)));
        else
            usleep(1000 + static_cast<useconds_t>(world_.Pick(4000)));
    }

    // The bytes of the write the program is blocked in, within 5 s; -1
    // where it is not blocked, or waits for changes.
    long BlockedWrite()
    {
        long blocked = -1;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && state_.program.Running())
        {
            blocked = state_.observer.BlockedWriteBytes();
            if (blocked >= 0 || state_.observer.WaitingForChanges())
                break;
            sched_yield();
        }
        return blocked;
    }

    StressState& state_;
    World& world_;
    // The last change of each kind, for the messages.
    std::string last_[kKinds];
    bool kinds_[3] = {};
    int forced_ = 0;
    bool slow_ = false;
    bool probe_ = false;
    long count_ = 0;
};

class StressTest : public SandboxTest {
protected:
    // The stress of `target` changes with the program run as identity;
    // `name` heads its lines.
    void Run(Identity identity, long target, const std::string& name);
};

class Stress : public StressTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        StressTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(GetParam());
    }
};

TEST_P(Stress, NoChangeIsLost)
{
    Run(GetParam(), EnvNumber("DIRWATCH_STRESS_CHANGES", LongRun() ? 200000 : 20000), IdentityName(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Identities, Stress, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

// The program's launch for a stress: its output through a pipe of one
// page, which a few dozen lines fill, and a line in walkLog for each walk
// of the whole tree it makes again, with why: lost events, or a directory
// that only such a walk can place.
Launch StressLaunch(const std::string& typed, Identity identity, const std::string& walkLog)
{
    Launch launch = WatchLaunch(typed, identity);
    launch.stdoutPipeBytes = 4096;
    WriteFile(walkLog, "");
    ChangeMode(walkLog, 0666);
    launch.env.push_back("DIRWATCH_WALK_LOG=" + walkLog);
    return launch;
}

// The figures of a stress, and the walks of the whole tree it cost.
void ReportStress(const std::string& name, const Figures& figures, const Ledger& ledger, const Observer& observer,
                  const std::string& walkLog)
{
    const long total = figures.changes[0] + figures.changes[1] + figures.changes[2];
    printf("[stress] %s: %ld changes in %ld rounds (%ld file names in the watched directory, %ld directory names, "
           "%ld of neither kind), %ld rounds read slowly, %ld probes while a notice was being written and %ld "
           "while the waiting line was; notices: %ld directory, %ld tree; misses: %ld; false notices: %ld; "
           "quiet moments: %ld seen inside the program, %ld by silence\n",
           name.c_str(), total, figures.rounds, figures.changes[0], figures.changes[1],
           figures.changes[2], figures.slowRounds, figures.noticeWindowProbes, figures.waitingWindowProbes,
           ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree), ledger.Misses(), ledger.FalseNotices(),
           observer.PreciseSettles(), observer.TimedSettles());
    const std::string walks = testsupport::ReadFileText(walkLog);
    auto lines = [&walks](const std::string& line) {
        long n = 0;
        for (size_t at = walks.find(line); at != std::string::npos; at = walks.find(line, at + 1))
            ++n;
        return n;
    };
    printf("[stress] %s: walks of the whole tree again: %ld after lost events, %ld for a directory in doubt\n",
           name.c_str(), lines("events lost\n"), lines("in doubt\n"));
    fflush(stdout);
}

void StressTest::Run(Identity identity, long target, const std::string& name)
{
    const uint64_t seed = SuiteSeed();
    printf("[stress] %s: seed %llu (DIRWATCH_SEED=%llu repeats it), %ld changes\n", name.c_str(),
           static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), target);
    fflush(stdout);

    World world(Case(), seed, true);
    ASSERT_FALSE(HasFailure());
    const std::string typed = At("w");
    const std::string root = MountPoint();
    const std::string walkLog = At("walks.log");
    Session session(StressLaunch(typed, identity, walkLog), typed, root);
    ASSERT_TRUE(session.Start("[stress] quiet moments by spells of silence, no window probes"));
    Program& program = session.program;

    Figures figures;
    StressState state{world, program, session.observer, session.ledger, figures,
                      {DirectoryNotice(typed).size(), TreeNotice(root).size()}, strlen(kWaiting)};
    ASSERT_NE(state.noticeBytes[0], state.noticeBytes[1]);
    ASSERT_NE(state.noticeBytes[0], state.waitingBytes);
    ASSERT_NE(state.noticeBytes[1], state.waitingBytes);

    while (state.made < target && !HasFatalFailure())
    {
        StressRound round(state);
        round.Burst();
        round.Probe();
        if (!round.Close())
            break;
    }

    ReportStress(name, figures, session.ledger, session.observer, walkLog);
    const long total = figures.changes[0] + figures.changes[1] + figures.changes[2];
    ExpectNoMissNorFalseNotice(session.ledger, " (seed " + std::to_string(seed) + ")");
    EXPECT_GE(total, target);
    EXPECT_TRUE(program.Running()) << program.Stderr();
    EXPECT_EQ(program.Stderr(), "");
}

// The busy neighbour: a process of uid 65534 that makes `count`
// directories on a tmpfs of its own, a hundred to a parent, with an inotify
// watch on each parent, then removes them and lets its watches go, over and
// over until it is killed. Where the program runs beside it, the kernel
// spends its time on the neighbour's directories (and, once they are
// removed, on freeing them), and the per-user count of inotify watches that
// both draw on moves.
class Neighbour {
public:
    explicit Neighbour(long count) : count_(count)
    {
        // Shared with it: how many directories it has made so far, and the
        // errno of the call that stopped it.
        void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = shared == MAP_FAILED ? nullptr : new (shared) Shared;
    }

    ~Neighbour()
    {
        Stop();
        if (shared_ != nullptr)
            munmap(shared_, sizeof *shared_);
    }
    Neighbour(const Neighbour&) = delete;
    Neighbour& operator=(const Neighbour&) = delete;

    // Starts it on a tmpfs mounted on dir (empty, owned by uid 65534).
    testing::AssertionResult Start(const std::string& dir)
    {
        if (chown(dir.c_str(), testsupport::kNobody, testsupport::kNobody) != 0)
            return testing::AssertionFailure() << "chown " << dir << ": " << strerror(errno);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return testing::AssertionFailure() << "pipe: " << strerror(errno);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            return testing::AssertionFailure() << "fork: " << strerror(errno);
        if (pid_ == 0)
        {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (testsupport::DropTo(testsupport::kNobody) != 0)
                _exit(2);
            Loop(dir.c_str(), count_, ready[1], shared_);
        }
        close(ready[1]);
        // It runs once it has made its first directories.
        char byte = 0;
        const ssize_t n = read(ready[0], &byte, 1);
        close(ready[0]);
        if (n != 1)
            return testing::AssertionFailure() << "the neighbour did not start: " << Stop();
        return testing::AssertionSuccess();
    }

    // Stops it; how it ended, when not by the kill.
    std::string Stop()
    {
        if (pid_ <= 0)
            return "";
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid_ = -1;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            return "";
        const int err = shared_ != nullptr ? shared_->err.load() : 0;
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
            return std::string(WEXITSTATUS(status) == 3 ? "mkdir" : "rmdir") + " failed: " + strerror(err);
        return "status " + std::to_string(status);
    }

    // Directories it has made so far, -1 when unknown.
    long Made() const { return shared_ != nullptr ? shared_->made.load() : -1; }

private:
    struct Shared {
        std::atomic<long> made{0};
        std::atomic<int> err{0};
    };

    [[noreturn]] static void Fail(Shared* shared, int code)
    {
        if (shared != nullptr)
            shared->err.store(errno);
        _exit(code);
    }

    [[noreturn]] static void Loop(const char* lpDir, long count, int readyFd, Shared* shared)
    {
        char path[PATH_MAX];
        for (long round = 0;; ++round)
        {
            const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            for (long i = 0; i < count; ++i)
            {
                if (i % 100 == 0)
                {
                    snprintf(path, sizeof path, "%s/p%ld", lpDir, i / 100);
                    if (mkdir(path, 0755) != 0)
                        Fail(shared, 3);
                    if (inotifyFd >= 0)
                        (void)inotify_add_watch(inotifyFd, path, IN_CREATE | IN_DELETE);
                }
                snprintf(path, sizeof path, "%s/p%ld/d%ld", lpDir, i / 100, i % 100);
                if (mkdir(path, 0755) != 0)
                    Fail(shared, 3);
                if (shared != nullptr)
                    shared->made.fetch_add(1, std::memory_order_relaxed);
                if (round == 0 && i == 999)
                {
                    (void)!write(readyFd, "r", 1);
                    close(readyFd);
                }
            }
            for (long i = 0; i < count; ++i)
            {
                snprintf(path, sizeof path, "%s/p%ld/d%ld", lpDir, i / 100, i % 100);
                if (rmdir(path) != 0)
                    Fail(shared, 4);
                if (i % 100 == 99 || i == count - 1)
                {
                    snprintf(path, sizeof path, "%s/p%ld", lpDir, i / 100);
                    if (rmdir(path) != 0)
                        Fail(shared, 4);
                }
            }
            if (inotifyFd >= 0)
                close(inotifyFd);
        }
    }

    long count_;
    pid_t pid_ = -1;
    Shared* shared_ = nullptr;
};

// The stress as uid 65534 on two processors (the first two this test may
// use), beside the busy neighbour on the same two.
class LoadedStress : public StressTest {
protected:
    void SetUp() override
    {
        StressTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RequireIdentity(Identity::Unprivileged);
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0) << strerror(errno);
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        {
            if (CPU_ISSET(cpu, &saved_))
            {
                CPU_SET(cpu, &two);
                cpus_ += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
            }
        }
        // The program and the neighbour are started by this thread, and
        // keep its processors.
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0) << strerror(errno);
        pinned_ = true;
        if (taken < 2)
            printf("[stress] loaded: one processor only (%s) may be used here\n", cpus_.c_str());
    }

    void TearDown() override
    {
        if (pinned_)
            sched_setaffinity(0, sizeof saved_, &saved_);
        StressTest::TearDown();
    }

    const std::string& Cpus() const { return cpus_; }

private:
    cpu_set_t saved_;
    bool pinned_ = false;
    std::string cpus_;
};

TEST_F(LoadedStress, NoChangeIsLostBesideABusyNeighbour)
{
    const bool bLong = EnvNumber("DIRWATCH_LOADED", 0) == 1;
    const long target = EnvNumber("DIRWATCH_STRESS_CHANGES", bLong ? 1000000 : 3000);
    const long directories = bLong ? 300000 : 100000;
    // A tmpfs of its own, outside the program's filesystem.
    const char* lpTmp = getenv("TMPDIR");
    const std::string pattern =
        std::string(lpTmp != nullptr && *lpTmp != '\0' ? lpTmp : "/tmp") + "/dirwatch-neighbour.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << pattern << ": " << strerror(errno);
    const char* dir = buffer.data();
    MountTmpfs(dir, "64m");
    if (HasFatalFailure())
    {
        rmdir(dir);
        return;
    }
    Neighbour neighbour(directories);
    const testing::AssertionResult started = neighbour.Start(dir);
    if (started)
    {
        printf("[stress] loaded: on processors %s beside a neighbour of uid 65534 that makes and removes %ld "
               "directories over and over\n",
               Cpus().c_str(), directories);
        fflush(stdout);
        Run(Identity::Unprivileged, target, "Unprivileged, loaded");
        printf("[stress] loaded: the neighbour made %ld directories meanwhile (and removed about as many)\n",
               neighbour.Made());
        fflush(stdout);
    }
    const std::string ended = neighbour.Stop();
    umount2(dir, MNT_DETACH);
    rmdir(dir);
    EXPECT_TRUE(started);
    EXPECT_EQ(ended, "") << "the neighbour ended on its own";
}

}  // namespace
}  // namespace e2e
