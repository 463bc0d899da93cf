// libFuzzer target: the lossless codec between Linux byte strings and wide
// strings. Decoding then encoding gives back the same bytes, for any bytes,
// in the C locale and in a UTF-8 one.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compat/win32/text.h"
#include "compat/windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const bool kHaveUtf8 = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    setlocale(LC_CTYPE, (data[0] & 1) && kHaveUtf8 ? "C.UTF-8" : "C");
    // A command-line argument holds no NUL byte.
    std::string bytes;
    for (size_t i = 1; i < size; ++i)
        if (data[i] != 0)
            bytes.push_back(static_cast<char>(data[i]));
    const std::wstring wide = compat::DecodeBytes(bytes);
    if (wide.find(L'\0') != std::wstring::npos)
        abort();
    if (compat::EncodeWide(wide.data(), wide.size()) != bytes)
        abort();
    return 0;
}
