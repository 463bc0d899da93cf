/* The failure report: a message box naming a failed operation, its error
   code and the system's text for that code. */
#ifndef DIRWATCH_REPORT_H
#define DIRWATCH_REPORT_H

#include "platform.h"

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif

/* Shown when the system has no text for an error code. */
#define NO_SYSTEM_MESSAGE L"The system has no message text for this error code."

/* Formats into lpBuffer, which holds cchCapacity characters, and never
   writes past its end: 0 on success, E_INVALIDARG for a capacity of 0 or
   above 0x7FFFFFFF, STRSAFE_E_INSUFFICIENT_BUFFER when the text was cut. */
HRESULT FormatBounded(LPWSTR lpBuffer, size_t cchCapacity, LPCWSTR lpFormat, ...);

/* The text of the report for dwError, composed in a block of the local heap
   that the caller frees with LocalFree; NULL when no block could be had. */
LPWSTR ComposeErrorReport(LPCWSTR lpszFunction, DWORD dwError);

/* Shows the report for the current last-error code in a modal message box
   and returns once it is dismissed, with the last-error code as it was. */
void ShowLastError(LPCWSTR lpszFunction);

/* Says on standard error why standard output could not be written, as the
   platform's tools say it: "dirwatch: standard output: TEXT", with the
   system's text for the code of the failed write. (Over the Linux layer,
   ExitProcess says it instead, in that platform's words.) */
void ShowOutputFailure(void);

#endif
