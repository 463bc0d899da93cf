// Provides GetLastError and SetLastError: the thread's last-error code.
#include "compat/windows.h"

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void)
{
    return gLastError;
}

void SetLastError(DWORD dwErrCode)
{
    gLastError = dwErrCode;
}
