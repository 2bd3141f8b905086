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
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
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
  # The first packaging of each version: shellwatch_1.0.0-1_amd64.deb. With a
  # revision the package is not a native one, whose changelog Debian names
  # changelog.gz instead of changelog.Debian.gz.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SHELLWATCH_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the program links (libc, libstdc++, libgcc) as dpkg-shlibdeps
  # finds them, with the versions this build needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

  # What Debian asks of every package in /usr/share/doc/shellwatch: the
  # licence in its machine-readable copyright format, and the package's
  # changelog, compressed without a name or time so that two builds give the
  # same bytes. Only the package carries them (their install rules are in a
  # component of their own that cmake --install leaves out); the licence of
  # a plain install is the LICENSE file of the sources.
  set(_sw_deb_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
  set(_sw_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  # The changelog's newest entry must be for the version being packaged.
  file(STRINGS ${_sw_deb_dir}/changelog _sw_changelog_top LIMIT_COUNT 1)
  if(NOT _sw_changelog_top MATCHES "^shellwatch \\(([^)]*)\\) ")
    message(FATAL_ERROR "cmake/debian/changelog does not begin with a shellwatch entry")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL _sw_deb_version)
    message(FATAL_ERROR "cmake/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, "
                        "the package is ${_sw_deb_version}: add an entry for it")
  endif()
  install(FILES ${_sw_deb_dir}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  # Without gzip (found for the manual) a package is still made, without it.
  if(SHELLWATCH_GZIP)
    set(_sw_changelog_gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
    add_custom_command(
      OUTPUT ${_sw_changelog_gz}
      COMMAND ${SHELLWATCH_GZIP} -9 -n -c ${_sw_deb_dir}/changelog > ${_sw_changelog_gz}
      DEPENDS ${_sw_deb_dir}/changelog
      COMMENT "Compressing the Debian changelog"
      VERBATIM)
    add_custom_target(debian_changelog ALL DEPENDS ${_sw_changelog_gz})
    install(FILES ${_sw_changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
  # Where lintian looks for a package's overrides of its findings, each with
  # its reason.
  install(FILES ${_sw_deb_dir}/lintian-overrides RENAME shellwatch
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT deb EXCLUDE_FROM_ALL)
  # The package holds what cmake --install puts, and that component.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
endif()

include(CPack)
