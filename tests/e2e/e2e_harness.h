// The end-to-end harness: starts the real program as a child process and
// reads its standard output line by line, each expected line with a deadline.
//
// The program comes from SHELLWATCH_E2E_PROGRAM (default: the native build's),
// started through SHELLWATCH_E2E_LAUNCHER when that is set (words split on
// blanks, e.g. "wine"). With SHELLWATCH_E2E_PATH_STYLE=wine every path the
// tests pass or expect goes through ProgramPath, which gives Wine's drive
// form. One SHELLWATCH_CHILD per test, used from the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Non-zero when the program under test sees Wine's drive paths.
bool IsWineStyle();

// Non-zero when the program runs through a launcher, whose own messages
// may then stand on standard error beside the program's.
bool HasLauncher();

// Skips the running test when the program under test is not a POSIX build.
#define SKIP_UNLESS_POSIX(reason)                                                 \
    do {                                                                          \
        if (IsWineStyle()) GTEST_SKIP() << "needs the POSIX build: " << (reason); \
    } while (0)

// A host path as the program writes it and takes it: itself, or under Wine
// "Z:" and the path with backslashes.
std::string ProgramPath(const std::string& strHostPath);

// How long one expected line may take (SHELLWATCH_E2E_DEADLINE_S, default 10).
std::chrono::milliseconds LineDeadline();

enum MATCH_KIND { MATCH_EXACT, MATCH_PREFIX, MATCH_CONTAINS };

struct LINE_MATCH {
    MATCH_KIND eKind;
    std::string strText;
    bool Matches(const std::string& strLine) const;
};

inline LINE_MATCH Exact(std::string strText) { return {MATCH_EXACT, std::move(strText)}; }
inline LINE_MATCH Prefix(std::string strText) { return {MATCH_PREFIX, std::move(strText)}; }
inline LINE_MATCH Contains(std::string strText) { return {MATCH_CONTAINS, std::move(strText)}; }

// The notification lines, paths given as host paths; a null second item is
// written "(null)".
std::string NotifyLine(const std::string& strEvent, const std::string& strPath1,
                       const char* pszPath2 = nullptr);
// A recursive watch's line: the event and the watched directory only.
std::string NotifyDirLine(const std::string& strEvent, const std::string& strDir);

struct CHILD_OPTIONS {
    std::string strCwd;  // empty: the harness's own
    // Variables to set (a value) or remove (nullopt) in the inherited
    // environment. LC_ALL is C.UTF-8 unless given here.
    std::map<std::string, std::optional<std::string>> mapEnv;
    // The child's soft RLIMIT_NOFILE, set before exec; nullopt: the harness's.
    std::optional<rlim_t> optFileLimit;
    // Signals the program starts with ignored, as nohup leaves SIGHUP; every
    // other one starts with its default action.
    std::vector<int> vecIgnoredSignals;
};

class SHELLWATCH_CHILD {
public:
    SHELLWATCH_CHILD() = default;
    ~SHELLWATCH_CHILD();  // a child still running is killed
    SHELLWATCH_CHILD(const SHELLWATCH_CHILD&) = delete;
    SHELLWATCH_CHILD& operator=(const SHELLWATCH_CHILD&) = delete;

    ::testing::AssertionResult Start(const std::vector<std::string>& vecArgs,
                                     const CHILD_OPTIONS& options = {});

    // Consumes lines until one matches; lines skipped on the way are kept in
    // Lines() and shown when nothing matches before the deadline.
    ::testing::AssertionResult ExpectLine(const LINE_MATCH& match,
                                          std::chrono::milliseconds msDeadline = LineDeadline());
    // The very next line must be strLine.
    ::testing::AssertionResult ExpectNextLine(const std::string& strLine);
    // The line the last successful ExpectLine matched.
    const std::string& MatchedLine() const { return m_strMatched; }

    // Reads until fnDone holds for all lines read so far (consumed or not).
    ::testing::AssertionResult WaitUntil(
        const std::function<bool(const std::vector<std::string>&)>& fnDone,
        const std::string& strWhat, std::chrono::milliseconds msDeadline = LineDeadline());
    // Every watch has issued its first read and the worker has gone on past
    // it, so changes made now are seen.
    ::testing::AssertionResult WaitArmed(size_t cWatches);

    // The next listing: "count: N", then items[0] the directory with the
    // directory mark and the others, in any order, as vecNames (relative to
    // strDir; a trailing "/" marks a directory).
    ::testing::AssertionResult ExpectListing(const std::string& strDir,
                                             const std::vector<std::string>& vecNames);

    void Signal(int iSignal);
    // The child's process id (the launcher's, when there is one); -1 before
    // Start.
    pid_t Pid() const { return m_pid; }
    // Reads the rest of the output and reaps the child.
    ::testing::AssertionResult WaitExit(std::chrono::milliseconds msDeadline = LineDeadline());
    ::testing::AssertionResult ExitedWith(int iStatus) const;  // after WaitExit
    ::testing::AssertionResult KilledBy(int iSignal) const;    // after WaitExit

    const std::vector<std::string>& Lines() const { return m_vecLines; }
    // What waits unread in the output pipe, and what the pipe can hold: a
    // pipe that stays full while the program has lines due means its writer
    // is blocked, whatever the thread it writes on shows as its wait.
    size_t UnreadOutputBytes() const;
    size_t OutputPipeCapacity() const;
    const std::string& Stderr() const { return m_strStderr; }

private:
    // Reads what is there, waiting at most until tEnd; false when nothing
    // came and nothing can come any more (both pipes closed).
    bool _ReadSome(std::chrono::steady_clock::time_point tEnd);
    void _TakeLines();
    bool _Reap(bool bBlock);
    std::string _Diagnostics(size_t iFrom) const;
    std::string _DescribeEnd() const;  // how the child ended, for a failure message

    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_iWaitStatus = 0;
    int m_fdOut = -1;
    int m_fdErr = -1;
    std::string m_strPartial;
    std::vector<std::string> m_vecLines;
    size_t m_iNext = 0;  // first line not yet consumed
    std::string m_strMatched;
    std::string m_strStderr;
};
