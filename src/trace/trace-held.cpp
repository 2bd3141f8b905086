// The held lines outside the output's lock. A thread that holds appends to
// one slot guarded by a flag of its own, an exchange rather than a lock and
// an unlock; the lock is taken only to write. Every taker of the slot holds
// the output's lock and moves the slot's lines onto the pending ones before
// it appends a line there: so whatever thread made a line, the lines stay
// in the order of the calls.
#include <atomic>

#include "trace/trace-internal.h"

namespace {

// Static storage and no destructor (trace-internal.h): a thread still
// tracing while the process exits finds it intact.
std::atomic<bool> s_bBusy(false);
// Under s_bBusy: the held lines; closed once the exit flush ran, after
// which every line goes out at once.
TRACE_TEXT s_held;
bool s_bClosed = false;

void _Acquire() {
    // Held only for an append or a move of units: never long, and never
    // across a write.
    while (s_bBusy.exchange(true, std::memory_order_acquire)) TraceOutputYield();
}

void _Release() { s_bBusy.store(false, std::memory_order_release); }

}  // namespace

TRACE_TEXT* TraceHeldBegin() {
    _Acquire();
    if (s_bClosed) {
        _Release();
        return nullptr;
    }
    return &s_held;
}

bool TraceHeldEnd() {
    const bool bFull = s_held.cch >= TRACE_PENDING_BOUND;
    _Release();
    return bFull;
}

void TraceHeldTake(TRACE_TEXT* pPending, bool bClose) {
    _Acquire();
    if (bClose) s_bClosed = true;
    TraceTextMoveOnto(pPending, &s_held);
    _Release();
}

void TraceHeldGive(TRACE_TEXT* pPending) {
    _Acquire();
    // Another holder's lines may have come in meanwhile: they stay the last.
    TraceTextMoveOnto(pPending, &s_held);
    TraceTextMoveOnto(&s_held, pPending);
    _Release();
}
