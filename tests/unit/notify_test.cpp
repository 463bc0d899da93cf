// The change notifications of the Linux layer: which changes signal a
// handle and which never do, re-arming, waiting on several handles, handle
// checks, failure codes, limits, and subtree watches that stay complete
// while the tree changes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "compat/backends.h"
#include "compat/handles.h"
#include "compat/internal.h"
#include "compat/tree.h"
#include "layer_test_support.h"

namespace compat {

// Names the interface in the names of parameterised tests' failures.
inline void PrintTo(TreeBackend backend, std::ostream* os)
{
    *os << (backend == TreeBackend::kFanotify ? "fanotify" : backend == TreeBackend::kInotify ? "inotify" : "automatic");
}

}  // namespace compat

namespace {

using compat::TreeBackend;
using layertest::Checks;
using layertest::RunInChild;
using layertest::RunInChildAs;
using layertest::TempDir;
using layertest::BindMount;
using layertest::TmpfsMount;
using layertest::Wide;
using testsupport::MakeDir;
using testsupport::MakeDirs;
using testsupport::Rename;

// The values are 1 and 2, so the filters printed in failure traces read 1 for file names, 2 for
// directory names and 3 for both.
constexpr DWORD kFileName = FILE_NOTIFY_CHANGE_FILE_NAME;
constexpr DWORD kDirName = FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kBoth = kFileName | kDirName;

// A change is queued before the call that makes it returns, so a wait for
// a change already made returns at once: the deadline only bounds a test
// that fails, and "not signalled" is asked with a zero time limit.
constexpr DWORD kDeadline = 20000;

// The address of the parameter serves as an array of one handle. The raw result is returned, so
// that callers can tell a timeout from WAIT_FAILED.
DWORD WaitOne(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, FALSE, ms);
}

// Looking does not reset the handle: it stays signalled until FindNextChangeNotification, so a
// test may ask twice. A failed wait counts as not signalled.
bool Signalled(HANDLE h)
{
    return WaitOne(h, kDeadline) == WAIT_OBJECT_0;
}

// True for a timeout alone. A handle the layer refuses gives WAIT_FAILED, which makes both this
// and Signalled false, so a broken handle cannot pass for a quiet one.
bool Quiet(HANDLE h)
{
    return WaitOne(h, 0) == WAIT_TIMEOUT;
}

// In a child, where a Watch's assertions do not reach the runner: a watch,
// or INVALID_HANDLE_VALUE and a failed check that says what and the code.
HANDLE WatchChecked(Checks& checks, const std::string& path, BOOL bSubtree, DWORD filter, const std::string& what)
{
    // The caller owns the handle and has to close it. A failure is just recorded in checks, so
    // callers test for INVALID_HANDLE_VALUE themselves and leave early.
    const HANDLE h = FindFirstChangeNotificationW(Wide(path).c_str(), bSubtree, filter);
    checks.That(h != INVALID_HANDLE_VALUE, what + ": code " + std::to_string(GetLastError()));
    return h;
}

// Owns one notification handle for a scope and closes it at the end. It cannot be copied, since
// two owners would close the same handle twice. Opening does not assert: tests check ok() and
// print error(), which is 0 after success and otherwise the code taken right after the call.
class Watch {
public:
    Watch(const std::string& path, BOOL bSubtree, DWORD filter)
        : h_(FindFirstChangeNotificationW(Wide(path).c_str(), bSubtree, filter)),
          error_(h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch()
    {
        if (ok())
            FindCloseChangeNotification(h_);
    }
    HANDLE h() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; }

private:
    // Has to stay declared before error_: members are initialised in the order of their
    // declaration, and error_ looks at h_ and then takes the last error of the call that made it.
    HANDLE h_;
    DWORD error_;
};

// Reads errno as it stands, so it has to be called before another library call can change it.
std::string Errno()
{
    return strerror(errno);
}

// Opens without O_TRUNC or O_EXCL, so a file that exists is left as it is and no name is added. A
// test that wants a second change therefore needs a second name. A failure is recorded and the
// test goes on, which lets the steps of the tables below call this from plain functions.
void Touch(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        ADD_FAILURE() << "create " << path << ": " << Errno();
    else
        close(fd);
}

void Unlink(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        ADD_FAILURE() << "unlink " << path << ": " << Errno();
}

void Rmdir(const std::string& path)
{
    if (rmdir(path.c_str()) != 0)
        ADD_FAILURE() << "rmdir " << path << ": " << Errno();
}

// The target is stored as text and not looked up, so it may be missing. A relative target is
// resolved from the directory that holds the link.
void Symlink(const std::string& target, const std::string& path)
{
    if (symlink(target.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "symlink " << path << ": " << Errno();
}

// errno is read in the body, after the caller's condition has been worked out, so bOk should come
// from a system call whose errno still stands.
void Check(bool bOk, const std::string& what)
{
    if (!bOk)
        ADD_FAILURE() << what << ": " << Errno();
}

// It is bind that makes the name in the directory. Closing the descriptor leaves that name behind,
// so one call makes exactly one name change.
void MakeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The length has to be strictly below the size of sun_path, because the copy below takes
    // size() + 1 bytes to include the terminating null.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Check(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0, "bind " + path);
    close(fd);
}

// Subtree watches use this interface for as long as it lives.
class ForcedBackend {
public:
    // Writes through the reference that TheTreeBackend gives. The destructor goes back to
    // kAutomatic and not to an earlier value, so the lifetimes of two of these must not overlap:
    // the end of the first would undo the second.
    explicit ForcedBackend(TreeBackend backend) { compat::TheTreeBackend() = backend; }
    ForcedBackend(const ForcedBackend&) = delete;
    ForcedBackend& operator=(const ForcedBackend&) = delete;
    ~ForcedBackend() { compat::TheTreeBackend() = TreeBackend::kAutomatic; }
};

// Used as the last part of parameterised test names, which may hold letters, digits and
// underscores alone. Any value other than kFanotify is named inotify.
const char* BackendName(TreeBackend backend)
{
    return backend == TreeBackend::kFanotify ? "fanotify" : "inotify";
}

// Where a change happens: the watched directory (or a directory deep in a
// watched tree), and a directory outside the watch.
struct Place {
    std::string dir;
    std::string outside;
};

using Step = void (*)(const Place&);

// One row of the tables below. The steps are plain function pointers, so their lambdas cannot
// capture and get all they need from the Place. A null prepare means there is nothing to set up.
// In the name-change table bDirectory decides which filter has to see the change.
struct Change {
    const char* lpWhat;
    bool bDirectory;  // the entry changed is a directory
    Step prepare;     // before the watch exists
    Step change;
};

// Each row runs in a fresh temporary directory, so the same short names serve throughout. The kind
// is that of the entry itself: a symlink to a directory is no directory, and so it belongs to the
// file-name filter, like fifos, sockets and hard links.
const Change kNameChanges[] = {
    {"create a file", false, nullptr, [](const Place& p) { Touch(p.dir + "/f"); }},
    {"delete a file", false, [](const Place& p) { Touch(p.dir + "/f"); }, [](const Place& p) { Unlink(p.dir + "/f"); }},
    {"rename a file", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) { Rename(p.dir + "/f", p.dir + "/g"); }},
    {"rename a file over another", false,
     [](const Place& p) {
         // Both files exist before the watch, so the rename replaces g and does not just give f a
         // new name.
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

// Changes to contents, attributes or times, and plain reads. None of them adds, removes or renames
// an entry, so even the widest filter has to stay quiet.
const Change kOtherChanges[] = {
    {"write to a file", false, [](const Place& p) { Touch(p.dir + "/f"); },
     [](const Place& p) {
         // Opened without O_CREAT: the file has to be there from the prepare step, and the open
         // itself cannot add a name.
         const int fd = open((p.dir + "/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         Check(fd >= 0 && write(fd, "data", 4) == 4, "write");
         close(fd);
     }},
    {"truncate a file", false,
     [](const Place& p) {
         // Grown to 100 bytes first, so that cutting it to 0 after the watch starts is a real
         // change of size.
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
         // The file is empty, so a read that works returns 0 bytes, the end of the file.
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

// lpBelow is appended to the root's path as it stands, so it is either empty, for the root itself,
// or starts with a slash.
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
    // Makes the root and nothing below it. Callers create place().dir and place().outside
    // afterwards, since a filesystem mounted on the root would hide what had been made there
    // before. The choice of backend lasts as long as this object, so the Watch has to be declared
    // after it and ends before it.
    PlaceRoot(const TempDir& temp, const Where& where) : root_(temp / "root"), forced_(where.backend)
    {
        MakeDir(root_);
        place_ = Place{root_ + where.lpBelow, temp / "outside"};
        if (where.backend == TreeBackend::kFanotify)
        {
            mount_ = std::make_unique<TmpfsMount>(root_);
            // Moved onto the mounted filesystem, because rename and link fail with EXDEV between
            // two filesystems and the steps that move or link entries use both directories.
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
    // Null for the inotify places. They need no mount, and why() then reports them as ready.
    std::unique_ptr<TmpfsMount> mount_;
};

// Runs 17 changes in 5 places under 3 filters, 255 combinations, each with its own directory and
// watch, so that nothing left in one queue can affect another result.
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
                // why() is empty for the inotify places, which come first in kPlaces. A machine
                // that cannot mount the tmpfs has therefore run those before it gets here.
                LAYER_SKIP_UNLESS_READY(root.why());
                const Place& place = root.place();
                MakeDirs(place.dir);
                MakeDir(place.outside);
                // The preparation is done before the watch is opened. Later, its own creations
                // would signal the handle and hide a change that goes unreported.
                if (change.prepare != nullptr)
                    change.prepare(place);
                const Watch watch(root.root(), where.bSubtree, filter);
                ASSERT_TRUE(watch.ok()) << watch.error();
                change.change(place);
                // For "make a directory", filter 1 gives 1 & 2 = 0 and the handle has to stay
                // quiet, while filter 3 gives 3 & 2 = 2 and it has to signal.
                const bool bExpected = (filter & (change.bDirectory ? kDirName : kFileName)) != 0;
                if (bExpected)
                    EXPECT_TRUE(Signalled(watch.h()));
                else
                    EXPECT_TRUE(Quiet(watch.h()));
            }
        }
    }
}

// Uses the widest filter, so that a signal cannot be missed because its kind was left out. The
// outside directory is not made, as no step of kOtherChanges uses it.
TEST(NameChanges, OtherKindsOfChangeNeverSignal)
{
    for (const Where& where : kPlaces)
    {
        for (const Change& change : kOtherChanges)
        {
            SCOPED_TRACE(std::string(change.lpWhat) + ", " + where.lpWhat);
            TempDir temp;
            const PlaceRoot root(temp, where);
            LAYER_SKIP_UNLESS_READY(root.why());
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

// All three changes are to names inside sub. The entry sub in the watched directory keeps its
// name, so for a watch without subtree nothing has happened.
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
        // Keeps the three places where the changed directory is the root, since the files below
        // are made directly in it.
        if (where.lpBelow[0] != '\0')
            continue;
        SCOPED_TRACE(where.lpWhat);
        TempDir temp;
        const PlaceRoot root(temp, where);
        LAYER_SKIP_UNLESS_READY(root.why());
        const Watch watch(root.root(), where.bSubtree, kFileName);
        ASSERT_TRUE(watch.ok()) << watch.error();
        EXPECT_TRUE(Quiet(watch.h()));

        Touch(root.root() + "/one");
        ASSERT_TRUE(Signalled(watch.h()));
        // A wait does not reset it: only the re-arm does.
        EXPECT_TRUE(Signalled(watch.h()));
        // The re-arm has to take in the event of "one" completely. If it were left in the queue,
        // the next check would find the handle signalled again with no new change.
        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Quiet(watch.h()));

        Touch(root.root() + "/two");
        ASSERT_TRUE(Signalled(watch.h()));
        Touch(root.root() + "/three");  // after the wait returned, before the re-arm
        // This re-arm may forget "two", whose signal the caller has seen, but not "three", which
        // came later. The handle therefore has to be signalled again straight away.
        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Signalled(watch.h())) << "the re-arm lost a change";

        // Nothing has changed since the signal for "three" was seen, so this time the re-arm has
        // to leave the handle quiet.
        ASSERT_TRUE(FindNextChangeNotification(watch.h()));
        EXPECT_TRUE(Quiet(watch.h()));
    }
}

// A rename queues its two halves one after the other, and a read can come
// between them: the drain looks again for the second half, so that one
// rename is one notice. The queue here is a pipe the test fills itself; the
// second half is written as the first read is applied, as the kernel queues
// it while the reader is busy.
TEST(Drain, ReadsTheSecondHalfOfARenameThatFollowsTheFirstRead)
{
    // bSecondHalfComes tells whether a second record is put in the pipe while the first is being
    // applied. readsExpected counts the reads that bring data.
    struct Row {
        const char* lpWhat;
        uint32_t firstMask;
        bool bSecondHalfComes;
        int readsExpected;
    };
    const Row kRows[] = {
        {"a rename within: its second half is read in the same drain", IN_MOVED_FROM, true, 2},
        {"a move out: no second half comes, and the drain ends", IN_MOVED_FROM, false, 1},
        {"a creation: nothing else is waited for", IN_CREATE, true, 1},
    };
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(row.lpWhat);
        int fds[2];
        // O_NONBLOCK makes a read of the empty pipe fail with EAGAIN, as on a non-blocking inotify
        // descriptor. A blocking pipe would hang in the row where no second half comes, because
        // the write end stays open.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        // Builds one record as the kernel lays it out: the 16-byte header, then 16 bytes of name
        // padded with nulls, 32 bytes in all. len counts the padding too. Both halves carry the
        // same cookie, which is how inotify ties the two events of a rename together.
        auto Event = [](uint32_t mask) {
            std::vector<char> bytes(sizeof(struct inotify_event) + 16, '\0');
            struct inotify_event event = {};
            event.wd = 1;
            event.mask = mask;
            event.cookie = 7;
            event.len = 16;
            memcpy(bytes.data(), &event, sizeof event);
            memcpy(bytes.data() + sizeof event, "name", 4);
            return bytes;
        };
        const std::vector<char> first = Event(row.firstMask);
        const std::vector<char> second = Event(IN_MOVED_TO);
        ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));

        compat::Notification n;
        // The buffer belongs to the Notification and is given its size here, before ReadQueue is
        // called.
        n.events.resize(32768);
        int reads = 0;
        std::vector<uint32_t> masks;
        // ReadQueue calls this after a read, with the number of bytes that arrived. The walk over
        // those bytes notes each mask, so the test can count both the reads and the events.
        compat::ReadQueue(n, fds[0], compat::kLongestInotifyEvent, [&](size_t cb) {
            // Writing from inside the first callback puts the second half after the first read and
            // before any later one, with no threads or timing involved.
            if (++reads == 1 && row.bSecondHalfComes)
            {
                EXPECT_EQ(write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
            }
            n.bSignalled = true;
            return compat::ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
                masks.push_back(event.mask);
            });
        });
        EXPECT_EQ(reads, row.readsExpected);
        // Each read brings a single record, so the two counts agree. In the creation row a second
        // record is written as well, but it stays in the pipe: 1 read and 1 mask.
        EXPECT_EQ(masks.size(), static_cast<size_t>(row.readsExpected));
        // Finding the pipe empty ends the drain and is not a failure of the watch.
        EXPECT_EQ(n.failure, static_cast<DWORD>(ERROR_SUCCESS));
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(Wait, GivesTheLowestSignalledPosition)
{
    TempDir a, b, c;
    const Watch wa(a.path(), FALSE, kFileName), wb(b.path(), FALSE, kFileName), wc(c.path(), FALSE, kFileName);
    ASSERT_TRUE(wa.ok() && wb.ok() && wc.ok());
    const HANDLE handles[] = {wa.h(), wb.h(), wc.h()};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);

    Touch(c / "f");
    // The handles become signalled in the order c, a, b, so the position returned cannot simply be
    // the oldest change. With c alone it is 2, with a added it is 0, and once a is re-armed b
    // gives 1. Re-arming b brings c back at 2, still signalled by its first change.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 2);
    Touch(a / "f");
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0);
    Touch(b / "f");
    ASSERT_TRUE(FindNextChangeNotification(wa.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(FindNextChangeNotification(wb.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(FindNextChangeNotification(wc.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);

    // One handle at two positions: the first of them.
    const HANDLE twice[] = {wb.h(), wc.h(), wc.h()};
    Touch(c / "g");
    EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, kDeadline), WAIT_OBJECT_0 + 1);
}

// One watch covers its directory alone and the other a subtree, so both kinds take part in the
// same wait for all.
TEST(Wait, ForAllNeedsEveryHandleSignalled)
{
    TempDir a, b;
    const Watch wa(a.path(), FALSE, kFileName), wb(b.path(), TRUE, kFileName);
    ASSERT_TRUE(wa.ok() && wb.ok());
    const HANDLE handles[] = {wa.h(), wb.h()};
    Touch(b / "f");
    // With b signalled and a quiet, both an immediate look and a real wait of 30 ms have to time
    // out. They must also leave b signalled, because the wait that succeeds below depends on it.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 30), WAIT_TIMEOUT);
    Touch(a / "f");
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, kDeadline), WAIT_OBJECT_0);

    // The same handle twice is refused when waiting for all, though a wait for any accepts it.
    const HANDLE twice[] = {wa.h(), wa.h()};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Wait, TimesOutWithoutChangeAndLeavesTheLastError)
{
    TempDir temp;
    const Watch watch(temp.path(), TRUE, kBoth);
    ASSERT_TRUE(watch.ok());
    // Covers a plain look, the shortest real wait and a longer one.
    for (const DWORD ms : {0u, 1u, 50u})
    {
        // An arbitrary value that no call here would set, so that any write to the last error
        // shows, even a reset to 0.
        SetLastError(4242);
        EXPECT_EQ(WaitOne(watch.h(), ms), WAIT_TIMEOUT) << ms;
        EXPECT_EQ(GetLastError(), 4242u);
    }
}

TEST(Wait, RefusesCountsOutsideOneToSixtyFour)
{
    TempDir temp;
    const Watch watch(temp.path(), FALSE, kFileName);
    ASSERT_TRUE(watch.ok());
    // Holds 65 entries, so that the count of 65 is refused for being too large while the array
    // really has that many. Repeating one handle is allowed in a wait for any, which lets a single
    // watch fill all 64 places in the last check.
    std::vector<HANDLE> handles(MAXIMUM_WAIT_OBJECTS + 1, watch.h());
    for (const DWORD count : {0u, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)})
    {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), FALSE, 0), WAIT_FAILED) << count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(Handles, AreNeverNullNorInvalidAndNeverShared)
{
    TempDir temp;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 16; ++i)
    {
        // i % 2 alternates between watching the directory alone and the subtree, so the 16 handles
        // on the same directory are 8 of each kind.
        const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), i % 2, kBoth);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_NE(h, nullptr);
        for (const HANDLE other : handles)
            EXPECT_NE(h, other);
        handles.push_back(h);
    }
    // One change has to signal all 16 handles. They are closed one by one in the loop, so closing
    // one must not disturb those still to be checked.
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
    // Opened without a Watch, whose destructor would close it a second time. No other watch is
    // opened after the close, so the value cannot have been given to a new handle.
    const HANDLE closed = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), FALSE, kFileName);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FindCloseChangeNotification(closed));
    int local = 0;

    // Covers the two special values, the address of an object that is no handle, a handle already
    // closed, and a value one past a live handle.
    const HANDLE kBad[] = {nullptr, INVALID_HANDLE_VALUE, &local, closed,
                           reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(live.h()) + 1)};
    for (const HANDLE bad : kBad)
    {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        SetLastError(0);
        EXPECT_EQ(WaitOne(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The live handle comes first, so the bad one has to be found in a later position too, and
        // it fails the whole wait.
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
    // The address of local was passed as a handle, and nothing may have been written through it.
    EXPECT_EQ(local, 0);
}

TEST(FindFirst, RefusesFilterBitsItDoesNotWatch)
{
    TempDir temp;
    // 0 asks for nothing and is refused. kBoth | 0x10 shows that a single bit outside the two
    // kinds is enough to refuse filters that would be accepted without it.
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
    // The link names itself, so resolving it cannot end and the system gives up with ELOOP.
    Symlink("loop", temp / "loop");
    std::string tooLong = temp.path();
    // Grows by short components of 2 letters, so it is the whole path that is too long and not one
    // name. The loop stops at the first length above PATH_MAX.
    while (tooLong.size() <= PATH_MAX)
        tooLong += "/dd";

    struct Case {
        const char* lpWhat;
        std::string path;
        DWORD code;
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND, and a missing or unusable one before it
    // gives ERROR_PATH_NOT_FOUND. Something that exists but is no directory gives ERROR_DIRECTORY,
    // also through a symlink or with a trailing slash.
    const Case kCases[] = {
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
    for (const Case& c : kCases)
    {
        // The code depends on the path alone, so both kinds of watch have to agree on it.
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
        // Two names, because the second round runs in the same directory and touching a file that
        // exists would add no name and signal nothing.
        Touch(temp / (bSubtree ? "f1" : "f2"));
        EXPECT_TRUE(Signalled(watch.h()));
        EXPECT_TRUE(FindNextChangeNotification(watch.h()));
        // Checked at the end, so it covers opening, waiting and re-arming together.
        EXPECT_EQ(GetLastError(), 4242u);
    }
}

// The uid a child takes to be an ordinary user; one of its own, so that
// per-user limits are not shared with anything else running.
uid_t UnprivilegedUid()
{
    // Gives 40000 to 59999: process 31234, for example, gets 40000 + 11234 = 51234.
    return 40000 + static_cast<uid_t>(getpid() % 20000);
}

TEST(FindFirst, UnreadableDirectoriesAreDeniedAsTheRootAndSkippedBelowIt)
{
    TempDir temp;
    // The child may run under another uid, which needs search permission here to reach anything
    // below.
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    // Root passes over permission bits, so a run as root has to hand the child an ordinary uid.
    // Any other user is refused by the modes as it is.
    const uid_t uid = geteuid() == 0 ? UnprivilegedUid() : geteuid();
    MakeDir(temp / "locked");
    MakeDir(temp / "shut");
    MakeDir(temp / "shut/inside");
    MakeDir(temp / "tree");
    MakeDir(temp / "tree/locked");
    MakeDir(temp / "tree/locked/below");
    MakeDir(temp / "tree/open");
    // The child has to read tree to walk it, and to create an entry in tree/open later.
    ASSERT_EQ(chown((temp / "tree").c_str(), uid, uid), 0);
    ASSERT_EQ(chown((temp / "tree/open").c_str(), uid, uid), 0);
    // As root these stay root's; as an ordinary user, the owner without
    // permissions is denied all the same.
    ASSERT_EQ(chmod((temp / "locked").c_str(), 0), 0);
    // The contents of the shut directories were made earlier, since an ordinary owner could add
    // nothing once the mode is 0.
    ASSERT_EQ(chmod((temp / "shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((temp / "tree/locked").c_str(), 0), 0);

    LAYER_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
        Checks checks;
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            // Two ways to be denied: locked itself cannot be read, while shut/inside has ordinary
            // permissions but lies behind a directory that cannot be searched.
            for (const char* lpRel : {"locked", "shut/inside"})
            {
                SetLastError(0);
                const HANDLE h = FindFirstChangeNotificationW(Wide(temp / lpRel).c_str(), bSubtree, kBoth);
                checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED,
                            std::string(lpRel) + ": code " + std::to_string(GetLastError()));
            }
        }
        // An unreadable directory below the root must not fail the watch, and it must not keep the
        // rest of the tree from being watched.
        const HANDLE h = WatchChecked(checks, temp / "tree", TRUE, kBoth, "a tree with an unreadable directory");
        if (h != INVALID_HANDLE_VALUE)
        {
            const bool bMade = layertest::MakeDirectories(checks, {temp / "tree/open/new"});
            // bMade is tested first, so that a failed mkdir does not lead to a wait for the full
            // deadline.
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
    // As in the test above, the directories belong to the uid the child runs under, which can
    // therefore change their modes itself.
    TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const uid_t uid = geteuid() == 0 ? UnprivilegedUid() : geteuid();
    MakeDir(temp / "tree");
    MakeDir(temp / "tree/early");
    ASSERT_EQ(chown((temp / "tree").c_str(), uid, uid), 0);
    ASSERT_EQ(chown((temp / "tree/early").c_str(), uid, uid), 0);
    ASSERT_EQ(chmod((temp / "tree/early").c_str(), 0), 0);

    LAYER_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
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
            // The directory is opened and two levels are made in it with no call on the handle
            // between, so the layer had no chance to watch it before they existed. They have to be
            // found when it is entered.
            checks.That(chmod(dir.c_str(), 0700) == 0 && mkdir((dir + "/inside").c_str(), 0755) == 0 &&
                            mkdir((dir + "/inside/deeper").c_str(), 0755) == 0,
                        std::string("opening ") + lpName + ": " + Errno());
            checks.That(Signalled(h) && FindNextChangeNotification(h),
                        std::string("what was made in ") + lpName + " before it could be watched");
            // Made two levels below the directory that was shut, so it shows that the whole
            // subtree was taken in and not just its top.
            layertest::MakeDirectories(checks, {dir + "/inside/deeper/new"});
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

TEST(Limits, OutOfDescriptorsIsTooManyOpenFiles)
{
    TempDir temp;
    struct Case {
        int freeFds;
        BOOL bSubtree;
    };
    // With one descriptor left, a subtree watch still needs one more.
    const Case kCases[] = {{0, FALSE}, {0, TRUE}, {1, TRUE}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::to_string(c.freeFds) + (c.bSubtree ? " free, subtree" : " free"));
        LAYER_EXPECT_CHILD_REPORT(RunInChild([&] {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            // Lowers the soft limit alone, which an unprivileged process may do. It happens in a
            // child, so the test runner keeps its own limit.
            limit.rlim_cur = 64;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return "setrlimit: " + Errno();
            std::vector<int> held;
            // Opens /dev/null until that fails, which fills the table whatever the child had open
            // before. The loop below then gives back exactly the number the case asks for.
            for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
                held.push_back(fd);
            for (int i = 0; i < c.freeFds && !held.empty(); ++i)
            {
                close(held.back());
                held.pop_back();
            }
            SetLastError(0);
            const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), c.bSubtree, kBoth);
            Checks checks;
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_TOO_MANY_OPEN_FILES,
                        "code " + std::to_string(GetLastError()));
            return checks.Report();
        }));
    }
}

// In a child with a user namespace of its own: sets one of the namespace's
// inotify limits.
std::string LimitInotify(const char* lpWhich, int value)
{
    // The limits under /proc/sys/user belong to the caller's user namespace, so the child enters
    // one of its own before writing and the rest of the machine keeps its values. The result is
    // empty once the limit is set, and otherwise the report the child should return.
    const std::string why = layertest::EnterUserNamespace();
    if (!why.empty())
        return why;
    const std::string path = std::string("/proc/sys/user/max_inotify_") + lpWhich;
    if (!layertest::WriteFileText(path.c_str(), std::to_string(value)))
        return "skip: cannot set " + path + ": " + Errno();
    return "";
}

TEST(Limits, OutOfInotifyInstancesIsNotEnoughQuota)
{
    TempDir temp;
    LAYER_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = LimitInotify("instances", 1);
        if (!why.empty())
            return why;
        Checks checks;
        // The child takes the single instance itself, so the layer's own attempt has to fail.
        // inotify_init1 gives EMFILE for this as it does when descriptors run out, yet here
        // ERROR_NOT_ENOUGH_QUOTA is expected and not ERROR_TOO_MANY_OPEN_FILES.
        const int held = inotify_init1(IN_CLOEXEC);
        checks.That(held >= 0, "the one instance allowed: " + Errno());
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            SetLastError(0);
            const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), bSubtree, kBoth);
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "code " + std::to_string(GetLastError()));
        }
        return checks.Report();
    }));
}

// What a call writes on standard error while it runs.
template <typename Call>
std::string StandardErrorOf(Call call)
{
    // Text buffered earlier goes out to the real standard error first, so that it is not taken for
    // output of the call.
    fflush(stderr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe: " + Errno();
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // From here descriptor 2 is the one write end left in this process. Restoring it below closes
    // the pipe for writing, and without that the read loop would not see an end.
    close(fds[1]);
    // The pipe is read after the call has returned, so what the call writes has to fit in the
    // pipe's buffer. A few lines do.
    call();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    for (ssize_t cb; (cb = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(cb));
    close(fds[0]);
    return text;
}

// The line the layer writes before a failure for want of inotify watches.
std::string ShortageLine(const std::string& needs, const std::string& tail)
{
    // tail continues the word "watch", which lets one helper write singular and plural. "tree
    // needs at least 5" with "es, more than ..." reads "the tree needs at least 5 inotify watches,
    // more than ...".
    return std::string(program_invocation_short_name) + ": the " + needs + " inotify watch" + tail + "\n";
}

TEST(Limits, OutOfWatchesIsNotEnoughQuotaAtTheStartAndAsTheTreeGrowsAndSaysSoOnce)
{
    TempDir temp;
    // With the root this makes 5 directories, one more than the 4 watches allowed below.
    for (const char* lpRel : {"a", "b", "c", "c/d"})
        MakeDir(temp / lpRel);
    TempDir big;
    // 1 + 6 + 36 directories, made in a tree, for a count that is exact.
    for (int i = 0; i < 6; ++i)
    {
        MakeDir(big / ("d" + std::to_string(i)));
        for (int j = 0; j < 6; ++j)
            MakeDir(big / ("d" + std::to_string(i) + "/e" + std::to_string(j)));
    }
    TempDir lone;
    LAYER_EXPECT_CHILD_REPORT(RunInChild([&] {
        // Four watches.
        const std::string why = LimitInotify("watches", 4);
        if (!why.empty())
            return why;
        // The end common to all the expected lines. It names the setting and its value, so the 4
        // here has to match the one passed to LimitInotify.
        const std::string limit = "user.max_inotify_watches (4) allows";
        Checks checks;
        HANDLE h = INVALID_HANDLE_VALUE;
        struct Start {
            const TempDir& tree;
            const char* lpNeeds;
        };
        // The line has to give the need of the whole tree and not the point where the watches ran
        // out: 5 for the small tree, 43 for the larger one.
        for (const Start& start : {Start{temp, "5"}, Start{big, "43"}})
        {
            SetLastError(0);
            const std::string said = StandardErrorOf(
                [&] { h = FindFirstChangeNotificationW(Wide(start.tree.path()).c_str(), TRUE, kDirName); });
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "at the start: code " + std::to_string(GetLastError()));
            checks.That(said == ShortageLine(std::string("tree needs at least ") + start.lpNeeds, "es, more than " + limit),
                        "at the start it said: " + said);
        }

        // Leaves the root, a, b and c, which need exactly the 4 watches allowed. They fit only if
        // the two refused starts above gave back what they had taken.
        checks.That(rmdir((temp / "c/d").c_str()) == 0, "rmdir: " + Errno());
        const std::string quiet =
            StandardErrorOf([&] { h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), TRUE, kDirName); });
        checks.That(h != INVALID_HANDLE_VALUE, "four directories: code " + std::to_string(GetLastError()));
        checks.That(quiet.empty(), "a watch that fits said: " + quiet);
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();

        // Every watch is taken: a directory watch too says so.
        HANDLE other = INVALID_HANDLE_VALUE;
        const std::string saidOther =
            StandardErrorOf([&] { other = FindFirstChangeNotificationW(Wide(lone.path()).c_str(), FALSE, kFileName); });
        checks.That(other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                    "a directory watch beside it: code " + std::to_string(GetLastError()));
        // The tree's four are this program's own.
        checks.That(saidOther == ShortageLine("directory needs 1", " and this program holds 4 more, together more than " +
                                                                  limit),
                    "a directory watch beside it said: " + saidOther);

        // The new directory is reported through the watch on b, so the signal comes although no
        // watch is left for b/e itself.
        checks.That(mkdir((temp / "b/e").c_str(), 0755) == 0, "mkdir: " + Errno());
        checks.That(Signalled(h), "the directory that needs a fifth watch signals");
        // Both re-arms have to fail with the same code and leave the handle signalled, but the
        // line is written for the first alone. A caller that keeps trying must not fill the log.
        for (int round = 0; round < 2; ++round)
        {
            SetLastError(0);
            // Starts as TRUE, so that only the call itself can turn it into the failure expected.
            BOOL bRearmed = TRUE;
            const std::string said = StandardErrorOf([&] { bRearmed = FindNextChangeNotification(h); });
            checks.That(!bRearmed && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "re-arm: code " + std::to_string(GetLastError()));
            checks.That(said == (round == 0 ? ShortageLine("tree needs at least 5", "es, more than " + limit) : ""),
                        "re-arm " + std::to_string(round) + " said: " + said);
            checks.That(WaitOne(h, 0) == WAIT_OBJECT_0, "a failed handle stays signalled");
        }
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// A subtree watch of a fresh temporary directory, with the directories it
// should hold made first. Over fanotify the root is a filesystem of its own
// (a tmpfs), and the outside lies on another.
class SubtreeBase : public testing::Test {
protected:
    explicit SubtreeBase(TreeBackend backend) : backend_(backend), forced_(backend) {}
    void SetUp() override
    {
        // Both directories lie in the temporary directory. The tmpfs is mounted on the root
        // afterwards, so what tests put in the root lands on the mounted filesystem.
        MakeDir(Root());
        MakeDir(Outside());
        if (backend_ == TreeBackend::kFanotify)
        {
            mount_ = std::make_unique<TmpfsMount>(Root());
            // Skipping in SetUp keeps the test body from running, so tests need no check of their
            // own.
            LAYER_SKIP_UNLESS_READY(mount_->why());
        }
    }
    // Has to be called before h() is used, since watch_ is null until then. The directories are
    // made first, so that the watch meets them in its walk and they cause no signal.
    void Start(DWORD filter, std::initializer_list<const char*> dirs = {})
    {
        for (const char* lpRel : dirs)
            MakeDirs(Root() + "/" + lpRel);
        watch_ = std::make_unique<Watch>(Root(), TRUE, filter);
        ASSERT_TRUE(watch_->ok()) << watch_->error();
    }
    std::string Root() const { return temp_ / "root"; }
    std::string Outside() const { return temp_ / "outside"; }
    std::string In(const std::string& rel) const { return Root() + "/" + rel; }
    HANDLE h() const { return watch_->h(); }
    // Waits for the signal a change made, then re-arms.
    void ExpectSignalThenRearm(const std::string& what)
    {
        // The last of the three checks requires the re-arm to have taken in all that was queued,
        // however many events the changes made. After it the next signal can come from the next
        // change alone, which is what lets tests call this again and again.
        EXPECT_TRUE(Signalled(h())) << what;
        ASSERT_TRUE(FindNextChangeNotification(h())) << what << ": " << GetLastError();
        EXPECT_TRUE(Quiet(h())) << what << ": still signalled after the re-arm";
    }

    // The members are destroyed from the last to the first: the watch is closed before the mount
    // object goes, and the temporary directory that holds both outlives them.
    TreeBackend backend_;
    TempDir temp_;
    ForcedBackend forced_;
    std::unique_ptr<TmpfsMount> mount_;
    std::unique_ptr<Watch> watch_;
};

// What both interfaces do alike.
class Subtree : public SubtreeBase, public testing::WithParamInterface<TreeBackend> {
protected:
    Subtree() : SubtreeBase(GetParam()) {}
};

// Runs each Subtree test once for each interface and ends its name in inotify or fanotify.
INSTANTIATE_TEST_SUITE_P(Backends, Subtree, testing::Values(TreeBackend::kInotify, TreeBackend::kFanotify),
                         [](const testing::TestParamInfo<TreeBackend>& info) { return BackendName(info.param); });

// What only a tree that is not a whole filesystem has: an outside to move
// from and to, and a root that can be renamed.
class InotifySubtree : public SubtreeBase {
protected:
    InotifySubtree() : SubtreeBase(TreeBackend::kInotify) {}
};

TEST_P(Subtree, DeepNewDirectoriesAreWatchedAtOnce)
{
    Start(kDirName);
    // No call on the handle falls between these, so over inotify there is no watch yet on a when b
    // is made in it. Event by event only a would be known: the rest has to be found by walking it.
    MakeDirs(In("a/b/c/d"));
    MakeDir(In("a/b/c/d/e"));
    ExpectSignalThenRearm("mkdir -p a/b/c/d, then a/b/c/d/e");
    MakeDir(In("a/b/c/d/e/f"));
    ExpectSignalThenRearm("a directory inside the newest one");
}

TEST_P(Subtree, FilesMadeInANewDirectoryBeforeItsWatchSignal)
{
    Start(kFileName);
    MakeDirs(In("a/b"));
    // The wait reads the events, so a and a/b can get their watches here even though nothing
    // signals. The last part of the test needs them.
    EXPECT_TRUE(Quiet(h())) << "directories do not match the file-name filter";
    // Over inotify no event tells of n/f, because it was made before n could have a watch. Files
    // found while entering a new directory therefore have to count as changes.
    MakeDir(In("n"));
    Touch(In("n/f"));  // before the layer has seen n
    ExpectSignalThenRearm("a file in a directory made just before");
    Touch(In("a/b/g"));
    ExpectSignalThenRearm("a file in a directory made earlier");
}

TEST_F(InotifySubtree, DirectoryMovedInIsWatchedWithWhatItHolds)
{
    Start(kDirName);
    // The inner directories are made where nothing is watched, so a single event for x is all the
    // layer gets. It has to walk x to reach z, where the next change is made.
    MakeDirs(Outside() + "/x/y/z");
    Rename(Outside() + "/x", In("x"));
    ExpectSignalThenRearm("moved in");
    MakeDir(In("x/y/z/new"));
    ExpectSignalThenRearm("inside the moved-in tree");
}

TEST_P(Subtree, RenamedDirectoryKeepsItsWatchesUnderItsNewName)
{
    Start(kDirName, {"a/b"});
    Rename(In("a"), In("c"));
    ExpectSignalThenRearm("renamed");
    // inotify watches stay with a directory when it is renamed, so this one is reported in any
    // case. The change in n after it also needs n to have been found under c, since the old path
    // is gone.
    MakeDir(In("c/b/n"));
    ExpectSignalThenRearm("inside the renamed directory");
    MakeDir(In("c/b/n/m"));
    ExpectSignalThenRearm("inside a directory made under the new name");
}

// By the time the events are read, the names a and b in them no longer exist. The layer has to end
// up with c, where inner is found as well.
TEST_P(Subtree, DirectoryRenamedTwiceBeforeAnyWaitIsWatchedUnderItsLastName)
{
    Start(kDirName);
    MakeDir(In("a"));
    Rename(In("a"), In("b"));
    MakeDir(In("b/inner"));
    Rename(In("b"), In("c"));
    ExpectSignalThenRearm("made and renamed twice");
    MakeDir(In("c/inner/x"));
    ExpectSignalThenRearm("inside it");
}

TEST_P(Subtree, RemovedAndRecreatedDirectoryIsWatchedAgain)
{
    Start(kDirName, {"a/b"});
    Rmdir(In("a/b"));
    Rmdir(In("a"));
    // The same names now stand for new directories, and the old inotify watches went with the old
    // ones. Taking the name for proof that a directory is still watched would leave these two
    // without a watch.
    MakeDirs(In("a/b"));
    ExpectSignalThenRearm("removed and made again");
    MakeDir(In("a/b/c"));
    ExpectSignalThenRearm("inside the new one");
}

TEST_F(InotifySubtree, DirectoryMovedOutNoLongerSignalsUntilItIsBack)
{
    Start(kBoth, {"a/b"});
    Rename(In("a"), Outside() + "/a");
    ExpectSignalThenRearm("moved out");
    // An inotify watch follows its directory wherever it is moved, so the watches on a and on a/b
    // below it have to be given up or ignored once a has left.
    MakeDir(Outside() + "/a/n");
    Touch(Outside() + "/a/b/f");
    Rename(Outside() + "/a/b", Outside() + "/a/c");
    EXPECT_TRUE(Quiet(h())) << "changes in a directory that left the tree";

    Rename(Outside() + "/a", In("back"));
    ExpectSignalThenRearm("moved back in");
    // b became c while nobody was watching, so the tree that comes back has to be read afresh and
    // not restored from what was known of it before.
    MakeDir(In("back/c/new"));
    ExpectSignalThenRearm("inside it, once back");

    // Moved in from outside, it leaves the tree as any other.
    Rename(In("back"), Outside() + "/again");
    ExpectSignalThenRearm("moved out again");
    MakeDir(Outside() + "/again/m");
    MakeDir(Outside() + "/again/c/m");
    EXPECT_TRUE(Quiet(h())) << "changes in a directory that left the tree again";
}

// After both moves a stands under its old name again, so the root looks the same as before. The
// directory made in between is the difference, and it has to be found when the pending events are
// read.
TEST_F(InotifySubtree, DirectoryMovedOutAndBackBeforeAnyWaitHoldsWhatWasMadeMeanwhile)
{
    Start(kDirName, {"a"});
    Rename(In("a"), Outside() + "/a");
    MakeDir(Outside() + "/a/made-outside");
    Rename(Outside() + "/a", In("a"));
    ExpectSignalThenRearm("out and back");
    MakeDir(In("a/made-outside/x"));
    ExpectSignalThenRearm("inside what was made while it was out");
}

TEST_P(Subtree, DirectoryMovedBetweenParentsInsideTheTreeStaysWatched)
{
    Start(kDirName, {"p/x/y", "q"});
    Rename(In("p/x"), In("q/x"));
    // Works because x has left p. With p gone, x and y can no longer be reached or named through
    // their old parent, so they have to hang from q.
    Rmdir(In("p"));
    ExpectSignalThenRearm("moved to another parent");
    MakeDir(In("q/x/y/z"));
    ExpectSignalThenRearm("inside it");
}

TEST_P(Subtree, SymlinksAreNotFollowed)
{
    Start(kBoth);
    // sub gives the link something to lead to below its target, so a walk that followed the link
    // would pick up both levels.
    MakeDirs(Outside() + "/sub");
    Symlink(Outside(), In("link"));
    ExpectSignalThenRearm("the symlink itself is a name");
    MakeDir(Outside() + "/x");
    MakeDir(Outside() + "/sub/y");
    Touch(Outside() + "/f");
    EXPECT_TRUE(Quiet(h())) << "changes behind a symlink";
}

TEST_F(InotifySubtree, RootRenamedAwayGoesOnBeingWatched)
{
    Start(kBoth, {"sub"});
    Rename(Root(), temp_ / "moved");
    EXPECT_TRUE(Quiet(h())) << "the root's own move is no change within it";
    // The path the watch was opened with no longer exists. The watch belongs to the directory and
    // not to its name, and this holds for sub below it as well.
    Touch(temp_ / "moved/f");
    ExpectSignalThenRearm("in the moved root");
    Touch(temp_ / "moved/sub/g");
    ExpectSignalThenRearm("below the moved root");
}

TEST_P(Subtree, QueueOverflowSignalsAndPicksUpWhatWasMissed)
{
    Start(kDirName);
    // The usual default of the kernel, used where the limit cannot be read or parsed.
    int maxQueued = 16384;
    const char* lpLimit = backend_ == TreeBackend::kFanotify ? "/proc/sys/fs/fanotify/max_queued_events"
                                                             : "/proc/sys/fs/inotify/max_queued_events";
    if (FILE* file = fopen(lpLimit, "r"))
    {
        if (fscanf(file, "%d", &maxQueued) != 1)
            maxQueued = 16384;
        fclose(file);
    }
    // Nothing reads the queue meanwhile: the last directories' events are
    // lost.
    const int count = maxQueued + 64;
    const int rootFd = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    // Made relative to rootFd, which saves resolving the long path for each of many thousand
    // directories.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(mkdirat(rootFd, ("d" + std::to_string(i)).c_str(), 0755), 0) << Errno();
    close(rootFd);
    ExpectSignalThenRearm("overflow");
    // With a limit of 16384 there are 16448 directories, d0 to d16447. The last one came after the
    // queue was full, so no event names it and only a fresh look at the tree can have found it.
    MakeDir(In("d" + std::to_string(count - 1) + "/x"));
    ExpectSignalThenRearm("inside a directory whose creation was lost");
}

TEST_P(Subtree, TreesDeeperThanPathMaxAreWatchedToTheBottom)
{
    // Each level through the one above: the whole path is longer than any
    // single call takes.
    const std::string name(60, 'd');
    int fd = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t depth = 0;
    // Each level adds 61 characters, 60 for the name and 1 for the slash, until the length passes
    // 8192 where PATH_MAX is 4096. A root path of 30 characters gives 134 levels.
    for (size_t length = Root().size(); length <= 2 * PATH_MAX; length += name.size() + 1, ++depth)
    {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << Errno();
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << Errno();
        // Keeps a single descriptor on the deepest directory, so their number does not grow with
        // the depth. The same descriptor serves for the changes at the bottom, which no full path
        // could reach.
        close(fd);
        fd = next;
    }
    // Opened here and not through Start, which makes its directories by path.
    watch_ = std::make_unique<Watch>(Root(), TRUE, kBoth);
    ASSERT_TRUE(watch_->ok()) << watch_->error();

    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    close(file);
    ExpectSignalThenRearm("a file at depth " + std::to_string(depth));
    ASSERT_EQ(mkdirat(fd, "new", 0755), 0);
    ExpectSignalThenRearm("a directory at the bottom");
    const int fdNew = openat(fd, "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fdNew, 0);
    // new was made after the watch started, so it had to be entered at a depth where its full path
    // is too long for one call.
    ASSERT_EQ(mkdirat(fdNew, "x", 0755), 0);
    ExpectSignalThenRearm("inside the new bottom directory");
    close(fdNew);
    close(fd);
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
            layertest::RemoveTreeAt(AT_FDCWD, root.c_str());
            // However far the contents' changes took it, the removal ends it.
            bool bFailed = false;
            // The removal is complete before the first wait, but a re-arm may still succeed for
            // changes to the contents. The bound of 16 rounds keeps a re-arm that goes on
            // succeeding from looping without end.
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
            // The failure is lasting: a later re-arm gives the same code and does not try to start
            // over, even if nothing has changed since.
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
    LAYER_EXPECT_CHILD_REPORT(RunInChild([&] {
        // The mounts are made in a mount namespace of the child's own, so they do not show in the
        // rest of the system.
        const std::string why = layertest::EnterPrivateMountNamespace();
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
            // 0 is a plain unmount, which the kernel refuses while the filesystem is in use.
            // MNT_DETACH takes it out of the tree in any case.
            for (const int flags : {0, static_cast<int>(MNT_DETACH)})
            {
                const std::string what = std::string(c.lpWhat) + (flags ? ", lazy unmount: " : ", unmount: ");
                // Every round unmounts what it mounted, so each one starts with a fresh tmpfs on
                // the same directory.
                const std::string whyNot = testsupport::MountTmpfs(mnt, "");
                if (!whyNot.empty())
                    return testsupport::SkipReport(whyNot);
                // Gives the subtree watches a directory below the root to hold as well.
                mkdir((mnt + "/sub").c_str(), 0755);
                const HANDLE h = WatchChecked(checks, mnt, bSubtree, kBoth, what + "watch");
                // The watch holds nothing open there: even a plain unmount
                // is not refused as busy.
                checks.That(umount2(mnt.c_str(), flags) == 0, what + Errno());
                // Stands after the unmount, so that a watch that could not be opened still leaves
                // the mount point free for the next round.
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                checks.That(Signalled(h), what + "not signalled");
                SetLastError(0);
                // Differs from a removed root, which gives ERROR_FILE_NOT_FOUND: here the whole
                // filesystem has gone from under the watch.
                checks.That(!FindNextChangeNotification(h) && GetLastError() == ERROR_DEV_NOT_EXIST,
                            what + "re-arm code " + std::to_string(GetLastError()));
                FindCloseChangeNotification(h);
            }
        }
        return checks.Report();
    }));
}

TEST(Mounts, OtherFilesystemsBelowTheRootAreNotEntered)
{
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/mnt");
    MakeDirs(root + "/plain");
    LAYER_EXPECT_CHILD_REPORT(layertest::RunInChildWithTmpfs(root + "/mnt", [&] {
        Checks checks;
        // Gives the mounted filesystem a directory before the watch starts, so that both levels of
        // it are tested: sub/x one level down, and y at its top.
        layertest::MakeDirectories(checks, {root + "/mnt/sub"});
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        layertest::MakeDirectories(checks, {root + "/mnt/sub/x", root + "/mnt/y"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
        // Proves that the handle was alive while it stayed quiet. It comes last because the handle
        // is not re-armed afterwards.
        layertest::MakeDirectories(checks, {root + "/plain/z"});
        checks.That(Signalled(h), "a change on the root's own filesystem");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

TEST(Mounts, WithoutProcTreesAreWatchedThroughPathsAndStayOnTheirFilesystem)
{
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/mnt");
    MakeDirs(root + "/old");
    LAYER_EXPECT_CHILD_REPORT(layertest::RunInChildWithTmpfs(root + "/mnt", [&] {
        Checks checks;
        // Watched once with /proc, so that nothing of it is taken for granted.
        const HANDLE before = WatchChecked(checks, root, TRUE, kBoth, "watch with /proc");
        // The first watch stays open across this, so the one opened next has to manage without
        // /proc while an older one made with it still exists.
        if (umount2("/proc", MNT_DETACH) != 0)
            return "skip: cannot unmount /proc here: " + Errno();
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        layertest::MakeDirectories(checks, {root + "/mnt/x"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
        layertest::MakeDirectories(checks, {root + "/a", root + "/a/b", root + "/a/b/c"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "new directories");
        // d goes into a directory added since the start and e into one that the first walk found,
        // so both ways of adding a watch are used without /proc.
        layertest::MakeDirectories(checks, {root + "/a/b/c/d", root + "/old/e"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "inside them");
        layertest::MakeDirectories(checks, {root + "/a/b/c/d/e"});
        checks.That(Signalled(h), "inside a directory watched without /proc");
        FindCloseChangeNotification(h);
        FindCloseChangeNotification(before);
        return checks.Report();
    }));
}

// A tmpfs at temp/fs holding part/inner, and that part bound at temp/bound.
struct BoundPart {
    // The order matters: part/inner has to be made after the tmpfs is mounted, or the mount would
    // hide it, and before the bind mount that shows part a second time. Users check tmpfs->why()
    // first, since the bind means nothing without it.
    BoundPart()
    {
        MakeDir(fs);
        tmpfs = std::make_unique<TmpfsMount>(fs);
        MakeDirs(fs + "/part/inner");
        MakeDir(temp / "bound");
        bound = std::make_unique<BindMount>(fs + "/part", temp / "bound");
    }

    // Declared first because fs is built from it, and so destroyed last. The bind mount object
    // goes before that of the tmpfs it shows a part of.
    TempDir temp;
    const std::string fs = temp / "fs";
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<BindMount> bound;
};

// fanotify marks a whole filesystem, so it serves only where the tree is
// one: the root of a mount that shows its filesystem from the top.
TEST(Fanotify, ServesOnlyTheRootOfAWholeFilesystem)
{
    const BoundPart setup;
    LAYER_SKIP_UNLESS_READY(setup.tmpfs->why());
    ASSERT_EQ(setup.bound->why(), "");
    const TempDir& temp = setup.temp;
    const std::string& fs = setup.fs;
    Symlink(fs, temp / "link");

    struct Case {
        const char* lpWhat;
        std::string path;
        bool bServes;
        std::string changed;  // a directory below the root
    };
    // The first two rows name the same mount root, once through a symlink. In the last row the
    // path is the root of a mount, but that mount shows its filesystem from part down and not from
    // the top.
    const Case kCases[] = {
        {"the root of a tmpfs", fs, true, fs + "/part/inner"},
        {"the root of a tmpfs through a symlink", temp / "link", true, fs + "/part/inner"},
        {"a directory in it", fs + "/part", false, ""},
        {"a bind mount of that directory", temp / "bound", false, ""},
    };
    // Forced, so that a root fanotify cannot serve shows as ERROR_INVALID_PARAMETER and is not
    // quietly given to inotify.
    const ForcedBackend forced(TreeBackend::kFanotify);
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.lpWhat);
        SetLastError(0);
        const Watch watch(c.path, TRUE, kDirName);
        if (!c.bServes)
        {
            EXPECT_FALSE(watch.ok());
            EXPECT_EQ(watch.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            continue;
        }
        ASSERT_TRUE(watch.ok()) << watch.error();
        MakeDir(c.changed + "/new");
        EXPECT_TRUE(Signalled(watch.h()));
        // The next row that serves makes the same directory again, which would fail if this one
        // were left.
        Rmdir(c.changed + "/new");
    }
}

// Chosen by the layer, a tree never reports a change outside it, even where
// its filesystem goes on beyond it.
TEST(Fanotify, NotChosenForABindMountOfAPart)
{
    const BoundPart setup;
    LAYER_SKIP_UNLESS_READY(setup.tmpfs->why());
    ASSERT_EQ(setup.bound->why(), "");
    const TempDir& temp = setup.temp;
    const std::string& fs = setup.fs;
    MakeDirs(fs + "/other");
    // No backend is forced here, so the choice is the layer's own.
    const Watch watch(temp / "bound", TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    // Both directories lie on the filesystem that the bind mount shows a part of, but beside or
    // above that part. A mark on the whole filesystem would report them.
    MakeDir(fs + "/other/x");
    MakeDir(fs + "/y");
    EXPECT_TRUE(Quiet(watch.h())) << "a change on the filesystem, outside the part bound";
    MakeDir(temp / "bound/inner/z");
    EXPECT_TRUE(Signalled(watch.h()));
}

// Where the process may not mark a filesystem, inotify serves the same tree
// without a word.
TEST(Fanotify, AnOrdinaryUserGetsTheSameTreeOverInotify)
{
    TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string fs = temp / "fs";
    MakeDir(fs);
    const TmpfsMount tmpfs(fs);
    LAYER_SKIP_UNLESS_READY(tmpfs.why());
    const uid_t uid = UnprivilegedUid();
    MakeDirs(fs + "/a/b");
    // The empty string stands for the filesystem's own root. The child has to own the directories
    // to create entries in them, and to read them for the walk.
    for (const char* lpRel : {"", "/a", "/a/b"})
        ASSERT_EQ(chown((fs + lpRel).c_str(), uid, uid), 0) << Errno();
    LAYER_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
        Checks checks;
        // Set before the call, so that the code of a refused attempt with fanotify would show if
        // it were left behind.
        SetLastError(4242);
        const HANDLE h = WatchChecked(checks, fs, TRUE, kDirName, "watch");
        checks.That(GetLastError() == 4242, "the last error changed: " + std::to_string(GetLastError()));
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        layertest::MakeDirectories(checks, {fs + "/a/b/c"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "a new directory deep in the tree");
        // c was made after the watch started, so this shows that the interface chosen also takes
        // in new directories for an ordinary user.
        layertest::MakeDirectories(checks, {fs + "/a/b/c/d"});
        checks.That(Signalled(h), "inside the new directory");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// The table behind a subtree watch, on its own: what it holds.
TEST(DirTree, HoldsEachDirectoryOnceInLittleMemory)
{
    TempDir temp;
    const int fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t made = 0;
    // Makes 40 directories with 50 in each, 40 * 51 = 2040 in all. Each of the 40 also holds a
    // file and a symlink to "..", which would lead round in a circle if it were followed.
    for (int i = 0; i < 40; ++i)
    {
        const std::string top = "t" + std::to_string(i);
        ASSERT_EQ(mkdirat(fd, top.c_str(), 0755), 0);
        ++made;
        for (int j = 0; j < 50; ++j)
        {
            ASSERT_EQ(mkdirat(fd, (top + "/s" + std::to_string(j)).c_str(), 0755), 0);
            ++made;
        }
        const int file = openat(fd, (top + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(file);
        ASSERT_EQ(symlinkat("..", fd, (top + "/up").c_str()), 0);
    }
    close(fd);

    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0);
    {
        // The tree is given the inotify descriptor and does not open one. It lives in a block of
        // its own, so that it is destroyed before the descriptor is closed.
        compat::DirTree tree(inotifyFd, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        int rootWd = 0;
        ASSERT_EQ(tree.Build(temp.path(), rootWd), 0);
        // inotify numbers its watches from 1, so 0 would mean that Build had not set it.
        EXPECT_GT(rootWd, 0);
        EXPECT_EQ(tree.DirectoryCount(), made + 1) << "the root and each directory once; no symlink, no file";
        // At 64 bytes for each directory, the 2041 directories here have to take less than 130624
        // bytes.
        EXPECT_LT(tree.MemoryBytes(), 64 * tree.DirectoryCount());
        // Nothing has changed since Build, so the count has to stay the same: directories already
        // held must not be added a second time.
        EXPECT_EQ(tree.Rescan(), 0);
        EXPECT_EQ(tree.DirectoryCount(), made + 1) << "a rescan finds the same directories";
        // Removed and made while no event is read: a rescan drops the one
        // and adds the other.
        for (int j = 0; j < 50; ++j)
            ASSERT_EQ(rmdir((temp / "t0/s" + std::to_string(j)).c_str()), 0);
        MakeDir(temp / "t1/s0/new");
        EXPECT_EQ(tree.Rescan(), 0);
        // 2041 directories, less the 50 removed from t0, plus the one made in t1/s0, leaves 1992.
        EXPECT_EQ(tree.DirectoryCount(), made + 1 - 50 + 1);
    }
    close(inotifyFd);
}

}  // namespace
