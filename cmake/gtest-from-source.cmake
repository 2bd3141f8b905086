# GoogleTest built from sources with the project, for builds that have no
# installed GoogleTest of their own target, such as the cross build for
# Windows (Debian's googletest package ships the sources in /usr/src). Gives
# the same GTest:: targets as find_package(GTest).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# On Windows GoogleTest has its own Win32 locking; it needs no pthreads.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
# Link the same C runtime as our own targets when built with MSVC.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)

add_subdirectory(${SHELLWATCH_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)

foreach(_sw_gtest_lib gtest gtest_main gmock gmock_main)
  # GoogleTest's headers are not ours: keep our warning set (and -Werror)
  # out of them, as it is for an installed GoogleTest.
  get_target_property(_sw_gtest_inc ${_sw_gtest_lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${_sw_gtest_lib} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_sw_gtest_inc}")
  if(NOT TARGET GTest::${_sw_gtest_lib})  # recent GoogleTest defines them itself
    add_library(GTest::${_sw_gtest_lib} ALIAS ${_sw_gtest_lib})
  endif()
endforeach()
