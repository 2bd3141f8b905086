#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// What the child's handler saw, written to the parent through a pipe.
struct REPORT {
    DWORD dwCtrlType;
    int bOnMainThread;
};

int g_fdReport = -1;
pthread_t g_threadMain;

BOOL WINAPI _ReportingHandler(DWORD dwCtrlType) {
    REPORT report = {dwCtrlType, pthread_equal(pthread_self(), g_threadMain) ? 1 : 0};
    ssize_t cb = write(g_fdReport, &report, sizeof(report));
    (void)cb;
    return dwCtrlType == CTRL_C_EVENT;  // as the program's handler: only Ctrl+C is taken
}

// A child that starts with the console signals at their default action but
// those in vecIgnored ignored, installs the handler, runs pfnBeforeReady
// (when given), says it is ready and then only waits. It ends itself after a
// while in case the parent never signals it.
class CONSOLE_CHILD {
public:
    explicit CONSOLE_CHILD(PHANDLER_ROUTINE pfnHandler = _ReportingHandler,
                           void (*pfnBeforeReady)() = nullptr,
                           const std::vector<int>& vecIgnored = {}) {
        int afdReport[2];
        if (pipe(afdReport) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(afdReport[0]);
            g_fdReport = afdReport[1];
            g_threadMain = pthread_self();
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would dump one
            // Whatever the test runner was started with.
            for (int iSignal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(iSignal, SIG_DFL);
            for (int iSignal : vecIgnored) signal(iSignal, SIG_IGN);
            alarm(60);
            if (!SetConsoleCtrlHandler(pfnHandler, TRUE)) _exit(90);
            if (pfnBeforeReady != nullptr) pfnBeforeReady();
            REPORT ready = {0xFFFFFFFFu, 1};
            if (write(g_fdReport, &ready, sizeof(ready)) != sizeof(ready)) _exit(91);
            for (;;) pause();
        }
        close(afdReport[1]);
        m_fdReport = afdReport[0];
        REPORT ready;
        if (!Read(ready) || ready.dwCtrlType != 0xFFFFFFFFu)
            ADD_FAILURE() << "child never got ready";
    }
    ~CONSOLE_CHILD() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fdReport >= 0) close(m_fdReport);
    }
    CONSOLE_CHILD(const CONSOLE_CHILD&) = delete;
    CONSOLE_CHILD& operator=(const CONSOLE_CHILD&) = delete;

    void Signal(int iSignal) { ASSERT_EQ(kill(m_pid, iSignal), 0); }

    // The next report, waiting at most msWait.
    bool Read(REPORT& report, int msWait = 10000) {
        struct pollfd pfd = {m_fdReport, POLLIN, 0};
        if (poll(&pfd, 1, msWait) != 1) return false;
        return read(m_fdReport, &report, sizeof(report)) == sizeof(report);
    }

    // The child's wait status; the child's own alarm bounds the wait.
    int Reap() {
        int iStatus = 0;
        EXPECT_EQ(waitpid(m_pid, &iStatus, 0), m_pid);
        m_bReaped = true;
        return iStatus;
    }

private:
    pid_t m_pid = -1;
    int m_fdReport = -1;
    bool m_bReaped = false;
};

TEST(Console, CtrlCRunsTheHandlerOnAnotherThreadAndTheProcessGoesOn) {
    CONSOLE_CHILD child;
    child.Signal(SIGINT);
    REPORT report;
    ASSERT_TRUE(child.Read(report));
    EXPECT_EQ(report.dwCtrlType, CTRL_C_EVENT);
    EXPECT_EQ(report.bOnMainThread, 0);

    // Still there: a second Ctrl+C is handled too.
    child.Signal(SIGINT);
    ASSERT_TRUE(child.Read(report));
    EXPECT_EQ(report.dwCtrlType, CTRL_C_EVENT);
}

TEST(Console, AnEventTheHandlerDeclinesEndsTheProcessByItsSignal) {
    struct CASE {
        int iSignal;
        DWORD dwCtrlType;
    };
    const CASE aCases[] = {
        {SIGQUIT, CTRL_BREAK_EVENT},
        {SIGHUP, CTRL_CLOSE_EVENT},
        {SIGTERM, CTRL_SHUTDOWN_EVENT},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.iSignal);
        CONSOLE_CHILD child;
        child.Signal(c.iSignal);
        REPORT report;
        ASSERT_TRUE(child.Read(report));
        EXPECT_EQ(report.dwCtrlType, c.dwCtrlType);
        EXPECT_EQ(report.bOnMainThread, 0);
        int iStatus = child.Reap();
        ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
        EXPECT_EQ(WTERMSIG(iStatus), c.iSignal);
    }
}

BOOL WINAPI _DecliningHandler(DWORD dwCtrlType) {
    REPORT report = {dwCtrlType, 0};
    ssize_t cb = write(g_fdReport, &report, sizeof(report));
    (void)cb;
    return FALSE;
}

// A worker stuck in a write to a pipe nobody reads (the child holds the read
// end, so the write blocks rather than failing). Returns once the pipe is
// full, so the worker is in the kernel when the signal comes.
void _BlockAWorkerInWrite() {
    int afdPipe[2];
    if (pipe(afdPipe) != 0) _exit(92);
    std::thread([fdWrite = afdPipe[1]] {
        static char s_achBlock[1 << 20];
        ssize_t cb = write(fdWrite, s_achBlock, sizeof s_achBlock);
        (void)cb;
        _exit(93);  // the write returned: nothing should have let it
    }).detach();
    const int cbPipe = fcntl(afdPipe[0], F_GETPIPE_SZ);
    int cbQueued = 0;
    while (ioctl(afdPipe[0], FIONREAD, &cbQueued) == 0 && cbQueued < cbPipe) usleep(1000);
}

TEST(Console, CtrlCTheHandlerDeclinesEndsTheProcessWhileAWorkerIsBlockedInAWrite) {
    CONSOLE_CHILD child(_DecliningHandler, _BlockAWorkerInWrite);
    child.Signal(SIGINT);
    REPORT report;
    ASSERT_TRUE(child.Read(report));
    EXPECT_EQ(report.dwCtrlType, CTRL_C_EVENT);
    // Ended by SIGINT itself, as the shell that started it expects; not by
    // the child's own alarm, nor by the worker's write returning.
    int iStatus = child.Reap();
    ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
    EXPECT_EQ(WTERMSIG(iStatus), SIGINT);
}

// Each console signal ignored at start stays ignored, Ctrl+C included, while
// one not ignored still reaches the handler: sent after the ignored one, its
// event must be the first the handler hears.
TEST(Console, ASignalIgnoredAtStartNeverReachesTheHandler) {
    struct CASE {
        int iIgnored;
        int iTaken;
        DWORD dwTakenType;
        bool bTakenEnds;  // the handler declines it: the process ends by it
    };
    const CASE aCases[] = {
        {SIGINT, SIGTERM, CTRL_SHUTDOWN_EVENT, true},
        {SIGQUIT, SIGINT, CTRL_C_EVENT, false},
        {SIGHUP, SIGINT, CTRL_C_EVENT, false},
        {SIGTERM, SIGQUIT, CTRL_BREAK_EVENT, true},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << "ignored signal " << c.iIgnored);
        CONSOLE_CHILD child(_ReportingHandler, nullptr, {c.iIgnored});
        child.Signal(c.iIgnored);
        child.Signal(c.iTaken);
        REPORT report;
        ASSERT_TRUE(child.Read(report));
        EXPECT_EQ(report.dwCtrlType, c.dwTakenType);
        if (c.bTakenEnds) {
            int iStatus = child.Reap();
            ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
            EXPECT_EQ(WTERMSIG(iStatus), c.iTaken);
        } else {
            // Still running, and told of nothing more.
            EXPECT_FALSE(child.Read(report, 200)) << "then event " << report.dwCtrlType;
        }
    }
}

// With all four ignored the process is never told of any, and lives on.
TEST(Console, WithEverySignalIgnoredNoneEndsTheProcess) {
    CONSOLE_CHILD child(_ReportingHandler, nullptr, {SIGINT, SIGQUIT, SIGHUP, SIGTERM});
    for (int iSignal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) child.Signal(iSignal);
    REPORT report;
    EXPECT_FALSE(child.Read(report, 200)) << "event " << report.dwCtrlType;
    child.Signal(SIGKILL);
    int iStatus = child.Reap();
    ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
    EXPECT_EQ(WTERMSIG(iStatus), SIGKILL);
}

TEST(Console, RemovingAHandlerIsNotProvided) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetConsoleCtrlHandler(_ReportingHandler, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
