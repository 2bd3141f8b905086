# Removes what `cmake --install` put in place, as its install_manifest.txt
# lists it: the files, under DESTDIR when one is set as for the install.
# Directories are left, as others may keep files in them (/usr/local/bin).
# Run by the uninstall target:
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P cmake/uninstall.cmake
# A file already gone is said and passed over; one that cannot be removed
# fails the run.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "uninstall.cmake needs -DMANIFEST=.../install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build tree "
                      "(cmake --install writes it)")
endif()

file(STRINGS "${MANIFEST}" _files)
set(_failed "")
foreach(_file IN LISTS _files)
  set(_path "$ENV{DESTDIR}${_file}")
  if(IS_SYMLINK "${_path}" OR EXISTS "${_path}")
    message(STATUS "Removing: ${_path}")
    file(REMOVE "${_path}")
    if(IS_SYMLINK "${_path}" OR EXISTS "${_path}")
      list(APPEND _failed "${_path}")
    endif()
  else()
    message(STATUS "Already gone: ${_path}")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "could not remove: ${_failed}")
endif()
