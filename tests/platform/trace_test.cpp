// The trace calls on POSIX: a name's bytes that are no valid text in the
// locale come out as they were. What every platform shares is in
// trace_lines_test.cpp.
#include "trace.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding-posix.h"
#include "platform_test_support.h"

namespace {

TEST(Trace, WideNamesComeOutAsTheirOriginalBytes) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        const std::string strName = "/w/bad\xff\xfe-caf\xc3\xa9.txt";
        std::wstring wstrName = PosixWideFromBytes(strName.data(), strName.size());
        std::string strOut = CaptureStdout(
            [&] { TraceFormat("SHChangeNotify: %s, '%ls'\n", "SHCNE_DELETE", wstrName.c_str()); });
        EXPECT_EQ(strOut, "SHChangeNotify: SHCNE_DELETE, '" + strName + "'\n")
            << "locale " << pszLocale;
    }
}

}  // namespace
