// GetVolumePathNameW of the Linux layer: the mount point of the filesystem
// that holds a path, and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/win32/text.h"
#include "compat/windows.h"
#include "compat/system/mounts.h"
#include "layer_test_support.h"

namespace {

using testsupport::Checks;
using testsupport::TempDir;
using layertest::Wide;

// The f_type that statfs reports for a proc filesystem. It tells a mounted /proc from an ordinary
// directory of that name.
constexpr long kProcSuperMagic = 0x9fa0;

// The volume of path, or "error N".
std::wstring VolumeOf(const std::string& path)
{
    WCHAR buffer[PATH_MAX + 1];
    // A failure comes back as text, so one comparison covers both outcomes. The two can't be
    // confused, since an absolute path begins with a slash.
    if (!GetVolumePathNameW(Wide(path).c_str(), buffer, PATH_MAX + 1))
        return L"error " + std::to_wstring(GetLastError());
    return buffer;
}

// Back to bytes, for the failure messages, which are built as std::string.
std::string Narrow(const std::wstring& wide)
{
    return compat::EncodeWide(wide.c_str());
}

TEST(GetVolumePathNameW, TheRootAndProcAreMountPoints)
{
    EXPECT_EQ(VolumeOf("/"), L"/");
    EXPECT_EQ(VolumeOf("//"), L"/");
    struct statfs fs;
    // Without this check, a /proc that is a plain directory would make the expectations below fail
    // for a reason that has nothing to do with the function.
    if (statfs("/proc", &fs) != 0 || fs.f_type != kProcSuperMagic)
        SUPPORT_SKIP_OR_FAIL("no proc filesystem at /proc");
    // A trailing slash is not kept in the answer, and /proc/self, a symbolic link, leads to a
    // directory of the same filesystem.
    for (const char* lpPath : {"/proc", "/proc/", "/proc/self", "/proc/self/fd", "/proc/1"})
        EXPECT_EQ(VolumeOf(lpPath), L"/proc") << lpPath;
}

TEST(GetVolumePathNameW, FailuresGetTheCodesWindowsGives)
{
    TempDir temp;
    const int fd = open((temp / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
    // The link names itself, relative to its own directory, so resolving it never reaches a file.
    ASSERT_EQ(symlink("loop", (temp / "loop").c_str()), 0);
    const std::string tooLong = layertest::PathLongerThanPathMax(temp.path());
    // What is missing decides the code: the last component gives ERROR_FILE_NOT_FOUND, one before
    // it ERROR_PATH_NOT_FOUND. A file used as a directory and an empty path count as the second
    // kind.
    const layertest::PathFailure kCases[] = {
        {"missing", temp / "missing", ERROR_FILE_NOT_FOUND},
        {"missing parent", temp / "missing/sub", ERROR_PATH_NOT_FOUND},
        {"empty", "", ERROR_PATH_NOT_FOUND},
        {"through a file", temp / "file/x", ERROR_PATH_NOT_FOUND},
        {"a symlink loop", temp / "loop", ERROR_CANT_RESOLVE_FILENAME},
        {"a name too long", temp / std::string(NAME_MAX + 1, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"a path too long", tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const layertest::PathFailure& c : kCases)
        EXPECT_EQ(VolumeOf(c.path), L"error " + std::to_wstring(c.code)) << c.lpWhat;

    // A file has a volume as well as a directory.
    EXPECT_EQ(VolumeOf(temp / "file"), VolumeOf(temp.path()));
}

TEST(GetVolumePathNameW, TheBufferMustHoldTheWholePathAndItsTerminator)
{
    const std::wstring expected = VolumeOf("/proc/self");
    // rfind with position 0 matches only at the start, so npos means that the text doesn't begin
    // with "error".
    ASSERT_EQ(expected.rfind(L"error", 0), std::wstring::npos);
    // Exactly the room needed: for "/proc", 5 characters and the terminator, 6 in all. The #
    // filling keeps a terminator that was not written from being hidden by a zero already there.
    std::vector<WCHAR> buffer(expected.size() + 1, L'#');
    SetLastError(4242);
    ASSERT_TRUE(GetVolumePathNameW(L"/proc/self", buffer.data(), static_cast<DWORD>(buffer.size())));
    EXPECT_EQ(std::wstring(buffer.data()), expected);
    EXPECT_EQ(GetLastError(), 4242u) << "success leaves the last error alone";

    // For "/proc" the sizes are 5, 1 and 0. The first holds each character but not the terminator;
    // the last goes with a null buffer.
    for (const DWORD cch : {static_cast<DWORD>(expected.size()), 1u, 0u})
    {
        // Cleared each time, so that the code read below can't be left over from the round before.
        SetLastError(0);
        EXPECT_FALSE(GetVolumePathNameW(L"/proc/self", cch ? buffer.data() : nullptr, cch)) << cch;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)) << cch;
    }
}

// CTest runs the tests of GetVolumePathNameW again with statx taken away
// (DIRWATCH_STATX=missing: a seccomp filter refuses it) and without its
// mount id (DIRWATCH_STATX=no-mount-id: a preloaded statx clears it). This
// makes sure that each run has the statx it says.
TEST(Statx, IsAsTheRunSays)
{
    const char* lpRegime = getenv("DIRWATCH_STATX");
    const std::string regime = lpRegime != nullptr ? lpRegime : "kernel";
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    errno = 0;
    // Asked twice: here by the raw system call, which a preloaded library doesn't replace, and
    // below through the library function, which it does. The difference tells the regimes apart.
    const long rc = syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_MNT_ID, &stx);
    // Saved at once, as the later calls may change errno.
    const int err = errno;
    struct statx wrapped;
    memset(&wrapped, 0, sizeof wrapped);
    const int rcWrapped = statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &wrapped);
    if (regime == "kernel" || regime == "no-mount-id")
    {
        EXPECT_EQ(rc, 0) << strerror(err);
        EXPECT_TRUE(stx.stx_mask & STATX_MNT_ID);
        ASSERT_EQ(rcWrapped, 0) << strerror(errno);
        // Checks both directions: the bit must be there under "kernel" and must be gone under
        // "no-mount-id", where the raw call still has it.
        EXPECT_EQ((wrapped.stx_mask & STATX_MNT_ID) != 0, regime == "kernel");
    }
    else if (regime == "missing")
    {
        // Only the raw call is judged here, since a C library may answer statx by older calls when
        // the kernel refuses it.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ENOSYS);
    }
    else
    {
        // A misspelt regime fails instead of passing with nothing checked.
        FAIL() << "DIRWATCH_STATX=" << regime << ": kernel, missing or no-mount-id";
    }
}

// Mounts of a private namespace: a tmpfs whose mount point's name needs
// escapes in the mount table, a tmpfs inside it, a bind mount, and a bind
// mount of a part of that tmpfs inside itself (the same device on both
// sides of its mount point).
TEST(GetVolumePathNameW, FindsTheMountsOfAPrivateNamespace)
{
    TempDir temp;
    // The mount table writes space, backslash and newline as octal escapes. The byte 0xff is not
    // valid UTF-8, so the name must also survive the way to wide characters and back.
    const std::string mnt = temp / "mount point\\with\nodd \xff name";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((temp / "plain").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((temp / "bound").c_str(), 0755), 0);
    // Taken before the child mounts anything, to compare with the directory beside the mount
    // later.
    const std::wstring outer = VolumeOf(temp.path());
    ASSERT_EQ(outer.rfind(L"error", 0), std::wstring::npos);

    SUPPORT_EXPECT_CHILD_REPORT(testsupport::RunInChildWithTmpfs(mnt, [&] {
        Checks checks;
        testsupport::MakeDirectories(checks, {mnt + "/sub", mnt + "/sub/dir", mnt + "/inner", mnt + "/again"});
        const int fd = open((mnt + "/sub/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(fd);
        // The link lies outside the mount and points into it, so the answer must follow the
        // target, not the place of the link.
        checks.That(symlink((mnt + "/sub").c_str(), (temp / "link").c_str()) == 0, "symlink");
        const testsupport::ScopedMount inner("inner", mnt + "/inner", "tmpfs", 0, nullptr, "a tmpfs");
        checks.That(inner.why().empty(), "inner mount");
        const testsupport::BindMount bound(mnt + "/sub", temp / "bound");
        checks.That(bound.why().empty(), "bind mount");
        // Comparing device numbers alone would climb past this mount point and answer mnt.
        const testsupport::BindMount again(mnt + "/sub", mnt + "/again");
        checks.That(again.why().empty(), "bind mount inside");

        struct Case {
            std::string path;
            std::string expected;
        };
        // The same directory has different answers by the way it is reached: sub/dir gives mnt,
        // bound/dir gives bound and again/dir gives again.
        const Case kCases[] = {
            {mnt, mnt},
            {mnt + "/", mnt},
            {mnt + "/sub/dir", mnt},
            {mnt + "/sub/file", mnt},
            {temp / "link", mnt},
            {mnt + "/inner", mnt + "/inner"},
            {temp / "bound", temp / "bound"},
            {temp / "bound/dir", temp / "bound"},
            {mnt + "/again", mnt + "/again"},
            {mnt + "/again/dir", mnt + "/again"},
        };
        for (const Case& c : kCases)
            checks.That(VolumeOf(c.path) == Wide(c.expected), c.path + " gave " + Narrow(VolumeOf(c.path)));
        checks.That(VolumeOf(temp / "plain") == outer, "beside the mount: " + Narrow(VolumeOf(temp / "plain")));

        // A relative path: from the directory the process is in.
        checks.That(chdir((mnt + "/sub").c_str()) == 0, "chdir");
        // From mnt/sub, ".." is the mount point itself and the others lie below it, so all four
        // give mnt.
        for (const char* lpRel : {".", "dir", "..", "file"})
            checks.That(VolumeOf(lpRel) == Wide(mnt), std::string(lpRel) + " gave " + Narrow(VolumeOf(lpRel)));
        return checks.Report();
    }));
}

TEST(GetVolumePathNameW, WithoutProcClimbsWhileTheDeviceStaysTheSame)
{
    TempDir temp;
    const std::string mnt = temp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    SUPPORT_EXPECT_CHILD_REPORT(testsupport::RunInChildWithTmpfs(mnt, [&] {
        Checks checks;
        testsupport::MakeDirectories(checks, {mnt + "/a", mnt + "/a/b"});
        // MNT_DETACH takes /proc out of the tree even while something still uses it.
        if (umount2("/proc", MNT_DETACH) != 0)
            return "skip: cannot unmount /proc here: " + std::string(strerror(errno));
        // If /proc were still there, the checks below could pass without the climb being used.
        checks.That(access("/proc/self", F_OK) != 0, "/proc is still there");
        // The climb goes from b to a to mnt and stops there, because the parent of mnt is on
        // another device than the tmpfs.
        checks.That(VolumeOf(mnt + "/a/b") == Wide(mnt), "gave " + Narrow(VolumeOf(mnt + "/a/b")));
        // Here the start is already the mount point, so the climb must not take a single step.
        checks.That(VolumeOf(mnt) == Wide(mnt), "gave " + Narrow(VolumeOf(mnt)));
        return checks.Report();
    }));
}

}  // namespace
