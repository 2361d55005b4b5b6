# Installation and the Debian package (docs/packaging.md).
#
#   cmake --install build [--prefix P]   binary, example configuration, documentation, units
#   make install DESTDIR=... PREFIX=...  the same through the Makefile
#   make package                         build/tidemark_<version>_<arch>.deb with CPack
#
# Components: "runtime" is what every installation gets; "deb" (the live agent.conf and the
# service's /var directories) only goes into the package, so a plain install never overwrites
# an operator's agent.conf; "devstack" (the local stand-ins) is installed only with
# -DTIDEMARK_INSTALL_DEVSTACK=ON and never packaged. Benchmarks and tests are never installed.
include(GNUInstallDirs)

# The configuration directory is absolute (like /etc for any daemon) whatever the prefix; the
# units' -c flag and the package's conffiles follow it.
set(TIDEMARK_CONFDIR "/etc/tidemark" CACHE PATH "Directory of agent.conf (the units' -c)")
# Empty: <prefix>/lib/systemd/system, decided when installing (systemd searches /usr/lib and
# /usr/local/lib alike).
set(TIDEMARK_SYSTEMD_UNITDIR "" CACHE PATH "Where the systemd units go (empty: <prefix>/lib/systemd/system)")
option(TIDEMARK_INSTALL_DEVSTACK "Also install the dev-stack tools (vex-store, control-plane, ...)" OFF)
set(TIDEMARK_PACKAGE_MAINTAINER "tidemark maintainers <maintainers@tidemark.io>" CACHE STRING
  "Maintainer field of the Debian package")

if(TARGET tidemark)
  install(TARGETS tidemark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/conf/agent.conf.example DESTINATION ${TIDEMARK_CONFDIR} COMPONENT runtime)
file(GLOB TIDEMARK_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TIDEMARK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The units name the binary and the documentation by absolute path, so they are written at
# install time, when the prefix is final (cmake --install --prefix, CPack's /usr).
configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/install-units.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/install-units.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/packaging/install-units.cmake COMPONENT runtime)

# Package only: the live configuration (mode 0640; postinst gives it to group tidemark) and the
# log and data directories the shipped agent.conf names.
install(FILES ${CMAKE_SOURCE_DIR}/conf/agent.conf.example DESTINATION ${TIDEMARK_CONFDIR} RENAME agent.conf
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /var/log/tidemark COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /var/lib/tidemark COMPONENT deb EXCLUDE_FROM_ALL)

if(TIDEMARK_INSTALL_DEVSTACK AND TIDEMARK_DEVSTACK_TOOLS)
  install(TARGETS ${TIDEMARK_DEVSTACK_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devstack)
endif()

# Maintainer scripts and conffiles, with the configuration directory filled in.
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${CMAKE_BINARY_DIR}/packaging/debian/${script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/debian/conffiles.tmp
  "${TIDEMARK_CONFDIR}/agent.conf\n${TIDEMARK_CONFDIR}/agent.conf.example\n")
configure_file(${CMAKE_BINARY_DIR}/packaging/debian/conffiles.tmp ${CMAKE_BINARY_DIR}/packaging/debian/conffiles COPYONLY)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tidemark")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "tidemark")
set(CPACK_PACKAGE_CONTACT "${TIDEMARK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "migration agent for object storage (agent and workers)")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "One binary, two roles chosen by agent.conf: the agent takes migration tasks"
  "from a control plane and leases per-object transfer tasks to workers under"
  "QPS and bandwidth quotas; workers copy each object into the VEX object store"
  "or onto local disk. Runs under systemd as tidemark.service, or as"
  "tidemark@NAME.service for several workers on one host.")
# Installed under DESTDIR with prefix /usr, so the absolute /etc and /var paths land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tidemark;runtime;/;${CMAKE_BINARY_DIR};tidemark;deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/tidemark/tidemark")
# Library dependencies come from dpkg-shlibdeps; adduser is what postinst needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/debian/postinst
  ${CMAKE_BINARY_DIR}/packaging/debian/prerm
  ${CMAKE_BINARY_DIR}/packaging/debian/postrm
  ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
