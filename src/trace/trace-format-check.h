// The check of TraceFormat's formats (see trace.h): whether a format holds
// only the conversions the formatter takes. Constant expressions, so that a
// literal format is checked as it compiles; the formatter asks the same
// routine at run time of a format the compiler did not see.
#pragma once

#include <stddef.h>

// The length of the conversion that starts at the '%' at pch, or 0 when it is
// none TraceFormat takes.
constexpr size_t TraceFormatConversionLength(const char* pch) {
    size_t ich = 1;
    if (pch[ich] == '%') return 2;
    const bool bZero = pch[ich] == '0';
    if (bZero) ++ich;
    size_t cDigits = 0;
    if (pch[ich] >= '1' && pch[ich] <= '9') {
        for (; pch[ich] >= '0' && pch[ich] <= '9'; ++ich) ++cDigits;
    }
    if (cDigits > 2 || (bZero && cDigits == 0)) return 0;
    const bool bLong = pch[ich] == 'l';
    if (bLong) ++ich;
    switch (pch[ich]) {
        case 's':
            return cDigits == 0 ? ich + 1 : 0;
        case 'u':
            return ich + 1;
        case 'X':
            return bLong ? ich + 1 : 0;
        default:
            return 0;
    }
}

// Whether every conversion of psz is one TraceFormat takes.
constexpr bool TraceFormatIsSupported(const char* psz) {
    for (size_t ich = 0; psz[ich] != '\0';) {
        if (psz[ich] != '%') {
            ++ich;
            continue;
        }
        const size_t cch = TraceFormatConversionLength(psz + ich);
        if (cch == 0) return false;
        ich += cch;
    }
    return true;
}

template <bool bSupported>
struct TRACE_FORMAT_CHECK {
    static_assert(bSupported,
                  "TraceFormat takes only %s, %ls, %u, %lu, %lX (a number with a width "
                  "of one or two digits, zero-padded after a 0) and %%");
};
