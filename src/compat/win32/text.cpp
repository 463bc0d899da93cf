// Provides the lossless codec between Linux byte strings and wide strings
// (text.h) and WriteWide.
#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "compat/win32/text.h"

namespace {

constexpr wchar_t kEscapeBase = 0xDC80;  // a byte b that does not decode is U+DC80 + b

bool IsEscape(wchar_t wc)
{
    return wc >= kEscapeBase && wc <= kEscapeBase + 0x7F;
}

}  // namespace

namespace compat {

std::wstring DecodeBytes(const char* bytes, size_t length)
{
    std::wstring out;
    out.reserve(length);
    mbstate_t state{};
    size_t i = 0;
    while (i < length)
    {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80)
        {
            // ASCII is itself in every encoding the codec meets.
            out.push_back(static_cast<wchar_t>(byte));
            ++i;
            continue;
        }
        wchar_t wc = 0;
        mbstate_t probe = state;
        const size_t n = mbrtowc(&wc, bytes + i, length - i, &probe);
        bool accepted = false;
        if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0 && !IsEscape(wc))
        {
            // Accept a character only when it encodes back to the same bytes.
            char back[MB_LEN_MAX];
            mbstate_t encodeState{};
            const size_t m = wcrtomb(back, wc, &encodeState);
            accepted = m == n && memcmp(back, bytes + i, n) == 0;
        }
        if (accepted)
        {
            out.push_back(wc);
            i += n;
        }
        else
        {
            out.push_back(static_cast<wchar_t>(kEscapeBase + (byte - 0x80)));
            ++i;
        }
        state = mbstate_t{};
    }
    return out;
}

std::wstring DecodeBytes(const std::string& bytes)
{
    return DecodeBytes(bytes.data(), bytes.size());
}

std::string EncodeWide(const wchar_t* wide, size_t length)
{
    std::string out;
    out.reserve(length);
    char buffer[MB_LEN_MAX];
    for (size_t i = 0; i < length; ++i)
    {
        const wchar_t wc = wide[i];
        if (wc >= 0 && wc < 0x80)
        {
            out.push_back(static_cast<char>(wc));
            continue;
        }
        if (IsEscape(wc))
        {
            out.push_back(static_cast<char>(0x80 + (wc - kEscapeBase)));
            continue;
        }
        mbstate_t state{};
        const size_t n = wcrtomb(buffer, wc, &state);
        if (n == static_cast<size_t>(-1))
            out.push_back('?');  // a character the locale cannot show
        else
            out.append(buffer, n);
    }
    return out;
}

std::string EncodeWide(const wchar_t* wide)
{
    return wide == nullptr ? std::string() : EncodeWide(wide, wcslen(wide));
}

void WriteWide(FILE* stream, const wchar_t* wide, size_t length)
{
    const std::string bytes = EncodeWide(wide, length);
    fwrite(bytes.data(), 1, bytes.size(), stream);
}

}  // namespace compat
