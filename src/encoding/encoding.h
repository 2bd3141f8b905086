// File names between bytes and wide text, losslessly.
//
// The locale's multibyte conversion (LC_CTYPE) decodes what it can; each byte
// that does not begin a valid sequence becomes U+DC00 + byte, its escape, and
// encoding turns the escapes back into their bytes, so a name read from the
// file system and written back names the same item. POSIX only: the layer
// and the trace both use it. Any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The escapes are U+DC80..U+DCFF, those of the bytes from 0x80 up: a byte
// below is ASCII, which every locale the C library offers spells as itself
// (and, having no shift states, in every state), so it always begins a valid
// sequence. No valid text holds these units (low surrogates), and no other
// unit is taken for an escape: one below them would turn into an ASCII byte,
// a "/" among them, that the text never had.
constexpr uint32_t POSIX_ESCAPE_BASE = 0xDC00u;  // a byte's escape is this + the byte

inline bool PosixIsEscape(wchar_t wch) {
    uint32_t dwCode = static_cast<uint32_t>(wch);
    return dwCode >= POSIX_ESCAPE_BASE + 0x80u && dwCode <= POSIX_ESCAPE_BASE + 0xFFu;
}

// A unit of the surrogate blocks: half of a UTF-16 pair, no character alone.
inline bool PosixIsSurrogate(wchar_t wch) {
    return static_cast<uint32_t>(wch) >= 0xD800u && static_cast<uint32_t>(wch) <= 0xDFFFu;
}

// The byte an escape stands for (wch is one: PosixIsEscape).
inline char PosixByteOfEscape(wchar_t wch) {
    return static_cast<char>(static_cast<uint32_t>(wch) - POSIX_ESCAPE_BASE);
}

// The most bytes one unit takes in UTF-8.
constexpr size_t POSIX_CB_UTF8_MAX = 4;

// The UTF-8 form of dwCode at pOut (room for POSIX_CB_UTF8_MAX bytes), for
// every value below 0x110000, surrogates too (as text no locale can spell is
// written); returns the bytes written, 0 for a value beyond Unicode.
inline size_t PosixUtf8FromCode(uint32_t dwCode, char* pOut) {
    if (dwCode < 0x80u) {
        pOut[0] = static_cast<char>(dwCode);
        return 1;
    }
    if (dwCode < 0x800u) {
        pOut[0] = static_cast<char>(0xC0u | (dwCode >> 6));
        pOut[1] = static_cast<char>(0x80u | (dwCode & 0x3Fu));
        return 2;
    }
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

// One unit as PosixBytesFromWide writes it in a UTF-8 locale, without asking
// the C library (for writers that encode text unit by unit into a buffer of
// their own): an escape as its byte, a character as its UTF-8, at pOut (room
// for POSIX_CB_UTF8_MAX bytes). Returns the bytes written; 0 for a unit that
// is no character (a surrogate that is no escape, a value beyond Unicode),
// which PosixBytesFromWide alone writes. In a UTF-8 locale only.
inline size_t PosixUtf8FromUnit(wchar_t wch, char* pOut) {
    if (PosixIsEscape(wch)) {
        pOut[0] = PosixByteOfEscape(wch);
        return 1;
    }
    if (PosixIsSurrogate(wch)) return 0;
    return PosixUtf8FromCode(static_cast<uint32_t>(wch), pOut);
}

// Wide text for cb bytes (a NUL ends them sooner).
std::wstring PosixWideFromBytes(const char* pBytes, size_t cb);

// PosixWideFromBytes into the caller's pwchOut, which has room for cb units
// (no byte gives more than one unit); no NUL is written. Returns the units
// written, 0 for null pBytes.
size_t PosixWideFromBytesInto(const char* pBytes, size_t cb, wchar_t* pwchOut);

// The bytes for cch units. A character the locale cannot encode (text that
// did not come from bytes) is written as UTF-8.
std::string PosixBytesFromWide(const wchar_t* pwsz, size_t cch);
std::string PosixBytesFromWide(const wchar_t* pwsz);
