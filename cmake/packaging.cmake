# Packages made by cpack from the install rules: a Debian package from the
# native build (cpack -G DEB in build/) and a zip from the Windows build
# (cpack -G ZIP in build-windows/). Both carry the project's version.
set(SHELLWATCH_PACKAGE_MAINTAINER "shellwatch maintainers <shellwatch@example.org>"
    CACHE STRING "Name <address> of whoever answers for the packages")

set(CPACK_PACKAGE_NAME shellwatch)
set(CPACK_PACKAGE_VENDOR "shellwatch maintainers")
set(CPACK_PACKAGE_CONTACT "${SHELLWATCH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watch directories and report changes as Windows shell change notifications")
# One paragraph in lines short enough for a package manager's screen.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "shellwatch watches directories and writes, line by line, the Windows shell\n"
  "change notification (SHCNE_CREATE, SHCNE_DELETE, SHCNE_RENAMEITEM, ...) that\n"
  "each change of a name in them stands for, with full paths. It is for testing\n"
  "software that reacts to these notifications, and as a plain, scriptable log\n"
  "of the names made, removed and renamed in a directory. Changes of content,\n"
  "times or permissions are not reported.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# The build trees and the repository stay out of a source package.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
# The packaged program needs no symbols; RelWithDebInfo keeps them in the
# build tree for debugging.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SHELLWATCH_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the program links (libc, libstdc++, libgcc) as dpkg-shlibdeps
  # finds them, with the versions this build needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
endif()

include(CPack)
