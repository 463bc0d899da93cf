// Temporary directories, tree helpers and the texts of their errors.
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {

std::string ErrnoText(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

std::string Escape(const std::string& text)
{
    // Bytes are taken one at a time, so a UTF-8 letter comes out as several escapes: the bytes c3
    // a9 become \xc3\xa9.
    std::string out;
    for (const char c : text)
    {
        // Where char is signed, a byte such as 0xe9 is negative and would print sign-extended, as
        // ffffffe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (byte < 0x20 || byte >= 0x7f)
        {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
        else
            out += c;
    }
    return out;
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the six X in place, so
    // the pattern has to be a modifiable string.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/dirwatch-unit-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = pattern;
}

TempDir::~TempDir()
{
    RemoveTreeAt(AT_FDCWD, path_.c_str());
}

std::vector<std::string> EntryNames(DIR* listing)
{
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    return names;
}

void RemoveTreeAt(int parentFd, const char* name)
{
    // Flags of 0 remove a file or a symbolic link, never a directory. EISDIR (Linux) or EPERM
    // (POSIX) says the name may be a directory and the work goes on; after any other error there
    // is nothing more to try.
    if (unlinkat(parentFd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    // Owner permissions first, or an unreadable test directory stays.
    fchmodat(parentFd, name, 0700, 0);
    // Opening one name relative to the parent keeps a deep tree clear of the path length limit,
    // and O_NOFOLLOW keeps the removal from leaving the tree through a link.
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
    {
        // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
        // fd stays open for the children.
        const int listFd = dup(fd);
        DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (dir != nullptr)
        {
            // The names are collected and the listing closed before anything is removed: no entry
            // vanishes under readdir, and each level of recursion holds one descriptor instead of
            // two.
            const std::vector<std::string> names = EntryNames(dir);
            closedir(dir);
            for (const std::string& child : names)
                RemoveTreeAt(fd, child.c_str());
        }
        close(fd);
    }
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

bool WriteFileText(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text goes out in a single write, which /proc files such as uid_map require; a short
    // write counts as failure.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may change errno, and callers build their message from the write's.
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

std::string ReadFileText(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

void MakeDir(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0)
        ADD_FAILURE() << ErrnoText("mkdir " + Escape(path), errno);
}

void MakeDirs(const std::string& path, mode_t mode)
{
    // The search starts at 1 so that a leading slash makes no prefix of its own. "/a/b" makes
    // "/a", then, with no slash left, substr(0, npos) gives the whole "/a/b". A prefix that exists
    // already is passed over.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1))
    {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
        {
            ADD_FAILURE() << ErrnoText("mkdir " + Escape(prefix), errno);
            return;
        }
        if (slash == std::string::npos)
            return;
    }
}

void WriteFile(const std::string& path, const std::string& content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        ADD_FAILURE() << ErrnoText("creating " + Escape(path), errno);
        return;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        ADD_FAILURE() << ErrnoText("writing " + Escape(path), errno);
    close(fd);
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    // FTW_DP marks a directory whose contents were visited already, so rmdir finds it empty if
    // they could be removed.
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    if (rc != 0)
        ADD_FAILURE() << ErrnoText(std::string("removing ") + path, errno);
    // A nonzero result would end the walk; with 0 the remaining entries are still removed and each
    // failure is reported by itself.
    return 0;
}

}  // namespace

void RemoveTree(const std::string& path)
{
    // FTW_DEPTH visits contents before their directory, and FTW_PHYS hands over symbolic links
    // themselves instead of following them. A tree that is not there is no error.
    if (nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        ADD_FAILURE() << ErrnoText("removing " + Escape(path), errno);
}

void Rename(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        ADD_FAILURE() << ErrnoText("rename " + Escape(from) + " to " + Escape(to), errno);
}

void ChangeMode(const std::string& path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << ErrnoText("chmod " + Escape(path), errno);
}

}  // namespace testsupport
