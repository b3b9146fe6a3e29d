# Read by cpack before it packages anything. A Debian package installs under
# /usr: one made for another prefix (/usr/local by default) puts files where
# no package may (lintian: file-in-usr-local), and the paths compiled into
# the console and its manual page are the prefix's, so moving them is no cure.
if(CPACK_GENERATOR STREQUAL "DEB" AND
   NOT CPACK_INTERCOM_INSTALL_PREFIX STREQUAL "/usr")
  # Indented, so that CMake prints it as one line, unwrapped.
  message(FATAL_ERROR " intercom: a Debian package installs under /usr, not ${CPACK_INTERCOM_INSTALL_PREFIX}: build it with scripts/package.sh, or configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()
