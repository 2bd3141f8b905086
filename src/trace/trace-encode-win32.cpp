// Text into trace lines on Windows: lines are UTF-16 until they are written,
// so a wide name is copied as it is and can never be cut by a conversion.
// Narrow text in our lines (formats, event names, numbers) is ASCII and is
// widened unit for unit; anything else is read in the ANSI code page.
#include <windows.h>
#include <string.h>

#include "trace/trace-internal.h"

namespace {

void _AppendCodePage(TRACE_TEXT* pText, const char* psz, size_t cch) {
    // A line is far below INT_MAX; longer text is cut at it rather than wrapped.
    int cchIn = cch > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(cch);
    int cchWide = MultiByteToWideChar(CP_ACP, 0, psz, cchIn, nullptr, 0);
    if (cchWide <= 0) return;
    WCHAR* pOut = TraceTextReserve(pText, static_cast<size_t>(cchWide));
    int cchDone = MultiByteToWideChar(CP_ACP, 0, psz, cchIn, pOut, cchWide);
    if (cchDone > 0) pText->cch += static_cast<size_t>(cchDone);
}

}  // namespace

void TraceTextAppendNarrow(TRACE_TEXT* pText, const char* psz, size_t cch) {
    if (cch == 0) return;
    WCHAR* pOut = TraceTextReserve(pText, cch);
    size_t ich = 0;
    for (; ich < cch && static_cast<unsigned char>(psz[ich]) < 0x80u; ++ich) {
        pOut[ich] = static_cast<WCHAR>(psz[ich]);
    }
    pText->cch += ich;
    if (ich < cch) _AppendCodePage(pText, psz + ich, cch - ich);
}

void TraceTextAppendWide(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    if (pwsz == nullptr || cch == 0) return;
    size_t cchText = 0;
    while (cchText < cch && pwsz[cchText] != L'\0') ++cchText;
    memcpy(TraceTextReserve(pText, cchText), pwsz, cchText * sizeof(WCHAR));
    pText->cch += cchText;
}
