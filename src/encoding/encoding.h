// File names between bytes and wide text, losslessly.
//
// The locale's multibyte conversion (LC_CTYPE) decodes what it can; each byte
// that does not begin a valid sequence becomes U+DC00 + byte (U+DC80..U+DCFF
// for the bytes from 0x80 up, the only ones a real locale rejects), and
// encoding turns those units back into their bytes, so a name read from the
// file system and written back names the same item. POSIX only: the layer
// and the trace both use it. Any thread.
#pragma once

#include <stddef.h>

#include <string>

// Wide text for cb bytes.
std::wstring PosixWideFromBytes(const char* pBytes, size_t cb);

// The bytes for cch units. A character the locale cannot encode (text that
// did not come from bytes) is written as UTF-8.
std::string PosixBytesFromWide(const wchar_t* pwsz, size_t cch);
std::string PosixBytesFromWide(const wchar_t* pwsz);
