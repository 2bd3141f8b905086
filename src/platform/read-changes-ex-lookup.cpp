// The extended change read, found at run time: kernel32 has it from Windows
// 10 1709 on, and Wine 8's has none, so linking it would keep the program
// from starting there.
#include "platform/platform.h"

PLATFORM_READ_CHANGES_EX PlatformReadDirectoryChangesEx(void) {
    // Looked up once; the module stays loaded for the life of the process.
    static const PLATFORM_READ_CHANGES_EX s_pfnReadEx = [] {
        HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC pfnFound =
            hKernel != nullptr ? GetProcAddress(hKernel, "ReadDirectoryChangesExW") : nullptr;
        // Through the generic function type, which GCC lets any function
        // pointer pass through without a warning.
        return reinterpret_cast<PLATFORM_READ_CHANGES_EX>(
            reinterpret_cast<void (*)(void)>(pfnFound));
    }();
    return s_pfnReadEx;
}
