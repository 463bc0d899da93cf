// What the files of the Linux layer share among themselves; nothing of it
// crosses into the program.
#ifndef DIRWATCH_COMPAT_INTERNAL_H
#define DIRWATCH_COMPAT_INTERNAL_H

#include <cstdio>
#include <string>

#include "compat/windows.h"

namespace compat {

// The lossless codec between the byte strings of Linux and wide strings.
// Bytes that do not decode in the locale's encoding become U+DC80 + byte,
// and encode back to themselves: Encode(Decode(b)) == b for any bytes b.
std::wstring DecodeBytes(const char* lpBytes, size_t cbBytes);
std::wstring DecodeBytes(const std::string& bytes);
std::string EncodeWide(const wchar_t* lpWide, size_t cchWide);
std::string EncodeWide(const wchar_t* lpWide);

// Writes a wide text to a stream through the codec.
void WriteWide(FILE* stream, const wchar_t* lpWide, size_t cchWide);

// Standard output could not be written, for the errno err: kept (the first
// cause only) for ExitProcess to say, as "dirwatch: standard output: TEXT"
// (console.cpp).
void NoteOutputFailure(int err);

// The Win32 code that Windows gives for the same failure as an errno
// (error.cpp).
DWORD Win32FromErrno(int err);

// The Win32 code for a failure of a call that resolved a path: it tells a
// missing entry (2) from a missing parent (3), and a path through a file (3)
// from a file where a directory is needed (267, when bWantDirectory).
DWORD Win32FromPathErrno(int err, const std::string& path, bool bWantDirectory);

}  // namespace compat

#endif
