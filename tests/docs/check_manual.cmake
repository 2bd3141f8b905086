# The manual page against the program it describes:
#  - the options the program's --help names and the entries (.TP tags) under
#    the manual's OPTIONS are the same, so an option cannot ship undocumented
#    nor a removed one stay in the manual;
#  - the page renders without a single warning under groff and man, since a
#    warning there is a page that shows wrong to its reader.
# Run as: cmake -DPROGRAM=shellwatch -DMANUAL=doc/shellwatch.1 -P check_manual.cmake
# Prints "SKIPPED: reason" and succeeds when neither groff nor man is
# installed, after the option check (which needs neither) has passed.
cmake_minimum_required(VERSION 3.20)

foreach(_var PROGRAM MANUAL)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "check_manual.cmake needs -D${_var}=...")
  endif()
endforeach()

# The options a text names: a word that begins with one or two dashes and a
# letter, at the start of a line or after a blank, comma, bracket or bar
# ("[--recursive]", "-h, --help", "--help | --version"). A dash inside a word
# ("wake-up"), a lone quoted dash or a status ("-1") is no option.
function(sw_options_in text out_var)
  # Brackets go first: a "[" in a CMake list would hide the ";" after it.
  string(REGEX REPLACE "[][,()|;]" " " _text "${text}")
  string(REGEX MATCHALL "(^|[\n ])--?[A-Za-z][A-Za-z0-9-]*" _found "${_text}")
  set(_options "")
  foreach(_match IN LISTS _found)
    string(STRIP "${_match}" _option)
    list(APPEND _options "${_option}")
  endforeach()
  list(REMOVE_DUPLICATES _options)
  set(${out_var} "${_options}" PARENT_SCOPE)
endfunction()

# The options --help offers: those of its usage lines ("Usage: shellwatch
# ...", "       shellwatch ...") and those its option list begins a line with
# ("  -h, --help   print ..."). Prose that mentions an option in passing
# ("-r is not it") offers none.
function(sw_help_options help out_var)
  string(REGEX REPLACE "[][;]" " " _help "${help}")
  string(REPLACE "\r" "" _help "${_help}")
  string(REPLACE "\n" ";" _lines "${_help}")
  set(_named "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^(Usage:)? *shellwatch ")
      string(APPEND _named "\n${_line}")
    elseif(_line MATCHES "^ +(--?[A-Za-z][A-Za-z0-9-]*(, --?[A-Za-z][A-Za-z0-9-]*)*)")
      string(APPEND _named "\n${CMAKE_MATCH_1}")
    endif()
  endforeach()
  sw_options_in("${_named}" _options)
  set(${out_var} "${_options}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${PROGRAM}" --help
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _help ERROR_VARIABLE _help_err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "'${PROGRAM} --help' exited with ${_rc}: ${_help_err}")
endif()
sw_help_options("${_help}" _help_options)
if(NOT _help_options)
  message(FATAL_ERROR "no option found in the output of '${PROGRAM} --help':\n${_help}")
endif()

# The OPTIONS section's tags, with roff's escapes for a dash and for fonts
# taken out: ".BR \-h \", \" \-\-help" names -h and --help.
file(READ "${MANUAL}" _page)
string(REPLACE "\\-" "-" _page "${_page}")
string(REGEX REPLACE "\\\\f[BIRP]" "" _page "${_page}")
if(NOT _page MATCHES "\n\\.SH OPTIONS\n(.*)")
  message(FATAL_ERROR "${MANUAL} has no OPTIONS section")
endif()
set(_options_section "${CMAKE_MATCH_1}")
if(_options_section MATCHES "^(.*)\n\\.SH ")
  set(_options_section "${CMAKE_MATCH_1}")
endif()
string(REGEX MATCHALL "\\.TP\n[^\n]*" _tags "${_options_section}")
string(REGEX REPLACE "\\.(B|BR|BI|I|IR|RB) " " " _tags "${_tags}")
string(REPLACE "\"" " " _tags "${_tags}")
sw_options_in("${_tags}" _manual_options)

set(_missing "")
foreach(_option IN LISTS _help_options)
  if(NOT _option IN_LIST _manual_options)
    list(APPEND _missing "${_option}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "--help names options that have no entry under OPTIONS in ${MANUAL}: "
                      "${_missing} (the entries found: ${_manual_options})")
endif()
set(_extra "")
foreach(_option IN LISTS _manual_options)
  if(NOT _option IN_LIST _help_options)
    list(APPEND _extra "${_option}")
  endif()
endforeach()
if(_extra)
  message(FATAL_ERROR "${MANUAL} describes options that --help does not name: ${_extra} "
                      "(--help names: ${_help_options})")
endif()
message(STATUS "options named by --help and in the manual: ${_help_options}")

# Rendering. groff's -ww turns on every warning; man --warnings checks the
# page as man itself formats it. Either prints nothing for a clean page.
find_program(_groff groff)
find_program(_man man)
if(NOT _groff AND NOT _man)
  message(STATUS "SKIPPED: neither groff nor man is installed, so the page was not rendered")
  return()
endif()
set(_warnings "")
if(_groff)
  execute_process(COMMAND "${_groff}" -man -Tutf8 -ww -z "${MANUAL}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR NOT _err STREQUAL "")
    string(APPEND _warnings "groff -man -Tutf8 -ww -z (exit ${_rc}):\n${_err}\n")
  endif()
endif()
if(_man)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env MANWIDTH=80 --
                          "${_man}" --warnings -l "${MANUAL}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR NOT _err STREQUAL "")
    string(APPEND _warnings "man --warnings -l (exit ${_rc}):\n${_err}\n")
  endif()
endif()
if(_warnings)
  message(FATAL_ERROR "${MANUAL} does not render cleanly:\n${_warnings}")
endif()
message(STATUS "${MANUAL} renders without warnings")
