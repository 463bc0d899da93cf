// What the tests of the Linux layer share beside the support library
// (tests/support): paths as the layer's wide strings and the walks' settings
// for a scope.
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
