/* dirwatch: watches one directory for file-name changes and the whole tree
   of the volume that holds it for directory-name changes, and says on
   standard output each time one of the two watches fires. */
#include "platform.h"
#include "report.h"

/* Room for the tree's root: a drive root, or a volume's mount point. */
#define ROOT_CAPACITY 32768

/* The project's version, given by the build. */
#ifndef DIRWATCH_VERSION
#error "the build defines DIRWATCH_VERSION, the project's version"
#endif
#define DIRWATCH_VERSION_TEXT L"" DIRWATCH_VERSION

/* Prints a notice and flushes it, so that each line reaches a pipe or a
   file at once. When it cannot be written (the reader of a pipe has gone,
   the descriptor is closed, the device is full), nobody hears the notices
   any more: the program says why on standard error and ends, with status
   1, instead of watching on. */
static void PrintNotice(LPCWSTR lpFormat, ...)
{
    va_list args;

    va_start(args, lpFormat);
    vwprintf(lpFormat, args);
    va_end(args);
    if (fflush(stdout) != 0)
    {
        ShowOutputFailure();
        ExitProcess(1);
    }
}

/* Ends the process with the current last-error code; a code of 0 would
   report success, so it ends with 1 instead. */
static void FailureExit(void)
{
    DWORD dwError = GetLastError();

    ExitProcess(dwError != 0 ? dwError : 1);
}

static void ReportDirectoryChange(LPCWSTR lpDir)
{
    PrintNotice(L"Directory %ls changed!\n", lpDir);
}

static void ReportTreeChange(LPCWSTR lpDrive)
{
    PrintNotice(L"Directory tree %ls changed!\n", lpDrive);
}

/* The root of the tree watch: the drive root for a path with a drive
   letter, otherwise the root of the volume that holds the path. It stays
   empty when neither can be had; the tree watch then reports the failure. */
static void MakeTreeRoot(LPCWSTR lpDir, LPWSTR lpRoot, DWORD cchRoot)
{
    WCHAR lpDrive[4];
    WCHAR lpFile[256];
    WCHAR lpExt[256];

    lpDrive[0] = L'\0';
    _wsplitpath_s(lpDir, lpDrive, 4, NULL, 0, lpFile, 256, lpExt, 256);
    lpDrive[2] = L'\\';
    lpDrive[3] = L'\0';

    if (lpDrive[0] != L'\0')
    {
        lstrcpynW(lpRoot, lpDrive, (int)cchRoot);
        return;
    }
    if (!GetVolumePathNameW(lpDir, lpRoot, cchRoot))
        lpRoot[0] = L'\0';
}

static void MonitorChanges(LPCWSTR lpDir)
{
    DWORD dwWaitStatus;
    HANDLE dwChangeHandles[2];
    WCHAR lpRoot[ROOT_CAPACITY];

    MakeTreeRoot(lpDir, lpRoot, ROOT_CAPACITY);

    dwChangeHandles[0] = FindFirstChangeNotificationW(lpDir, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (dwChangeHandles[0] == INVALID_HANDLE_VALUE)
    {
        ShowLastError(L"FindFirstChangeNotification() 1");
        FailureExit();
    }

    dwChangeHandles[1] = FindFirstChangeNotificationW(lpRoot, TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
    if (dwChangeHandles[1] == INVALID_HANDLE_VALUE)
    {
        ShowLastError(L"FindFirstChangeNotification() 2");
        FailureExit();
    }

    if (dwChangeHandles[0] == NULL || dwChangeHandles[1] == NULL)
    {
        PrintNotice(L"\nFindFirstChangeNotification() - unexpected NULL.\n");
        FailureExit();
    }

    for (;;)
    {
        PrintNotice(L"\nWaiting for notification...\n");

        dwWaitStatus = WaitForMultipleObjects(2, dwChangeHandles, FALSE, INFINITE);

        switch (dwWaitStatus)
        {
        case WAIT_OBJECT_0:
            ReportDirectoryChange(lpDir);
            if (FindNextChangeNotification(dwChangeHandles[0]) == FALSE)
            {
                ShowLastError(L"FindNextChangeNotification()");
                FailureExit();
            }
            break;

        case WAIT_OBJECT_0 + 1:
            ReportTreeChange(lpRoot);
            if (FindNextChangeNotification(dwChangeHandles[1]) == FALSE)
            {
                ShowLastError(L"FindNextChangeNotification()");
                FailureExit();
            }
            break;

        case WAIT_TIMEOUT:
            PrintNotice(L"\nNo changes in the timeout period.\n");
            break;

        default:
            PrintNotice(L"\n ERROR: Unhandled dwWaitStatus.\n");
            FailureExit();
        }
    }
}

static void PrintUsage(LPCWSTR lpProgram)
{
    PrintNotice(L"Change notification for directory\n");
    PrintNotice(L"Usage: %ls <dir>\n", lpProgram);
}

/* Whether lpArgument names an option rather than a directory: only where no
   directory of that name exists, so that a directory named --help is still
   watched (and ./--help always names one). */
static BOOL IsOption(LPCWSTR lpArgument, LPCWSTR lpOption)
{
    DWORD dwAttributes;

    if (wcscmp(lpArgument, lpOption) != 0)
        return FALSE;
    dwAttributes = GetFileAttributesW(lpArgument);
    return dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

extern "C" int wmain(int argc, WCHAR* argv[])
{
    /* Wide output reaches the console as itself and a file or pipe as UTF-8. */
    _setmode(_fileno(stdout), _O_U8TEXT);

    if (argc != 2)
    {
        PrintUsage(argv[0]);
        return 1;
    }

    if (IsOption(argv[1], L"--help") || IsOption(argv[1], L"-h"))
    {
        PrintUsage(argv[0]);
        PrintNotice(L"\n"
                    L"Watches <dir> for file names created, deleted or renamed directly in it,\n"
                    L"and the whole tree of the volume that holds it for directory names, and\n"
                    L"prints a line each time one of the two changes.\n"
                    L"\n"
                    L"  -h, --help   print this usage and exit\n"
                    L"  --version    print the version and exit\n");
        return 0;
    }
    if (IsOption(argv[1], L"--version"))
    {
        PrintNotice(L"dirwatch %ls\n", DIRWATCH_VERSION_TEXT);
        return 0;
    }

    MonitorChanges(argv[1]);
    return 0;
}
