// What the end of a process does to its trace lines on Windows, and what a
// pipe whose reader left does to the process: seen from outside, by running
// trace_child (beside this file) with its standard output on a pipe.
// Under Wine the runtime's teardown once raced a worker still writing (a
// hang, or a crash), which only a child that ends can show.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "trace/trace.h"
#include "trace_child_output.h"

namespace {

struct CHILD_RESULT {
    bool bEnded = false;  // false: terminated after the deadline
    DWORD dwExitCode = 0;
    std::string strOut;
    std::string strErr;
};

std::string _ReadToEnd(HANDLE hRead) {
    std::string str;
    char achBuf[4096];
    DWORD cbRead = 0;
    while (ReadFile(hRead, achBuf, sizeof(achBuf), &cbRead, nullptr) && cbRead > 0)
        str.append(achBuf, cbRead);
    return str;
}

// An inheritable write end, and our read end (null: closed, a reader gone).
struct PIPE_ENDS {
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
};

PIPE_ENDS _Pipe(bool bKeepReader) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    PIPE_ENDS ends;
    if (!CreatePipe(&ends.hRead, &ends.hWrite, &sa, 0)) {
        ADD_FAILURE() << "CreatePipe: error " << GetLastError();
        return ends;
    }
    SetHandleInformation(ends.hRead, HANDLE_FLAG_INHERIT, 0);
    if (!bKeepReader) {
        CloseHandle(ends.hRead);
        ends.hRead = nullptr;
    }
    return ends;
}

// trace_child.exe is built beside this test program.
std::wstring _ChildPath() {
    WCHAR szPath[MAX_PATH];
    DWORD cch = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring wstrPath(szPath, cch);
    return wstrPath.substr(0, wstrPath.find_last_of(L"\\/") + 1) + L"trace_child.exe";
}

CHILD_RESULT _RunChild(const char* pszMode, bool bReaderGone = false) {
    CHILD_RESULT result;
    PIPE_ENDS out = _Pipe(!bReaderGone);
    PIPE_ENDS err = _Pipe(true);
    std::wstring wstrCommand = L"\"" + _ChildPath() + L"\" ";
    for (const char* p = pszMode; *p != '\0'; ++p) wstrCommand += static_cast<wchar_t>(*p);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out.hWrite;
    si.hStdError = err.hWrite;
    PROCESS_INFORMATION pi = {};
    BOOL bStarted = CreateProcessW(nullptr, &wstrCommand[0], nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
    DWORD dwStartError = GetLastError();
    CloseHandle(out.hWrite);
    CloseHandle(err.hWrite);
    if (!bStarted) {
        ADD_FAILURE() << "CreateProcessW: error " << dwStartError;
        if (out.hRead != nullptr) CloseHandle(out.hRead);
        CloseHandle(err.hRead);
        return result;
    }
    CloseHandle(pi.hThread);
    // Both pipes are read at once, so neither can fill up and stop the child.
    std::thread outReader([&] {
        if (out.hRead != nullptr) result.strOut = _ReadToEnd(out.hRead);
    });
    result.strErr = _ReadToEnd(err.hRead);
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        result.bEnded = true;
        GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    } else {
        TerminateProcess(pi.hProcess, 1);
    }
    outReader.join();
    CloseHandle(pi.hProcess);
    if (out.hRead != nullptr) CloseHandle(out.hRead);
    CloseHandle(err.hRead);
    return result;
}

std::string _Describe(const CHILD_RESULT& result) {
    std::ostringstream out;
    if (result.bEnded) {
        out << "exited with " << static_cast<int>(result.dwExitCode);
    } else {
        out << "still running at the deadline";
    }
    out << "; stderr: '" << result.strErr << "'";
    return out.str();
}

bool _ExitedWith(const CHILD_RESULT& result, int iStatus) {
    return result.bEnded && result.dwExitCode == static_cast<DWORD>(iStatus);
}

// The error this system gives a write to a pipe whose reader left.
DWORD _ReaderGoneError() {
    PIPE_ENDS ends = _Pipe(false);
    DWORD cbDone = 0;
    BOOL bWritten = WriteFile(ends.hWrite, "x", 1, &cbDone, nullptr);
    DWORD dwError = bWritten ? 0 : GetLastError();
    CloseHandle(ends.hWrite);
    return dwError;
}

// The system's text for dwError as one line would end it: without the
// period and the line end the system puts after it.
std::string _SystemText(DWORD dwError) {
    char szText[512];
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               dwError, 0, szText, sizeof(szText), nullptr);
    std::string strText(szText, cch);
    while (!strText.empty() && strchr("\r\n .", strText.back()) != nullptr) strText.pop_back();
    return strText;
}

TEST(TraceExitWin32, APipeWhoseReaderLeftEndsTheProcessWithOneMessage) {
    const DWORD dwError = _ReaderGoneError();
    ASSERT_NE(dwError, 0u) << "a write to a pipe without a reader succeeded";
    const std::string strText = _SystemText(dwError);
    ASSERT_NE(strText, "") << "the system has no text for error " << dwError;
    // The reason in words, then its number, as on POSIX; one line.
    const std::string strMessage = "shellwatch: standard output cannot be written: " + strText +
                                   " (error " + std::to_string(dwError) + ")\r\n";
    // "threads" fails in eight threads at once; "held-exit" in the exit's flush.
    for (const char* pszMode : {"lines", "held", "threads", "held-exit"}) {
        SCOPED_TRACE(pszMode);
        CHILD_RESULT result = _RunChild(pszMode, /*bReaderGone=*/true);
        EXPECT_TRUE(_ExitedWith(result, TRACE_EXIT_OUTPUT_FAILED)) << _Describe(result);
        EXPECT_EQ(result.strErr, strMessage);
    }
}

TEST(TraceExitWin32, EveryLineComesOutOnceHowEverTheProcessEnds) {
    struct CASE {
        const char* pszMode;
        int iStatus;
    };
    // "held-exit" leaves its lines pending: only the exit can write them.
    const CASE aCases[] = {{"lines", 0}, {"held", 0}, {"held-exit", 3}};
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszMode);
        CHILD_RESULT result = _RunChild(c.pszMode);
        EXPECT_TRUE(_ExitedWith(result, c.iStatus)) << _Describe(result);
        EXPECT_EQ(result.strOut, "one\r\ntwo 2\r\nthree\r\n");
    }
}

TEST(TraceExitWin32, AWorkerWritingWhileMainReturnsRepeatsAndLosesNothing) {
    // Each run is a Windows process start (some 50 ms under Wine), so this is
    // about what the earlier stdio output took to hang or crash in its
    // teardown once; a run that does either fails here.
    for (int iRun = 0; iRun < 150; ++iRun) {
        SCOPED_TRACE("run " + std::to_string(iRun));
        CHILD_RESULT result = _RunChild("race");
        ASSERT_TRUE(_ExitedWith(result, -1)) << _Describe(result);
        ASSERT_NO_FATAL_FAILURE(CheckRaceOutput(result.strOut));
    }
}

}  // namespace
