// The C library's printf would write "%ls" through wcrtomb, which refuses the
// units that carry a name's undecodable bytes and ends the output there. So
// the format is walked here: wide strings go through PosixBytesFromWide, and
// every other conversion is handed to snprintf with its one argument.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "encoding-posix.h"
#include "trace.h"

namespace {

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

// One whole line, one write, one flush: stdout's own lock keeps lines of
// different threads (and of any other stdio user) from mixing.
void _WriteLine(const std::string& strLine) {
    flockfile(stdout);
    fwrite(strLine.data(), 1, strLine.size(), stdout);
    fflush(stdout);
    funlockfile(stdout);
}

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
// The format is one conversion rebuilt from the caller's, whose argument type
// was chosen by its own conversion and length letters.
template <typename T>
void _AppendConversion(std::string& strOut, const std::string& strSpec, T value) {
    int cch = snprintf(nullptr, 0, strSpec.c_str(), value);
    if (cch <= 0) return;
    size_t ichStart = strOut.size();
    strOut.resize(ichStart + static_cast<size_t>(cch) + 1);
    snprintf(&strOut[ichStart], static_cast<size_t>(cch) + 1, strSpec.c_str(), value);
    strOut.resize(ichStart + static_cast<size_t>(cch));
}
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Wide text as printf writes it: precision and width count bytes, and a
// character is never split to meet the precision.
void _AppendWide(std::string& strOut, const WCHAR* pwsz, size_t cch, bool bLeft, int iWidth,
                 int iPrecision) {
    std::string strText;
    if (iPrecision < 0) {
        strText = PosixBytesFromWide(pwsz, cch);
    } else {
        for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
            std::string strChar = PosixBytesFromWide(pwsz + ich, 1);
            if (strText.size() + strChar.size() > static_cast<size_t>(iPrecision)) break;
            strText += strChar;
        }
    }
    size_t cchPad = iWidth > 0 && static_cast<size_t>(iWidth) > strText.size()
                        ? static_cast<size_t>(iWidth) - strText.size()
                        : 0;
    if (!bLeft) strOut.append(cchPad, ' ');
    strOut += strText;
    if (bLeft) strOut.append(cchPad, ' ');
}

bool _IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

std::string _Format(const char* pszFormat, va_list args) {
    std::string strOut;
    const char* p = pszFormat;
    while (*p != '\0') {
        if (*p != '%') {
            const char* pEnd = strchr(p, '%');
            if (pEnd == nullptr) pEnd = p + strlen(p);
            strOut.append(p, static_cast<size_t>(pEnd - p));
            p = pEnd;
            continue;
        }
        const char* pSpecStart = p++;
        if (*p == '%') {
            strOut += '%';
            ++p;
            continue;
        }

        std::string strSpec = "%";
        bool bLeft = false;
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
            bLeft = bLeft || *p == '-';
            strSpec += *p++;
        }
        int iWidth = 0;
        if (*p == '*') {
            ++p;
            iWidth = va_arg(args, int);
            if (iWidth < 0) {
                bLeft = true;
                strSpec += '-';
                iWidth = iWidth == INT32_MIN ? 0 : -iWidth;
            }
            strSpec += std::to_string(iWidth);
        } else {
            for (; _IsDigit(*p); ++p) {
                iWidth = iWidth * 10 + (*p - '0');
                strSpec += *p;
            }
        }
        int iPrecision = -1;  // none
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                iPrecision = va_arg(args, int);  // negative: as if none was given
            } else {
                iPrecision = 0;
                for (; _IsDigit(*p); ++p) iPrecision = iPrecision * 10 + (*p - '0');
            }
            if (iPrecision >= 0) strSpec += "." + std::to_string(iPrecision);
        }

        const char* pLengthStart = p;
        TRACE_LENGTH eLength = TRACE_LENGTH_NONE;
        switch (*p) {
            case 'h':
                eLength = p[1] == 'h' ? TRACE_LENGTH_HH : TRACE_LENGTH_H;
                p += eLength == TRACE_LENGTH_HH ? 2 : 1;
                break;
            case 'l':
                eLength = p[1] == 'l' ? TRACE_LENGTH_LL : TRACE_LENGTH_L;
                p += eLength == TRACE_LENGTH_LL ? 2 : 1;
                break;
            case 'z':
                eLength = TRACE_LENGTH_Z;
                ++p;
                break;
            case 'j':
                eLength = TRACE_LENGTH_J;
                ++p;
                break;
            case 't':
                eLength = TRACE_LENGTH_T;
                ++p;
                break;
            case 'L':
                eLength = TRACE_LENGTH_BIG_L;
                ++p;
                break;
            default:
                break;
        }

        char chConversion = *p;
        if (chConversion == '\0') {
            strOut += pSpecStart;  // a format cut short is written as it stands
            break;
        }
        ++p;
        // The length letters and the conversion as the caller wrote them.
        const std::string strConv = strSpec + std::string(pLengthStart, p);

        switch (chConversion) {
            case 'd':
            case 'i':
                switch (eLength) {
                    case TRACE_LENGTH_L:
                        _AppendConversion(strOut, strConv, va_arg(args, long));
                        break;
                    case TRACE_LENGTH_LL:
                        _AppendConversion(strOut, strConv, va_arg(args, long long));
                        break;
                    case TRACE_LENGTH_Z:
                        _AppendConversion(strOut, strConv, va_arg(args, ssize_t));
                        break;
                    case TRACE_LENGTH_J:
                        _AppendConversion(strOut, strConv, va_arg(args, intmax_t));
                        break;
                    case TRACE_LENGTH_T:
                        _AppendConversion(strOut, strConv, va_arg(args, ptrdiff_t));
                        break;
                    default:  // none, h, hh: the argument came promoted to int
                        _AppendConversion(strOut, strConv, va_arg(args, int));
                        break;
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                switch (eLength) {
                    case TRACE_LENGTH_L:
                        _AppendConversion(strOut, strConv, va_arg(args, unsigned long));
                        break;
                    case TRACE_LENGTH_LL:
                        _AppendConversion(strOut, strConv, va_arg(args, unsigned long long));
                        break;
                    case TRACE_LENGTH_Z:
                        _AppendConversion(strOut, strConv, va_arg(args, size_t));
                        break;
                    case TRACE_LENGTH_J:
                        _AppendConversion(strOut, strConv, va_arg(args, uintmax_t));
                        break;
                    case TRACE_LENGTH_T:
                        _AppendConversion(strOut, strConv, va_arg(args, ptrdiff_t));
                        break;
                    default:  // none, h, hh
                        _AppendConversion(strOut, strConv, va_arg(args, unsigned int));
                        break;
                }
                break;
            case 'c':
                if (eLength == TRACE_LENGTH_L) {
                    WCHAR wch = static_cast<WCHAR>(va_arg(args, wint_t));
                    _AppendWide(strOut, &wch, 1, bLeft, iWidth, -1);
                } else {
                    _AppendConversion(strOut, strConv, va_arg(args, int));
                }
                break;
            case 's':
                if (eLength == TRACE_LENGTH_L) {
                    const WCHAR* pwsz = va_arg(args, const WCHAR*);
                    if (pwsz == nullptr) pwsz = L"(null)";
                    _AppendWide(strOut, pwsz, wcslen(pwsz), bLeft, iWidth, iPrecision);
                } else {
                    const char* psz = va_arg(args, const char*);
                    _AppendConversion(strOut, strConv, psz != nullptr ? psz : "(null)");
                }
                break;
            case 'p':
                _AppendConversion(strOut, strConv, va_arg(args, void*));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (eLength == TRACE_LENGTH_BIG_L) {
                    _AppendConversion(strOut, strConv, va_arg(args, long double));
                } else {
                    _AppendConversion(strOut, strConv, va_arg(args, double));
                }
                break;
            case 'n':
                // A trace line stores nothing through its arguments.
                (void)va_arg(args, void*);
                break;
            default:
                // Unknown: its argument type is unknown too, so nothing more
                // can be taken safely; the rest is written as it stands.
                strOut += pSpecStart;
                return strOut;
        }
    }
    return strOut;
}

}  // namespace

void TraceLine(const char* pszLine) {
    std::string strLine = pszLine != nullptr ? pszLine : "(null)";
    strLine += '\n';
    _WriteLine(strLine);
}

void TraceFormat(const char* pszFormat, ...) {
    if (pszFormat == nullptr) return;
    va_list args;
    va_start(args, pszFormat);
    std::string strLine = _Format(pszFormat, args);
    va_end(args);
    _WriteLine(strLine);
}
