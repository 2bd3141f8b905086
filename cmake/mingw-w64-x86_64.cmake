# Cross build for 64-bit Windows with Debian's mingw-w64 compilers; the tests
# and the program run under Wine (see wine-run beside this file).
#
# The posix thread model is chosen on purpose: the win32 model of GCC 12 has
# no std::thread or std::mutex, which the tests use. Its pthread runtime is
# linked statically with the rest, so each .exe runs on its own, needing only
# the system's KERNEL32 and msvcrt (and shell32/shlwapi for the program).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SHELLWATCH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SHELLWATCH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHELLWATCH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SHELLWATCH_MINGW_TRIPLET}-windres)

# Mingw-only flags live here and nowhere else, so the project's own CMake
# stays as valid for MSVC as for this compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${SHELLWATCH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every .exe that CMake or CTest runs (test discovery, ctest) goes through
# wine in a prefix private to this build tree. The prefix is the wrapper's
# first argument; the wrapper creates it on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wineprefix")

# Debian's googletest package ships sources only for the host; the Windows
# build compiles them itself (see the root CMakeLists.txt).
if(NOT DEFINED SHELLWATCH_GTEST_SOURCE_DIR AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(SHELLWATCH_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources to build with the project instead of find_package(GTest)")
endif()
