# Install-time step: the settings file and the systemd unit. Runs with the
# prefix of this installation, so `cmake --install build --prefix /tmp/q`
# gives a tree whose unit names /tmp/q/bin/quillmark.
#
# As GNUInstallDirs has it, the settings go to /etc/quillmark when the prefix
# is /usr (the Debian package), otherwise to <prefix>/etc/quillmark; the unit
# goes where systemd's pkg-config file says for /usr, otherwise under the
# prefix. An existing settings file is kept: site staff edit it in place.
# file(INSTALL) puts DESTDIR in front by itself (cpack stages the Debian
# package that way).
#
# The settings installed are examples/quillmark.toml as committed, never a
# working copy that someone changed to try something: in a git checkout the
# file is taken from HEAD, elsewhere (a source tarball) as it is.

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

# Each installation (prefix and DESTDIR) prepares its files in a folder of
# its own: a package build and an install into a prefix may run at once.
string(MD5 staging "$ENV{DESTDIR}|${prefix}")
set(staging "${QUILLMARK_BINARY_DIR}/packaging/install-${staging}")
file(MAKE_DIRECTORY "${staging}")

set(QUILLMARK_EXECUTABLE "${prefix}/${QUILLMARK_BINDIR}/quillmark")
set(QUILLMARK_SETTINGS_FILE "${etc}/quillmark/quillmark.toml")
configure_file("${QUILLMARK_SOURCE_DIR}/packaging/quillmark.service.in" "${staging}/quillmark.service" @ONLY)

set(example "${QUILLMARK_SOURCE_DIR}/examples/quillmark.toml")
set(committed "${staging}/quillmark.toml")
set(status 1)
if(QUILLMARK_GIT)
  execute_process(COMMAND "${QUILLMARK_GIT}" -C "${QUILLMARK_SOURCE_DIR}" rev-parse --is-inside-work-tree
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
endif()
if(status EQUAL 0)
  execute_process(COMMAND "${QUILLMARK_GIT}" -C "${QUILLMARK_SOURCE_DIR}" show HEAD:examples/quillmark.toml
                  OUTPUT_FILE "${committed}" RESULT_VARIABLE status ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "examples/quillmark.toml is not committed: ${why}")
  endif()
  execute_process(COMMAND "${QUILLMARK_GIT}" -C "${QUILLMARK_SOURCE_DIR}" diff --quiet HEAD -- examples/quillmark.toml
                  RESULT_VARIABLE changed)
  if(NOT changed EQUAL 0)
    message(STATUS "examples/quillmark.toml has changes that are not committed: installing the committed file")
  endif()
else()
  message(STATUS "Not a git checkout: installing examples/quillmark.toml as it is")
  configure_file("${example}" "${committed}" COPYONLY)
endif()

if(EXISTS "$ENV{DESTDIR}${QUILLMARK_SETTINGS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUILLMARK_SETTINGS_FILE}")
else()
  file(INSTALL DESTINATION "${etc}/quillmark" TYPE FILE FILES "${committed}")
endif()
# The commented original beside the documentation, for a site that wants
# to start over.
file(INSTALL DESTINATION "${prefix}/${QUILLMARK_DOCDIR}" TYPE FILE FILES "${committed}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${staging}/quillmark.service")
