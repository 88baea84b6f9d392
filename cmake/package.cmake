# The Debian package (`make package`): the stripped relay, its man page, its documentation and a
# sandboxed systemd unit, with maintainer scripts that give the service a system user of its own.
# Every install rule here is in the component vrx-relay, which is all the package takes.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(VRX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VRX_PACKAGE_DOC_DIR share/doc/vrx-relay)

# Debian wants the man page and the changelog compressed at the highest level, with no name or
# time stamp inside (gzip -9n), as lintian checks.
set(VRX_PACKAGE_GZ_DIR ${PROJECT_BINARY_DIR}/packaging)
set(vrx_package_gz_files "")
foreach(pair "vrx-relay.8:vrx-relay.8.gz" "changelog:changelog.Debian.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${VRX_PACKAGE_GZ_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VRX_PACKAGE_GZ_DIR}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${VRX_PACKAGING_DIR}/${source}
            ${VRX_PACKAGE_GZ_DIR}/${output}
    DEPENDS ${VRX_PACKAGING_DIR}/${source}
    VERBATIM)
  list(APPEND vrx_package_gz_files ${VRX_PACKAGE_GZ_DIR}/${output})
endforeach()
# Built with everything else (two small files), so that `cmake --build` followed by cpack or
# `cmake --install` always finds them.
add_custom_target(vrx-package-files ALL DEPENDS ${vrx_package_gz_files})

# The Debian revision comes from the top entry of packaging/changelog, whose upstream part must
# be the project's version: lintian and dpkg both compare the two.
file(STRINGS ${VRX_PACKAGING_DIR}/changelog vrx_changelog_top LIMIT_COUNT 1)
if(NOT vrx_changelog_top MATCHES "^vrx-relay \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: no \"vrx-relay (VERSION-REVISION)\" at the top")
endif()
set(VRX_CHANGELOG_VERSION ${CMAKE_MATCH_1})
set(VRX_DEBIAN_REVISION ${CMAKE_MATCH_2})
if(NOT VRX_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  # Only packaging stops: the install step fails, configuring and building go on.
  install(CODE "message(FATAL_ERROR \"packaging/changelog is at ${VRX_CHANGELOG_VERSION}, the \
project at ${PROJECT_VERSION}: add a changelog entry\")" COMPONENT vrx-relay)
endif()

install(TARGETS vrx-relay RUNTIME DESTINATION bin COMPONENT vrx-relay)
# Stripped as dh_strip does it, also of the compiler's .comment and .note sections; the debug
# information stays in build/vrx-relay.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
  --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vrx-relay\"
  COMMAND_ERROR_IS_FATAL ANY)" COMPONENT vrx-relay)
install(FILES ${VRX_PACKAGE_GZ_DIR}/vrx-relay.8.gz DESTINATION share/man/man8 COMPONENT vrx-relay)
install(FILES ${VRX_PACKAGE_GZ_DIR}/changelog.Debian.gz ${VRX_PACKAGING_DIR}/copyright
        DESTINATION ${VRX_PACKAGE_DOC_DIR} COMPONENT vrx-relay)
# The README of the package's users (what it installs, the service, upgrading), not the
# developers' one with its make targets.
install(FILES ${VRX_PACKAGING_DIR}/debian/README.md DESTINATION ${VRX_PACKAGE_DOC_DIR}
        COMPONENT vrx-relay)
# All of docs/ as it is when the package is made, not when CMake last ran: documents come and go
# without touching a CMakeLists.txt. The README points into it, and its documents' links to each
# other keep working.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${VRX_PACKAGE_DOC_DIR}/docs
        COMPONENT vrx-relay)
install(FILES ${VRX_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME vrx-relay COMPONENT vrx-relay)
# Debian 12 keeps units in /lib (the merged /usr makes it the same directory as /usr/lib).
install(FILES ${VRX_PACKAGING_DIR}/vrx-relay.service DESTINATION /lib/systemd/system
        COMPONENT vrx-relay)

set(CPACK_GENERATOR DEB)
# Only the relay's own component: the tests, tools and benchmarks install nothing into it.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};vrx-relay;/")
set(CPACK_PACKAGE_NAME vrx-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VRX Relay developers <relay@vrx.invalid>")
# Modes in the package do not depend on the umask of whoever builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME vrx-relay)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VRX_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; adduser is for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "mesh relay with an HTTPS management API
VRX Relay accepts mesh nodes over TCP (port 5355): each identifies itself
with an 8-byte handshake and then streams data. The relay registers up to
500 nodes, groups them into mesh segments, counts their frames and bytes and
credits each frame to the other nodes of the sender's segment.
.
Operators read health, status, statistics, nodes and segments over an HTTPS
JSON API (port 8444; TLS 1.2 or later, HTTP/2 or HTTP/1.1) with a bearer
token. The package runs the relay as a sandboxed systemd service under a
system user of its own, with its token, certificate and key in
/var/lib/vrx-relay.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VRX_PACKAGING_DIR}/postinst ${VRX_PACKAGING_DIR}/prerm ${VRX_PACKAGING_DIR}/postrm)
# Maintainer scripts 0755 and control files 0644 whatever their modes in the tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
