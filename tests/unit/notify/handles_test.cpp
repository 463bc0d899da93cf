// The change notification handles: which changes signal a handle and which
// never do, over each interface; the re-arm; handles never null, never
// shared, and unknown ones refused; the codes FindFirstChangeNotification
// fails with; and a watched root removed or unmounted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/notify/handles.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using compat::TreeBackend;
using namespace testsupport;

void MakeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Check(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0, "bind " + path);
    close(fd);
}


// Where a change happens: the watched directory (or a directory deep in a
// watched tree), and a directory outside the watch.
struct Place {
    std::string dir;
    std::string outside;
};

using Step = void (*)(const Place&);

struct Change {
    const char* lpWhat;
    bool bDirectory;  // the entry changed is a directory
    Step prepare;     // before the watch exists
    Step change;
};

const Change kNameChanges[] = {
    {"create a file", false, nullptr, [](const Place& p) { Touch(p.dir + "/f"); }},
    {"delete a file", false, [](const Place& p) { Touch(p.dir + "/f"); }, [](const Place& p) { Unlink(p.dir + "/f"); }},
    {"rename a file", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Rename(p.dir + "/f", p.dir + "/g"); }},
    {"rename a file over another", false,
     [](const Place& p) {
         Touch(p.dir + "/f");
         Touch(p.dir + "/g");
     },
     [](const Place& p) { Rename(p.dir + "/f", p.dir + "/g"); }},
    {"move a file in", false, [](const Place& p) { Touch(p.outside + "/f"); },
     [](const Place& p) { Rename(p.outside + "/f", p.dir + "/f"); }},
    {"move a file out", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Rename(p.dir + "/f", p.outside + "/f"); }},
    {"make a hard link", false, [](const Place& p) { Touch(p.outside + "/f"); },
     [](const Place& p) { Check(link((p.outside + "/f").c_str(), (p.dir + "/l").c_str()) == 0, "link"); }},
    {"create a symlink", false, nullptr, [](const Place& p) { Symlink("nowhere", p.dir + "/l"); }},
    {"create a symlink to a directory", false, nullptr, [](const Place& p) { Symlink(p.outside, p.dir + "/l"); }},
    {"delete a symlink", false, [](const Place& p) { Symlink("nowhere", p.dir + "/l"); },
     [](const Place& p) { Unlink(p.dir + "/l"); }},
    {"create a fifo", false, nullptr,
     [](const Place& p) { Check(mkfifo((p.dir + "/p").c_str(), 0644) == 0, "mkfifo"); }},
    {"create a socket", false, nullptr, [](const Place& p) { MakeSocket(p.dir + "/s"); }},
    {"make a directory", true, nullptr, [](const Place& p) { MakeDir(p.dir + "/d"); }},
    {"remove a directory", true, [](const Place& p) { MakeDir(p.dir + "/d"); }, [](const Place& p) { Rmdir(p.dir + "/d"); }},
    {"rename a directory", true, [](const Place& p) { MakeDir(p.dir + "/d"); },
     [](const Place& p) { Rename(p.dir + "/d", p.dir + "/e"); }},
    {"move a directory in", true, [](const Place& p) { MakeDir(p.outside + "/d"); },
     [](const Place& p) { Rename(p.outside + "/d", p.dir + "/d"); }},
    {"move a directory out", true, [](const Place& p) { MakeDir(p.dir + "/d"); },
     [](const Place& p) { Rename(p.dir + "/d", p.outside + "/d"); }},
};

const Change kOtherChanges[] = {
    {"write to a file", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) {
         const int fd = open((p.dir + "/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         Check(fd >= 0 && write(fd, "data", 4) == 4, "write");
         close(fd);
     }},
    {"truncate a file", false,
     [](const Place& p) {
         Touch(p.dir + "/f");
         Check(truncate((p.dir + "/f").c_str(), 100) == 0, "truncate");
     },
     [](const Place& p) { Check(truncate((p.dir + "/f").c_str(), 0) == 0, "truncate"); }},
    {"change a file's mode", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Check(chmod((p.dir + "/f").c_str(), 0600) == 0, "chmod"); }},
    {"change a file's owner", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Check(chown((p.dir + "/f").c_str(), getuid(), getgid()) == 0, "chown"); }},
    {"change a file's times", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Check(utimensat(AT_FDCWD, (p.dir + "/f").c_str(), nullptr, 0) == 0, "utimensat"); }},
    {"open and read a file", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) {
         char c;
         const int fd = open((p.dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
         Check(fd >= 0 && read(fd, &c, 1) == 0, "read");
         close(fd);
     }},
    {"list the directory", true, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) {
         DIR* dir = opendir(p.dir.c_str());
         Check(dir != nullptr && readdir(dir) != nullptr, "readdir");
         closedir(dir);
     }},
    {"change a directory's mode", true, [](const Place& p) { MakeDir(p.dir + "/d"); },
     [](const Place& p) { Check(chmod((p.dir + "/d").c_str(), 0700) == 0, "chmod"); }},
    {"change the directory's own mode", true, nullptr,
     [](const Place& p) { Check(chmod(p.dir.c_str(), 0700) == 0, "chmod"); }},
};

struct Where {
    const char* lpWhat;
    BOOL bSubtree;
    const char* lpBelow;  // the changed directory, below the watched one
    TreeBackend backend;
};

// Over fanotify the root is a filesystem of its own, and "outside" is a
// directory beside the changed one on it: a whole filesystem has no outside
// to move from or to.
const Where kPlaces[] = {
    {"the directory alone", FALSE, "", TreeBackend::kInotify},
    {"the root of a tree over inotify", TRUE, "", TreeBackend::kInotify},
    {"deep in a tree over inotify", TRUE, "/a/b/c", TreeBackend::kInotify},
    {"the root of a whole filesystem over fanotify", TRUE, "", TreeBackend::kFanotify},
    {"deep in a whole filesystem over fanotify", TRUE, "/a/b/c", TreeBackend::kFanotify},
};

// The watched root of a place, made in temp, and the place itself.
class PlaceRoot {
public:
    PlaceRoot(const TempDir& temp, const Where& where) : root_(temp / "root"), forced_(where.backend)
    {
        MakeDir(root_);
        place_ = Place{root_ + where.lpBelow, temp / "outside"};
        if (where.backend == TreeBackend::kFanotify)
        {
            mount_ = std::make_unique<TmpfsMount>(root_);
            place_.outside = root_ + "/outside";
        }
    }
    // "" when ready, else why not.
    std::string why() const { return mount_ ? mount_->why() : std::string(); }
    const std::string& root() const { return root_; }
    const Place& place() const { return place_; }

private:
    std::string root_;
    Place place_;
    ForcedBackend forced_;
    std::unique_ptr<TmpfsMount> mount_;
};


TEST(NameChanges, SignalTheFilterOfTheirKindOnly)
{
    for (const Where& where : kPlaces)
    {
        for (const Change& change : kNameChanges)
        {
            for (const DWORD filter : {kFileName, kDirName, kBoth})
            {
                SCOPED_TRACE(std::string(change.lpWhat) + ", " + where.lpWhat + ", filter " + std::to_string(filter));
                TempDir temp;
                const PlaceRoot root(temp, where);
                SUPPORT_SKIP_UNLESS_READY(root.why());
                const Place& place = root.place();
                MakeDirs(place.dir);
                MakeDir(place.outside);
                if (change.prepare != nullptr)
                    change.prepare(place);
                const Watch watch(root.root(), where.bSubtree, filter);
                ASSERT_TRUE(watch.ok()) << watch.error();
                change.change(place);
                const bool bExpected = (filter & (change.bDirectory ? kDirName : kFileName)) != 0;
                if (bExpected)
                    EXPECT_TRUE(Signalled(watch.h()));
                else
                    EXPECT_TRUE(Quiet(watch.h()));
            }
        }
    }
}

TEST(NameChanges, OtherKindsOfChangeNeverSignal)
{
    for (const Where& where : kPlaces)
    {
        for (const Change& change : kOtherChanges)
        {
            SCOPED_TRACE(std::string(change.lpWhat) + ", " + where.lpWhat);
            TempDir temp;
            const PlaceRoot root(temp, where);
            SUPPORT_SKIP_UNLESS_READY(root.why());
            const Place& place = root.place();
            MakeDirs(place.dir);
            if (change.prepare != nullptr)
                change.prepare(place);
            const Watch watch(root.root(), where.bSubtree, kBoth);
            ASSERT_TRUE(watch.ok()) << watch.error();
            change.change(place);
            EXPECT_TRUE(Quiet(watch.h()));
            // The watch is alive: a name change there still signals it.
            Touch(place.dir + "/proof");
            EXPECT_TRUE(Signalled(watch.h()));
        }
    }
}

// Where the filesystem changes behind this kernel, the poll alone finds
// each name change of the kind watched, and nothing else: the kernel's
// events are dropped. A tree's poll compares directory names, which is what
// a tree of the program watches.
const Where kPolledPlaces[] = {
    {"the directory alone", FALSE, "", TreeBackend::kAutomatic},
    {"the root of a tree", TRUE, "", TreeBackend::kAutomatic},
    {"deep in a tree", TRUE, "/a/b/c", TreeBackend::kAutomatic},
};

TEST(NameChanges, ThePollAloneFindsThoseOfTheirKindWhereTheKernelSeesNothing)
{
    const PollScope poll(true);
    for (const Where& where : kPolledPlaces)
    {
        for (const Change& change : kNameChanges)
        {
            for (const DWORD filter : {kFileName, kDirName, kBoth})
            {
                if (where.bSubtree && filter != kDirName)
                    continue;
                SCOPED_TRACE(std::string(change.lpWhat) + ", " + where.lpWhat + ", filter " + std::to_string(filter));
                TempDir temp;
                const std::string root = temp / "root";
                const Place place{root + where.lpBelow, temp / "outside"};
                MakeDirs(place.dir);
                MakeDir(place.outside);
                if (change.prepare != nullptr)
                    change.prepare(place);
                const Watch watch(root, where.bSubtree, filter);
                ASSERT_TRUE(watch.ok()) << watch.error();
                EXPECT_TRUE(QuietWhilePolled(watch.h())) << "a notice with no change";
                change.change(place);
                if ((filter & (change.bDirectory ? kDirName : kFileName)) != 0)
                {
                    ASSERT_TRUE(Signalled(watch.h()));
                    ASSERT_TRUE(FindNextChangeNotification(watch.h()));
                    EXPECT_TRUE(QuietWhilePolled(watch.h())) << "a second notice for one change";
                }
                else
                {
                    EXPECT_TRUE(QuietWhilePolled(watch.h()));
                    // The poll is alive: a change of the watched kind still signals.
                    if (filter & kDirName)
                        MakeDir(place.dir + "/proof");
                    else
                        Touch(place.dir + "/proof");
                    EXPECT_TRUE(Signalled(watch.h()));
                }
            }
        }
    }
}

TEST(NameChanges, OtherKindsOfChangeNeverSignalThroughThePoll)
{
    const PollScope poll(true);
    for (const Where& where : kPolledPlaces)
    {
        for (const Change& change : kOtherChanges)
        {
            SCOPED_TRACE(std::string(change.lpWhat) + ", " + where.lpWhat);
            TempDir temp;
            const std::string root = temp / "root";
            const Place place{root + where.lpBelow, temp / "outside"};
            MakeDirs(place.dir);
            if (change.prepare != nullptr)
                change.prepare(place);
            const Watch watch(root, where.bSubtree, where.bSubtree ? kDirName : kBoth);
            ASSERT_TRUE(watch.ok()) << watch.error();
            change.change(place);
            EXPECT_TRUE(QuietWhilePolled(watch.h()));
            MakeDir(place.dir + "/proof");
            EXPECT_TRUE(Signalled(watch.h()));
        }
    }
}

TEST(NameChanges, BelowTheDirectoryDoNotSignalAWatchWithoutSubtree)
{
    TempDir temp;
    MakeDirs(temp / "sub/deeper");
    const Watch watch(temp.path(), FALSE, kBoth);
    ASSERT_TRUE(watch.ok()) << watch.error();
    Touch(temp / "sub/f");
    MakeDir(temp / "sub/d");
    Rename(temp / "sub/deeper", temp / "sub/moved");
    EXPECT_TRUE(Quiet(watch.h()));
}

TEST(Rearm, KeepsAChangeMadeSinceTheWaitReturned)
{
    for (const Where& where : kPlaces)
    {
        if (where.lpBelow[0] != '\0')
            continue;
        SCOPED_TRACE(where.lpWhat);
        TempDir temp;
        const PlaceRoot root(temp, where);
        SUPPORT_SKIP_UNLESS_READY(root.why());
        const Watch watch(root.root(), where.bSubtree, kFileName);
        ASSERT_TRUE(watch.ok()) << watch.error();
        EXPECT_TRUE(Quiet(watch.h()));

        Touch(root.root() + "/one");
        ASSERT_TRUE(Signalled(watch.h()));
        // A wait does not reset it: only the re-arm does.
        EXPECT_TRUE(Signalled(watch.h()));
        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Quiet(watch.h()));

        Touch(root.root() + "/two");
        ASSERT_TRUE(Signalled(watch.h()));
        Touch(root.root() + "/three");  // after the wait returned, before the re-arm
        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Signalled(watch.h())) << "the re-arm lost a change";

        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Quiet(watch.h()));
    }
}

TEST(Handles, AreNeverNullNorInvalidAndNeverShared)
{
    TempDir temp;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 16; ++i)
    {
        const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), i % 2, kBoth);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_NE(h, nullptr);
        for (const HANDLE other : handles)
            EXPECT_NE(h, other);
        handles.push_back(h);
    }
    Touch(temp / "f");
    for (const HANDLE h : handles)
    {
        EXPECT_TRUE(Signalled(h));
        EXPECT_TRUE(FindCloseChangeNotification(h));
    }
}

TEST(Handles, UnknownValuesFailWithInvalidHandle)
{
    TempDir temp;
    const Watch live(temp.path(), FALSE, kFileName);
    ASSERT_TRUE(live.ok());
    const HANDLE closed = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), FALSE, kFileName);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FindCloseChangeNotification(closed));
    int local = 0;

    const HANDLE kBad[] = {nullptr, INVALID_HANDLE_VALUE, &local, closed,
                           reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(live.h()) + 1)};
    for (const HANDLE bad : kBad)
    {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        SetLastError(0);
        EXPECT_EQ(WaitOne(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        const HANDLE mixed[] = {live.h(), bad};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(FindNextChangeNotification(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(FindCloseChangeNotification(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(local, 0);
}

TEST(FindFirst, RefusesFilterBitsItDoesNotWatch)
{
    TempDir temp;
    const DWORD kFilters[] = {0, 0x4, 0x8, 0x10, 0x20, 0x40, 0x100, kBoth | 0x10, 0x80000000u};
    for (const DWORD filter : kFilters)
    {
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            SCOPED_TRACE(filter);
            SetLastError(0);
            EXPECT_EQ(FindFirstChangeNotificationW(Wide(temp.path()).c_str(), bSubtree, filter), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
}

TEST(FindFirst, FailuresGetTheCodesWindowsGives)
{
    TempDir temp;
    Touch(temp / "file");
    Symlink(temp / "file", temp / "tofile");
    Symlink(temp / "missing", temp / "dangling");
    Symlink("loop", temp / "loop");
    const std::string tooLong = PathLongerThanPathMax(temp.path());
    const PathFailure kCases[] = {
        {"missing", temp / "missing", ERROR_FILE_NOT_FOUND},
        {"missing with a trailing slash", temp / "missing/", ERROR_FILE_NOT_FOUND},
        {"missing parent", temp / "missing/sub", ERROR_PATH_NOT_FOUND},
        {"empty", "", ERROR_PATH_NOT_FOUND},
        {"a file", temp / "file", ERROR_DIRECTORY},
        {"a file with a trailing slash", temp / "file/", ERROR_DIRECTORY},
        {"through a file", temp / "file/x", ERROR_PATH_NOT_FOUND},
        {"a symlink to a file", temp / "tofile", ERROR_DIRECTORY},
        {"a dangling symlink", temp / "dangling", ERROR_FILE_NOT_FOUND},
        {"a symlink loop", temp / "loop", ERROR_CANT_RESOLVE_FILENAME},
        {"through a symlink loop", temp / "loop/x", ERROR_CANT_RESOLVE_FILENAME},
        {"a name too long", temp / std::string(NAME_MAX + 1, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"a path too long", tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const PathFailure& c : kCases)
    {
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            SCOPED_TRACE(std::string(c.lpWhat) + (bSubtree ? ", subtree" : ""));
            SetLastError(0);
            EXPECT_EQ(FindFirstChangeNotificationW(Wide(c.path).c_str(), bSubtree, kBoth), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.code);
        }
    }
}

TEST(FindFirst, SuccessLeavesTheLastErrorAlone)
{
    TempDir temp;
    Symlink(temp.path(), temp / "link");
    for (const BOOL bSubtree : {FALSE, TRUE})
    {
        SetLastError(4242);
        const Watch watch(temp / "link", bSubtree, kBoth);  // a symlink as the root is followed
        ASSERT_TRUE(watch.ok()) << watch.error();
        Touch(temp / (bSubtree ? "f1" : "f2"));
        EXPECT_TRUE(Signalled(watch.h()));
        EXPECT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_EQ(GetLastError(), 4242u);
    }
}

TEST(FindFirst, UnreadableDirectoriesAreDeniedAsTheRootAndSkippedBelowIt)
{
    TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const uid_t uid = geteuid() == 0 ? UnprivilegedUid() : geteuid();
    MakeDir(temp / "locked");
    MakeDir(temp / "shut");
    MakeDir(temp / "shut/inside");
    MakeDir(temp / "tree");
    MakeDir(temp / "tree/locked");
    MakeDir(temp / "tree/locked/below");
    MakeDir(temp / "tree/open");
    ASSERT_EQ(chown((temp / "tree").c_str(), uid, uid), 0);
    ASSERT_EQ(chown((temp / "tree/open").c_str(), uid, uid), 0);
    // As root these stay root's; as an ordinary user, the owner without
    // permissions is denied all the same.
    ASSERT_EQ(chmod((temp / "locked").c_str(), 0), 0);
    ASSERT_EQ(chmod((temp / "shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((temp / "tree/locked").c_str(), 0), 0);

    SUPPORT_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
        Checks checks;
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            for (const char* lpRel : {"locked", "shut/inside"})
            {
                SetLastError(0);
                const HANDLE h = FindFirstChangeNotificationW(Wide(temp / lpRel).c_str(), bSubtree, kBoth);
                checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED,
                            std::string(lpRel) + ": code " + std::to_string(GetLastError()));
            }
        }
        const HANDLE h = WatchChecked(checks, temp / "tree", TRUE, kBoth, "a tree with an unreadable directory");
        if (h != INVALID_HANDLE_VALUE)
        {
            const bool bMade = testsupport::MakeDirectories(checks, {temp / "tree/open/new"});
            checks.That(bMade && Signalled(h), "a change beside the unreadable directory");
            FindCloseChangeNotification(h);
        }
        return checks.Report();
    }));
}

// A directory that cannot be read when it is met is entered once its mode
// lets the watch in: what was made inside it meanwhile counts, and so does
// what is made there later.
TEST(FindFirst, ADirectoryThatBecomesReadableIsWatchedThen)
{
    TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const uid_t uid = geteuid() == 0 ? UnprivilegedUid() : geteuid();
    MakeDir(temp / "tree");
    MakeDir(temp / "tree/early");
    ASSERT_EQ(chown((temp / "tree").c_str(), uid, uid), 0);
    ASSERT_EQ(chown((temp / "tree/early").c_str(), uid, uid), 0);
    ASSERT_EQ(chmod((temp / "tree/early").c_str(), 0), 0);

    SUPPORT_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
        const ForcedBackend forced(TreeBackend::kInotify);
        Checks checks;
        const std::string tree = temp / "tree";
        const HANDLE h = WatchChecked(checks, tree, TRUE, kDirName, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        // Met by the walk (early) and by an event (late), both shut.
        checks.That(mkdir((tree + "/late").c_str(), 0755) == 0 && chmod((tree + "/late").c_str(), 0) == 0,
                    "mkdir late: " + Errno());
        checks.That(Signalled(h) && FindNextChangeNotification(h), "the new directory");
        for (const char* lpName : {"early", "late"})
        {
            const std::string dir = tree + "/" + lpName;
            checks.That(chmod(dir.c_str(), 0700) == 0 && mkdir((dir + "/inside").c_str(), 0755) == 0 &&
                            mkdir((dir + "/inside/deeper").c_str(), 0755) == 0,
                        std::string("opening ") + lpName + ": " + Errno());
            checks.That(Signalled(h) && FindNextChangeNotification(h),
                        std::string("what was made in ") + lpName + " before it could be watched");
            testsupport::MakeDirectories(checks, {dir + "/inside/deeper/new"});
            checks.That(Signalled(h) && FindNextChangeNotification(h),
                        std::string("a change deep in ") + lpName + ", now readable");
        }
        // Attributes alone are no change.
        checks.That(chmod((tree + "/early").c_str(), 0755) == 0, "chmod: " + Errno());
        checks.That(WaitOne(h, 0) == WAIT_TIMEOUT, "a change of mode signalled");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

TEST(RootGone, RemovedRootSignalsAndEveryRearmFailsWithFileNotFound)
{
    for (const BOOL bSubtree : {FALSE, TRUE})
    {
        for (const bool bWithContents : {false, true})
        {
            SCOPED_TRACE(std::string(bSubtree ? "subtree" : "directory") + (bWithContents ? ", with contents" : ""));
            TempDir temp;
            const std::string root = temp / "root";
            MakeDir(root);
            if (bWithContents)
            {
                MakeDirs(root + "/a/b");
                Touch(root + "/a/f");
            }
            const Watch watch(root, bSubtree, kBoth);
            ASSERT_TRUE(watch.ok()) << watch.error();
            testsupport::RemoveTreeAt(AT_FDCWD, root.c_str());
            // However far the contents' changes took it, the removal ends it.
            bool bFailed = false;
            for (int round = 0; round < 16 && !bFailed; ++round)
            {
                ASSERT_TRUE(Signalled(watch.h()));
                SetLastError(0);
                bFailed = !FindNextChangeNotification(watch.h());
            }
            ASSERT_TRUE(bFailed) << "the re-arm kept succeeding";
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            EXPECT_EQ(WaitOne(watch.h(), 0), WAIT_OBJECT_0) << "a failed handle stays signalled";
            SetLastError(0);
            EXPECT_FALSE(FindNextChangeNotification(watch.h()));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

TEST(RootGone, UnmountedRootSignalsAndRearmFailsWithDeviceGone)
{
    TempDir temp;
    const std::string mnt = temp / "mnt";
    MakeDir(mnt);
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = testsupport::SkipReportUnless(testsupport::EnterPrivateMountNamespace());
        if (!why.empty())
            return why;
        Checks checks;
        struct Case {
            const char* lpWhat;
            BOOL bSubtree;
            TreeBackend backend;
        };
        const Case kCases[] = {
            {"directory", FALSE, TreeBackend::kInotify},
            {"subtree over inotify", TRUE, TreeBackend::kInotify},
            {"subtree over fanotify", TRUE, TreeBackend::kFanotify},
        };
        for (const Case& c : kCases)
        {
            const ForcedBackend forced(c.backend);
            const BOOL bSubtree = c.bSubtree;
            for (const int flags : {0, static_cast<int>(MNT_DETACH)})
            {
                const std::string what = std::string(c.lpWhat) + (flags ? ", lazy unmount: " : ", unmount: ");
                const std::string whyNot = testsupport::MountTmpfs(mnt, "");
                if (!whyNot.empty())
                    return testsupport::SkipReport(whyNot);
                mkdir((mnt + "/sub").c_str(), 0755);
                const HANDLE h = WatchChecked(checks, mnt, bSubtree, kBoth, what + "watch");
                // The watch holds nothing open there: even a plain unmount
                // is not refused as busy.
                checks.That(umount2(mnt.c_str(), flags) == 0, what + Errno());
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                checks.That(Signalled(h), what + "not signalled");
                SetLastError(0);
                checks.That(!FindNextChangeNotification(h) && GetLastError() == ERROR_DEV_NOT_EXIST,
                            what + "re-arm code " + std::to_string(GetLastError()));
                FindCloseChangeNotification(h);
            }
        }
        return checks.Report();
    }));
}

}  // namespace
