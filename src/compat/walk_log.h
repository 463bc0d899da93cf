// The log of the walks of a whole tree, for the tests that count them.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WALK_LOG_H
#define DIRWATCH_COMPAT_WALK_LOG_H

namespace compat {

// Notes a walk of a whole tree again, after lost events (bEventsLost) or
// because only such a walk could tell where a directory is: one line
// appended to the file that DIRWATCH_WALK_LOG names, where it names one.
// Nothing otherwise, and nothing ever that a failure could stop.
void LogWholeTreeWalk(bool bEventsLost);

}  // namespace compat

#endif
