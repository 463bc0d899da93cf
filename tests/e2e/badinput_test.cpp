// Bad and odd input, as one table: for each argument the exact standard
// output, the report's label and code, and the exit status. An argument
// that names a directory is watched: the waiting line, then a notice that
// repeats it byte for byte after a file made in it, then the tree's notice
// after a directory made in it, the program still running. One that does
// not: nothing on standard output, the line that names the path and the
// reason in Linux's words, the report of the directory watch, the code as
// the exit status (255 past 255).
//
// The path is never used as a format (%n would write through a stray
// pointer, %s would read one) and nothing of it reaches a shell: rows with
// a shell's syntax check that the command they hold did not run.
//
// The usage for a wrong argument count is in watch_test.cpp; failures that
// come from the system rather than the argument (a symlink loop, a closed
// directory on the way, an unreadable tree root) in failure_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

using namespace testsupport;

namespace {

void Check(int rc, const std::string& what)
{
    if (rc != 0)
        ADD_FAILURE() << what << ": " << strerror(errno);
}

// A relative path of `segments` names of 99 bytes.
std::string LongPath(int segments)
{
    std::string path;
    for (int i = 0; i < segments; ++i)
        path += (i > 0 ? "/" : "") + std::string(98, 'a') + static_cast<char>('0' + i % 10);
    return path;
}

// Makes a relative path of any length below dir, one name at a time.
void MakeLong(const std::string& dir, const std::string& path)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    size_t pos = 0;
    while (pos < path.size())
    {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(pos, end - pos);
        Check(mkdirat(fd, name.c_str(), 0755), "mkdirat");
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0) << strerror(errno);
        fd = next;
        pos = end + 1;
    }
    close(fd);
}

// Removes the entry `name` of the directory `dirFd` and all below it,
// through descriptors: for paths past PATH_MAX.
void RemoveAt(int dirFd, const char* name)
{
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        Check(unlinkat(dirFd, name, 0), std::string("unlink ") + name);
        return;
    }
    DIR* listing = fdopendir(fd);
    const std::vector<std::string> names = testsupport::EntryNames(listing);
    for (const std::string& child : names)
        RemoveAt(dirfd(listing), child.c_str());
    closedir(listing);
    Check(unlinkat(dirFd, name, AT_REMOVEDIR), std::string("rmdir ") + name);
}

struct BadInputRow {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // in the case directory
    std::string typed;     // the argument; "{case}" stands for the case directory
    std::string cwd;       // the program's working directory, relative; the case's when empty
    std::string watched;   // where its changes are made, relative; empty: not watched, a report instead
    std::string root;      // the tree's root, relative; the sandbox's when empty
    std::string locale;
    // A report instead of a watch, after the line that names the path and
    // the errno behind the code.
    const char* label;
    unsigned code;
    const char* text;
    int err;
    bool unprivilegedOnly;
    // The program runs with its root directory in a tmpfs of its own at
    // `watched`, with the system's libraries bound in read-only: "/" is
    // then a filesystem's root that the test may change.
    bool chroot;
    // A file, relative, that a shell would have made from the argument.
    std::string absent;
};

void Nothing(const std::string&) {}

std::function<void(const std::string&)> Dirs(const std::string& rel)
{
    return [rel](const std::string& d) { MakeDirs(d + "/" + rel); };
}

// A row whose argument is refused: the report of the directory watch.
BadInputRow Refused(const char* name, std::function<void(const std::string&)> prepare, const std::string& typed,
                    unsigned code, const char* text, int err, const char* locale = "C")
{
    BadInputRow row{name, std::move(prepare), typed, "", "", "", locale, kFirstWatch, code, text, err, false, false,
                    ""};
    return row;
}

// A row whose argument is watched: its changes made in `watched`.
BadInputRow Watched(const char* name, std::function<void(const std::string&)> prepare, const std::string& typed,
                    const std::string& watched, const char* locale = "C")
{
    BadInputRow row{name, std::move(prepare), typed, "", watched, "", locale, nullptr, 0, nullptr, 0, false, false, ""};
    return row;
}

BadInputRow From(BadInputRow row, const std::string& cwd)
{
    row.cwd = cwd;
    return row;
}

BadInputRow TreeAt(BadInputRow row, const std::string& root)
{
    row.root = root;
    return row;
}

BadInputRow Unprivileged(BadInputRow row)
{
    row.unprivilegedOnly = true;
    return row;
}

BadInputRow Chrooted(BadInputRow row)
{
    row.chroot = true;
    return row;
}

BadInputRow NotMade(BadInputRow row, const std::string& absent)
{
    row.absent = absent;
    return row;
}

const char kShellSubstitution[] = "$(touch SHELLED)";
const char kShellMix[] = "`touch SHELLED`;touch SHELLED|x&&y";

const std::vector<BadInputRow> kRows = {
    // Names of nothing.
    Refused("Missing", Nothing, "missing", 2, kNotFound, ENOENT),
    Refused("MissingParent", Nothing, "missing/child", 3, kPathNotFound, ENOENT),
    Refused("EmptyString", Nothing, "", 3, kPathNotFound, ENOENT),
    Refused("RegularFile", [](const std::string& d) { WriteFile(d + "/file"); }, "file", 267, kNotADirectory, ENOTDIR),
    Refused("ThroughAFile", [](const std::string& d) { WriteFile(d + "/file"); }, "file/x", 3, kPathNotFound,
            ENOTDIR),
    Unprivileged(Refused("UnreadableDirectory", [](const std::string& d) { MakeDir(d + "/unreadable", 0711); },
                         "unreadable", 5, kAccessDenied, EACCES)),
    // Lengths: a name past 255 bytes; a path past PATH_MAX that exists; one
    // of several thousand bytes below it, which is watched.
    Refused("NameTooLong", Nothing, std::string(300, 'n'), 206, kTooLong, ENAMETOOLONG),
    Refused("PathTooLong", [](const std::string& d) { MakeLong(d, LongPath(50)); }, LongPath(50), 206, kTooLong,
            ENAMETOOLONG),
    Watched("PathOfSeveralThousandBytes", [](const std::string& d) { MakeLong(d, LongPath(40)); }, LongPath(40),
            LongPath(40)),
    // Forms of a path.
    From(Watched("Dot", Dirs("w"), ".", "w"), "w"),
    From(Watched("DotDot", Dirs("w/inner"), "..", "w"), "w/inner"),
    Watched("TrailingSlash", Dirs("w"), "w/", "w"),
    Chrooted(Watched("Root", Nothing, "/", "root")),
    Watched("SymlinkToADirectory",
            [](const std::string& d) {
                MakeDir(d + "/w");
                Check(symlink("w", (d + "/link").c_str()), "symlink");
            },
            "link", "w"),
    // The tree is the one of the filesystem the link leads to.
    TreeAt(Watched("SymlinkToADirectoryOnAnotherFilesystem",
                   [](const std::string& d) {
                       MakeDir(d + "/vol");
                       Check(mount("tmpfs", (d + "/vol").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m"),
                             "mount");
                       MakeDir(d + "/vol/w");
                       Check(symlink("vol/w", (d + "/link").c_str()), "symlink");
                   },
                   "link", "vol/w"),
           "vol"),
    // Bytes of every kind, as names: each printed back as it came.
    Watched("InvalidUtf8InC", Dirs("bad\xff\xfe\x80"), "bad\xff\xfe\x80", "bad\xff\xfe\x80"),
    Watched("InvalidUtf8InUtf8", Dirs("bad\xff\xfe\x80"), "bad\xff\xfe\x80", "bad\xff\xfe\x80", "C.UTF-8"),
    Watched("MixedBytesInUtf8", Dirs("\xc3\xa9\xc3"), "\xc3\xa9\xc3", "\xc3\xa9\xc3", "C.UTF-8"),
    Watched("FormatCharacters", Dirs("%s%n%d"), "%s%n%d", "%s%n%d"),
    Watched("MoreFormatCharacters", Dirs("%s%n%d%ls%p%x%%"), "%s%n%d%ls%p%x%%", "%s%n%d%ls%p%x%%"),
    Watched("Newline", Dirs("two\nlines"), "two\nlines", "two\nlines"),
    Watched("Quotes", Dirs("it's \"quoted\""), "it's \"quoted\"", "it's \"quoted\""),
    Watched("LeadingDash", Dirs("-w"), "-w", "-w"),
    // Directories named as the options are watched, however typed.
    Watched("NamedAsTheOptionHelp", Dirs("--help"), "--help", "--help"),
    Watched("NamedAsTheOptionH", Dirs("-h"), "-h", "-h"),
    Watched("NamedAsTheOptionVersion", Dirs("--version"), "--version", "--version"),
    Watched("NamedAsAnOptionThroughDot", Dirs("--help"), "./--help", "--help"),
    NotMade(Watched("ShellSubstitution", Dirs(kShellSubstitution), kShellSubstitution, kShellSubstitution),
            "SHELLED"),
    NotMade(Watched("ShellBackquotesAndSeparators", Dirs(kShellMix), kShellMix, kShellMix), "SHELLED"),
    // The same bytes in names of nothing: the report is the same.
    Refused("MissingWithFormatCharacters", Nothing, "%s%n%d%n%n", 2, kNotFound, ENOENT),
    Refused("MissingWithInvalidUtf8", Nothing, "gone\xff\xfe", 2, kNotFound, ENOENT, "C.UTF-8"),
    Refused("MissingWithNewlineAndQuotes", Nothing, "gone\n\"it's\"", 2, kNotFound, ENOENT),
    NotMade(Refused("MissingWithShellSubstitution", Nothing, kShellSubstitution, 2, kNotFound, ENOENT), "SHELLED"),
};

int StatusFor(unsigned code)
{
    return code == 0 ? 1 : code > 255 ? 255 : static_cast<int>(code);
}

class BadInput : public IdentityRowTest<BadInputRow> {
protected:
    void TearDown() override
    {
        // Deepest first.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        umount2(At("vol").c_str(), MNT_DETACH);
        // The case holds paths too long for the harness's removal.
        if (!Case().empty())
            RemoveAt(AT_FDCWD, Case().c_str());
        SandboxTest::TearDown();
    }

    void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const char* options)
    {
        if (mount(source, target.c_str(), type, flags, options) != 0)
            ADD_FAILURE() << "mount " << target << ": " << strerror(errno);
        else
            mounts_.push_back(target);
    }

    // A root directory of the program's own: a tmpfs with what the dynamic
    // loader needs (the top-level directories and links of the system's
    // libraries, bound in read-only), /proc, and the binary at its path.
    void MakeRoot(const std::string& root)
    {
        MakeDir(root);
        Mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=8m");
        for (const char* top : {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin"})
        {
            struct stat st;
            if (lstat(top, &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode))
            {
                char target[4096];
                const ssize_t n = readlink(top, target, sizeof target - 1);
                ASSERT_GT(n, 0);
                target[n] = '\0';
                Check(symlink(target, (root + top).c_str()), "symlink");
                continue;
            }
            MakeDir(root + top);
            Mount(top, root + top, nullptr, MS_BIND | MS_REC, nullptr);
            Mount(nullptr, root + top, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
        }
        MakeDir(root + "/proc");
        Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        // A binary under one of those directories (a clone in /usr/src, say)
        // is there already, read-only.
        const std::string binary = Binary();
        struct stat outside, inside;
        if (stat(binary.c_str(), &outside) == 0 && stat((root + binary).c_str(), &inside) == 0 &&
            outside.st_dev == inside.st_dev && outside.st_ino == inside.st_ino)
            return;
        MakeDirs(root + binary.substr(0, binary.rfind('/')));
        WriteFile(root + binary);
        Mount(binary.c_str(), root + binary, nullptr, MS_BIND, nullptr);
    }

    std::vector<std::string> mounts_;
};

TEST_P(BadInput, ExactOutputReportAndStatus)
{
    const BadInputRow& row = *GetParam().row;
    row.prepare(Case());
    std::string typed = row.typed;
    const size_t placeholder = typed.find("{case}");
    if (placeholder != std::string::npos)
        typed.replace(placeholder, 6, Case());

    Launch launch;
    launch.args = {typed};
    launch.identity = GetParam().identity;
    launch.locale = row.locale;
    launch.cwd = row.cwd.empty() ? Case() : At(row.cwd);
    std::string root = row.root.empty() ? MountPoint() : At(row.root);
    if (row.chroot)
    {
        if (SandboxInUserNamespace())
            SUPPORT_SKIP_OR_FAIL("the program's own root needs a /proc, which root of a user namespace may not mount");
        MakeRoot(At(row.watched));
        ASSERT_FALSE(HasFailure());
        const std::string newRoot = At(row.watched);
        launch.cwd.clear();
        launch.inChild = [newRoot] {
            if (chroot(newRoot.c_str()) != 0 || chdir("/") != 0)
                _exit(122);
        };
        root = "/";
    }
    Program program(launch);
    ASSERT_TRUE(program.Started()) << program.StartError();

    if (row.watched.empty())
    {
        int status = 0;
        ASSERT_TRUE(program.WaitExit(&status));
        EXPECT_EQ(program.Stdout(), "");
        // The path is named as typed, its bytes as they came.
        EXPECT_EQ(program.Stderr(), NamedReport(typed, row.err, row.label, row.code, row.text));
        EXPECT_TRUE(ExitedWith(status, StatusFor(row.code)));
    }
    else
    {
        ASSERT_TRUE(program.Expect(Pattern().Then(kWaiting)));
        // Long paths are made and changed one name at a time.
        int fd = open(Case().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t pos = 0; pos < row.watched.size();)
        {
            size_t end = row.watched.find('/', pos);
            if (end == std::string::npos)
                end = row.watched.size();
            const int next =
                openat(fd, row.watched.substr(pos, end - pos).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            ASSERT_GE(next, 0) << strerror(errno);
            fd = next;
            pos = end + 1;
        }
        const int file = openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0) << strerror(errno);
        close(file);
        EXPECT_TRUE(program.Expect(Pattern().Then(DirectoryFired(typed))));
        Check(mkdirat(fd, "sub", 0755), "mkdirat");
        EXPECT_TRUE(program.Expect(Pattern().Then(TreeFired(root))));
        close(fd);
        EXPECT_TRUE(program.ExpectQuiet());
        EXPECT_EQ(program.Stdout(), std::string(kWaiting) + DirectoryFired(typed) + TreeFired(root));
        EXPECT_EQ(program.Stderr(), "");
        EXPECT_TRUE(program.Running());
    }
    if (!row.absent.empty())
    {
        struct stat st;
        EXPECT_NE(lstat(At(row.absent).c_str(), &st), 0) << "a shell ran the argument: " << row.absent << " exists";
    }
    printf("[badinput] %s %s: %s\n", IdentityName(GetParam().identity), row.name,
           row.watched.empty() ? ("report " + std::to_string(row.code) + ", exit " +
                                  std::to_string(StatusFor(row.code)))
                                     .c_str()
                               : "watched, its path printed back byte for byte");
    fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadInput, testing::ValuesIn(Cases(kRows)), CaseName());

}  // namespace
}  // namespace e2e
