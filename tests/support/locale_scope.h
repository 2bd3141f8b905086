// Test support: the C library's character type locale switched for one scope,
// and the locales a name's bytes must come through unchanged under. Used on
// the test's own thread, with no other thread formatting meanwhile (the
// locale is the process's).
#pragma once

#include <locale.h>

#include <string>

// LC_CTYPE set to pszName while it lives, and put back as it was after; Ok()
// is false when the machine does not have that locale (the test should then
// skip).
class LOCALE_SCOPE {
public:
    explicit LOCALE_SCOPE(const char* pszName) {
        m_strSaved = setlocale(LC_CTYPE, nullptr);
        m_bOk = setlocale(LC_CTYPE, pszName) != nullptr;
    }
    ~LOCALE_SCOPE() { setlocale(LC_CTYPE, m_strSaved.c_str()); }
    LOCALE_SCOPE(const LOCALE_SCOPE&) = delete;
    LOCALE_SCOPE& operator=(const LOCALE_SCOPE&) = delete;

    bool Ok() const { return m_bOk; }

private:
    std::string m_strSaved;
    bool m_bOk = false;
};

// The locales the encoding must be lossless under: the single-byte "C" and a
// UTF-8 one.
inline const char* const g_apszTestLocales[] = {"C", "C.UTF-8"};
