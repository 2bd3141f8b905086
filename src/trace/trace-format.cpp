// The format is walked here rather than handed to the C library's printf:
// its "%ls" goes through wcrtomb, which refuses the units that carry a name's
// undecodable bytes (and, on Windows, anything outside the code page) and
// ends the output there. Only the conversions TraceFormat takes (trace.h) are
// written; any other is refused, as its argument's type is unknown here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "trace/trace-internal.h"

namespace {

const char s_szNull[] = "(null)";

// Ends the process over a conversion TraceFormat does not take. The caller
// may hold the output's lock, which SW_ASSERT's flush would wait on for ever:
// the report is SW_ASSERT's, without the flush.
[[noreturn]] void _Refuse(const char* pszFormat, const char* pchConversion) {
    fprintf(stderr,
            "Assertion failed: TraceFormatConversionLength(\"%.8s\") != 0 in the format \"%s\", "
            "file %s, line %d\n",
            pchConversion, pszFormat, __FILE__, __LINE__);
    fflush(stderr);
    abort();
}

// The digits of ul end at pEnd; returns where they start.
template <unsigned long ulBase>
char* _Digits(unsigned long ul, char* pEnd) {
    char* pFirst = pEnd;
    do {
        *--pFirst = "0123456789ABCDEF"[ul % ulBase];
        ul /= ulBase;
    } while (ul != 0);
    return pFirst;
}

// Room for the digits of any unsigned long.
constexpr size_t s_cchNumberMax = 24;

void _AppendUnsigned(TRACE_TEXT* pText, unsigned long ul) {
    char achDigits[s_cchNumberMax];
    char* pEnd = achDigits + sizeof(achDigits);
    char* pFirst = _Digits<10>(ul, pEnd);
    TraceTextAppendNarrow(pText, pFirst, static_cast<size_t>(pEnd - pFirst));
}

void _AppendRepeated(TRACE_TEXT* pText, char ch, size_t cch) {
    if (cch == 0) return;
    TRACE_CHAR* pch = TraceTextReserve(pText, cch);
    for (size_t ich = 0; ich < cch; ++ich) pch[ich] = static_cast<TRACE_CHAR>(ch);
    pText->cch += cch;
}

// A number's conversion as trace.h allows it: "%[0][width][l](u|X)".
struct TRACE_NUMBER {
    bool bZero;
    unsigned cchWidth;
    bool bLong;
    char chConversion;
};

TRACE_NUMBER _ParseNumber(const char* p) {
    TRACE_NUMBER number = {};
    number.bZero = *p == '0';
    if (number.bZero) ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
        number.cchWidth = number.cchWidth * 10u + static_cast<unsigned>(*p - '0');
    number.bLong = *p == 'l';
    if (number.bLong) ++p;
    number.chConversion = *p;
    return number;
}

// The number's digits, padded to its width with zeros or spaces.
void _AppendNumber(TRACE_TEXT* pText, const TRACE_NUMBER& number, va_list* pArgs) {
    const unsigned long ulValue =
        number.bLong ? va_arg(*pArgs, unsigned long) : va_arg(*pArgs, unsigned int);
    char achDigits[s_cchNumberMax];
    char* pEnd = achDigits + sizeof(achDigits);
    char* pFirst =
        number.chConversion == 'X' ? _Digits<16>(ulValue, pEnd) : _Digits<10>(ulValue, pEnd);
    const size_t cchDigits = static_cast<size_t>(pEnd - pFirst);
    const size_t cchPad = number.cchWidth > cchDigits ? number.cchWidth - cchDigits : 0;
    _AppendRepeated(pText, number.bZero ? '0' : ' ', cchPad);
    TraceTextAppendNarrow(pText, pFirst, cchDigits);
}

void _AppendNarrowString(TRACE_TEXT* pText, const char* psz) {
    if (psz == nullptr) psz = s_szNull;
    TraceTextAppendNarrow(pText, psz, strlen(psz));
}

void _AppendWideString(TRACE_TEXT* pText, const wchar_t* pwsz) {
    if (pwsz == nullptr) pwsz = L"(null)";
    TraceTextAppendWide(pText, pwsz, wcslen(pwsz));
}

// One conversion: p points at its '%'. Returns how much of the format it used.
size_t _AppendConversion(TRACE_TEXT* pText, const char* pszFormat, const char* p, va_list* pArgs) {
    // The conversions nearly every line uses first, with no width.
    switch (p[1]) {
        case 's':
            _AppendNarrowString(pText, va_arg(*pArgs, const char*));
            return 2;
        case 'u':
            _AppendUnsigned(pText, va_arg(*pArgs, unsigned int));
            return 2;
        case '%':
            TraceTextAppendNarrow(pText, "%", 1);
            return 2;
        case 'l':
            if (p[2] == 's') {
                _AppendWideString(pText, va_arg(*pArgs, const wchar_t*));
                return 3;
            }
            if (p[2] == 'u') {
                _AppendUnsigned(pText, va_arg(*pArgs, unsigned long));
                return 3;
            }
            break;
        default:
            break;
    }
    const size_t cch = TraceFormatConversionLength(p);
    if (cch == 0) _Refuse(pszFormat, p);
    _AppendNumber(pText, _ParseNumber(p + 1), pArgs);
    return cch;
}

// The format's text from p up to its next conversion or its end, which is
// returned. The runs are a few characters, nearly always ASCII, which is
// a unit of its own on either system: copied as they are walked, which
// costs less than a call to find their end and one to append them.
const char* _AppendLiteral(TRACE_TEXT* pText, const char* p) {
    for (;;) {
        TRACE_CHAR* pOut = TraceTextReserve(pText, 8);
        size_t ich = 0;
        for (; ich < 8 && static_cast<unsigned char>(p[ich]) < 0x80u; ++ich) {
            if (p[ich] == '\0' || p[ich] == '%') {
                pText->cch += ich;
                return p + ich;
            }
            pOut[ich] = static_cast<TRACE_CHAR>(p[ich]);
        }
        pText->cch += ich;
        p += ich;
        if (ich == 8) continue;
        // Not ASCII: as narrow text, up to the end of the run.
        const char* pEnd = p;
        while (*pEnd != '\0' && *pEnd != '%') ++pEnd;
        TraceTextAppendNarrow(pText, p, static_cast<size_t>(pEnd - p));
        return pEnd;
    }
}

void _AppendFormat(TRACE_TEXT* pText, const char* pszFormat, va_list* pArgs) {
    const char* p = pszFormat;
    while (*p != '\0') {
        if (*p != '%') {
            p = _AppendLiteral(pText, p);
            continue;
        }
        p += _AppendConversion(pText, pszFormat, p, pArgs);
    }
}

}  // namespace

TRACE_CHAR* TraceTextGrow(TRACE_TEXT* pText, size_t cchMore) {
    size_t cchNeeded = pText->cch + cchMore;
    if (cchNeeded > pText->cchCap) {
        size_t cchCap = pText->cchCap < 256 ? 256 : pText->cchCap;
        while (cchCap < cchNeeded) cchCap *= 2;
        void* pNew = realloc(pText->pch, cchCap * sizeof(TRACE_CHAR));
        if (pNew == nullptr) abort();
        pText->pch = static_cast<TRACE_CHAR*>(pNew);
        pText->cchCap = cchCap;
    }
    return pText->pch + pText->cch;
}

void TraceTextFree(TRACE_TEXT* pText) {
    free(pText->pch);
    *pText = TRACE_TEXT{};
}

void TraceTextAppendUnits(TRACE_TEXT* pText, const TRACE_CHAR* pch, size_t cch) {
    memcpy(TraceTextReserve(pText, cch), pch, cch * sizeof(TRACE_CHAR));
    pText->cch += cch;
}

void TraceTextMoveOnto(TRACE_TEXT* pTo, TRACE_TEXT* pFrom) {
    if (pFrom->cch == 0) return;
    if (pTo->cch == 0) {
        // Swapped, without a copy; the room left over goes the other way.
        const TRACE_TEXT to = *pTo;
        *pTo = *pFrom;
        *pFrom = to;
        return;
    }
    TraceTextAppendUnits(pTo, pFrom->pch, pFrom->cch);
    pFrom->cch = 0;
}

void TraceTextAppendLine(TRACE_TEXT* pText, const char* pszLine) {
    if (pszLine == nullptr) pszLine = s_szNull;
    TraceTextAppendNarrow(pText, pszLine, strlen(pszLine));
    *TraceTextReserve(pText, 1) = '\n';  // a unit of its own on either system
    ++pText->cch;
}

void TraceTextAppendItem(TRACE_TEXT* pText, const TRACE_ITEM& item) {
    if (item.pszText != nullptr) {
        TraceTextAppendNarrow(pText, item.pszText, item.cchText);
    } else if (item.pwszText != nullptr) {
        TraceTextAppendWide(pText, item.pwszText, item.cchText);
    } else {
        TraceTextAppendNarrow(pText, s_szNull, sizeof(s_szNull) - 1);
    }
}

void TraceTextAppendParts(TRACE_TEXT* pText, const TRACE_ITEM* pParts, size_t cParts) {
    for (size_t iPart = 0; iPart < cParts; ++iPart) TraceTextAppendItem(pText, pParts[iPart]);
    *TraceTextReserve(pText, 1) = '\n';  // a unit of its own on either system
    ++pText->cch;
}

void TraceTextAppendFormatV(TRACE_TEXT* pText, const char* pszFormat, va_list args) {
    // A copy of our own, so the walk's helpers can share it by address.
    va_list argsWalk;
    va_copy(argsWalk, args);
    _AppendFormat(pText, pszFormat, &argsWalk);
    va_end(argsWalk);
}

namespace {

// The list's lines appended to pText, numbered on from *piNext, until fnNext
// ends the list (false) or pText holds cchBound units or more (true: more
// may follow).
bool _AppendItemLines(TRACE_TEXT* pText, const char* pszName, unsigned* piNext,
                      bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem), void* pvContext,
                      size_t cchBound) {
    if (pszName == nullptr) pszName = s_szNull;
    const size_t cchName = strlen(pszName);
    // What comes before each text, "<name>[<i>]: ", is made once and its
    // number counted on in place. It is ASCII: a unit a byte on either
    // system.
    TRACE_CHAR* pchHead =
        static_cast<TRACE_CHAR*>(malloc((cchName + s_cchNumberMax + 4) * sizeof(TRACE_CHAR)));
    if (pchHead == nullptr) abort();
    for (size_t ich = 0; ich < cchName; ++ich) pchHead[ich] = static_cast<TRACE_CHAR>(pszName[ich]);
    pchHead[cchName] = '[';
    TRACE_CHAR* pchDigits = pchHead + cchName + 1;
    size_t cchHead = 0;
    const auto fnSetNumber = [&](unsigned uNumber) {
        char achDigits[s_cchNumberMax];
        char* pEnd = achDigits + sizeof(achDigits);
        const char* pFirst = _Digits<10>(uNumber, pEnd);
        const size_t cchDigits = static_cast<size_t>(pEnd - pFirst);
        for (size_t ich = 0; ich < cchDigits; ++ich)
            pchDigits[ich] = static_cast<TRACE_CHAR>(pFirst[ich]);
        pchDigits[cchDigits] = ']';
        pchDigits[cchDigits + 1] = ':';
        pchDigits[cchDigits + 2] = ' ';
        cchHead = cchName + 1 + cchDigits + 3;
    };
    fnSetNumber(*piNext);
    bool bMore = true;
    TRACE_ITEM item;
    while (pText->cch < cchBound) {
        if (!fnNext(pvContext, &item)) {
            bMore = false;
            break;
        }
        memcpy(TraceTextReserve(pText, cchHead), pchHead, cchHead * sizeof(TRACE_CHAR));
        pText->cch += cchHead;
        TraceTextAppendItem(pText, item);
        *TraceTextReserve(pText, 1) = '\n';
        ++pText->cch;
        // The next number: the last digit goes up, a 9 carrying into the one
        // before; only a number that gains a digit is made afresh.
        const unsigned uNext = ++*piNext;
        TRACE_CHAR* pch = pchHead + cchHead - 4;
        while (pch >= pchDigits && *pch == '9') *pch-- = '0';
        if (pch >= pchDigits && uNext != 0) {
            ++*pch;
        } else {
            fnSetNumber(uNext);
        }
    }
    free(pchHead);
    return bMore;
}

}  // namespace

void TraceTextItemRuns(const char* pszName, bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem),
                       void* pvContext, void (*fnHandOver)(TRACE_TEXT* pRun)) {
    TRACE_TEXT run = {};
    unsigned iNext = 0;
    bool bMore = true;
    while (bMore) {
        run.cch = 0;
        bMore = _AppendItemLines(&run, pszName, &iNext, fnNext, pvContext, TRACE_PENDING_BOUND);
        if (run.cch == 0) break;
        fnHandOver(&run);
    }
    TraceTextFree(&run);
}
