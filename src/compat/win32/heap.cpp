// Provides LocalAlloc, LocalSize and LocalFree (fixed blocks of the local
// heap) and the wide string helpers lstrlenW and lstrcpynW.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "compat/windows.h"

namespace {

// Each block carries its size ahead of the caller's bytes, on a boundary
// that keeps the caller's part aligned for any type.
struct alignas(max_align_t) BlockHeader {
    SIZE_T size;
};

BlockHeader* HeaderOf(HLOCAL block)
{
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (uBytes > static_cast<SIZE_T>(-1) - sizeof(BlockHeader))
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = (uFlags & LMEM_ZEROINIT) ? calloc(1, sizeof(BlockHeader) + uBytes)
                                          : malloc(sizeof(BlockHeader) + uBytes);
    if (raw == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = uBytes;
    return static_cast<char*>(raw) + sizeof(BlockHeader);
}

SIZE_T LocalSize(HLOCAL hMem)
{
    if (hMem == nullptr)
        return 0;
    return HeaderOf(hMem)->size;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem != nullptr)
        free(HeaderOf(hMem));
    return nullptr;
}

int lstrlenW(LPCWSTR lpString)
{
    return lpString == nullptr ? 0 : static_cast<int>(wcslen(lpString));
}

LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength)
{
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0)
        return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != L'\0'; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = L'\0';
    return lpString1;
}
