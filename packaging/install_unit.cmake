# Runs at install time, when the prefix is final (cmake --install --prefix may change it): fills
# the daemon's installed path into the service unit and puts both units where systemd looks.
# A /usr install puts them where systemd.pc says (systemdsystemunitdir), as the distribution's own
# packages do (and where dh_installsystemd looks); without it in /lib/systemd/system, Debian 12's
# place. Any other prefix puts them in <prefix>/lib/systemd/system
# (/usr/local/lib/systemd/system is on systemd's path).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND USERMGMT_SYSTEMD_UNIT_DIR MATCHES "^/")
  set(unit_dir ${USERMGMT_SYSTEMD_UNIT_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
cmake_path(ABSOLUTE_PATH USERMGMT_SBINDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
           OUTPUT_VARIABLE sbin_dir)
set(USERMGMTD_PATH ${sbin_dir}/usermgmtd)
configure_file(${USERMGMT_UNIT_TEMPLATE} ${USERMGMT_UNIT_FILE} @ONLY)
file(INSTALL ${USERMGMT_UNIT_FILE} ${USERMGMT_SOCKET_UNIT} DESTINATION ${unit_dir}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
