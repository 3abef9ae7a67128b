# Runs at install time, when the prefix is final (cpack installs with a prefix of its own):
# fills the daemon's installed path into the unit and puts the unit where systemd looks.
# A /usr install puts it in /lib/systemd/system, as Debian's own packages do; any other
# prefix in <prefix>/lib/systemd/system (/usr/local/lib/systemd/system is on systemd's path).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
cmake_path(ABSOLUTE_PATH USERMGMT_SBINDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
           OUTPUT_VARIABLE sbin_dir)
set(USERMGMTD_PATH ${sbin_dir}/usermgmtd)
configure_file(${USERMGMT_UNIT_TEMPLATE} ${USERMGMT_UNIT_FILE} @ONLY)
file(INSTALL ${USERMGMT_UNIT_FILE} DESTINATION ${unit_dir})
