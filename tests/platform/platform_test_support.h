// Test support for the POSIX layer: the system call table's fakes undone at
// the end of a scope, and a process that has no descriptor left for a while.
// Each is used on the test's own thread. What tests of other modules share
// too (a scratch directory, a locale for one scope, standard output
// captured) is in tests/support.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
