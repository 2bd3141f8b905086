// Text into trace lines on POSIX: lines are the bytes written.
//
// In a UTF-8 locale (nearly every one today) wide text is encoded here, unit
// by unit into the line, without the C library's per-character wcrtomb and
// without a temporary string. The units that are no plain character - a
// surrogate (the undecodable-byte escapes among them) or a value beyond
// Unicode - are written exactly as the encoding module writes them, so a
// name comes out as the bytes it was read with. Other locales go through the
// encoding module altogether.
#include <langinfo.h>
#include <stdint.h>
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

constexpr size_t s_cbMaxUtf8 = 4;

// Writes the UTF-8 of dwCode at pOut; 0 when the unit is not a character
// UTF-8 spells alone and must be left to the encoding module.
size_t _EncodeUtf8(uint32_t dwCode, char* pOut) {
    if (dwCode < 0x80u) {
        pOut[0] = static_cast<char>(dwCode);
        return 1;
    }
    if (dwCode < 0x800u) {
        pOut[0] = static_cast<char>(0xC0u | (dwCode >> 6));
        pOut[1] = static_cast<char>(0x80u | (dwCode & 0x3Fu));
        return 2;
    }
    if (dwCode >= 0xDC80u && dwCode <= 0xDCFFu) {
        // The escape of an undecodable byte: the byte itself.
        pOut[0] = static_cast<char>(dwCode - 0xDC00u);
        return 1;
    }
    if (dwCode >= 0xD800u && dwCode <= 0xDFFFu) return 0;
    if (dwCode < 0x10000u) {
        pOut[0] = static_cast<char>(0xE0u | (dwCode >> 12));
        pOut[1] = static_cast<char>(0x80u | ((dwCode >> 6) & 0x3Fu));
        pOut[2] = static_cast<char>(0x80u | (dwCode & 0x3Fu));
        return 3;
    }
    if (dwCode < 0x110000u) {
        pOut[0] = static_cast<char>(0xF0u | (dwCode >> 18));
        pOut[1] = static_cast<char>(0x80u | ((dwCode >> 12) & 0x3Fu));
        pOut[2] = static_cast<char>(0x80u | ((dwCode >> 6) & 0x3Fu));
        pOut[3] = static_cast<char>(0x80u | (dwCode & 0x3Fu));
        return 4;
    }
    return 0;
}

void _AppendUtf8(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    char* pOut = TraceTextReserve(pText, cch * s_cbMaxUtf8);
    for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
        size_t cb = _EncodeUtf8(static_cast<uint32_t>(pwsz[ich]), pOut);
        if (cb != 0) {
            pOut += cb;
            continue;
        }
        pText->cch = static_cast<size_t>(pOut - pText->pch);
        std::string strUnit = PosixBytesFromWide(pwsz + ich, 1);
        TraceTextAppendNarrow(pText, strUnit.data(), strUnit.size());
        pOut = TraceTextReserve(pText, (cch - ich) * s_cbMaxUtf8);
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
