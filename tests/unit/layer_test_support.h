// What the tests of the Linux layer share: paths as the layer's wide
// strings, and the support library's sandboxes (tests/support) under the
// names these tests use: temporary directories, checks run in a child
// process, and private mount and user namespaces for the cases that need
// them. A child's report is "" when every check held, "skip: why" when the
// environment lacks what it needs, otherwise the failures.
#ifndef DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H
#define DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H

#include <string>

#include "compat/handles.h"
#include "compat/internal.h"
#include "compat/tree_walk.h"
#include "support/child.h"
#include "support/files.h"
#include "support/namespaces.h"
#include "support/skip.h"

namespace layertest {

using testsupport::BindMount;
using testsupport::Checks;
using testsupport::MakeDirectories;
using testsupport::PrivateMountsForThisProcess;
using testsupport::RemoveTreeAt;
using testsupport::RunInChild;
using testsupport::RunInChildAs;
using testsupport::RunInChildWithTmpfs;
using testsupport::ScopedMount;
using testsupport::TempDir;
using testsupport::TmpfsMount;
using testsupport::WriteFileText;

inline std::wstring Wide(const std::string& path)
{
    return compat::DecodeBytes(path);
}

inline bool IsCi()
{
    return testsupport::InCi();
}

// In a child: a user namespace of its own, where this process is root and
// the per-namespace limits (/proc/sys/user) are its to set. "" or
// "skip: why".
inline std::string EnterUserNamespace()
{
    const std::string why = testsupport::EnterUserNamespace();
    return why.empty() ? why : testsupport::SkipReport(why);
}

// In a child: a mount namespace of its own whose mounts reach no other
// process. "" or "skip: why".
inline std::string EnterPrivateMountNamespace()
{
    const std::string why = testsupport::EnterPrivateMountNamespace();
    return why.empty() ? why : testsupport::SkipReport(why);
}

// The walks' settings for one test, over inotify for every tree, back to
// their defaults at the end. instances 0: as many as pay here.
class WalkSettingsScope {
public:
    WalkSettingsScope(unsigned threads, bool bTrustLinkCounts, unsigned instances = 0)
    {
        compat::TheWalkSettings().threads = threads;
        compat::TheWalkSettings().bTrustLinkCounts = bTrustLinkCounts;
        compat::TheWalkSettings().instances = instances;
        compat::TheTreeBackend() = compat::TreeBackend::kInotify;
    }
    WalkSettingsScope(const WalkSettingsScope&) = delete;
    WalkSettingsScope& operator=(const WalkSettingsScope&) = delete;
    ~WalkSettingsScope()
    {
        compat::TheWalkSettings() = compat::WalkSettings();
        compat::TheTreeBackend() = compat::TreeBackend::kAutomatic;
    }
};

}  // namespace layertest

// Skips the test (fails it with CI=true) when why, a reason, is not "".
#define LAYER_SKIP_UNLESS_READY(why) SUPPORT_SKIP_UNLESS_READY(why)
// Turns a child's report into the test's outcome.
#define LAYER_EXPECT_CHILD_REPORT(report) SUPPORT_EXPECT_CHILD_REPORT(report)

#endif
