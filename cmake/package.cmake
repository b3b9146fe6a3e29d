# The Debian package: `cpack -G DEB` in a build folder configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does all of it) gives
# intercom_<version>_<arch>.deb; with any other prefix it stops with one
# line that says so.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME intercom)
set(CPACK_PACKAGE_VENDOR "Intercom maintainers")
set(CPACK_PACKAGE_CONTACT
  "Intercom maintainers <maintainers@users.noreply.c-seed-c162b6e3.example>")
# The paths compiled into the program and written into the manual page are
# those of the install prefix; packaging into another prefix would make them
# wrong.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Any other prefix is refused when cpack starts.
set(CPACK_INTERCOM_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-prefix.cmake)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "operator console and web board of a room's door intercom
The console registers the people who may use a room, changes their
details, records who enters and leaves the room, and lists the
registered users, the users in the room and the recorded exits.
Everything lives in a MariaDB or MySQL database; the console is a
text menu on a terminal.

The room board, intercom-board, is a small web server that shows who
is in the room live in any browser, with the latest exits and the
day's occupancy, and answers who was in the room at any time through
a JSON API. When the fire alarm sounds, marshals run the roll call on
it from their phones: who is safe at the assembly point, who needs
help, who is away, live on every page, with a report to print or
download once it closes. It runs as a sandboxed systemd service, on
its own TLS or behind a reverse proxy.

The package holds both programs, their manual pages, the systemd unit
and the SQL that creates the tables and accounts they need.")
# The service's settings are the administrator's: an upgrade must keep them.
# The maintainer scripts stop, restart and forget the board's service as
# Debian's helpers do (CONTROL_STRICT_PERMISSION gives them mode 0755).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/conffiles
  ${PROJECT_SOURCE_DIR}/dist/maintainer/postinst
  ${PROJECT_SOURCE_DIR}/dist/maintainer/prerm
  ${PROJECT_SOURCE_DIR}/dist/maintainer/postrm)

include(CPack)
