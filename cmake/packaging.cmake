# Debian package: `cpack -G DEB` in a build directory. The version is the
# project's; the library dependencies are computed from the installed
# binaries by dpkg-shlibdeps (package dpkg-dev).
#
# Build the package from a Release build without sanitizers, as
# scripts/package-test does.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What the package holds, so that a package build need not build the tests
# (configure with -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON and build this).
add_custom_target(package_contents)
foreach(t vorlrepair vorlwal man_pages)
  if(TARGET ${t})
    add_dependencies(package_contents ${t})
  endif()
endforeach()

set(VORL_PACKAGE_MAINTAINER "vorl maintainers <maintainers@vorl.invalid>"
    CACHE STRING "Maintainer field of the Debian package: \"Name <address>\"")
set(VORL_PACKAGE_COPYRIGHT "2026 vorl maintainers"
    CACHE STRING "Copyright field of the package's copyright file: \"years holder\"")
# A build directory configured while the licence was unstated still caches
# that placeholder.
if(VORL_PACKAGE_LICENSE STREQUAL "unstated")
  unset(VORL_PACKAGE_LICENSE CACHE)
  unset(VORL_PACKAGE_LICENSE_FILE CACHE)
endif()
# The licence is the LICENSE file's; Debian's copyright file points to the
# system's copy of its text rather than repeating it.
set(VORL_PACKAGE_LICENSE "Apache-2.0"
    CACHE STRING "License short name in the package's copyright file (DEP-5)")
set(VORL_PACKAGE_LICENSE_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/license-apache-2.0.txt
    CACHE FILEPATH "The License field's text in the package's copyright file")

# /usr/share/doc/vorlrepair/copyright, machine-readable (DEP-5): the
# licence text becomes the License field's continuation lines, a blank
# line written as " .".
file(READ ${VORL_PACKAGE_LICENSE_FILE} text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORL_PACKAGE_LICENSE_FILE})
string(REGEX REPLACE "\n+$" "" text "${text}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " VORL_PACKAGE_LICENSE_TEXT " ${text}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
               ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian changelog, compressed as Debian ships it; changelog.gz is the
# name for a package without a Debian revision.
find_program(VORL_GZIP gzip REQUIRED)
set(changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${VORL_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_dependencies(package_contents debian_changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(description
    "vorlrepair cuts the torn tail off the last segment of a key-value store's\n"
    "write-ahead log, the tail that a crash in the middle of a write leaves\n"
    "and that keeps the store from starting. It first saves a complete,\n"
    "durable copy of the segment beside it as <segment>.broken, and changes\n"
    "nothing when the damage is anything other than a torn tail.")
if(TARGET vorlwal)
  list(APPEND description
       "\n.\nvorlwal inspects a WAL directory and tells what vorlrepair would do,\n"
       "without changing anything.")
endif()
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${description})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
