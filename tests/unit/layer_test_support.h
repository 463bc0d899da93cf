// What the tests of the Linux layer share beside the support library
// (tests/support): paths as the layer's wide strings, the user and private
// mount namespaces entered in a child as its report says them ("" or
// "skip: why"), and the walks' settings for a scope.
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

inline std::wstring Wide(const std::string& path)
{
    return compat::DecodeBytes(path);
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

#endif
