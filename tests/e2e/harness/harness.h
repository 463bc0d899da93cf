// The harness of the end-to-end tests: a private tmpfs in a mount namespace
// of its own, set up once for the test binary, a fresh case directory for
// each test, tables of cases run under each identity, and the lines the
// program prints. The program as a child process, its identities and the
// tree helpers are the support library's (tests/support).
#ifndef DIRWATCH_E2E_HARNESS_H
#define DIRWATCH_E2E_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "support/files.h"
#include "support/identity.h"
#include "support/namespaces.h"
#include "support/program.h"
#include "support/skip.h"

namespace e2e {

constexpr char kWaiting[] = "\nWaiting for notification...\n";

// ---------------------------------------------------------------------------
// The sandbox: set up once by the test binary's main.

// Enters a private mount namespace (a user namespace as well when not
// root) with a fresh tmpfs; records why when that cannot be had.
void EnterSandbox();
// Unmounts and removes the tmpfs's mount point.
void LeaveSandbox();

bool SandboxReady();
const std::string& SandboxProblem();
// The tmpfs's mount point, with no symlink in it: the program's tree root
// for every path inside it.
const std::string& MountPoint();
// True where the tests can run the program as uid/gid 65534: the harness
// runs as root with that id mapped (not as root of a user namespace of its
// own, which maps only its own id).
bool CanDropPrivileges();
// True where the harness is root of a user namespace of its own, not root:
// there it may not mount a proc filesystem (that needs a pid namespace of
// its own too).
bool SandboxInUserNamespace();

// Copies a file to `to` with mode 0755, where every user can run it;
// `createFlags` is O_EXCL (`to` must not exist yet) or O_TRUNC (an existing
// one is replaced). Whether all of it was copied; errno says why not.
bool CopyExecutable(const std::string& from, const std::string& to, int createFlags);

// LD_PRELOAD=library for the program, after the sanitizer's runtime where
// this test binary has one loaded: a library preloaded into a program built
// with AddressSanitizer must come after it.
std::string Preload(const std::string& library);

// One row of a table of cases, run under one identity.
template <typename Row>
struct IdentityCase {
    testsupport::Identity identity;
    const Row* row;
};

template <typename Row>
void PrintTo(const IdentityCase<Row>& c, std::ostream* os)
{
    *os << testsupport::IdentityName(c.identity) << " " << c.row->name;
}

template <typename Row, typename = void>
struct HasUnprivilegedMark : std::false_type {};
template <typename Row>
struct HasUnprivilegedMark<Row, std::void_t<decltype(Row::unprivilegedOnly)>> : std::true_type {};

template <typename Row>
bool OnlyUnprivileged(const Row& row)
{
    if constexpr (HasUnprivilegedMark<Row>::value)
        return row.unprivilegedOnly;
    (void)row;
    return false;
}

// Every row under every identity, but rows marked unprivilegedOnly only
// under Unprivileged (a row type without the mark runs under both).
template <typename Row>
std::vector<IdentityCase<Row>> Cases(const std::vector<Row>& rows)
{
    std::vector<IdentityCase<Row>> cases;
    for (testsupport::Identity identity : testsupport::AllIdentities())
        for (const Row& row : rows)
            if (!OnlyUnprivileged(row) || identity == testsupport::Identity::Unprivileged)
                cases.push_back(IdentityCase<Row>{identity, &row});
    return cases;
}

// Test names: "<Identity>_<row name>".
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<IdentityCase<Row>>& info) const
    {
        return std::string(testsupport::IdentityName(info.param.identity)) + "_" + info.param.row->name;
    }
};

// A fixture for tests that need the sandbox: each test gets a fresh case
// directory in the tmpfs, removed at the end.
class SandboxTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Call from SetUp of a derived fixture (after SandboxTest::SetUp).
    void RequireIdentity(testsupport::Identity identity);
    // The case directory and paths in it.
    const std::string& Case() const { return case_; }
    std::string At(const std::string& relative) const { return case_ + "/" + relative; }
    // Mounts a fresh tmpfs of the given size ("8m") on path, an existing
    // directory, for the test (a testsupport::TmpfsMount); a failure is
    // fatal to the test. TearDown unmounts it, the latest first, before the
    // case directory is removed.
    void MountTmpfs(const std::string& path, const std::string& size = "8m");

private:
    std::string case_;
    std::vector<std::unique_ptr<testsupport::TmpfsMount>> mounts_;
};

// A fixture for a table of rows, each run under the identity its case names.
template <typename Row>
class IdentityRowTest : public SandboxTest, public testing::WithParamInterface<IdentityCase<Row>> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            RequireIdentity(this->GetParam().identity);
    }
};

// ---------------------------------------------------------------------------
// The program's output and its launch.

// The program's lines.
std::string DirectoryNotice(const std::string& path);  // "Directory <path> changed!\n"
std::string TreeNotice(const std::string& root);       // "Directory tree <root> changed!\n"
// A notice followed by the waiting line of the next wait: what each firing
// of a watch prints while the program goes on.
std::string DirectoryFired(const std::string& path);
std::string TreeFired(const std::string& root);
std::string UsageText(const std::string& argv0);
std::string ReportText(const std::string& label, unsigned code, const std::string& systemText);
// The line just before a report on Linux that names the path of the failed
// watch and the reason (strerror(err)): "dirwatch: <path>: <reason>\n".
std::string NamingLine(const std::string& path, int err);
// The naming line and the report.
std::string NamedReport(const std::string& path, int err, const std::string& label, unsigned code,
                        const std::string& systemText);

// The operations the failure report names.
constexpr char kFirstWatch[] = "FindFirstChangeNotification() 1";
constexpr char kTreeWatch[] = "FindFirstChangeNotification() 2";
constexpr char kRearm[] = "FindNextChangeNotification()";
// The system's texts of the codes the program ends with, as Windows words
// them.
constexpr char kNotFound[] = "The system cannot find the file specified.";
constexpr char kPathNotFound[] = "The system cannot find the path specified.";
constexpr char kCannotOpen[] = "The system cannot open the file.";
constexpr char kNoMemory[] = "Not enough memory resources are available to process this command.";
constexpr char kAccessDenied[] = "Access is denied.";
constexpr char kNotADirectory[] = "The directory name is invalid.";
constexpr char kTooLong[] = "The filename or extension is too long.";
constexpr char kCannotResolve[] = "The name of the file cannot be resolved by the system.";
constexpr char kNoQuota[] = "Not enough quota is available to process this command.";
constexpr char kDeviceFailure[] = "A device attached to the system is not functioning.";
constexpr char kDeviceGone[] = "The specified network resource or device is no longer available.";

// The program run as `dirwatch typed` under an identity, from cwd (when
// not empty).
testsupport::Launch WatchLaunch(const std::string& typed, testsupport::Identity identity, const std::string& cwd = "");

}  // namespace e2e

#endif
