// libFuzzer target: FormatBounded against a reference. Whatever the capacity
// and the text, a valid capacity leaves the buffer terminated, holding at most
// capacity - 1 characters that begin the full text, and nothing is written
// past the end (the buffer is exactly the capacity, so AddressSanitizer sees
// any such write).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t capacity = (size_t{data[0]} << 8 | data[1]) % 600;
    std::wstring text;
    for (size_t i = 2; i + 2 < size; i += 3)
    {
        const uint32_t value = (uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2]) % 0x110000;
        if (value != 0 && (value < 0xD800 || value > 0xDFFF))
            text.push_back(static_cast<wchar_t>(value));
    }

    std::vector<wchar_t> buffer(capacity == 0 ? 1 : capacity, L'#');
    const HRESULT status = FormatBounded(buffer.data(), capacity, L"%ls", text.c_str());
    if (capacity == 0)
    {
        if (status != E_INVALIDARG || buffer[0] != L'#')
            abort();
        return 0;
    }
    const size_t length = wcsnlen(buffer.data(), capacity);
    if (length == capacity)
        abort();  // not terminated
    if (text.compare(0, length, buffer.data(), length) != 0)
        abort();  // not a prefix of the full text
    const bool fits = text.size() <= capacity - 1;
    if (fits != (status == S_OK) || (fits && length != text.size()) || (!fits && length != capacity - 1))
        abort();
    if (!fits && status != STRSAFE_E_INSUFFICIENT_BUFFER)
        abort();
    return 0;
}
