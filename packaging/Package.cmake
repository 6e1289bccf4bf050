# Installation and the Debian packages.
#
# Two components, one package each (cpack -G DEB in the build directory, or
# scripts/package):
#   server  quillmark: the server, the host console, the demo host, the
#           settings file (a conffile), the unit, the manual page
#   replay  quillmark-replay: the trace replay, the only program that needs
#           libvterm; the server's package only suggests it
# `cmake --install` without --component installs both.

find_package(Git QUIET)
pkg_get_variable(QUILLMARK_SYSTEMD_UNITDIR systemd systemdsystemunitdir)

install(TARGETS quillmark quillmark-host quillmark-demo-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT server)
install(TARGETS quillmark-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT replay)

# Debian's documentation: a manual page for every program, the copyright and
# the changelog in each package's doc directory, gzip'ed without a time
# stamp, so two builds give the same bytes.
set(QUILLMARK_PACKAGE_FILES ${PROJECT_BINARY_DIR}/packaging)
set(compressed ${QUILLMARK_PACKAGE_FILES}/changelog.gz)
add_custom_command(OUTPUT ${QUILLMARK_PACKAGE_FILES}/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${QUILLMARK_PACKAGE_FILES}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
foreach(page quillmark.8:server quillmark-host.1:server quillmark-demo-host.1:server quillmark-replay.1:replay)
  string(REPLACE ":" ";" page "${page}")
  list(GET page 0 name)
  list(GET page 1 component)
  string(REGEX REPLACE ".*\\." "" section "${name}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${name} ${QUILLMARK_PACKAGE_FILES}/${name} @ONLY)
  add_custom_command(OUTPUT ${QUILLMARK_PACKAGE_FILES}/${name}.gz
                     COMMAND gzip -9n -c ${QUILLMARK_PACKAGE_FILES}/${name} > ${QUILLMARK_PACKAGE_FILES}/${name}.gz
                     DEPENDS ${QUILLMARK_PACKAGE_FILES}/${name} VERBATIM)
  list(APPEND compressed ${QUILLMARK_PACKAGE_FILES}/${name}.gz)
  install(FILES ${QUILLMARK_PACKAGE_FILES}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
add_custom_target(quillmark-package-files ALL DEPENDS ${compressed})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark COMPONENT server)
install(FILES packaging/debian/copyright ${QUILLMARK_PACKAGE_FILES}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark COMPONENT server)
install(FILES packaging/debian/copyright ${QUILLMARK_PACKAGE_FILES}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark-replay COMPONENT replay)

# The settings file (the example as committed) and the unit are placed by
# packaging/InstallService.cmake at install time, so their paths follow the
# prefix given to cmake --install.
install(CODE "set(QUILLMARK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(QUILLMARK_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
set(QUILLMARK_GIT \"${GIT_EXECUTABLE}\")
set(QUILLMARK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(QUILLMARK_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(QUILLMARK_DOCDIR \"${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark\")
set(QUILLMARK_SYSTEMD_UNITDIR \"${QUILLMARK_SYSTEMD_UNITDIR}\")" COMPONENT server)
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/InstallService.cmake COMPONENT server)

set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_CONTACT "Quillmark maintainers <quillmark@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server replay)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts with the modes dpkg expects (0755), whatever the
# checkout's umask gave them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Debian ships programs without their debugging symbols.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillmark)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "terminal server for VT100/VT220 warehouse terminals
Warehouse and factory terminals (handhelds, truck mounts) connect to
Quillmark over telnet, telnet over TLS or SSH; host applications connect
over TCP and drive the terminals' screens with a compact base-station host
protocol. Quillmark keeps a screen model for every terminal, handles the
operator's keys locally and answers the host. It runs as a hardened
systemd service, upgrades live without dropping a telnet terminal or a
host, and has an operator's console over HTTP.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS quillmark-replay)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_REPLAY_PACKAGE_NAME quillmark-replay)
set(CPACK_DEBIAN_REPLAY_DESCRIPTION "screens of Quillmark terminals rebuilt from a trace
quillmark-replay reads a trace that a Quillmark server wrote at level 3 and
rebuilds what each terminal showed, screen by screen, with a VT220
emulator: a list of the terminals, the screen at a given time, every
change with the keys typed and the replies sent, or one HTML page.")
include(CPack)
