# Runs at install time (cmake --install, make install, CPack): installs the
# configuration, the systemd unit and the service's user entry where the
# prefix in effect wants them. Under the /usr prefix (the .deb) that is the
# distribution's layout: /etc/corvane, /lib/systemd/system,
# /usr/lib/sysusers.d; under any other prefix everything stays inside it.
# An existing configuration is never overwritten.
#
# Set by the install(CODE) that includes this file:
#   CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir "/etc")
  set(unit_dir "/lib/systemd/system")
else()
  set(etc_dir "${CMAKE_INSTALL_PREFIX}/etc")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(sysusers_dir "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")

# The unit names the programs and the configuration where they land; it is
# made for each destination apart, so that installs may run at once.
set(CORVANE_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(CORVANE_ETCDIR "${etc_dir}")
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${CORVANE_BINARY_DIR}/packaging/${destination}/corvane.service")
configure_file("${CORVANE_SOURCE_DIR}/packaging/corvane.service.in" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${unit_dir}")
file(INSTALL "${CORVANE_SOURCE_DIR}/packaging/corvane.sysusers" DESTINATION "${sysusers_dir}"
     RENAME corvane.conf)

if(EXISTS "$ENV{DESTDIR}${etc_dir}/corvane/config.ini")
  message(STATUS "Kept: $ENV{DESTDIR}${etc_dir}/corvane/config.ini")
else()
  file(INSTALL "${CORVANE_SOURCE_DIR}/packaging/config.ini" DESTINATION "${etc_dir}/corvane"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
