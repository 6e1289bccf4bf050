# Install-time step: the settings file and the systemd unit. Runs with the
# prefix of this installation, so `cmake --install build --prefix /tmp/q`
# gives a tree whose unit names /tmp/q/bin/quillmark.
#
# As GNUInstallDirs has it, the settings go to /etc/quillmark when the prefix
# is /usr (the Debian package), otherwise to <prefix>/etc/quillmark; the unit
# goes where systemd's pkg-config file says for /usr, otherwise under the
# prefix. An existing settings file is
# kept: site staff edit it in place. file(INSTALL) puts DESTDIR in front by
# itself (cpack stages the Debian package that way).

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/${QUILLMARK_SYSCONFDIR}")
  set(unitdir "${QUILLMARK_SYSTEMD_UNITDIR}")
else()
  set(etc "${prefix}/${QUILLMARK_SYSCONFDIR}")
endif()
if(NOT unitdir)
  set(unitdir "${prefix}/lib/systemd/system")
endif()

set(QUILLMARK_EXECUTABLE "${prefix}/${QUILLMARK_BINDIR}/quillmark")
set(QUILLMARK_SETTINGS_FILE "${etc}/quillmark/quillmark.toml")
configure_file("${QUILLMARK_SOURCE_DIR}/packaging/quillmark.service.in"
               "${QUILLMARK_BINARY_DIR}/quillmark.service" @ONLY)

if(EXISTS "$ENV{DESTDIR}${QUILLMARK_SETTINGS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUILLMARK_SETTINGS_FILE}")
else()
  file(INSTALL DESTINATION "${etc}/quillmark" TYPE FILE
       FILES "${QUILLMARK_SOURCE_DIR}/examples/quillmark.toml")
endif()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${QUILLMARK_BINARY_DIR}/quillmark.service")
