// Test support for the POSIX layer: the system call table's fakes undone at
// the end of a scope. Used on the test's own thread. What tests of other
// modules share too (a scratch directory, a locale for one scope, standard
// output captured) is in tests/support.
#pragma once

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
