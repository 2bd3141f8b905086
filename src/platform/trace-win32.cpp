#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "trace.h"

namespace {

// The runtime's own stdout lock covers one call only; a line and its flush
// are kept together here so lines of different threads never mix.
std::mutex s_traceMutex;

}  // namespace

void TraceLine(const char* pszLine) {
    std::lock_guard<std::mutex> lock(s_traceMutex);
    puts(pszLine != nullptr ? pszLine : "(null)");
    fflush(stdout);
}

void TraceFormat(const char* pszFormat, ...) {
    if (pszFormat == nullptr) return;
    std::lock_guard<std::mutex> lock(s_traceMutex);
    va_list args;
    va_start(args, pszFormat);
    vprintf(pszFormat, args);
    va_end(args);
    fflush(stdout);
}
