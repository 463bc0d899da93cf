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
// from a file where a directory is needed (267, when wantDirectory).
DWORD Win32FromPathErrno(int err, const std::string& path, bool wantDirectory);

// The errno behind code: that of this thread's last mapping where it gave
// code, else the errno that stands for code (ENOENT for 2, ...).
int ErrnoBehind(DWORD code);

// A watch of path (as the caller gave it) failed with code, for the errno
// err: the report of that code names them (TakeFailureLine). One failure
// a thread, the last.
void NoteFailure(const std::string& path, DWORD code, int err);

// The line that names the failure noted for code, just before its report:
// "NAME: PATH: REASON\n", in Linux's words (strerror). Empty where none was
// noted for code, and for a shortage of inotify watches or instances, whose
// line the limits give (limits.h). The failure is forgotten.
std::string TakeFailureLine(DWORD code);

}  // namespace compat

#endif
