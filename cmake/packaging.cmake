# The Debian package vessaro-update (and, in a Windows build, the ZIP), made
# by CPack from a Release tree:
#   cmake --build build --target package
# leaves vessaro-update_VERSION-1_ARCH.deb in the tree. It holds what
# `cmake --install` installs, under /usr. Its dependencies are not written
# here: dpkg-shlibdeps (dpkg-dev) reads them off the programs.

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE so that the two cannot differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" body "${license}")
string(REGEX REPLACE "\n+$" "" body "${body}")
string(REPLACE "\n\n" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " body "${body}")
set(VESSARO_LICENSE_BODY " ${body}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)

set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vessaro-update)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${docdir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.hex DESTINATION ${docdir}/examples)

if(VESSARO_SANITIZE)
  # Programs built with the sanitizers are for tests; they are never packaged.
  return()
endif()
if(UNIX AND NOT VESSARO_MAN_PAGES)
  # A package without two of its three man pages is never made.
  message(STATUS "VESSARO_MAN_PAGES is OFF: no package target")
  return()
endif()

set(CPACK_PACKAGE_NAME vessaro-update)
set(CPACK_PACKAGE_VENDOR "The vessaro tesk Update developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware uploader for vessaro devices over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "Loads a device's firmware from an Intel HEX file into a 64 KiB image and
uploads it over a serial line (9600 baud, 8N1): a handshake, 489 sectors of
128 bytes each acknowledged by the device, and a checksum that the device
confirms.
.
vessaro-update is the window; vessaro-flash uploads from the command line,
to several devices at once; vessaro-devsim simulates a device on a
pseudo-terminal, to try everything without hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The Windows package: a ZIP of the installed tree (the programs with their
  # DLLs and Qt plugins, cmake/windows-deploy.cmake) in one folder,
  # vessaro-update-VERSION-win64/, to be unpacked anywhere.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vessaro-update-${PROJECT_VERSION}-win64)
  set(CPACK_STRIP_FILES OFF)   # the MinGW strip is not the one CPack would find
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vessaro tesk Update developers <maintainers@vessaro.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
