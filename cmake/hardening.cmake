# The hardening Debian's tools look for in a packaged program (lintian's
# hardening checks, dpkg-buildflags' defaults): checked string and memory
# calls, stack protection, a position-independent executable, and the
# relocations made read-only before the program runs. For every target of
# the project, tests included, so that they run the code as it is shipped.
#
# Only the builds that are optimised get the compile and link flags:
# _FORTIFY_SOURCE needs the optimiser (without it glibc warns, and -Werror
# stops the build), and a Debug build stays as plain to debug as it was; a
# position-independent executable costs a Debug build nothing, so every build
# type is one. Only for GCC and clang
# making ELF programs: mingw-w64 would need its libssp for the first two, and
# -pie and -z relro mean nothing for a Windows .exe. The sanitizer and fuzz
# presets turn it off (SHELLWATCH_HARDEN): the sanitizers check the same
# calls in their own way, and a fortified call can slip past their checks.
if(NOT SHELLWATCH_HARDEN OR WIN32 OR NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  return()
endif()

set(_sw_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
# Some toolchains define _FORTIFY_SOURCE themselves, at another level: undefine
# it first so that the definition below does not warn of a redefinition.
add_compile_options("$<${_sw_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
                    "$<${_sw_optimised}:-fstack-protector-strong>")
add_link_options("$<${_sw_optimised}:LINKER:-z,relro;LINKER:-z,now>")

# -fPIE on the compiles and -pie on the links of executables, as CMake gives
# them for this property once the toolchain is known to support them.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
