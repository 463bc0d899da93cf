// Provides GetLastError and SetLastError: the thread's last-error code.
#include "compat/windows.h"

namespace {

thread_local DWORD tlsLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void)
{
    return tlsLastError;
}

void SetLastError(DWORD dwErrCode)
{
    tlsLastError = dwErrCode;
}
