// Temporary directories and helpers for trees of files: made, written,
// renamed and removed, each failing the current test on an error; and the
// texts of their errors.
#ifndef DIRWATCH_TESTS_SUPPORT_FILES_H
#define DIRWATCH_TESTS_SUPPORT_FILES_H

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// "what: the text of err".
std::string ErrnoText(const std::string& what, int err);
// The text with line breaks, quotes, backslashes and other bytes outside
// printable ASCII escaped, for messages.
std::string Escape(const std::string& text);

// A directory made for one test (in $TMPDIR, else /tmp), removed with
// everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// The names a directory listing holds, but "." and "..".
std::vector<std::string> EntryNames(DIR* listing);

// Removes a tree of any depth, unreadable directories included, each level
// relative to its parent; reports nothing.
void RemoveTreeAt(int parentFd, const char* name);

// Writes text to an existing file (a file of /proc). Whether all of it was
// written; errno says why not.
bool WriteFileText(const char* path, const std::string& text);
// The whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::string& path);

// Each of these fails the current test on an error.
void MakeDirs(const std::string& path, mode_t mode = 0755);
void MakeDir(const std::string& path, mode_t mode = 0755);
void WriteFile(const std::string& path, const std::string& content = "");
void RemoveTree(const std::string& path);
void Rename(const std::string& from, const std::string& to);
void ChangeMode(const std::string& path, mode_t mode);

}  // namespace testsupport

#endif
