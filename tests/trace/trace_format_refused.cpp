// Must not compile: a conversion TraceFormat does not take ("%08lx", not
// the "%08lX" the program writes) is refused by trace.h's check. The test
// TraceFormat.RefusesAnUnsupportedConversionAtCompileTime builds this file
// and looks for the check's own message, so no other error can pass for it.
#include "trace/trace.h"

void TraceRefusedFormat(unsigned long ulAction) { TraceFormat("Action: %08lx\n", ulAction); }
