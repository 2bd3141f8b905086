// What the end of a process does to its trace lines, and what output that
// cannot be written does to the process: seen from outside, by running
// trace_child (beside this file) with its standard output on a pipe, on
// /dev/full, on a pipe whose reader left, or on a full pipe no one reads.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace.h"
#include "trace_child_output.h"

namespace {

enum CHILD_OUTPUT {
    CHILD_OUTPUT_PIPE,         // read to its end
    CHILD_OUTPUT_DEV_FULL,     // every write fails with ENOSPC
    CHILD_OUTPUT_READER_GONE,  // a pipe whose read end is closed
    CHILD_OUTPUT_FULL_PIPE,    // a pipe filled up, kept open, never read
};

struct CHILD_RESULT {
    bool bEnded = false;  // false: killed after the deadline
    int iStatus = 0;      // as waitpid gives it
    std::string strOut;
    std::string strErr;
};

std::string _Describe(const CHILD_RESULT& result) {
    std::ostringstream out;
    if (!result.bEnded) {
        out << "still running at the deadline";
    } else if (WIFEXITED(result.iStatus)) {
        out << "exited with " << WEXITSTATUS(result.iStatus);
    } else if (WIFSIGNALED(result.iStatus)) {
        out << "killed by signal " << WTERMSIG(result.iStatus);
    }
    out << "; stderr: '" << result.strErr << "'";
    return out.str();
}

void _FillPipe(int fdWrite) {
    int iFlags = fcntl(fdWrite, F_GETFL);
    fcntl(fdWrite, F_SETFL, iFlags | O_NONBLOCK);
    static const char s_achBlock[4096] = {};
    while (write(fdWrite, s_achBlock, sizeof(s_achBlock)) > 0) {
    }
    // The flag belongs to the open pipe, which the child shares: it must
    // find a blocking descriptor, as a program's output usually is.
    fcntl(fdWrite, F_SETFL, iFlags);
}

// Reads the descriptors until both are at their end or the deadline.
void _ReadUntilEnd(int fdOut, int fdErr, std::string* pstrOut, std::string* pstrErr,
                   std::chrono::steady_clock::time_point tEnd) {
    struct pollfd apfd[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
    std::string* apstr[2] = {pstrOut, pstrErr};
    while (apfd[0].fd >= 0 || apfd[1].fd >= 0) {
        auto msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
            tEnd - std::chrono::steady_clock::now());
        if (msLeft.count() <= 0) return;
        if (poll(apfd, 2, static_cast<int>(msLeft.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (apfd[i].fd < 0 || apfd[i].revents == 0) continue;
            char achBuf[4096];
            ssize_t cb = read(apfd[i].fd, achBuf, sizeof(achBuf));
            if (cb > 0) {
                apstr[i]->append(achBuf, static_cast<size_t>(cb));
            } else if (cb == 0 || errno != EINTR) {
                close(apfd[i].fd);
                apfd[i].fd = -1;
            }
        }
    }
}

CHILD_RESULT _RunChild(const char* pszMode, CHILD_OUTPUT eOutput, bool bIgnoreSigpipe = false,
                       std::chrono::seconds sDeadline = std::chrono::seconds(20)) {
    CHILD_RESULT result;
    int afdErr[2];
    int afdOut[2] = {-1, -1};
    if (pipe2(afdErr, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return result;
    }
    int fdChildOut = -1;
    if (eOutput == CHILD_OUTPUT_DEV_FULL) {
        fdChildOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (pipe2(afdOut, O_CLOEXEC) == 0) {
        fdChildOut = afdOut[1];
        if (eOutput == CHILD_OUTPUT_READER_GONE) {
            close(afdOut[0]);
            afdOut[0] = -1;
        }
        if (eOutput == CHILD_OUTPUT_FULL_PIPE) _FillPipe(afdOut[1]);
    }
    if (fdChildOut < 0) {
        ADD_FAILURE() << "no output for the child: " << strerror(errno);
        return result;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test has threads.
        dup2(fdChildOut, STDOUT_FILENO);
        dup2(afdErr[1], STDERR_FILENO);
        signal(SIGPIPE, bIgnoreSigpipe ? SIG_IGN : SIG_DFL);
        char* const apszArgs[] = {const_cast<char*>(TRACE_CHILD_PATH), const_cast<char*>(pszMode),
                                  nullptr};
        execv(TRACE_CHILD_PATH, apszArgs);
        _exit(127);
    }
    close(fdChildOut);
    close(afdErr[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(afdErr[0]);
        if (afdOut[0] >= 0) close(afdOut[0]);
        return result;
    }

    const auto tEnd = std::chrono::steady_clock::now() + sDeadline;
    // A full pipe stays unread: its end is seen by the child's exit alone.
    int fdReadOut = eOutput == CHILD_OUTPUT_PIPE ? afdOut[0] : -1;
    _ReadUntilEnd(fdReadOut, afdErr[0], &result.strOut, &result.strErr, tEnd);
    while (waitpid(pid, &result.iStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > tEnd) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.iStatus, 0);
            if (afdOut[0] >= 0 && fdReadOut < 0) close(afdOut[0]);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (afdOut[0] >= 0 && fdReadOut < 0) close(afdOut[0]);
    result.bEnded = true;
    return result;
}

bool _ExitedWith(const CHILD_RESULT& result, int iStatus) {
    return result.bEnded && WIFEXITED(result.iStatus) &&
           WEXITSTATUS(result.iStatus) == (iStatus & 0xFF);
}

std::string _FailureMessage(int iError) {
    return "shellwatch: standard output cannot be written: " + std::string(strerror(iError)) +
           " (error " + std::to_string(iError) + ")\n";
}

TEST(TraceExit, OutputThatCannotBeWrittenEndsTheProcessWithOneMessage) {
    struct CASE {
        const char* pszMode;
        CHILD_OUTPUT eOutput;
        int iError;
    };
    // "threads" fails in eight threads at once: still one message.
    const CASE aCases[] = {
        {"lines", CHILD_OUTPUT_DEV_FULL, ENOSPC},
        {"held", CHILD_OUTPUT_DEV_FULL, ENOSPC},
        {"threads", CHILD_OUTPUT_DEV_FULL, ENOSPC},
        {"lines", CHILD_OUTPUT_READER_GONE, EPIPE},
        {"held", CHILD_OUTPUT_READER_GONE, EPIPE},
        {"threads", CHILD_OUTPUT_READER_GONE, EPIPE},
        {"held-exit", CHILD_OUTPUT_READER_GONE, EPIPE},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(std::string(c.pszMode) + " to " + strerror(c.iError));
        CHILD_RESULT result = _RunChild(c.pszMode, c.eOutput, /*bIgnoreSigpipe=*/true);
        EXPECT_TRUE(_ExitedWith(result, TRACE_EXIT_OUTPUT_FAILED)) << _Describe(result);
        EXPECT_EQ(result.strErr, _FailureMessage(c.iError));
    }
}

TEST(TraceExit, APipeWhoseReaderLeftStillEndsTheProcessBySigpipe) {
    CHILD_RESULT result = _RunChild("lines", CHILD_OUTPUT_READER_GONE);
    EXPECT_TRUE(result.bEnded && WIFSIGNALED(result.iStatus) && WTERMSIG(result.iStatus) == SIGPIPE)
        << _Describe(result);
    EXPECT_EQ(result.strErr, "");
}

TEST(TraceExit, EveryLineComesOutOnceHowEverTheProcessEnds) {
    struct CASE {
        const char* pszMode;
        int iStatus;
    };
    // "held-exit" leaves its lines pending: only the exit can write them.
    const CASE aCases[] = {{"lines", 0}, {"held", 0}, {"held-exit", 3}};
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszMode);
        CHILD_RESULT result = _RunChild(c.pszMode, CHILD_OUTPUT_PIPE);
        EXPECT_TRUE(_ExitedWith(result, c.iStatus)) << _Describe(result);
        EXPECT_EQ(result.strOut, "one\ntwo 2\nthree\n");
    }
}

TEST(TraceExit, LinesOfThreadsWritingTogetherComeOutWhole) {
    CHILD_RESULT result = _RunChild("threads", CHILD_OUTPUT_PIPE);
    ASSERT_TRUE(_ExitedWith(result, 0)) << _Describe(result);
    std::set<std::string> setLines;
    for (const std::string& strLine : ChildLines(result.strOut)) {
        EXPECT_TRUE(setLines.insert(strLine).second) << "written twice: " << strLine;
    }
    std::set<std::string> setExpected;
    for (int iThread = 0; iThread < 8; ++iThread)
        for (int iLine = 0; iLine < 100; ++iLine)
            setExpected.insert("t" + std::to_string(iThread) + " " + std::to_string(iLine));
    EXPECT_EQ(setLines, setExpected);
}

TEST(TraceExit, AWorkerWritingWhileMainReturnsRepeatsAndLosesNothing) {
    // The fault this guards against showed in about one run of twenty.
    for (int iRun = 0; iRun < 150; ++iRun) {
        SCOPED_TRACE("run " + std::to_string(iRun));
        CHILD_RESULT result = _RunChild("race", CHILD_OUTPUT_PIPE);
        ASSERT_TRUE(_ExitedWith(result, -1)) << _Describe(result);
        ASSERT_NO_FATAL_FAILURE(CheckRaceOutput(result.strOut));
    }
}

TEST(TraceExit, ABlockedOutputDoesNotHoldUpTheExit) {
    // "blocked" leaves a line pending for the exit to write; "blocked-writer"
    // has a worker stuck in its write, holding the lock, as main returns.
    for (const char* pszMode : {"blocked", "blocked-writer"}) {
        SCOPED_TRACE(pszMode);
        CHILD_RESULT result = _RunChild(pszMode, CHILD_OUTPUT_FULL_PIPE);
        EXPECT_TRUE(_ExitedWith(result, 3)) << _Describe(result);
    }
}

}  // namespace
