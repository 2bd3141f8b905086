// Held lines: they wait in one pending buffer until a flush, the bound, or a
// line of a thread that does not hold; they come out whole and in the order
// of the calls, whichever threads made them. Every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stdout_file_capture.h"
#include "trace/trace.h"

namespace {

// The test's own thread holds while it lives, and is back to writing at
// once afterwards whatever the test did.
class HOLD_SCOPE {
public:
    HOLD_SCOPE() { m_bWasHeld = TraceHoldLines(true); }
    ~HOLD_SCOPE() { TraceHoldLines(m_bWasHeld); }
    HOLD_SCOPE(const HOLD_SCOPE&) = delete;
    HOLD_SCOPE& operator=(const HOLD_SCOPE&) = delete;

private:
    bool m_bWasHeld = false;
};

// Runs fn on a thread of its own and waits for it.
template <typename FN>
void _OnThread(FN fn) {
    std::thread thread(fn);
    thread.join();
}

TEST(TraceBatch, HeldLinesWaitForAFlushAndComeOutInCallOrder) {
    STDOUT_FILE_CAPTURE capture;
    {
        HOLD_SCOPE hold;
        TraceLine("_ProcessNotification");
        TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", "SHCNE_CREATE", L"/w/a", L"/w/b");
        TraceLine("_BeginRead");
        EXPECT_EQ(capture.Text(), "");
        TraceFlush();
        EXPECT_EQ(capture.Text(),
                  "_ProcessNotification\nSHChangeNotify: SHCNE_CREATE, '/w/a', '/w/b'\n"
                  "_BeginRead\n");
        // A flush with nothing pending writes nothing more.
        TraceFlush();
    }
    EXPECT_EQ(capture.Take(),
              "_ProcessNotification\nSHChangeNotify: SHCNE_CREATE, '/w/a', '/w/b'\n"
              "_BeginRead\n");
}

TEST(TraceBatch, ALineThatIsNotHeldTakesThePendingOnesFirst) {
    STDOUT_FILE_CAPTURE capture;
    // The worker's lines are made before main's, so they come before it,
    // though only main's call writes.
    _OnThread([] {
        TraceHoldLines(true);
        TraceLine("worker 1");
        TraceLine("worker 2");
    });
    EXPECT_EQ(capture.Text(), "");
    TraceLine("main 1");
    EXPECT_EQ(capture.Text(), "worker 1\nworker 2\nmain 1\n");

    // Any thread's flush writes what another thread holds.
    _OnThread([] {
        TraceHoldLines(true);
        TraceLine("worker 3");
    });
    EXPECT_EQ(capture.Text(), "worker 1\nworker 2\nmain 1\n");
    TraceFlush();
    EXPECT_EQ(capture.Take(), "worker 1\nworker 2\nmain 1\nworker 3\n");
}

// Two holders taking turns: each one's lines wait after the other's, and
// so do a list's run and a formatted line, whichever path each took.
TEST(TraceBatch, HoldersTakingTurnsKeepTheOrderOfTheirCalls) {
    STDOUT_FILE_CAPTURE capture;
    HOLD_SCOPE hold;
    TraceLine("main 1");
    _OnThread([] {
        TraceHoldLines(true);
        TraceLine("worker 1");
        TraceFormat("worker %u\n", 2u);
    });
    TraceFormat("main %u\n", 2u);
    TraceLine("main 3");
    _OnThread([] {
        TraceHoldLines(true);
        size_t iNext = 0;
        TraceItemLines(
            "list",
            [](void* pv, TRACE_ITEM* pItem) {
                size_t& i = *static_cast<size_t*>(pv);
                if (i == 2) return false;
                *pItem = TRACE_ITEM{i == 0 ? "a" : "b", nullptr, 1};
                ++i;
                return true;
            },
            &iNext);
        TraceLine("worker 3");
    });
    TraceLine("main 4");
    EXPECT_EQ(capture.Text(), "");
    TraceFlush();
    EXPECT_EQ(capture.Take(),
              "main 1\nworker 1\nworker 2\nmain 2\nmain 3\nlist[0]: a\nlist[1]: b\n"
              "worker 3\nmain 4\n");
}

TEST(TraceBatch, HoldingNestsAndEndingItWritesWhatIsPending) {
    STDOUT_FILE_CAPTURE capture;
    EXPECT_FALSE(TraceHoldLines(true));
    TraceLine("outer");
    // An inner routine holds and restores what it found: still held.
    bool bWasHeld = TraceHoldLines(true);
    EXPECT_TRUE(bWasHeld);
    TraceLine("inner");
    EXPECT_TRUE(TraceHoldLines(bWasHeld));
    EXPECT_EQ(capture.Text(), "");
    TraceLine("outer again");
    EXPECT_EQ(capture.Text(), "");
    // Back to writing at once: the pending lines go out now.
    EXPECT_TRUE(TraceHoldLines(false));
    EXPECT_EQ(capture.Text(), "outer\ninner\nouter again\n");
    EXPECT_FALSE(TraceHoldLines(false));
    TraceLine("at once");
    EXPECT_EQ(capture.Take(), "outer\ninner\nouter again\nat once\n");
}

TEST(TraceBatch, ASteadyStreamIsWrittenOnceTheBoundIsReached) {
    // Lines of 1 KiB with their newline (a carriage return more where lines
    // end with CR LF): well below the bound nothing may come out, and once
    // the bound's worth is pending everything must have.
    const size_t cbLine = 1024;
    const std::string strText(cbLine - 1, 'x');
    STDOUT_FILE_CAPTURE capture;
    HOLD_SCOPE hold;
    size_t cLines = 0;
    std::string strExpected;
    while (cLines * cbLine < TRACE_PENDING_BOUND) {
        TraceLine(strText.c_str());
        ++cLines;
        strExpected += strText + "\n";
        if ((cLines + 1) * cbLine < TRACE_PENDING_BOUND) {
            ASSERT_EQ(capture.Text(), "") << "written early, after " << cLines << " lines";
        }
    }
    EXPECT_EQ(capture.Text(), strExpected) << "still held after " << cLines << " lines";
}

TEST(TraceBatch, LinesOfHoldingAndWritingThreadsStayWholeAndInOrder) {
    // Half the threads hold and flush now and then, the others write at
    // once, and one more flushes for all of them: every line must come out
    // once, whole, and each thread's in its own order.
    const int cThreads = 8;
    const int cLines = 300;
    STDOUT_FILE_CAPTURE capture;
    std::atomic<bool> bDone(false);
    std::thread flusher([&] {
        while (!bDone.load()) TraceFlush();
    });
    std::vector<std::thread> vecThreads;
    for (int iThread = 0; iThread < cThreads; ++iThread) {
        vecThreads.emplace_back([iThread] {
            const bool bHold = iThread % 2 == 0;
            TraceHoldLines(bHold);
            std::wstring wstrPad(60 + iThread * 17, static_cast<wchar_t>(L'a' + iThread));
            for (int iLine = 0; iLine < cLines; ++iLine) {
                TraceFormat("%u:%ls:%u:%s\n", static_cast<unsigned>(iThread), wstrPad.c_str(),
                            static_cast<unsigned>(iLine), "end");
                if (bHold && iLine % 13 == 0) TraceFlush();
            }
            TraceHoldLines(false);
        });
    }
    for (std::thread& thread : vecThreads) thread.join();
    bDone.store(true);
    flusher.join();

    std::vector<int> vecNextLine(cThreads, 0);
    for (const std::string& strLine : capture.Lines()) {
        int iThread = strLine.empty() ? -1 : strLine[0] - '0';
        ASSERT_TRUE(iThread >= 0 && iThread < cThreads) << strLine;
        std::string strExpected = std::to_string(iThread) + ":" +
                                  std::string(60 + iThread * 17, static_cast<char>('a' + iThread)) +
                                  ":" + std::to_string(vecNextLine[iThread]++) + ":end";
        ASSERT_EQ(strLine, strExpected);
    }
    EXPECT_EQ(vecNextLine, std::vector<int>(cThreads, cLines));
    EXPECT_EQ(capture.Take().back(), '\n');
}

// A list for TraceItemLines from a vector of items; fnOnNext, when set, runs
// before each item is given (with its number).
struct ITEM_SOURCE {
    std::vector<TRACE_ITEM> vecItems;
    size_t iNext = 0;
    std::function<void(size_t)> fnOnNext;
};

bool _NextItem(void* pvSource, TRACE_ITEM* pItem) {
    ITEM_SOURCE* pSource = static_cast<ITEM_SOURCE*>(pvSource);
    if (pSource->fnOnNext) pSource->fnOnNext(pSource->iNext);
    if (pSource->iNext == pSource->vecItems.size()) return false;
    *pItem = pSource->vecItems[pSource->iNext++];
    return true;
}

TEST(TraceBatch, AListsLinesAreWhatTraceFormatWritesItemByItem) {
    const char* pszNull = nullptr;
    ITEM_SOURCE source;
    source.vecItems = {
        {"|/w", nullptr, 3},
        {nullptr, L">/w/wide", 8},
        {">/w/cut here", nullptr, 6},  // only cchText counts
        {nullptr, L">/w/cut", 4},
        {nullptr, nullptr, 0},
        {"", nullptr, 0},
    };
    const std::string strExpected = CaptureStdout([&] {
        TraceFormat("items[%u]: %s\n", 0u, "|/w");
        TraceFormat("items[%u]: %ls\n", 1u, L">/w/wide");
        TraceFormat("items[%u]: %s\n", 2u, ">/w/cu");
        TraceFormat("items[%u]: %ls\n", 3u, L">/w/");
        TraceFormat("items[%u]: %s\n", 4u, pszNull);
        TraceFormat("items[%u]: %s\n", 5u, "");
    });
    EXPECT_EQ(CaptureStdout([&] { TraceItemLines("items", _NextItem, &source); }), strExpected);

    // An empty list writes nothing at all.
    ITEM_SOURCE empty;
    EXPECT_EQ(CaptureStdout([&] { TraceItemLines("items", _NextItem, &empty); }), "");
}

TEST(TraceBatch, APartsLineIsWhatTraceFormatWritesOfItsTexts) {
    const char* pszNull = nullptr;
    const TRACE_ITEM aParts[] = {
        {"SHChangeNotify: ", nullptr, 16},
        {nullptr, L"/w/caf\u00e9 x", 7},  // only cchText counts, for wide text too
        {nullptr, nullptr, 0},
        {"', 'cut here", nullptr, 4},
        {"", nullptr, 0},
    };
    const std::string strExpected = CaptureStdout(
        [&] { TraceFormat("%s%ls%s%s\n", "SHChangeNotify: ", L"/w/caf\u00e9", pszNull, "', '"); });
    EXPECT_EQ(CaptureStdout([&] { TraceParts(aParts, 5); }), strExpected);
    EXPECT_EQ(CaptureStdout([&] { TraceParts(aParts, 0); }), CaptureStdout([] { TraceLine(""); }));

    // Held, the line keeps its place among the others until the flush.
    STDOUT_FILE_CAPTURE capture;
    TraceHoldLines(true);
    TraceLine("before");
    TraceParts(aParts, 1);
    TraceLine("after");
    EXPECT_EQ(capture.Text(), "");
    TraceHoldLines(false);
    EXPECT_EQ(capture.Take(), "before\nSHChangeNotify: \nafter\n");
}

TEST(TraceBatch, AListIsHeldAsLinesAreAndGoesOutInRunsOfWholeLines) {
    STDOUT_FILE_CAPTURE capture;
    const std::string strText(200, 'x');
    ITEM_SOURCE source;
    source.vecItems = {{"a", nullptr, 1}, {"b", nullptr, 1}};
    {
        // Held, a short list waits for the hold's end as a line does.
        HOLD_SCOPE hold;
        TraceItemLines("items", _NextItem, &source);
        EXPECT_EQ(capture.Text(), "");
    }
    std::string strExpected = "items[0]: a\nitems[1]: b\n";
    EXPECT_EQ(capture.Text(), strExpected);

    // Far more than the bound: the list goes out in several runs.
    source = ITEM_SOURCE();
    std::string strList;
    for (unsigned i = 0; strList.size() < 5 * TRACE_PENDING_BOUND; i++) {
        source.vecItems.push_back({strText.c_str(), nullptr, strText.size()});
        strList += "items[" + std::to_string(i) + "]: " + strText + "\n";
    }
    {
        HOLD_SCOPE hold;
        TraceItemLines("items", _NextItem, &source);
        // Held: the runs that reached the bound are out, each whole; at most
        // a run's worth, the last, may wait for the hold's end.
        const std::string strSoFar = capture.Text().substr(strExpected.size());
        EXPECT_GE(strSoFar.size() + TRACE_PENDING_BOUND + strText.size() + 16, strList.size());
        ASSERT_FALSE(strSoFar.empty());
        EXPECT_EQ(strSoFar, strList.substr(0, strSoFar.size()));
        EXPECT_EQ(strSoFar.back(), '\n');
    }
    strExpected += strList;
    EXPECT_EQ(capture.Text(), strExpected);

    // Not held, the call writes everything before it returns; a line the
    // source traces on its way goes out before the run it is in.
    source.iNext = 0;
    source.vecItems.resize(2);
    source.fnOnNext = [](size_t iNext) {
        if (iNext == 1) TraceLine("between");
    };
    TraceItemLines("items", _NextItem, &source);
    EXPECT_EQ(capture.Take(),
              strExpected + "between\nitems[0]: " + strText + "\nitems[1]: " + strText + "\n");
}

}  // namespace
