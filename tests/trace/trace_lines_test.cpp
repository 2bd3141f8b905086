// The trace calls as every platform has them: whole lines, printf's
// formatting, a flush after each call, and no mixing between threads. Only
// ASCII text here; how a POSIX name's raw bytes come out is the layer's own
// test.
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stdout_file_capture.h"
#include "trace/trace.h"

namespace {

std::string _WrittenBy(const std::function<void()>& fnWrite) {
    STDOUT_FILE_CAPTURE capture;
    fnWrite();
    capture.Stop();
    return capture.Text();
}

TEST(Trace, LinesAndFormatsComeOutAsPrintfWouldWriteThem) {
    const char* pszNull = nullptr;
    const wchar_t* pwszNull = nullptr;
    // The largest values, whatever a long's size (4 bytes on Windows).
    const std::string strUintMax = std::to_string(UINT_MAX);
    const std::string strUlongMax = std::to_string(ULONG_MAX);
    const std::string strUlongMaxHex(2 * sizeof(unsigned long), 'F');
    struct CASE {
        std::function<void()> fnWrite;
        std::string strExpected;
    };
    const CASE aCases[] = {
        {[] { TraceLine("_BeginRead"); }, "_BeginRead\n"},
        {[] { TraceLine("Press Ctrl+C to quit\n"); }, "Press Ctrl+C to quit\n\n"},
        {[&] { TraceLine(pszNull); }, "(null)\n"},
        {[] { TraceLine(""); }, "\n"},
        {[] { TraceFormat("count: %u\n", 3u); }, "count: 3\n"},
        {[] { TraceFormat("items[%u]: %ls\n", 0u, L"|/w"); }, "items[0]: |/w\n"},
        {[&] {
             TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", "SHCNE_CREATE", L"/w/new.txt",
                         pwszNull);
         },
         "SHChangeNotify: SHCNE_CREATE, '/w/new.txt', '(null)'\n"},
        {[] { TraceFormat("%s failed: error %lu\n", "CreateFileW", 5ul); },
         "CreateFileW failed: error 5\n"},
        // Numbers: the smallest, the largest, and the widths.
        {[] { TraceFormat("%u|%lu|%lX\n", 0u, 0ul, 0ul); }, "0|0|0\n"},
        {[] { TraceFormat("%u|%lu\n", UINT_MAX, ULONG_MAX); },
         strUintMax + "|" + strUlongMax + "\n"},
        {[] { TraceFormat("Action: %08lX\n", 0x0000ABCDul); }, "Action: 0000ABCD\n"},
        {[] { TraceFormat("Action: %08lX|%08lX\n", 0ul, 0xDEADBEEFul); },
         "Action: 00000000|DEADBEEF\n"},
        {[] { TraceFormat("%08lX|%lX\n", ULONG_MAX, ULONG_MAX); },
         strUlongMaxHex + "|" + strUlongMaxHex + "\n"},
        {[] { TraceFormat("%5u|%05u|%2lu|%02lu|%1u\n", 42u, 42u, 12345ul, 7ul, 9u); },
         "   42|00042|12345|07|9\n"},
        {[] { TraceFormat("%99u|%099lX\n", 1u, 0xAul); },
         std::string(98, ' ') + "1|" + std::string(98, '0') + "A\n"},
        // Strings: null and empty ones, and a percent sign.
        {[&] { TraceFormat("%s/%ls\n", pszNull, pwszNull); }, "(null)/(null)\n"},
        {[] { TraceFormat("'%s'|'%ls'|\n", "", L""); }, "''|''|\n"},
        {[] { TraceFormat("100%% done, %%%s%%\n", "s"); }, "100% done, %s%\n"},
        {[] { TraceFormat("%%"); }, "%"},
        {[] { TraceFormat("no newline"); }, "no newline"},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(_WrittenBy(c.fnWrite), c.strExpected);
    }
}

TEST(Trace, ALinePastThePendingBoundComesOutWhole) {
    // Three times the bound, in each kind of string: the text grows as it
    // is formatted, and the line is written in one piece.
    const size_t cch = 3 * TRACE_PENDING_BOUND + 1;
    const std::string str(cch, 'n');
    const std::wstring wstr(cch, L'w');
    const std::string strOut =
        _WrittenBy([&] { TraceFormat("%s|%ls|%u\n", str.c_str(), wstr.c_str(), 7u); });
    EXPECT_EQ(strOut, str + "|" + std::string(cch, 'w') + "|7\n");
}

TEST(Trace, EveryCallFlushesItsLine) {
    // Nothing flushes stdout between the call and the read, and a line
    // buffer would not flush text without a newline: only the call can
    // have put it into the file.
    STDOUT_FILE_CAPTURE capture;
    TraceLine("_BeginRead");
    EXPECT_EQ(capture.Text(), "_BeginRead\n");
    TraceFormat("count: %u", 3u);
    EXPECT_EQ(capture.Text(), "_BeginRead\ncount: 3");
}

TEST(Trace, LinesOfConcurrentThreadsDoNotMix) {
    const int cThreads = 8;
    const int cLines = 200;
    std::string strOut = _WrittenBy([&] {
        std::vector<std::thread> vThreads;
        for (int iThread = 0; iThread < cThreads; ++iThread) {
            vThreads.emplace_back([iThread] {
                std::wstring wstrPad(100, static_cast<wchar_t>(L'a' + iThread));
                for (int iLine = 0; iLine < cLines; ++iLine) {
                    TraceFormat("%u:%ls:%u:%s\n", static_cast<unsigned>(iThread), wstrPad.c_str(),
                                static_cast<unsigned>(iLine), "end");
                }
            });
        }
        for (auto& thread : vThreads) thread.join();
    });

    std::vector<int> vNextLine(cThreads, 0);
    size_t ich = 0;
    int cSeen = 0;
    while (ich < strOut.size()) {
        size_t ichEnd = strOut.find('\n', ich);
        ASSERT_NE(ichEnd, std::string::npos) << "output ends inside a line";
        std::string strLine = strOut.substr(ich, ichEnd - ich);
        int iThread = strLine[0] - '0';
        ASSERT_TRUE(iThread >= 0 && iThread < cThreads) << strLine;
        std::string strExpected = std::to_string(iThread) + ":" +
                                  std::string(100, static_cast<char>('a' + iThread)) + ":" +
                                  std::to_string(vNextLine[iThread]++) + ":end";
        ASSERT_EQ(strLine, strExpected);
        ++cSeen;
        ich = ichEnd + 1;
    }
    EXPECT_EQ(cSeen, cThreads * cLines);
}

}  // namespace
