// The progress line of a long walk: a line on standard error that shows how
// far it has come, rewritten in place, only on a terminal.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WALK_PROGRESS_H
#define DIRWATCH_COMPAT_WALK_PROGRESS_H

#include <climits>
#include <cstddef>
#include <cstdint>

namespace compat {

class ProgressLine {
public:
    // A walk that started at startMs: the line shows once it has run for
    // the settings' delay (WalkSettings::progressDelayMs).
    explicit ProgressLine(int64_t startMs);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { Erase(); }

    // When the next update is due; INT64_MAX when none ever is.
    int64_t DueMs() const { return bTerminal_ ? nextMs_ : INT64_MAX; }
    void Update(size_t watched);
    void Erase();

private:
    bool bTerminal_ = false;
    int64_t nextMs_ = 0;
    size_t shown_ = 0;
};

}  // namespace compat

#endif
