// The calls of trace.h that write one line, alike on every system: each
// makes its line's text, and the output (TraceOutputAppend) decides where it
// goes.
#include <stdarg.h>

#include "trace/trace-internal.h"
#include "trace/trace.h"

namespace {

struct FORMAT_CALL {
    const char* pszFormat;
    va_list* pArgs;
};

struct PARTS_CALL {
    const TRACE_ITEM* pParts;
    size_t cParts;
};

}  // namespace

void TraceLine(const char* pszLine) {
    TraceOutputAppend([](TRACE_TEXT* pText,
                         void* pv) { TraceTextAppendLine(pText, static_cast<const char*>(pv)); },
                      const_cast<char*>(pszLine));
}

// Parenthesized: the name is also trace.h's checking macro.
void(TraceFormat)(const char* pszFormat, ...) {
    if (pszFormat == nullptr) return;
    va_list args;
    va_start(args, pszFormat);
    FORMAT_CALL call = {pszFormat, &args};
    TraceOutputAppend(
        [](TRACE_TEXT* pText, void* pv) {
            const FORMAT_CALL* pCall = static_cast<const FORMAT_CALL*>(pv);
            TraceTextAppendFormatV(pText, pCall->pszFormat, *pCall->pArgs);
        },
        &call);
    va_end(args);
}

void TraceParts(const TRACE_ITEM* pParts, size_t cParts) {
    PARTS_CALL call = {pParts, cParts};
    TraceOutputAppend(
        [](TRACE_TEXT* pText, void* pv) {
            const PARTS_CALL* pCall = static_cast<const PARTS_CALL*>(pv);
            TraceTextAppendParts(pText, pCall->pParts, pCall->cParts);
        },
        &call);
}
