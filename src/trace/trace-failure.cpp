/*
 * Writes a failed call, its error number and any path or hint as one trace line.
 */
#include "trace/trace.h"

void TraceFailure(const TRACE_FAILURE& failure) {
    // One format, so the line goes out whole like any other.
    const bool bWide = failure.pwszPath != nullptr;
    // The wide path wins when both are set.
    const bool bNarrow = !bWide && failure.pszPath != nullptr;
    const bool bPath = bWide || bNarrow;
    const bool bHint = failure.pszHint != nullptr;
    // Absent parts must not be passed as null, which the formatter prints as "(null)".
    TraceFormat("%s %s: error %lu%s%ls%s%s%s%s\n", failure.pszCall, failure.pszOutcome,
                static_cast<unsigned long>(failure.dwError), bPath ? ", '" : "",
                bWide ? failure.pwszPath : L"", bNarrow ? failure.pszPath : "", bPath ? "'" : "",
                bHint ? ": " : "", bHint ? failure.pszHint : "");
}
