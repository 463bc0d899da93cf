// The progress line of a long walk: a line on standard error that shows how
// far it has come, rewritten in place, only on a terminal and in its
// foreground. It never wraps: it is made to fit the terminal's width, read
// again before each rewrite. It is erased when the walk ends, and when a
// signal ends or stops the program while it shows (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT: erased, then the program dies of that signal as it would have;
// SIGTSTP: erased, then stopped, and drawn again after).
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
    int64_t DueMs() const { return terminal_ ? nextMs_ : INT64_MAX; }
    // Rewrites the line, when due, in the thread that holds it: the signals
    // above are best taken there (the walk's helpers block them), so that
    // no erasure runs while the line is being written.
    void Update(size_t watched);
    // Erases the line, and puts the signals back as they were.
    void Erase();

private:
    bool terminal_ = false;
    bool handlers_ = false;  // the signals' handlers are in place
    int64_t nextMs_ = 0;
};

}  // namespace compat

#endif
