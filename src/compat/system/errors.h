// The layer's one error convention: inside, a call gives 0 or an errno;
// where a failure crosses into the Win32 face it becomes the code Windows
// gives for the same failure (errors.cpp).
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_ERRORS_H
#define DIRWATCH_COMPAT_SYSTEM_ERRORS_H

#include <string>

#include "compat/windows.h"

namespace compat {

// The Win32 code that Windows gives for the same failure as an errno.
DWORD Win32FromErrno(int err);

// The Win32 code for a failure of a call that resolved a path: it tells a
// missing entry (2) from a missing parent (3), and a path through a file (3)
// from a file where a directory is needed (267, when bWantDirectory).
DWORD Win32FromPathErrno(int err, const std::string& path, bool bWantDirectory);

}  // namespace compat

#endif
