// Test support for the POSIX layer: a scratch directory, a locale switched
// for one scope, standard output captured while a piece of code runs, the
// system call table's fakes undone at the end of a scope, and a process that
// has no descriptor left for a while. Each is used
// on the test's own thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform-internal.h"

// Puts the real calls back in the system call table when the scope ends, so
// that a test's fakes never outlive it, even when it stops at a failed
// assertion. Made before the threads under test start and gone after they
// ended, as the table requires.
class SYSCALLS_SCOPE {
public:
    SYSCALLS_SCOPE() = default;
    ~SYSCALLS_SCOPE() { g_posixSyscalls = g_posixRealSyscalls; }
    SYSCALLS_SCOPE(const SYSCALLS_SCOPE&) = delete;
    SYSCALLS_SCOPE& operator=(const SYSCALLS_SCOPE&) = delete;
};

// While it lives the process can open no descriptor (open, inotify_init1
// and the like fail with EMFILE), as at its descriptor limit: the soft
// RLIMIT_NOFILE is lowered and every free descriptor below it is taken.
// Made and ended while no other thread opens or closes descriptors.
class DESCRIPTORS_USED_UP {
public:
    DESCRIPTORS_USED_UP() {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
            ADD_FAILURE() << "getrlimit: " << strerror(errno);
            return;
        }
        m_bSaved = true;
        struct rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 64);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) ADD_FAILURE() << "setrlimit: " << strerror(errno);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno != EMFILE) ADD_FAILURE() << "open: " << strerror(errno);
                break;
            }
            m_vecFds.push_back(fd);
        }
    }
    ~DESCRIPTORS_USED_UP() {
        for (int fd : m_vecFds) close(fd);
        if (m_bSaved) setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DESCRIPTORS_USED_UP(const DESCRIPTORS_USED_UP&) = delete;
    DESCRIPTORS_USED_UP& operator=(const DESCRIPTORS_USED_UP&) = delete;

private:
    struct rlimit m_saved = {};
    bool m_bSaved = false;
    std::vector<int> m_vecFds;
};

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TEMP_DIR {
public:
    TEMP_DIR() {
        const char* pszTmp = getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp") + "/sw-platform-XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << strTemplate;
            return;
        }
        m_strPath = strTemplate;
    }
    ~TEMP_DIR() {
        if (m_strPath.empty()) return;
        nftw(
            m_strPath.c_str(),
            [](const char* pszPath, const struct stat*, int, struct FTW*) {
                return remove(pszPath);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string operator/(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

// LC_CTYPE set to pszName while it lives; Ok() is false when the machine
// does not have that locale (the test should then skip).
class LOCALE_SCOPE {
public:
    explicit LOCALE_SCOPE(const char* pszName) {
        m_strSaved = setlocale(LC_CTYPE, nullptr);
        m_bOk = setlocale(LC_CTYPE, pszName) != nullptr;
    }
    ~LOCALE_SCOPE() { setlocale(LC_CTYPE, m_strSaved.c_str()); }
    LOCALE_SCOPE(const LOCALE_SCOPE&) = delete;
    LOCALE_SCOPE& operator=(const LOCALE_SCOPE&) = delete;

    bool Ok() const { return m_bOk; }

private:
    std::string m_strSaved;
    bool m_bOk = false;
};

// The locales the encoding must be lossless under: the single-byte "C" and a
// UTF-8 one.
inline const char* const g_apszTestLocales[] = {"C", "C.UTF-8"};

// What fnWrite wrote to descriptor 1, read back from a temporary file.
inline std::string CaptureStdout(const std::function<void()>& fnWrite) {
    char szPath[] = "/tmp/sw-stdout-XXXXXX";
    int fdFile = mkstemp(szPath);
    if (fdFile < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return std::string();
    }
    unlink(szPath);
    fflush(stdout);
    int fdSaved = dup(STDOUT_FILENO);
    dup2(fdFile, STDOUT_FILENO);
    fnWrite();
    fflush(stdout);
    dup2(fdSaved, STDOUT_FILENO);
    close(fdSaved);

    std::string strText;
    char achBuf[4096];
    ssize_t cb;
    lseek(fdFile, 0, SEEK_SET);
    while ((cb = read(fdFile, achBuf, sizeof(achBuf))) > 0)
        strText.append(achBuf, static_cast<size_t>(cb));
    close(fdFile);
    return strText;
}
