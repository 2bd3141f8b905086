// The format is walked here rather than handed to the C library's printf:
// its "%ls" goes through wcrtomb, which refuses the units that carry a name's
// undecodable bytes (and, on Windows, anything outside the code page) and
// ends the output there. Wide and narrow strings and plain unsigned numbers
// are written straight into the text; every other conversion is rebuilt and
// handed to snprintf with its one argument.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <type_traits>

#include "trace/trace-internal.h"

namespace {

typedef std::make_signed<size_t>::type SIGNED_SIZE;

enum TRACE_LENGTH {
    TRACE_LENGTH_NONE,
    TRACE_LENGTH_HH,
    TRACE_LENGTH_H,
    TRACE_LENGTH_L,
    TRACE_LENGTH_LL,
    TRACE_LENGTH_Z,
    TRACE_LENGTH_J,
    TRACE_LENGTH_T,
    TRACE_LENGTH_BIG_L
};

// One conversion as the caller wrote it, and rebuilt for snprintf: the
// flags once each, the width and precision as numbers (a "*" taken from the
// arguments), the length letters and the conversion.
struct TRACE_CONVERSION {
    char szConv[48];
    bool bLeft;
    int iWidth;
    int iPrecision;  // -1: none
    TRACE_LENGTH eLength;
    char chConversion;
};

const char s_szNull[] = "(null)";

bool _IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Digits past what any line could hold would only overflow.
int _AddDigit(int iValue, char ch) {
    return iValue < INT_MAX / 10 - 9 ? iValue * 10 + (ch - '0') : iValue;
}

void _AppendUnsigned(TRACE_TEXT* pText, unsigned long long ull) {
    char achDigits[24];
    char* pFirst = achDigits + sizeof(achDigits);
    do {
        *--pFirst = static_cast<char>('0' + ull % 10u);
        ull /= 10u;
    } while (ull != 0);
    TraceTextAppendNarrow(pText, pFirst,
                          static_cast<size_t>(achDigits + sizeof(achDigits) - pFirst));
}

// Spaces up to the width for the units appended since ichStart.
void _Pad(TRACE_TEXT* pText, size_t ichStart, bool bLeft, int iWidth) {
    size_t cchField = pText->cch - ichStart;
    if (iWidth <= 0 || static_cast<size_t>(iWidth) <= cchField) return;
    size_t cchPad = static_cast<size_t>(iWidth) - cchField;
    TraceTextReserve(pText, cchPad);
    TRACE_CHAR* pStart = pText->pch + ichStart;
    if (bLeft) {
        for (size_t ich = 0; ich < cchPad; ++ich) pStart[cchField + ich] = ' ';
    } else {
        memmove(pStart + cchPad, pStart, cchField * sizeof(TRACE_CHAR));
        for (size_t ich = 0; ich < cchPad; ++ich) pStart[ich] = ' ';
    }
    pText->cch += cchPad;
}

// The units of the one character at pwsz: two for a UTF-16 surrogate pair.
size_t _CharUnits(const WCHAR* pwsz, size_t cch) {
    if (sizeof(WCHAR) != 2 || cch < 2) return 1;
    unsigned uFirst = static_cast<unsigned>(pwsz[0]);
    unsigned uSecond = static_cast<unsigned>(pwsz[1]);
    return uFirst >= 0xD800u && uFirst <= 0xDBFFu && uSecond >= 0xDC00u && uSecond <= 0xDFFFu ? 2
                                                                                              : 1;
}

// Wide text as printf writes it: precision and width count output units,
// and a character is never split to meet the precision.
void _AppendWideField(TRACE_TEXT* pText, const WCHAR* pwsz, size_t cch,
                      const TRACE_CONVERSION& conv) {
    size_t ichStart = pText->cch;
    if (conv.iPrecision < 0) {
        TraceTextAppendWide(pText, pwsz, cch);
    } else {
        const size_t cchLimit = static_cast<size_t>(conv.iPrecision);
        for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0';) {
            size_t cchChar = _CharUnits(pwsz + ich, cch - ich);
            size_t ichBefore = pText->cch;
            TraceTextAppendWide(pText, pwsz + ich, cchChar);
            if (pText->cch - ichStart > cchLimit) {
                pText->cch = ichBefore;
                break;
            }
            ich += cchChar;
        }
    }
    _Pad(pText, ichStart, conv.bLeft, conv.iWidth);
}

// Narrow text as printf writes it: the precision counts bytes.
void _AppendNarrowField(TRACE_TEXT* pText, const char* psz, const TRACE_CONVERSION& conv) {
    size_t ichStart = pText->cch;
    size_t cch = 0;
    if (conv.iPrecision < 0) {
        cch = strlen(psz);
    } else {
        while (cch < static_cast<size_t>(conv.iPrecision) && psz[cch] != '\0') ++cch;
    }
    TraceTextAppendNarrow(pText, psz, cch);
    _Pad(pText, ichStart, conv.bLeft, conv.iWidth);
}

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
// The format is one conversion rebuilt from the caller's, whose argument type
// was chosen by its own conversion and length letters.
template <typename T>
void _AppendConversion(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, T value) {
    char achOut[128];
    int cch = snprintf(achOut, sizeof(achOut), conv.szConv, value);
    if (cch <= 0) return;
    if (static_cast<size_t>(cch) < sizeof(achOut)) {
        TraceTextAppendNarrow(pText, achOut, static_cast<size_t>(cch));
        return;
    }
    // A wide field: rare enough for an allocation of its own.
    char* pOut = static_cast<char*>(malloc(static_cast<size_t>(cch) + 1));
    if (pOut == nullptr) abort();
    snprintf(pOut, static_cast<size_t>(cch) + 1, conv.szConv, value);
    TraceTextAppendNarrow(pText, pOut, static_cast<size_t>(cch));
    free(pOut);
}
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

void _ConversionAppend(TRACE_CONVERSION* pConv, const char* pszPart) {
    size_t cchUsed = strlen(pConv->szConv);
    snprintf(pConv->szConv + cchUsed, sizeof(pConv->szConv) - cchUsed, "%s", pszPart);
}

void _ConversionAppendNumber(TRACE_CONVERSION* pConv, const char* pszPrefix, int iValue) {
    char szPart[16];
    snprintf(szPart, sizeof(szPart), "%s%d", pszPrefix, iValue);
    _ConversionAppend(pConv, szPart);
}

TRACE_LENGTH _ParseLength(const char** pp) {
    const char* p = *pp;
    TRACE_LENGTH eLength = TRACE_LENGTH_NONE;
    size_t cchLength = 1;
    switch (*p) {
        case 'h':
            eLength = p[1] == 'h' ? TRACE_LENGTH_HH : TRACE_LENGTH_H;
            cchLength = eLength == TRACE_LENGTH_HH ? 2 : 1;
            break;
        case 'l':
            eLength = p[1] == 'l' ? TRACE_LENGTH_LL : TRACE_LENGTH_L;
            cchLength = eLength == TRACE_LENGTH_LL ? 2 : 1;
            break;
        case 'z':
            eLength = TRACE_LENGTH_Z;
            break;
        case 'j':
            eLength = TRACE_LENGTH_J;
            break;
        case 't':
            eLength = TRACE_LENGTH_T;
            break;
        case 'L':
            eLength = TRACE_LENGTH_BIG_L;
            break;
        default:
            return TRACE_LENGTH_NONE;
    }
    *pp = p + cchLength;
    return eLength;
}

// Reads one conversion after its '%'; false when the format ends inside it.
bool _ParseConversion(const char** pp, va_list* pArgs, TRACE_CONVERSION* pConv) {
    const char* p = *pp;
    *pConv = TRACE_CONVERSION{};
    pConv->szConv[0] = '%';
    pConv->iPrecision = -1;
    bool abFlag[5] = {};
    static const char s_szFlags[] = "-+ #0";
    for (const char* pFlag; *p != '\0' && (pFlag = strchr(s_szFlags, *p)) != nullptr; ++p) {
        abFlag[pFlag - s_szFlags] = true;
    }
    if (*p == '*') {
        ++p;
        pConv->iWidth = va_arg(*pArgs, int);
        if (pConv->iWidth < 0) {
            abFlag[0] = true;
            pConv->iWidth = pConv->iWidth == INT_MIN ? 0 : -pConv->iWidth;
        }
    } else {
        for (; _IsDigit(*p); ++p) pConv->iWidth = _AddDigit(pConv->iWidth, *p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            pConv->iPrecision = va_arg(*pArgs, int);  // negative: as if none was given
            if (pConv->iPrecision < 0) pConv->iPrecision = -1;
        } else {
            pConv->iPrecision = 0;
            for (; _IsDigit(*p); ++p) pConv->iPrecision = _AddDigit(pConv->iPrecision, *p);
        }
    }
    const char* pLengthStart = p;
    pConv->eLength = _ParseLength(&p);
    pConv->chConversion = *p;
    if (*p == '\0') return false;
    ++p;
    *pp = p;

    pConv->bLeft = abFlag[0];
    char szFlags[6] = {};
    size_t cchFlags = 0;
    for (size_t i = 0; i < 5; ++i)
        if (abFlag[i]) szFlags[cchFlags++] = s_szFlags[i];
    _ConversionAppend(pConv, szFlags);
    if (pConv->iWidth > 0) _ConversionAppendNumber(pConv, "", pConv->iWidth);
    if (pConv->iPrecision >= 0) _ConversionAppendNumber(pConv, ".", pConv->iPrecision);
    char szTail[4] = {};
    memcpy(szTail, pLengthStart, static_cast<size_t>(p - pLengthStart));
    _ConversionAppend(pConv, szTail);
    return true;
}

void _AppendSigned(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    switch (conv.eLength) {
        case TRACE_LENGTH_L:
            _AppendConversion(pText, conv, va_arg(*pArgs, long));
            break;
        case TRACE_LENGTH_LL:
            _AppendConversion(pText, conv, va_arg(*pArgs, long long));
            break;
        case TRACE_LENGTH_Z:
            _AppendConversion(pText, conv, va_arg(*pArgs, SIGNED_SIZE));
            break;
        case TRACE_LENGTH_J:
            _AppendConversion(pText, conv, va_arg(*pArgs, intmax_t));
            break;
        case TRACE_LENGTH_T:
            _AppendConversion(pText, conv, va_arg(*pArgs, ptrdiff_t));
            break;
        default:  // none, h, hh: the argument came promoted to int
            _AppendConversion(pText, conv, va_arg(*pArgs, int));
            break;
    }
}

void _AppendUnsignedConversion(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    switch (conv.eLength) {
        case TRACE_LENGTH_L:
            _AppendConversion(pText, conv, va_arg(*pArgs, unsigned long));
            break;
        case TRACE_LENGTH_LL:
            _AppendConversion(pText, conv, va_arg(*pArgs, unsigned long long));
            break;
        case TRACE_LENGTH_Z:
            _AppendConversion(pText, conv, va_arg(*pArgs, size_t));
            break;
        case TRACE_LENGTH_J:
            _AppendConversion(pText, conv, va_arg(*pArgs, uintmax_t));
            break;
        case TRACE_LENGTH_T:
            _AppendConversion(pText, conv, va_arg(*pArgs, ptrdiff_t));
            break;
        default:  // none, h, hh
            _AppendConversion(pText, conv, va_arg(*pArgs, unsigned int));
            break;
    }
}

void _AppendFloating(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    if (conv.eLength == TRACE_LENGTH_BIG_L) {
        _AppendConversion(pText, conv, va_arg(*pArgs, long double));
    } else {
        _AppendConversion(pText, conv, va_arg(*pArgs, double));
    }
}

void _AppendString(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    if (conv.eLength == TRACE_LENGTH_L) {
        const WCHAR* pwsz = va_arg(*pArgs, const WCHAR*);
        if (pwsz == nullptr) pwsz = L"(null)";
        _AppendWideField(pText, pwsz, wcslen(pwsz), conv);
    } else {
        const char* psz = va_arg(*pArgs, const char*);
        _AppendNarrowField(pText, psz != nullptr ? psz : s_szNull, conv);
    }
}

void _AppendCharacter(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    if (conv.eLength == TRACE_LENGTH_L) {
        // A wint_t narrower than int (Windows) arrives promoted.
        typedef std::conditional<sizeof(wint_t) < sizeof(int), int, wint_t>::type WINT_PASSED;
        WCHAR wch = static_cast<WCHAR>(va_arg(*pArgs, WINT_PASSED));
        TRACE_CONVERSION convChar = conv;
        convChar.iPrecision = -1;
        _AppendWideField(pText, &wch, 1, convChar);
    } else {
        _AppendConversion(pText, conv, va_arg(*pArgs, int));
    }
}

// One conversion in full; false when it is unknown: its argument type is
// unknown too, so nothing more can be taken safely.
bool _AppendConversionText(TRACE_TEXT* pText, const TRACE_CONVERSION& conv, va_list* pArgs) {
    switch (conv.chConversion) {
        case 'd':
        case 'i':
            _AppendSigned(pText, conv, pArgs);
            return true;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            _AppendUnsignedConversion(pText, conv, pArgs);
            return true;
        case 'c':
            _AppendCharacter(pText, conv, pArgs);
            return true;
        case 's':
            _AppendString(pText, conv, pArgs);
            return true;
        case 'p':
            _AppendConversion(pText, conv, va_arg(*pArgs, void*));
            return true;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            _AppendFloating(pText, conv, pArgs);
            return true;
        case 'n':
            // A trace line stores nothing through its arguments.
            (void)va_arg(*pArgs, void*);
            return true;
        default:
            return false;
    }
}

// The conversions nearly every line uses, with no flags, width, precision:
// p points just past the '%'. Returns how much of the format was used, or 0
// when the conversion needs the general walk.
size_t _AppendShort(TRACE_TEXT* pText, const char* p, va_list* pArgs) {
    if (p[0] == 's') {
        const char* psz = va_arg(*pArgs, const char*);
        if (psz == nullptr) psz = s_szNull;
        TraceTextAppendNarrow(pText, psz, strlen(psz));
        return 1;
    }
    if (p[0] == 'u') {
        _AppendUnsigned(pText, va_arg(*pArgs, unsigned int));
        return 1;
    }
    if (p[0] != 'l') return 0;
    if (p[1] == 's') {
        const WCHAR* pwsz = va_arg(*pArgs, const WCHAR*);
        if (pwsz == nullptr) pwsz = L"(null)";
        TraceTextAppendWide(pText, pwsz, wcslen(pwsz));
        return 2;
    }
    if (p[1] == 'u') {
        _AppendUnsigned(pText, va_arg(*pArgs, unsigned long));
        return 2;
    }
    return 0;
}

void _AppendFormat(TRACE_TEXT* pText, const char* pszFormat, va_list* pArgs) {
    const char* p = pszFormat;
    while (*p != '\0') {
        if (*p != '%') {
            const char* pEnd = strchr(p, '%');
            if (pEnd == nullptr) pEnd = p + strlen(p);
            TraceTextAppendNarrow(pText, p, static_cast<size_t>(pEnd - p));
            p = pEnd;
            continue;
        }
        const char* pConvStart = p++;
        if (*p == '%') {
            TraceTextAppendNarrow(pText, "%", 1);
            ++p;
            continue;
        }
        size_t cchShort = _AppendShort(pText, p, pArgs);
        if (cchShort != 0) {
            p += cchShort;
            continue;
        }
        TRACE_CONVERSION conv;
        if (!_ParseConversion(&p, pArgs, &conv) || !_AppendConversionText(pText, conv, pArgs)) {
            // A format cut short, or an unknown conversion: the rest is
            // written as it stands.
            TraceTextAppendNarrow(pText, pConvStart, strlen(pConvStart));
            return;
        }
    }
}

}  // namespace

TRACE_CHAR* TraceTextReserve(TRACE_TEXT* pText, size_t cchMore) {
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

void TraceTextAppendLine(TRACE_TEXT* pText, const char* pszLine) {
    if (pszLine == nullptr) pszLine = s_szNull;
    TraceTextAppendNarrow(pText, pszLine, strlen(pszLine));
    TraceTextAppendNarrow(pText, "\n", 1);
}

void TraceTextAppendFormatV(TRACE_TEXT* pText, const char* pszFormat, va_list args) {
    // A copy of our own, so the walk's helpers can share it by address.
    va_list argsWalk;
    va_copy(argsWalk, args);
    _AppendFormat(pText, pszFormat, &argsWalk);
    va_end(argsWalk);
}
