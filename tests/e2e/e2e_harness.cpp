/*
 * Builds the expected output lines and runs the program under test as a child whose standard
 * output and error come back through two non-blocking pipes. Start forks the child. After that
 * _ReadSome is the one place that polls the pipes, and _TakeLines cuts the bytes into m_vecLines,
 * which only grows. The Expect methods move the cursor m_iNext over those lines, while WaitUntil
 * looks at all of them and consumes none. WaitExit must come before ExitedWith or KilledBy, since
 * these judge the status that _Reap stored.
 */
#include "e2e_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

extern char** environ;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// An empty variable counts as unset, so a setting can be switched off by giving it no value.
const char* _Env(const char* pszName) {
    const char* psz = getenv(pszName);
    return psz != nullptr && *psz != '\0' ? psz : nullptr;
}

std::vector<std::string> _SplitWords(const std::string& str) {
    std::vector<std::string> vecWords;
    std::istringstream in(str);
    for (std::string strWord; in >> strWord;) vecWords.push_back(strWord);
    return vecWords;
}

}  // namespace

bool IsWineStyle() {
    const char* psz = _Env("SHELLWATCH_E2E_PATH_STYLE");
    return psz != nullptr && std::string(psz) == "wine";
}

bool HasLauncher() { return _Env("SHELLWATCH_E2E_LAUNCHER") != nullptr; }

std::string ProgramPath(const std::string& strHostPath) {
    if (!IsWineStyle()) return strHostPath;
    std::string str = "Z:" + strHostPath;
    // "/tmp/w/a.txt" becomes "Z:\tmp\w\a.txt". Only "/" is exchanged, so the host path must be
    // absolute to make a full drive path.
    std::replace(str.begin(), str.end(), '/', '\\');
    return str;
}

milliseconds LineDeadline() {
    const char* psz = _Env("SHELLWATCH_E2E_DEADLINE_S");
    long cSeconds = psz != nullptr ? strtol(psz, nullptr, 10) : 0;
    // strtol gives 0 for text that is no number, and zero or less falls back to 10: "abc" and "-5"
    // both give 10000 ms, "3" gives 3000 ms.
    return milliseconds(1000 * (cSeconds > 0 ? cSeconds : 10));
}

bool LINE_MATCH::Matches(const std::string& strLine) const {
    switch (eKind) {
        case MATCH_EXACT:
            return strLine == strText;
        case MATCH_PREFIX:
            // A line shorter than strText compares unequal, so no length check is needed. An empty
            // strText matches every line, which lets a caller wait for whatever comes next.
            return strLine.compare(0, strText.size(), strText) == 0;
        case MATCH_CONTAINS:
            return strLine.find(strText) != std::string::npos;
    }
    return false;
}

static std::string _Describe(const LINE_MATCH& match) {
    // Indexed by MATCH_KIND, so the texts must stay in the order of that enum.
    static const char* const s_apszKind[] = {"the line", "a line beginning", "a line containing"};
    return std::string(s_apszKind[match.eKind]) + " \"" + match.strText + "\"";
}

std::string NotifyLine(const std::string& strEvent, const std::string& strPath1,
                       const char* pszPath2) {
    // Only a real path goes through ProgramPath; the "(null)" text must stay as it is in either
    // path style.
    std::string strSecond = pszPath2 != nullptr ? ProgramPath(pszPath2) : "(null)";
    return "SHChangeNotify: " + strEvent + ", '" + ProgramPath(strPath1) + "', '" + strSecond + "'";
}

std::string NotifyDirLine(const std::string& strEvent, const std::string& strDir) {
    return "SHChangeNotify: " + strEvent + ", '" + ProgramPath(strDir) + "'";
}

// ------------------------------------------------------------ the child

SHELLWATCH_CHILD::~SHELLWATCH_CHILD() {
    // m_pid is -1 before Start and after a failed fork, and kill(-1) would signal every process
    // the user may reach. SIGKILL also ends a child that a test left stopped, so the blocking
    // _Reap that follows does not wait on a stopped process.
    if (m_pid > 0 && !m_bReaped) {
        kill(m_pid, SIGKILL);
        _Reap(true);
    }
    if (m_fdOut >= 0) close(m_fdOut);
    if (m_fdErr >= 0) close(m_fdErr);
}

::testing::AssertionResult SHELLWATCH_CHILD::Start(const std::vector<std::string>& vecArgs,
                                                   const CHILD_OPTIONS& options) {
    const char* pszProgram = _Env("SHELLWATCH_E2E_PROGRAM");
    std::vector<std::string> vecArgv;
    if (const char* pszLauncher = _Env("SHELLWATCH_E2E_LAUNCHER"))
        vecArgv = _SplitWords(pszLauncher);
    // The launcher's words, if any, come first, so vecArgv[0] is the file to execute and the
    // program becomes an argument of the launcher.
    vecArgv.push_back(pszProgram != nullptr ? pszProgram : SHELLWATCH_E2E_DEFAULT_PROGRAM);
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());

    std::map<std::string, std::optional<std::string>> mapEnv = options.mapEnv;
    // emplace leaves an existing key alone, so a caller's LC_ALL wins, and so does a nullopt that
    // asks for its removal.
    mapEnv.emplace("LC_ALL", std::string("C.UTF-8"));
    std::vector<std::string> vecEnv;
    for (char** ppsz = environ; *ppsz != nullptr; ppsz++) {
        std::string strVar = *ppsz;
        // An inherited variable named in mapEnv is dropped here whether it is to be replaced or
        // removed; the loop below adds back only those with a value. The environment thus never
        // holds both the old and the new setting of one name.
        if (mapEnv.count(strVar.substr(0, strVar.find('='))) == 0) vecEnv.push_back(strVar);
    }
    for (const auto& [strName, optValue] : mapEnv)
        if (optValue) vecEnv.push_back(strName + "=" + *optValue);

    // Everything the child needs is built before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<char*> vecArgvPtrs;
    // The pointers lead into the strings themselves, so vecArgv and vecEnv must not change from
    // here until exec.
    for (std::string& str : vecArgv) vecArgvPtrs.push_back(str.data());
    vecArgvPtrs.push_back(nullptr);
    std::vector<char*> vecEnvPtrs;
    for (std::string& str : vecEnv) vecEnvPtrs.push_back(str.data());
    vecEnvPtrs.push_back(nullptr);
    const char* pszCwd = options.strCwd.empty() ? nullptr : options.strCwd.c_str();
    struct rlimit fileLimit = {};
    if (options.optFileLimit) {
        if (getrlimit(RLIMIT_NOFILE, &fileLimit) != 0)
            return ::testing::AssertionFailure() << "getrlimit: " << strerror(errno);
        // A soft limit above the hard one would be refused by setrlimit: 5000 asked for under a
        // hard limit of 4096 becomes 4096. The hard limit stays as getrlimit gave it.
        fileLimit.rlim_cur = std::min(*options.optFileLimit, fileLimit.rlim_max);
    }

    int afdOut[2], afdErr[2];
    // With O_CLOEXEC the pipe's own descriptors vanish at exec, while the dup2 copies at 1 and 2
    // stay open, as dup2 does not carry the flag over. A write end left open in another process
    // would keep the end of file from ever arriving.
    if (pipe2(afdOut, O_CLOEXEC) != 0 || pipe2(afdErr, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << strerror(errno);

    m_pid = fork();
    if (m_pid < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (m_pid == 0) {
        int fdNull = open("/dev/null", O_RDONLY);
        // Standard input gives end of file at once instead of sharing the harness's terminal or
        // input.
        dup2(fdNull, 0);
        dup2(afdOut[1], 1);
        dup2(afdErr[1], 2);
        // The harness may run with signals ignored or blocked (a test runner
        // in the background); the program must see them as a console would.
        sigset_t set;
        sigemptyset(&set);
        sigprocmask(SIG_SETMASK, &set, nullptr);
        for (int iSignal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(iSignal, SIG_DFL);
        // An ignored signal stays ignored across exec. This has to follow the loop above, which
        // would set a SIGHUP listed here back to its default.
        for (int iSignal : options.vecIgnoredSignals) signal(iSignal, SIG_IGN);
        if (pszCwd != nullptr && chdir(pszCwd) != 0) _exit(126);
        if (options.optFileLimit && setrlimit(RLIMIT_NOFILE, &fileLimit) != 0) _exit(126);
        // Returns only on failure; the message below then reaches the test through the standard
        // error pipe.
        execvpe(vecArgvPtrs[0], vecArgvPtrs.data(), vecEnvPtrs.data());
        static const char s_szFailed[] = "e2e harness: exec failed\n";
        ssize_t cbIgnored = write(2, s_szFailed, sizeof s_szFailed - 1);
        (void)cbIgnored;
        // _exit, not exit: the child is a copy of the test process, and must not flush its copied
        // stdio buffers or run its exit handlers.
        _exit(127);
    }
    // The parent's copies of the write ends must go, or read would never return 0 after the child
    // has ended.
    close(afdOut[1]);
    close(afdErr[1]);
    m_fdOut = afdOut[0];
    m_fdErr = afdErr[0];
    // _ReadSome reads until nothing is left, which on a blocking pipe would hang past every
    // deadline. The flag applies to the read ends only, so the program's writes still block when a
    // pipe is full.
    fcntl(m_fdOut, F_SETFL, O_NONBLOCK);
    fcntl(m_fdErr, F_SETFL, O_NONBLOCK);
    return ::testing::AssertionSuccess();
}

// One round of polling, followed by _TakeLines. It also returns false when tEnd passes with
// nothing to read, so callers treat false as the end of their wait.
bool SHELLWATCH_CHILD::_ReadSome(steady_clock::time_point tEnd) {
    if (m_fdOut < 0 && m_fdErr < 0) return false;
    pollfd apfd[2];
    nfds_t cfd = 0;
    for (int fd : {m_fdOut, m_fdErr})
        if (fd >= 0) apfd[cfd++] = {fd, POLLIN, 0};
    auto msLeft = std::chrono::duration_cast<milliseconds>(tEnd - steady_clock::now()).count();
    // A negative timeout would make poll wait without limit, so a deadline already past becomes 0:
    // look once and return.
    int iReady = poll(apfd, cfd, static_cast<int>(std::max<long long>(msLeft, 0)));
    // An interrupted poll counts as progress, so the caller checks its deadline and tries again.
    if (iReady <= 0) return iReady < 0 && errno == EINTR;
    for (nfds_t i = 0; i < cfd; i++) {
        // A closed pipe shows up here as well, since poll reports POLLHUP without being asked; the
        // read below then returns 0.
        if (apfd[i].revents == 0) continue;
        // A reference to the member, so that setting it to -1 below marks that stream closed for
        // all the other methods.
        int& fd = apfd[i].fd == m_fdOut ? m_fdOut : m_fdErr;
        std::string& strTo = &fd == &m_fdOut ? m_strPartial : m_strStderr;
        char ach[65536];
        ssize_t cb;
        while ((cb = read(fd, ach, sizeof ach)) > 0) strTo.append(ach, static_cast<size_t>(cb));
        if (cb == 0) {
            close(fd);
            fd = -1;
        }
    }
    _TakeLines();
    return true;
}

void SHELLWATCH_CHILD::_TakeLines() {
    size_t iStart = 0;
    for (size_t iEnd; (iEnd = m_strPartial.find('\n', iStart)) != std::string::npos;
         iStart = iEnd + 1) {
        // A Windows build's text-mode output ends its lines with CR LF.
        size_t cch = iEnd - iStart;
        // For "ab\r\n" iEnd is 3 and cch starts as 3, then drops to 2, leaving "ab". The cch test
        // keeps an empty line from looking at the character before its start.
        if (cch > 0 && m_strPartial[iEnd - 1] == '\r') cch--;
        m_vecLines.push_back(m_strPartial.substr(iStart, cch));
    }
    // Erased once after the loop, so a large burst is not shifted down for every line; what
    // remains is the unfinished last line.
    m_strPartial.erase(0, iStart);
    // A last line without its newline still counts once nothing more can come.
    if (m_fdOut < 0 && !m_strPartial.empty()) {
        m_vecLines.push_back(m_strPartial);
        m_strPartial.clear();
    }
}

// A child can be waited for only once, so m_bReaped guards the call and the status is kept.
// Without WUNTRACED a child that is merely stopped is not reported, and WNOHANG gives 0 while it
// still runs, which leaves m_bReaped false.
bool SHELLWATCH_CHILD::_Reap(bool bBlock) {
    if (m_bReaped) return true;
    pid_t pid;
    do pid = waitpid(m_pid, &m_iWaitStatus, bBlock ? 0 : WNOHANG);
    while (pid < 0 && errno == EINTR);
    m_bReaped = pid == m_pid;
    return m_bReaped;
}

std::string SHELLWATCH_CHILD::_Diagnostics(size_t iFrom) const {
    // A burst can skip thousands of lines; the last ones say enough.
    constexpr size_t cShown = 60;
    std::ostringstream out;
    // With 100 lines and iFrom 10, the larger of 10 and 40 is taken: the header counts 90 lines,
    // "... 30 lines" stands for 10 to 39, and 40 to 99 are printed.
    size_t iShowFrom = std::max(iFrom, m_vecLines.size() > cShown ? m_vecLines.size() - cShown : 0);
    out << "\n  lines read while waiting (" << m_vecLines.size() - iFrom << "):";
    if (iShowFrom > iFrom) out << "\n    ... " << iShowFrom - iFrom << " lines";
    for (size_t i = iShowFrom; i < m_vecLines.size(); i++)
        out << "\n    [" << i << "] " << m_vecLines[i];
    if (!m_strPartial.empty()) out << "\n    (unfinished) " << m_strPartial;
    out << "\n  standard error: " << (m_strStderr.empty() ? "(empty)" : m_strStderr);
    out << "\n  the program " << (m_fdOut < 0 ? "closed its output" : "is still writing");
    return out.str();
}

::testing::AssertionResult SHELLWATCH_CHILD::ExpectLine(const LINE_MATCH& match,
                                                        milliseconds msDeadline) {
    // m_iNext moves past every line that fails to match, so the start is kept for the failure
    // message.
    const size_t iFrom = m_iNext;
    const auto tEnd = steady_clock::now() + msDeadline;
    for (;;) {
        // Lines already read are searched before any wait, and lines brought in by the last read
        // are searched before the deadline is checked again.
        for (; m_iNext < m_vecLines.size(); m_iNext++) {
            if (match.Matches(m_vecLines[m_iNext])) {
                m_strMatched = m_vecLines[m_iNext++];
                return ::testing::AssertionSuccess();
            }
        }
        if (steady_clock::now() >= tEnd || !_ReadSome(tEnd)) break;
    }
    return ::testing::AssertionFailure() << "expected " << _Describe(match) << " within "
                                         << msDeadline.count() << " ms" << _Diagnostics(iFrom);
}

::testing::AssertionResult SHELLWATCH_CHILD::ExpectNextLine(const std::string& strLine) {
    const auto tEnd = steady_clock::now() + LineDeadline();
    // Waits only when no unconsumed line is left. On a mismatch m_iNext stays put, so the wrong
    // line is still there for a later call.
    while (m_iNext >= m_vecLines.size())
        if (steady_clock::now() >= tEnd || !_ReadSome(tEnd))
            return ::testing::AssertionFailure()
                   << "expected the next line \"" << strLine << "\"" << _Diagnostics(m_iNext);
    if (m_vecLines[m_iNext] != strLine)
        return ::testing::AssertionFailure()
               << "expected the next line \"" << strLine << "\", read \"" << m_vecLines[m_iNext]
               << "\"" << _Diagnostics(m_iNext);
    m_strMatched = m_vecLines[m_iNext++];
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SHELLWATCH_CHILD::WaitUntil(
    const std::function<bool(const std::vector<std::string>&)>& fnDone, const std::string& strWhat,
    milliseconds msDeadline) {
    const auto tEnd = steady_clock::now() + msDeadline;
    // fnDone sees the whole output again after each read, so it must not count on being called
    // once per line.
    while (!fnDone(m_vecLines))
        if (steady_clock::now() >= tEnd || !_ReadSome(tEnd))
            return ::testing::AssertionFailure() << "expected " << strWhat << " within "
                                                 << msDeadline.count() << " ms" << _Diagnostics(0);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SHELLWATCH_CHILD::WaitArmed(size_t cWatches) {
    // The worker writes its next line only after the read was issued; which
    // line that is depends on whether the request ran in a sleep or, as on
    // Windows for one queued before the thread ran, ahead of the first one.
    return WaitUntil(
        [cWatches](const std::vector<std::string>& vecLines) {
            // For two watches, the lines "_BeginRead", "thread_proc: ...", "_BeginRead",
            // "thread_proc: ..." satisfy this only at the fourth: the first worker line comes when
            // just one read is counted.
            size_t cReads = 0;
            for (const std::string& strLine : vecLines) {
                if (strLine == "_BeginRead")
                    cReads++;
                else if (cReads >= cWatches && strLine.rfind("thread_proc: ", 0) == 0)
                    return true;
            }
            return false;
        },
        std::to_string(cWatches) + " first reads and a worker line after them");
}

::testing::AssertionResult SHELLWATCH_CHILD::ExpectListing(
    const std::string& strDir, const std::vector<std::string>& vecNames) {
    const size_t iFrom = m_iNext;
    if (auto result = ExpectLine(Prefix("count: ")); !result) return result;
    // One more than the names, for the directory itself at items[0]: {"d/", "a.txt"} expects
    // "count: 3".
    const std::string strWantCount = "count: " + std::to_string(vecNames.size() + 1);
    if (m_strMatched != strWantCount)
        return ::testing::AssertionFailure()
               << "listing of " << strDir << ": expected \"" << strWantCount << "\", read \""
               << m_strMatched << "\"" << _Diagnostics(iFrom);

    // Worker lines may come between the items; the items keep their order.
    std::vector<std::string> vecItems;
    // Runs to vecNames.size() inclusive, so vecItems has at least one element and begin() + 1
    // below is valid even for an empty directory.
    for (size_t i = 0; i <= vecNames.size(); i++) {
        const std::string strPrefix = "items[" + std::to_string(i) + "]: ";
        if (auto result = ExpectLine(Prefix(strPrefix)); !result)
            return result << "\n  (listing of " << strDir << ")";
        vecItems.push_back(m_strMatched.substr(strPrefix.size()));
    }

    const std::string strWantFirst = "|" + ProgramPath(strDir);
    // A multiset, so that an item listed twice does not pass for one listed once.
    std::multiset<std::string> setWant, setGot(vecItems.begin() + 1, vecItems.end());
    for (const std::string& strName : vecNames) {
        bool bDir = !strName.empty() && strName.back() == '/';
        std::string strPath =
            strDir + "/" + (bDir ? strName.substr(0, strName.size() - 1) : strName);
        // For strDir "/t/w", "d/" becomes "|/t/w/d" and "a.txt" becomes ">/t/w/a.txt"; the
        // trailing "/" is only the test's mark and is not expected in the output.
        setWant.insert((bDir ? "|" : ">") + ProgramPath(strPath));
    }
    if (vecItems[0] == strWantFirst && setGot == setWant) return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure();
    result << "listing of " << strDir << ": expected items[0] \"" << strWantFirst
           << "\" and, in any order:";
    for (const std::string& str : setWant) result << "\n    " << str;
    return result << _Diagnostics(iFrom);
}

// Counts what the kernel still holds, not the bytes already taken into m_strPartial; 0 also when
// the pipe is closed or cannot be asked.
size_t SHELLWATCH_CHILD::UnreadOutputBytes() const {
    int cBytes = 0;
    if (m_fdOut < 0 || ioctl(m_fdOut, FIONREAD, &cBytes) != 0) return 0;
    return static_cast<size_t>(cBytes);
}

size_t SHELLWATCH_CHILD::OutputPipeCapacity() const {
    const int cBytes = m_fdOut < 0 ? -1 : fcntl(m_fdOut, F_GETPIPE_SZ);
    return cBytes > 0 ? static_cast<size_t>(cBytes) : 0;
}

void SHELLWATCH_CHILD::Signal(int iSignal) {
    // Once reaped, the process id may belong to another process, so nothing is sent.
    if (m_pid > 0 && !m_bReaped) kill(m_pid, iSignal);
}

::testing::AssertionResult SHELLWATCH_CHILD::WaitExit(milliseconds msDeadline) {
    const size_t iFrom = m_iNext;
    const auto tEnd = steady_clock::now() + msDeadline;
    // A helper of the launcher may keep the pipes open after the program
    // ends, so the end is asked for as well as read from the pipes.
    while (!_Reap(false)) {
        if (steady_clock::now() >= tEnd)
            return ::testing::AssertionFailure()
                   << "expected the program to end within " << msDeadline.count() << " ms"
                   << _Diagnostics(iFrom);
        // Waits in steps of at most 50 ms, so an exit is noticed soon even when no output comes,
        // and keeps emptying the pipes so that the program cannot block on a full one.
        _ReadSome(std::min(tEnd, steady_clock::now() + milliseconds(50)));
    }
    // What it wrote before it ended is in the pipes by now.
    while (_ReadSome(steady_clock::now()) && (m_fdOut >= 0 || m_fdErr >= 0)) {
    }
    close(m_fdOut);
    close(m_fdErr);
    // Setting m_fdOut to -1 before _TakeLines makes it accept a last line without a newline, even
    // when a helper kept the pipe from reaching its end.
    m_fdOut = m_fdErr = -1;
    _TakeLines();
    return ::testing::AssertionSuccess();
}

std::string SHELLWATCH_CHILD::_DescribeEnd() const {
    if (!m_bReaped) return "the program has not ended";
    if (WIFEXITED(m_iWaitStatus))
        return "it exited with " + std::to_string(WEXITSTATUS(m_iWaitStatus));
    return "it was killed by signal " + std::to_string(WTERMSIG(m_iWaitStatus));
}

::testing::AssertionResult SHELLWATCH_CHILD::ExitedWith(int iStatus) const {
    // m_bReaped is tested first because m_iWaitStatus starts as 0, which would read as a normal
    // exit with status 0.
    if (m_bReaped && WIFEXITED(m_iWaitStatus) && WEXITSTATUS(m_iWaitStatus) == iStatus)
        return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << "expected exit status " << iStatus << ", ";
    return result << _DescribeEnd() << _Diagnostics(0);
}

::testing::AssertionResult SHELLWATCH_CHILD::KilledBy(int iSignal) const {
    if (m_bReaped && WIFSIGNALED(m_iWaitStatus) && WTERMSIG(m_iWaitStatus) == iSignal)
        return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << "expected death by signal " << iSignal << ", ";
    return result << _DescribeEnd() << _Diagnostics(0);
}
