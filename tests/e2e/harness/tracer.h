// Holds the running program at one system call: the test traces its main
// thread and, when it is about to add an inotify watch on a given
// directory, acts while the program waits there, then lets it go on. For a
// race that no timing makes certain: a change made in the window between
// two calls of the program.
#ifndef DIRWATCH_E2E_TRACER_H
#define DIRWATCH_E2E_TRACER_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace e2e {

// Attaches to pid (the program's main thread) and stops it; runs `start`
// (the change that sets the program off); then lets the program run until
// it enters inotify_add_watch on `dir` (by its path or through
// /proc/self/fd), runs `atTheWatch` there, and detaches. False, with *why,
// when the call did not come within the deadline or the tracing failed;
// the program is detached in every case.
bool AtTheWatchOf(pid_t pid, const std::string& dir, const std::function<void()>& start,
                  const std::function<void()>& atTheWatch, std::string* why);

}  // namespace e2e

#endif
