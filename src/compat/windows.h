// The part of the Win32 API that dirwatch calls, provided on Linux by the
// files of this folder. Only Win32 shapes cross this boundary.
#ifndef DIRWATCH_COMPAT_WINDOWS_H
#define DIRWATCH_COMPAT_WINDOWS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef LONG HRESULT;
typedef size_t SIZE_T;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;
typedef DWORD* LPDWORD;
typedef int errno_t;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002

#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((DWORD)(s)) << 10) | (DWORD)(p))
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define MB_OK 0x00000000
#define IDOK 1

#define S_OK ((HRESULT)0)
#define E_INVALIDARG ((HRESULT)0x80070057)

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NOT_READY 21
#define ERROR_GEN_FAILURE 31
#define ERROR_DEV_NOT_EXIST 55
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_NOT_ENOUGH_QUOTA 1816
#define ERROR_CANT_RESOLVE_FILENAME 1921

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_NORMAL 0x80

#define _O_TEXT 0x4000
#define _O_U8TEXT 0x40000

// Change notifications (notify/handles.cpp) and the wait (notify/wait.cpp).
HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree, DWORD dwNotifyFilter);
BOOL FindNextChangeNotification(HANDLE hChangeHandle);
BOOL FindCloseChangeNotification(HANDLE hChangeHandle);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// The volume that holds a path, and what a path is (win32/volume.cpp).
BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength);
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// Last error (win32/last_error.cpp) and message texts (win32/messages.cpp).
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// The local heap and wide string length (win32/heap.cpp).
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
SIZE_T LocalSize(HLOCAL hMem);
HLOCAL LocalFree(HLOCAL hMem);
int lstrlenW(LPCWSTR lpString);
LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);

// Console output, the runtime's wide helpers, the entry point and the
// process exit (win32/console.cpp).
int CompatWprintf(const WCHAR* lpFormat, ...);
int CompatVwprintf(const WCHAR* lpFormat, va_list args);
// fflush, which also keeps the cause of the first failure to write standard
// output: ExitProcess says it on standard error.
int CompatFflush(FILE* stream);
#define wprintf CompatWprintf
#define vwprintf CompatVwprintf
#define fflush(stream) CompatFflush(stream)
int _vsnwprintf(WCHAR* lpBuffer, size_t cchCount, const WCHAR* lpFormat, va_list args);
errno_t _wsplitpath_s(const WCHAR* lpPath, WCHAR* lpDrive, size_t cchDrive, WCHAR* lpDir, size_t cchDir,
                      WCHAR* lpFile, size_t cchFile, WCHAR* lpExt, size_t cchExt);
int _fileno(FILE* stream);
int _setmode(int fd, int mode);
[[noreturn]] void ExitProcess(UINT uExitCode);

// The message box (win32/msgbox.cpp).
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// The program's entry point, called by the layer's main.
extern "C" int wmain(int argc, WCHAR* argv[]);

#endif
