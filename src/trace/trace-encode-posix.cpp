// Text into trace lines on POSIX: lines are the bytes written.
//
// In a UTF-8 locale (nearly every one today) wide text is encoded unit by
// unit into the line, by the encoding module's UTF-8 of one unit, without the
// C library's per-character wcrtomb and without a temporary string. The
// units that routine leaves (a surrogate that is no undecodable-byte escape,
// a value beyond Unicode) go through the encoding module's whole conversion,
// so a name comes out as the bytes it was read with. Other locales go
// through that conversion altogether.
#include <langinfo.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "encoding/encoding.h"
#include "trace/trace-internal.h"

namespace {

// The codeset is looked at per call: a program (or a test) may switch its
// locale at any time, and nl_langinfo is a lookup, not a computation.
bool _IsUtf8Locale() {
    const char* pszCodeset = nl_langinfo(CODESET);
    return pszCodeset != nullptr &&
           (strcasecmp(pszCodeset, "UTF-8") == 0 || strcasecmp(pszCodeset, "UTF8") == 0);
}

void _AppendUtf8(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    char* pOut = TraceTextReserve(pText, cch * POSIX_CB_UTF8_MAX);
    for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
        size_t cb = PosixUtf8FromUnit(pwsz[ich], pOut);
        if (cb != 0) {
            pOut += cb;
            continue;
        }
        pText->cch = static_cast<size_t>(pOut - pText->pch);
        std::string strUnit = PosixBytesFromWide(pwsz + ich, 1);
        TraceTextAppendNarrow(pText, strUnit.data(), strUnit.size());
        pOut = TraceTextReserve(pText, (cch - ich) * POSIX_CB_UTF8_MAX);
    }
    pText->cch = static_cast<size_t>(pOut - pText->pch);
}

}  // namespace

void TraceTextAppendNarrow(TRACE_TEXT* pText, const char* psz, size_t cch) {
    if (cch == 0) return;
    memcpy(TraceTextReserve(pText, cch), psz, cch);
    pText->cch += cch;
}

void TraceTextAppendWide(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    if (pwsz == nullptr || cch == 0) return;
    if (_IsUtf8Locale()) {
        _AppendUtf8(pText, pwsz, cch);
        return;
    }
    std::string strBytes = PosixBytesFromWide(pwsz, cch);
    TraceTextAppendNarrow(pText, strBytes.data(), strBytes.size());
}
