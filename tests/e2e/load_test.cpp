// Bounded under load: a million changes (file made and removed in the
// watched directory, file made and removed deep in the tree, directory made
// and removed deep in the tree), made by three threads at once in phases,
// each phase ended by a quiet moment. The notices coalesce (fewer notices
// than changes, yet after each quiet moment the last change of each kind has
// been followed by its notice), the resident memory stays flat and no
// descriptor leaks.
//
// Flat: the resident size at each quiet moment after the first phase stays
// within kGrowthKb of the first phase's, and so does the peak. The program
// holds the same things at every quiet moment (the same tree, two event
// buffers of 32 KiB, the standard output buffer); what churns (a watch and
// a record per directory made and removed, a name in the arena, which is
// compacted once its garbage passes 64 KiB) is given back, and what grows
// with the watch numbers the kernel hands out (a pointer per 1024 of them)
// stays under a few KiB for a million changes. A leak of even a few bytes a
// change would pass the bound many times over.
//
// DIRWATCH_LOAD_CHANGES sets the number of changes (1,000,000 by default).
// DIRWATCH_LONG=1 adds a soak: the same load for DIRWATCH_SOAK_SECONDS
// (300 by default), with the resident memory and the descriptors printed
// as it goes and compared from start to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "reliability.h"

namespace e2e {

using namespace testsupport;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The bound on growth of the resident size from the first quiet moment on.
// Under AddressSanitizer the program's allocator keeps freed blocks in a
// quarantine (capped below for this suite) and its own caches, which fill
// as the load goes on.
constexpr long kGrowthKb = kSanitized ? 24 * 1024 : 2 * 1024;

// One writer: pairs of changes in one place.
enum class Writer { FilesInWatched, FilesInTree, DirectoriesInTree };
constexpr Writer kWriters[] = {Writer::FilesInWatched, Writer::FilesInTree, Writer::DirectoriesInTree};

void Write(Writer writer, const std::string& dir, long pairs, std::atomic<bool>* failed)
{
    const std::string name = dir + "/x";
    for (long i = 0; i < pairs && !failed->load(); ++i)
    {
        bool ok;
        if (writer == Writer::DirectoriesInTree)
        {
            ok = mkdir(name.c_str(), 0755) == 0 && rmdir(name.c_str()) == 0;
        }
        else
        {
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ok = fd >= 0 && close(fd) == 0 && unlink(name.c_str()) == 0;
        }
        if (!ok)
        {
            fprintf(stderr, "[load] %s: %s\n", name.c_str(), strerror(errno));
            failed->store(true);
        }
    }
}

struct Moment {
    double seconds;
    long changes;
    Resources resources;
};

class Load : public SandboxTest, public testing::WithParamInterface<Identity> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(GetParam());
    }
};

// The highest resident size at the quiet moments, and whether each had the
// descriptors of the start.
struct Flatness {
    long highestRssKb;
    bool descriptorsSame;
};

Flatness FlatnessOf(const std::vector<Moment>& moments, int startDescriptors)
{
    Flatness flat{moments.front().resources.rssKb, true};
    for (const Moment& m : moments)
    {
        flat.highestRssKb = std::max(flat.highestRssKb, m.resources.rssKb);
        flat.descriptorsSame = flat.descriptorsSame && m.resources.descriptors == startDescriptors;
    }
    return flat;
}

// What a load measured: its quiet moments, the first million changes'
// share of them, notices and time, and the resources.
struct LoadFigures {
    const std::vector<Moment>& moments;
    size_t millionMoments;
    long millionNotices[kKinds];
    double millionSeconds;
    Resources start;
    long highest;
    long peakDescriptors;
    long notices;
};

// The lines of a load's figures (and of its soak, where there was one).
void ReportLoad(const char* name, const LoadFigures& figures, const Ledger& ledger, long soakSeconds)
{
    const std::vector<Moment>& moments = figures.moments;
    const size_t millionMoments = figures.millionMoments;
    const long* millionNotices = figures.millionNotices;
    const Resources& start = figures.start;
    const Moment& first = moments.front();
    const Moment& last = moments.back();
    printf("[load] %s: %ld changes in %.1f s (%ld quiet moments); notices: %ld directory, %ld tree (%ld in all, "
           "%.4f a change); misses: %ld; false notices: %ld\n",
           name, moments[millionMoments - 1].changes, figures.millionSeconds,
           static_cast<long>(millionMoments), millionNotices[0], millionNotices[1],
           millionNotices[0] + millionNotices[1],
           static_cast<double>(millionNotices[0] + millionNotices[1]) /
               static_cast<double>(moments[millionMoments - 1].changes),
           ledger.Misses(), ledger.FalseNotices());
    printf("[load] %s: VmRSS at the start %ld kB, after the first phase %ld kB, highest at a quiet moment %ld kB, at "
           "the end %ld kB; VmHWM %ld kB; bound on growth %ld kB; descriptors %d at the start, %d at the end, at "
           "most %ld seen during the load\n",
           name, start.rssKb, first.resources.rssKb, figures.highest, last.resources.rssKb,
           last.resources.hwmKb, kGrowthKb, start.descriptors, last.resources.descriptors, figures.peakDescriptors);
    if (soakSeconds > 0)
        printf("[soak] %s: %.0f s, %ld changes in all, %ld notices; VmRSS %ld kB after the first phase, %ld kB at the "
               "end; descriptors %d and %d\n",
               name, last.seconds, last.changes, figures.notices, first.resources.rssKb,
               last.resources.rssKb, first.resources.descriptors, last.resources.descriptors);
    fflush(stdout);
}

// Runs phase after phase for `seconds`, with a line of the resources each
// minute, until a phase fails.
template <typename Phase>
void Soak(long seconds, const char* name, Phase runPhase, const std::vector<Moment>& moments,
          const std::atomic<bool>& failed)
{
    const Clock::time_point soakEnd = Clock::now() + std::chrono::seconds(seconds);
    double lastPrint = 0;
    while (Clock::now() < soakEnd && !testing::Test::HasFatalFailure() && !failed.load())
    {
        runPhase();
        const Moment& m = moments.back();
        if (m.seconds - lastPrint >= 60)
        {
            lastPrint = m.seconds;
            printf("[soak] %s: %.0f s, %ld changes, VmRSS %ld kB, VmHWM %ld kB, %d descriptors\n", name, m.seconds,
                   m.changes, m.resources.rssKb, m.resources.hwmKb, m.resources.descriptors);
            fflush(stdout);
        }
    }
}

TEST_P(Load, NoticesCoalesceAndResourcesStayFlat)
{
    const long target = EnvNumber("DIRWATCH_LOAD_CHANGES", 1000000);
    const long soakSeconds = LongRun() ? EnvNumber("DIRWATCH_SOAK_SECONDS", 300) : 0;
    constexpr long kPhases = 10;
    const long perPhase = std::max(6L, target / kPhases);

    const std::string typed = At("w");
    MakeDir(typed);
    MakeDirs(At("tree/a/b/c/d/e/files"));
    MakeDirs(At("tree/a/b/c/d/e/dirs"));
    // Some shape around, so that the tree is not trivial.
    for (int i = 0; i < 50; ++i)
        MakeDirs(At("tree/side" + std::to_string(i) + "/x/y"));
    const std::string places[] = {typed, At("tree/a/b/c/d/e/files"), At("tree/a/b/c/d/e/dirs")};

    Launch launch = WatchLaunch(typed, GetParam());
    if (kSanitized)
        launch.env.push_back("ASAN_OPTIONS=quarantine_size_mb=4");
    Session session(launch, typed, MountPoint());
    ASSERT_TRUE(session.Start());
    Program& program = session.program;
    Observer& observer = session.observer;
    Ledger& ledger = session.ledger;
    const Resources start = observer.Sample();

    const Clock::time_point began = Clock::now();
    std::vector<Moment> moments;
    long made = 0;
    long peakDescriptors = start.descriptors;
    long phase = 0;
    std::atomic<bool> failed{false};
    auto runPhase = [&](long changes) {
        // Each writer makes pairs; the main thread reads the output and
        // samples the descriptors meanwhile.
        const long pairs = std::max(1L, changes / 6);
        std::vector<std::thread> threads;
        std::atomic<int> running{3};
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                Write(kWriters[i], places[i], pairs, &failed);
                running.fetch_sub(1);
            });
        while (running.load() > 0)
        {
            program.Read(20);
            peakDescriptors = std::max<long>(peakDescriptors, CountDescriptors(program.Pid()));
        }
        for (std::thread& thread : threads)
            thread.join();
        made += 6 * pairs;
        // The last change of each kind, made alone: its notice must follow.
        ledger.Before(Kind::Directory);
        WriteFile(typed + "/last");
        ASSERT_EQ(unlink((typed + "/last").c_str()), 0);
        ledger.Before(Kind::Tree);
        MakeDir(places[2] + "/last");
        ASSERT_EQ(rmdir((places[2] + "/last").c_str()), 0);
        WriteFile(places[1] + "/last");
        ASSERT_EQ(unlink((places[1] + "/last").c_str()), 0);
        made += 6;
        ++phase;
        ASSERT_TRUE(ledger.Close("phase " + std::to_string(phase))) << program.Stderr();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        moments.push_back(Moment{seconds, made, observer.Sample()});
    };

    for (long i = 0; i < kPhases && !HasFatalFailure() && !failed.load(); ++i)
        runPhase(perPhase);
    const size_t millionMoments = moments.size();
    const long millionNotices[kKinds] = {ledger.Notices(Kind::Directory), ledger.Notices(Kind::Tree)};
    const double millionSeconds = moments.empty() ? 0 : moments.back().seconds;
    if (soakSeconds > 0)
        Soak(soakSeconds, IdentityName(GetParam()), [&] { runPhase(perPhase); }, moments, failed);
    ASSERT_FALSE(failed.load()) << "a writer failed";
    ASSERT_FALSE(moments.empty());

    // Flat from the first quiet moment on.
    const Moment& first = moments.front();
    const Moment& last = moments.back();
    const Flatness flat = FlatnessOf(moments, start.descriptors);
    const long highest = flat.highestRssKb;
    const bool descriptorsSame = flat.descriptorsSame;
    const long notices = ledger.Notices(Kind::Directory) + ledger.Notices(Kind::Tree);
    const LoadFigures figures{moments, millionMoments, {millionNotices[0], millionNotices[1]}, millionSeconds,
                              start, highest, peakDescriptors, notices};
    ReportLoad(IdentityName(GetParam()), figures, ledger, soakSeconds);

    ExpectNoMissNorFalseNotice(ledger);
    EXPECT_LT(notices, last.changes) << "the notices did not coalesce";
    EXPECT_LE(highest - first.resources.rssKb, kGrowthKb) << "the resident size grew";
    EXPECT_LE(last.resources.hwmKb - first.resources.rssKb, kGrowthKb) << "the resident size peaked";
    EXPECT_TRUE(descriptorsSame) << "the descriptors at the quiet moments differ from the " << start.descriptors
                                 << " at the start";
    EXPECT_EQ(program.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Identities, Load, testing::ValuesIn(AllIdentities()),
                         [](const testing::TestParamInfo<Identity>& info) { return IdentityName(info.param); });

}  // namespace
}  // namespace e2e
