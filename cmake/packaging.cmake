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
