// The log of the walks of a whole tree, for the tests that count them.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TREE_WALK_LOG_H
#define DIRWATCH_COMPAT_TREE_WALK_LOG_H

namespace compat {

// Notes a walk of a whole tree again, after lost events (eventsLost) or
// because only such a walk could tell where a directory is. The program
// keeps no log (walk_log.cpp); the stress tests' build of it appends a line
// to the file that DIRWATCH_WALK_LOG names (tests/e2e/shims/walk_log_file.cpp).
// Nothing a failure could stop.
void LogWholeTreeWalk(bool eventsLost);

}  // namespace compat

#endif
