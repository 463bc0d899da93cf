// What the tests of the Linux layer share beside the support library
// (tests/support): paths as the layer's wide strings, paths that a call must
// fail on, and the walks' settings for a scope.
#ifndef DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H
#define DIRWATCH_TESTS_LAYER_TEST_SUPPORT_H

#include <climits>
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

// A path a call of the layer must fail on, and the code it must give.
struct PathFailure {
    const char* lpWhat;
    std::string path;
    DWORD code;
};

// A path below base longer than PATH_MAX, of names that need not exist.
inline std::string PathLongerThanPathMax(const std::string& base)
{
    std::string path = base;
    while (path.size() <= PATH_MAX)
        path += "/dd";
    return path;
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
