// Overflow: with the program stopped (SIGSTOP), far more changes than the
// kernel's queue holds (four times the longer of fs.inotify and
// fs.fanotify.max_queued_events, 16384 by default; directories no more than
// half of fs.inotify.max_user_watches). After SIGCONT a notice comes, and the
// directories made meanwhile, those whose events were lost among them, are
// watched from then on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "reliability.h"

namespace e2e {

using namespace testsupport;

namespace {

long ReadLimit(const char* path, long fallback)
{
    long value = fallback;
    FILE* file = fopen(path, "r");
    if (file != nullptr)
    {
        if (fscanf(file, "%ld", &value) != 1)
            value = fallback;
        fclose(file);
    }
    return value;
}

// The longest queue of the two interfaces.
long QueueLimit()
{
    return std::max(ReadLimit("/proc/sys/fs/inotify/max_queued_events", 16384),
                    ReadLimit("/proc/sys/fs/fanotify/max_queued_events", 16384));
}

struct OverflowRow {
    const char* name;
    bool directories;  // directories made in the tree (else files in the watched directory)
    bool files;
};

const std::vector<OverflowRow> kRows = {
    {"DirectoriesInTheTree", true, false},
    {"FilesInTheWatchedDirectory", false, true},
    {"Both", true, true},
};

class Overflow : public IdentityRowTest<OverflowRow> {};

TEST_P(Overflow, NoticeAfterContinueAndNewDirectoriesWatched)
{
    const OverflowRow& row = *GetParam().row;
    const long limit = QueueLimit();
    // Four times the queue; the directories no more than half the inotify
    // watches a user may hold (the tree of uid 65534 needs one for each),
    // which on a small machine is less.
    const long watches = ReadLimit("/proc/sys/fs/inotify/max_user_watches", 8192);
    const long count = row.directories ? std::min(4 * limit, watches / 2) : 4 * limit;
    ASSERT_GT(count, limit + limit / 4) << "fs.inotify.max_user_watches (" << watches
                                        << ") leaves too few directories to overflow a queue of " << limit;
    const std::string typed = At("w");
    MakeDir(typed);
    MakeDir(At("top"));
    Session session(WatchLaunch(typed, GetParam().identity), typed, MountPoint());
    ASSERT_TRUE(session.Start());
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;

    program.Signal(SIGSTOP);
    const Clock::time_point end = Clock::now() + kDeadline;
    while (!observer.Stopped() && Clock::now() < end)
        usleep(100);
    ASSERT_TRUE(observer.Stopped()) << "the program did not stop";

    // Directories, some with more inside that no event ever named to the
    // program: their parents were not watched yet.
    long made = 0;
    std::vector<std::string> probes;
    if (row.directories)
    {
        ledger.Before(Kind::Tree);
        for (long i = 0; i < count; ++i)
        {
            const std::string dir = "top/d" + std::to_string(i);
            MakeDir(At(dir));
            ++made;
            if (i % 4099 == 0 || i == count - 1)
            {
                MakeDirs(At(dir + "/inner/deeper"));
                made += 2;
                probes.push_back(dir);
                probes.push_back(dir + "/inner/deeper");
            }
        }
    }
    if (row.files)
    {
        ledger.Before(Kind::Directory);
        for (long i = 0; i < count; ++i)
        {
            const int fd = open(At("w/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            close(fd);
            ++made;
        }
        // The tree watch holds the watched directory too: where its queue
        // overflows as well, it fires: a queue overflow counts as a change.
        if (!row.directories)
            ledger.Allow(Kind::Tree);
    }
    ASSERT_FALSE(HasFailure());
    const long queued = observer.QueuedEventBytes();
    // Each inotify event is at least 16 bytes: a full queue holds the limit.
    if (observer.Precise())
    {
        EXPECT_GE(queued, 16 * limit) << "the queue did not fill";
    }
    program.Signal(SIGCONT);
    ASSERT_TRUE(ledger.Close(std::string(row.name) + ", after SIGCONT"));
    long first[kKinds] = {};
    for (const Notice& notice : ledger.Last())
        ++first[static_cast<int>(notice.kind)];

    // From then on, each change is seen.
    long checked = 0;
    for (const std::string& dir : probes)
    {
        ledger.Before(Kind::Tree);
        MakeDir(At(dir + "/probe"));
        ASSERT_TRUE(ledger.Close("a directory made in " + dir));
        ++checked;
    }
    ledger.Before(Kind::Directory);
    WriteFile(At("w/after"));
    ASSERT_TRUE(ledger.Close("a file made in the watched directory"));
    ledger.Before(Kind::Tree);
    MakeDir(At("top/after"));
    ASSERT_TRUE(ledger.Close("a directory made in the tree"));

    printf("[overflow] %s %s: %ld changes while stopped (queue limit %ld events), %ld bytes of events queued at "
           "SIGCONT; notices then: %ld directory, %ld tree; %ld directories made meanwhile checked, and a file and a "
           "directory after; notices in all: %ld directory, %ld tree; misses: %ld; false notices: %ld\n",
           IdentityName(GetParam().identity), row.name, made, limit, queued, first[0], first[1], checked,
           ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree), ledger.Misses(), ledger.FalseNotices());
    fflush(stdout);
    ExpectNoMissNorFalseNotice(ledger);
    EXPECT_EQ(program.Stderr(), "");
    program.Kill();
}

INSTANTIATE_TEST_SUITE_P(Queues, Overflow, testing::ValuesIn(Cases(kRows)), CaseName());

}  // namespace
}  // namespace e2e
