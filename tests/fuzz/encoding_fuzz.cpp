// A name's bytes and its wide form, and trace's "%ls" over the wide form.
//
// Input: one byte choosing the locale ("C" or "C.UTF-8"), then the payload,
// read both as a name's bytes and as raw wide units (4 bytes each, any value
// at all).
//
// What must hold, whatever the input:
// - bytes -> wide -> bytes gives the bytes back exactly (up to a NUL, where a
//   name ends), so a name read from the file system names the same item;
// - the wide form has no NUL and no surrogate except the escapes of bytes
//   from 0x80 up, which neither locale can decode;
// - no wide text, however made, becomes bytes with a NUL before its end;
// - in UTF-8, wide text of Unicode scalar values survives wide -> bytes ->
//   wide, so a name typed or built as text is the one looked up;
// - trace writes "%ls" as exactly those bytes.
//
// Trace writes to descriptor 1, which is moved to a memory file at start:
// libFuzzer reports on standard error, so nothing of its is lost.
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "encoding/encoding.h"
#include "trace/trace.h"

namespace {

const char* const s_apszLocales[] = {"C", "C.UTF-8"};

int s_fdTrace = -1;

[[noreturn]] void _Fail(const char* pszWhat, const std::string& strExpected,
                        const std::string& strGot) {
    fprintf(stderr, "encoding_fuzz: %s\n  expected (%zu bytes):", pszWhat, strExpected.size());
    for (unsigned char b : strExpected) fprintf(stderr, " %02x", b);
    fprintf(stderr, "\n  got      (%zu bytes):", strGot.size());
    for (unsigned char b : strGot) fprintf(stderr, " %02x", b);
    fprintf(stderr, "\n");
    abort();
}

void _Check(bool bOk, const char* pszWhat) {
    if (bOk) return;
    fprintf(stderr, "encoding_fuzz: %s\n", pszWhat);
    abort();
}

uint32_t _Code(wchar_t wch) { return static_cast<uint32_t>(wch); }

bool _IsScalarValue(wchar_t wch) {
    uint32_t dw = _Code(wch);
    return dw != 0 && dw < 0x110000u && (dw < 0xD800u || dw > 0xDFFFu);
}

// What fnTrace wrote through trace.
template <typename FN>
std::string _Traced(FN fnTrace) {
    lseek(s_fdTrace, 0, SEEK_SET);
    if (ftruncate(s_fdTrace, 0) != 0) abort();
    fnTrace();
    off_t cb = lseek(s_fdTrace, 0, SEEK_CUR);
    std::string str(static_cast<size_t>(cb), '\0');
    if (cb > 0 && pread(s_fdTrace, &str[0], str.size(), 0) != cb) abort();
    return str;
}

void _CheckBytesRoundTrip(const char* pBytes, size_t cb) {
    const std::string strName(pBytes, strnlen(pBytes, cb));
    std::wstring wstr = PosixWideFromBytes(pBytes, cb);
    for (wchar_t wch : wstr) {
        uint32_t dw = _Code(wch);
        _Check(dw != 0, "the wide form holds a NUL");
        _Check(!PosixIsSurrogate(wch) || PosixIsEscape(wch),
               "the wide form holds a surrogate that is not the escape of a high byte");
    }
    std::string strBack = PosixBytesFromWide(wstr.data(), wstr.size());
    if (strBack != strName) _Fail("bytes -> wide -> bytes changed the name", strName, strBack);
    std::string strBackZ = PosixBytesFromWide(wstr.c_str());
    if (strBackZ != strName) _Fail("the NUL-ended form encodes differently", strName, strBackZ);
}

void _CheckWideRoundTrip(const std::wstring& wstrRaw, bool bUtf8) {
    std::string strBytes = PosixBytesFromWide(wstrRaw.data(), wstrRaw.size());
    // The encoding stops at a NUL unit; a NUL inside the bytes would cut the
    // name short, and the system would be handed some other item's name.
    if (strBytes.find('\0') != std::string::npos)
        _Fail("a unit that is not NUL became a NUL byte", std::string(), strBytes);
    // Whatever text went in, the bytes it became name one item stably.
    std::wstring wstrDecoded = PosixWideFromBytes(strBytes.data(), strBytes.size());
    std::string strAgain = PosixBytesFromWide(wstrDecoded.data(), wstrDecoded.size());
    if (strAgain != strBytes) _Fail("the bytes of wide text do not round-trip", strBytes, strAgain);

    if (!bUtf8) return;
    std::wstring wstrText;
    for (wchar_t wch : wstrRaw)
        if (_IsScalarValue(wch)) wstrText += wch;
    std::string strText = PosixBytesFromWide(wstrText.data(), wstrText.size());
    std::wstring wstrBack = PosixWideFromBytes(strText.data(), strText.size());
    _Check(wstrBack == wstrText, "wide text -> bytes -> wide changed the text in UTF-8");
}

void _CheckTrace(const std::wstring& wstrRaw) {
    // The units up to the first NUL, as a C string would have them.
    const std::wstring wstr(wstrRaw.c_str());
    const std::string strFull = PosixBytesFromWide(wstr.data(), wstr.size());
    std::string strLine = _Traced([&] { TraceFormat("%ls\n", wstr.c_str()); });
    if (strLine != strFull + "\n") _Fail("%ls is not the name's bytes", strFull + "\n", strLine);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    s_fdTrace = memfd_create("encoding_fuzz-trace", 0);
    if (s_fdTrace < 0 || dup2(s_fdTrace, STDOUT_FILENO) < 0) {
        perror("encoding_fuzz: descriptor 1 to a memory file");
        abort();
    }
    for (const char* pszLocale : s_apszLocales) {
        if (setlocale(LC_CTYPE, pszLocale) == nullptr) {
            fprintf(stderr, "encoding_fuzz: locale %s is not installed\n", pszLocale);
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    if (cbData < 1) return -1;  // not worth keeping in the corpus
    const size_t iLocale = pData[0] % (sizeof s_apszLocales / sizeof s_apszLocales[0]);
    const bool bUtf8 = iLocale == 1;
    setlocale(LC_CTYPE, s_apszLocales[iLocale]);
    const char* pPayload = reinterpret_cast<const char*>(pData + 1);
    const size_t cbPayload = cbData - 1;

    _CheckBytesRoundTrip(pPayload, cbPayload);

    std::wstring wstrRaw(cbPayload / sizeof(wchar_t), L'\0');
    if (!wstrRaw.empty()) memcpy(&wstrRaw[0], pPayload, wstrRaw.size() * sizeof(wchar_t));
    _CheckWideRoundTrip(wstrRaw, bUtf8);
    _CheckTrace(wstrRaw);
    // The payload's bytes as text too: names come to trace that way.
    _CheckTrace(PosixWideFromBytes(pPayload, cbPayload));
    return 0;
}
