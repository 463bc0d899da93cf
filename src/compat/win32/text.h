// The lossless codec between the byte strings of Linux and the wide strings
// of the Win32 face (text.cpp), and the writing of a wide text through it.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WIN32_TEXT_H
#define DIRWATCH_COMPAT_WIN32_TEXT_H

#include <cstdio>
#include <string>

namespace compat {

// Bytes that do not decode in the locale's encoding become U+DC80 + byte,
// and encode back to themselves: Encode(Decode(b)) == b for any bytes b.
std::wstring DecodeBytes(const char* bytes, size_t length);
std::wstring DecodeBytes(const std::string& bytes);
std::string EncodeWide(const wchar_t* wide, size_t length);
std::string EncodeWide(const wchar_t* wide);

// Writes a wide text to a stream through the codec.
void WriteWide(FILE* stream, const wchar_t* wide, size_t length);

}  // namespace compat

#endif
