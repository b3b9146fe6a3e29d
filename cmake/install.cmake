# What `cmake --install` puts where. The Debian package is made from exactly
# this tree, so it is laid out as Debian policy wants it: documentation under
# share/doc/intercom with a gzipped changelog, a gzipped manual page. The
# package is native (this project is its own upstream), so its changelog is
# changelog.gz, not changelog.Debian.gz.

install(TARGETS intercom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The board as a service (the program itself is installed by src/board): its
# unit where systemd looks for a package's units (systemd's own pkg-config
# file says where; /lib on Debian 12), its settings in /etc/default. Both
# paths are absolute whatever the prefix: systemd and the unit's
# EnvironmentFile= know no other place.
if(INTERCOM_BOARD)
  pkg_get_variable(INTERCOM_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
  if(NOT INTERCOM_SYSTEMD_UNIT_DIR)
    set(INTERCOM_SYSTEMD_UNIT_DIR /lib/systemd/system)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/dist/intercom-board.service
    DESTINATION ${INTERCOM_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/intercom-board.default
    DESTINATION /etc/default RENAME intercom-board)

  # The privacy maintenance's daily retention run: its service and timer
  # (enabled and started by the postinst, as Debian's helpers do), its
  # database settings in /etc/default and the site's periods in
  # /etc/intercom, conffiles both.
  install(FILES ${PROJECT_SOURCE_DIR}/dist/intercom-privacy.service
    ${PROJECT_SOURCE_DIR}/dist/intercom-privacy.timer
    DESTINATION ${INTERCOM_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/intercom-privacy.default
    DESTINATION /etc/default RENAME intercom-privacy)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/privacy.conf
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/intercom)
endif()

# Every SQL file of db/, also one added later: the schema and the scripts an
# administrator runs against the server. CONFIGURE_DEPENDS looks again at
# every build.
file(GLOB INTERCOM_SQL_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/db/*.sql)
install(FILES ${INTERCOM_SQL_FILES}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/intercom)

# A release is made by adding its entry to doc/changelog; the package would
# otherwise carry a changelog that does not know its own version.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog INTERCOM_CHANGELOG_TOP
  LIMIT_COUNT 1)
string(FIND "${INTERCOM_CHANGELOG_TOP}" "intercom (${PROJECT_VERSION})"
  INTERCOM_CHANGELOG_AT)
if(NOT INTERCOM_CHANGELOG_AT EQUAL 0)
  message(FATAL_ERROR "doc/changelog must start with the entry of version "
    "${PROJECT_VERSION}, not: ${INTERCOM_CHANGELOG_TOP}")
endif()

configure_file(doc/intercom.1.in intercom.1 @ONLY)
configure_file(doc/intercom-board.1.in intercom-board.1 @ONLY)
configure_file(doc/intercom-privacy.8.in intercom-privacy.8 @ONLY)

# gzip -n leaves out the name and time stamp, so that two builds give the
# same bytes.
function(intercom_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${source} ${target}
    DEPENDS ${source} VERBATIM)
endfunction()
set(INTERCOM_MAN_PAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/intercom.1.gz)
set(INTERCOM_MAN_PAGES_GZ ${INTERCOM_MAN_PAGE_GZ})
if(INTERCOM_BOARD)
  list(APPEND INTERCOM_MAN_PAGES_GZ
    ${CMAKE_CURRENT_BINARY_DIR}/intercom-board.1.gz)
endif()
set(INTERCOM_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
intercom_gzip(${CMAKE_CURRENT_BINARY_DIR}/intercom.1 ${INTERCOM_MAN_PAGE_GZ})
intercom_gzip(${CMAKE_CURRENT_BINARY_DIR}/intercom-board.1
  ${CMAKE_CURRENT_BINARY_DIR}/intercom-board.1.gz)
intercom_gzip(${PROJECT_SOURCE_DIR}/doc/changelog ${INTERCOM_CHANGELOG_GZ})
set(INTERCOM_ADMIN_PAGES_GZ)
if(INTERCOM_BOARD)
  set(INTERCOM_ADMIN_PAGES_GZ ${CMAKE_CURRENT_BINARY_DIR}/intercom-privacy.8.gz)
  intercom_gzip(${CMAKE_CURRENT_BINARY_DIR}/intercom-privacy.8
    ${INTERCOM_ADMIN_PAGES_GZ})
endif()
add_custom_target(intercom_docs ALL
  DEPENDS ${INTERCOM_MAN_PAGES_GZ} ${INTERCOM_ADMIN_PAGES_GZ}
  ${INTERCOM_CHANGELOG_GZ})

install(FILES ${INTERCOM_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${INTERCOM_ADMIN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
  ${INTERCOM_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README leads to, with their pictures, in a doc/ of their
# own beside it: the links between them stay as they are in the sources.
file(GLOB INTERCOM_DOC_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md
  ${PROJECT_SOURCE_DIR}/doc/*.png)
install(FILES ${INTERCOM_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
