// Provides LogWholeTreeWalk (walk_log.h) as the program has it: no log.
// The stress tests link their own build of the program with one that
// writes a line for each walk (tests/e2e/shims/walk_log_file.cpp); this file
// holds nothing else, so that theirs takes its place.
#include "compat/tree/walk_log.h"

namespace compat {

void LogWholeTreeWalk(bool /*eventsLost*/)
{
}

}  // namespace compat
