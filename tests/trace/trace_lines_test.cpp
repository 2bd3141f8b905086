// The trace calls as every platform has them: whole lines, printf's
// formatting, a flush after each call, and no mixing between threads. Only
// ASCII text here; how a POSIX name's raw bytes come out is the layer's own
// test.
#include <gtest/gtest.h>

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
    const WCHAR* pwszNull = nullptr;
    struct CASE {
        std::function<void()> fnWrite;
        std::string strExpected;
    };
    const CASE aCases[] = {
        {[] { TraceLine("_BeginRead"); }, "_BeginRead\n"},
        {[] { TraceLine("Press Ctrl+C to quit\n"); }, "Press Ctrl+C to quit\n\n"},
        {[&] { TraceLine(pszNull); }, "(null)\n"},
        {[] { TraceFormat("count: %u\n", 3u); }, "count: 3\n"},
        {[] { TraceFormat("items[%u]: %ls\n", 0u, L"|/w"); }, "items[0]: |/w\n"},
        {[] { TraceFormat("%08lX|%lX|%X|%x|%#x\n", 0xABCUL, 0xDEADBEEFUL, 255u, 255u, 255u); },
         "00000ABC|DEADBEEF|FF|ff|0xff\n"},
        {[] { TraceFormat("%d %ld %lld %hd %zu %lu\n", -1, -2L, -3LL, (short)-4, (size_t)5, 6UL); },
         "-1 -2 -3 -4 5 6\n"},
        {[] { TraceFormat("%5d|%-5d|%05d|%+d|%*d|%-*d|%.3d\n", 1, 2, 3, 4, 3, 5, 3, 6, 7); },
         "    1|2    |00003|+4|  5|6  |007\n"},
        {[] {
             TraceFormat("%hhu|%llX|%zx|%.1f|%lc\n", (unsigned char)200, 0x1FFFFFFFFULL, (size_t)26,
                         2.25, L'w');
         },
         "200|1FFFFFFFF|1a|2.2|w\n"},
        {[] { TraceFormat("100%% done%c\n", '!'); }, "100% done!\n"},
        {[&] { TraceFormat("%s/%ls\n", pszNull, pwszNull); }, "(null)/(null)\n"},
        {[] { TraceFormat("'%6ls'|'%-6ls'|'%.2ls'|'%s'\n", L"ab", L"cd", L"efgh", "ij"); },
         "'    ab'|'cd    '|'ef'|'ij'\n"},
        {[&] {
             TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", "SHCNE_CREATE", L"/w/new.txt",
                         pwszNull);
         },
         "SHChangeNotify: SHCNE_CREATE, '/w/new.txt', '(null)'\n"},
        {[] { TraceFormat("no newline"); }, "no newline"},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(_WrittenBy(c.fnWrite), c.strExpected);
    }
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
                    TraceFormat("%d:%ls:%d:%s\n", iThread, wstrPad.c_str(), iLine, "end");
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
