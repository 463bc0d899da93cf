// Every exit status the program can end with is in the README's table of
// exit statuses and in the man page's EXIT STATUS, and neither lists one it
// cannot give. The statuses come from the code, not from a copy: the
// program's own (the literal statuses of src/dirwatch.cpp) and, for a
// failure, every Win32 code the Linux layer turns an errno into, as an exit
// status keeps it (0 ends with 1, a code above 255 with 255).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "compat/system/errors.h"
#include "compat/system/limits.h"
#include "support/files.h"

namespace {

std::string ReadSource(const std::string& rel)
{
    std::ifstream in(std::string(DIRWATCH_SOURCE_DIR) + "/" + rel);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part of text from the line that is heading up to the next line that
// starts with nextPrefix; empty when there is no such heading.
std::string Section(const std::string& text, const std::string& heading, const std::string& nextPrefix)
{
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return std::string();
    const size_t body = start + heading.size() + 2;
    const size_t end = text.find("\n" + nextPrefix, body);
    return text.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

std::set<unsigned> Numbers(const std::string& text, const std::regex& pattern)
{
    std::set<unsigned> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert(static_cast<unsigned>(std::stoul((*it)[1].str())));
    return found;
}

// Every Win32 code the layer gives for a failure: each errno's, and those
// that depend on the path or the kind of descriptor that failed.
std::set<DWORD> LayerCodes()
{
    std::set<DWORD> codes;
    for (int err = 0; err < 4096; ++err)
        codes.insert(compat::Win32FromErrno(err));
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/file";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    for (const std::string& path : {file, file + "/below", dir.path() + "/missing", dir.path() + "/missing/below"})
        for (const int err : {ENOENT, ENOTDIR})
            for (const bool bWantDirectory : {false, true})
                codes.insert(compat::Win32FromPathErrno(err, path, bWantDirectory));
    codes.insert(compat::InstanceFailure(EMFILE));
    return codes;
}

std::set<unsigned> ProgramStatuses()
{
    // The statuses the program gives itself: its returns and exits.
    std::set<unsigned> statuses =
        Numbers(ReadSource("src/dirwatch.cpp"), std::regex(R"((?:\breturn|\bExitProcess\()\s*(\d+)\b)"));
    for (const DWORD code : LayerCodes())
    {
        if (code == 0)
            statuses.insert(1);
        else
            statuses.insert(static_cast<unsigned>(code));
        if (code > 255)
            statuses.insert(255);
    }
    return statuses;
}

std::string Listed(const std::set<unsigned>& statuses)
{
    std::string text;
    for (const unsigned status : statuses)
        text += (text.empty() ? "" : " ") + std::to_string(status);
    return text;
}

TEST(ExitStatus, TheDerivationFindsTheCommonOnes)
{
    // The derivation itself: the arguments' statuses and the commonest
    // failures must be among what it finds, or it reads nothing.
    const std::set<unsigned> statuses = ProgramStatuses();
    for (const unsigned status : {0u, 1u, 2u, 3u, 5u, 55u, 267u, 1816u, 255u})
        EXPECT_EQ(statuses.count(status), 1u) << status << " in " << Listed(statuses);
}

TEST(ExitStatus, EveryOneIsInTheReadmeAndNoOther)
{
    const std::string section = Section(ReadSource("README.md"), "## Exit status", "## ");
    ASSERT_FALSE(section.empty()) << "README.md has no section \"## Exit status\"";
    // A row of its table: "| STATUS | when |".
    const std::set<unsigned> listed = Numbers(section, std::regex(R"((?:^|\n)\| (\d+) \|)"));
    EXPECT_EQ(Listed(listed), Listed(ProgramStatuses()));
}

TEST(ExitStatus, EveryOneIsInTheManPageAndNoOther)
{
    const std::string section = Section(ReadSource("man/dirwatch.1"), ".SH EXIT STATUS", ".SH ");
    ASSERT_FALSE(section.empty()) << "man/dirwatch.1 has no section EXIT STATUS";
    // A tagged paragraph of its own: ".TP", then ".B STATUS".
    const std::set<unsigned> listed = Numbers(section, std::regex(R"(\.TP\n\.B (\d+)\n)"));
    EXPECT_EQ(Listed(listed), Listed(ProgramStatuses()));
}

}  // namespace
