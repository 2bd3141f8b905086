// Trace lines into the bytes of a code page, for output that is no console.
#include <windows.h>
#include <stdlib.h>

#include "trace/trace-internal.h"

namespace {

void _ReserveBytes(TRACE_BYTES* pBytes, size_t cbMore) {
    size_t cbNeeded = pBytes->cb + cbMore;
    if (cbNeeded <= pBytes->cbCap) return;
    size_t cbCap = pBytes->cbCap < 1024 ? 1024 : pBytes->cbCap;
    while (cbCap < cbNeeded) cbCap *= 2;
    void* pNew = realloc(pBytes->pb, cbCap);
    if (pNew == nullptr) abort();
    pBytes->pb = static_cast<char*>(pNew);
    pBytes->cbCap = cbCap;
}

}  // namespace

bool TraceBytesForCodePage(unsigned uCodePage, const wchar_t* pwch, size_t cch,
                           TRACE_BYTES* pBytes) {
    pBytes->cb = 0;
    if (cch == 0) return true;
    // Best-fit look-alikes would show a name that is not the item's; UTF-8
    // code pages take no flags (and hold every character anyway).
    UINT uActual = uCodePage == CP_ACP ? GetACP() : uCodePage;
    DWORD dwFlags = uActual == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    if (WideCharToMultiByte(uActual, dwFlags, L"?", 1, nullptr, 0, nullptr, nullptr) <= 0 &&
        GetLastError() == ERROR_INVALID_FLAGS)
        dwFlags = 0;  // the few stateful code pages take no flags either
    // Batches are bounded far below INT_MAX units; a longer run goes in parts.
    while (cch > 0) {
        int cchPart = cch > 0x10000000u ? 0x10000000 : static_cast<int>(cch);
        if (cchPart < static_cast<int>(cch) && pwch[cchPart - 1] >= 0xD800 &&
            pwch[cchPart - 1] <= 0xDBFF)
            --cchPart;
        int cbPart =
            WideCharToMultiByte(uActual, dwFlags, pwch, cchPart, nullptr, 0, nullptr, nullptr);
        if (cbPart <= 0) {
            pBytes->cb = 0;
            return false;
        }
        _ReserveBytes(pBytes, static_cast<size_t>(cbPart));
        cbPart = WideCharToMultiByte(uActual, dwFlags, pwch, cchPart, pBytes->pb + pBytes->cb,
                                     cbPart, nullptr, nullptr);
        pBytes->cb += static_cast<size_t>(cbPart > 0 ? cbPart : 0);
        pwch += cchPart;
        cch -= static_cast<size_t>(cchPart);
    }
    return true;
}

void TraceBytesFree(TRACE_BYTES* pBytes) {
    free(pBytes->pb);
    *pBytes = TRACE_BYTES{};
}
