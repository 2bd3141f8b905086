// A small program that traces in one of a few set ways and then ends, run
// as a child by the trace tests: what a process's end does to its lines (and
// what a failed output does to the process) can only be seen from outside.
//
//   trace_child MODE
//
// Modes:
//   lines       three lines, each written at once; exit status 0
//   held        three lines held, then TraceFlush; status 0
//   threads     eight threads writing at once, together; status 0
//   held-exit   a worker holds three lines and ends; main returns 3 without
//               a flush, so only the exit can write them
//   race        a worker holds and writes "w N" lines without end, flushing
//               every few; main writes "main N" once the worker has made N
//               lines, and returns -1 while the worker goes on
//   blocked     main holds one line and returns 3 (the output is a full pipe)
//   blocked-writer  a worker is stuck writing to a full pipe while main
//               returns 3
// Where its standard output goes, and with which signal dispositions, is
// the parent's choice.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace.h"

namespace {

void _WriteThreeLines() {
    TraceLine("one");
    TraceFormat("%s %u\n", "two", 2u);
    TraceFormat("%ls\n", L"three");
}

int _Threads() {
    std::vector<std::thread> vecThreads;
    for (int iThread = 0; iThread < 8; ++iThread) {
        vecThreads.emplace_back([iThread] {
            for (int iLine = 0; iLine < 100; ++iLine)
                TraceFormat("t%u %u\n", static_cast<unsigned>(iThread),
                            static_cast<unsigned>(iLine));
        });
    }
    for (std::thread& thread : vecThreads) thread.join();
    return 0;
}

int _HeldExit() {
    std::thread worker([] {
        TraceHoldLines(true);
        _WriteThreeLines();
    });
    worker.join();
    return 3;
}

int _Race() {
    static std::atomic<unsigned> s_cMade(0);
    // Detached: it is still writing when main returns, which is the point.
    std::thread([] {
        TraceHoldLines(true);
        for (unsigned i = 0;; ++i) {
            TraceFormat("w %u\n", i);
            s_cMade.store(i + 1);
            if (i % 7 == 6) TraceFlush();
        }
    }).detach();
    while (s_cMade.load() < 50) std::this_thread::yield();
    TraceFormat("main %u\n", s_cMade.load());
    return -1;
}

int _Blocked() {
    TraceHoldLines(true);
    TraceLine("held while the output is full");
    return 3;
}

int _BlockedWriter() {
    std::thread([] {
        for (;;) TraceLine("a line that waits for a reader who never comes");
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 3;
}

}  // namespace

// ThreadSanitizer waits a second at exit while other threads run, which is
// every "race" run; the wait shows nothing here and would make the test's
// many runs take minutes. Other builds never call this.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string strMode = argv[1];
    if (strMode == "lines") {
        _WriteThreeLines();
        return 0;
    }
    if (strMode == "held") {
        TraceHoldLines(true);
        _WriteThreeLines();
        TraceFlush();
        return 0;
    }
    if (strMode == "threads") return _Threads();
    if (strMode == "held-exit") return _HeldExit();
    if (strMode == "race") return _Race();
    if (strMode == "blocked") return _Blocked();
    if (strMode == "blocked-writer") return _BlockedWriter();
    return 2;
}
