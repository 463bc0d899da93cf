// Provides LogWholeTreeWalk (tree/walk_log.h) for the stress tests' build of the
// program: a line for each walk of a whole tree again, in the file that
// DIRWATCH_WALK_LOG names, so that a run's walks can be counted.
#include "compat/tree/walk_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace compat {

void LogWholeTreeWalk(bool bEventsLost)
{
    static const char* const lpPath = getenv("DIRWATCH_WALK_LOG");
    if (lpPath == nullptr || *lpPath == '\0')
        return;
    const int fd = open(lpPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    const char* lpLine = bEventsLost ? "events lost\n" : "in doubt\n";
    (void)!write(fd, lpLine, strlen(lpLine));
    close(fd);
}

}  // namespace compat
