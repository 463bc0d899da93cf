// The pace of the wait (wait.cpp): the pause that the storm pause and the
// re-arm of a busy handle (handles.cpp) share.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WAIT_H
#define DIRWATCH_COMPAT_WAIT_H

#include <cstdint>

namespace compat {

// A queue that held only changes of no interest twice within this long is
// left out of the wait for at most this long: a storm of them wakes the
// waiter once a millisecond, not once a change, while one such change alone
// (a file made in a directory of a tree watched for directory names) leaves
// the waiter asleep on every queue at once, not woken by a timer. The same
// pause comes before the re-arm of a handle whose changes come faster than
// its notices, so that each notice covers a millisecond's worth instead of
// one change.
constexpr int64_t kPauseMs = 1;

}  // namespace compat

#endif
