// Provides the progress line of a long walk (progress.h).
#include "compat/walk/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "compat/system/sys.h"
#include "compat/walk/policy.h"

namespace compat {

namespace {

constexpr int64_t kProgressEveryMs = 100;

}  // namespace

ProgressLine::ProgressLine(int64_t startMs)
{
    const WalkSettings& settings = TheWalkSettings();
    bTerminal_ = settings.bProgress && isatty(STDERR_FILENO) == 1;
    nextMs_ = startMs + settings.progressDelayMs;
}

void ProgressLine::Update(size_t watched)
{
    const int64_t now = NowMs();
    if (!bTerminal_ || now < nextMs_)
        return;
    nextMs_ = now + kProgressEveryMs;
    char line[160];
    int cch = snprintf(line, sizeof line, "\r%s: watching the tree: %zu directories so far",
                       program_invocation_short_name, watched);
    if (cch <= 0)
        return;
    cch = std::min(cch, static_cast<int>(sizeof line) - 1);
    WriteStderr(line, static_cast<size_t>(cch));
    shown_ = std::max(shown_, static_cast<size_t>(cch - 1));
}

void ProgressLine::Erase()
{
    if (shown_ == 0)
        return;
    std::string blank = "\r" + std::string(shown_, ' ') + "\r";
    WriteStderr(blank);
    shown_ = 0;
}

}  // namespace compat
