# What is installed, and the packages made of it: three components, one package each.
#   station  provar-cal, provar-final, an example ProvarK4.cfg and settings file
#   server   provar-server, its systemd units, user and folders, its configuration under /etc
#   bench    k4-bench, hp34401a-sim, k4-image
# The device library is static and linked into the stations: nothing of it is installed.
# Packages for a Debian system are made from a tree configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package-deb.sh): /etc and /var then are the system's own.

# One place chooses the package format: Debian packages here, a ZIP where a Windows build
# switches to it.
if(WIN32)
  # A Windows tree holds the stations only: their zip for a station PC.
  include(cmake/package-windows.cmake)
  return()
endif()
set(PROVAR_PACKAGE_GENERATOR "DEB" CACHE STRING "CPack generator of the packages")

set(PROVAR_STATION_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/provar-station)
set(PROVAR_SERVER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/provar-server)
set(PROVAR_BENCH_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/provar-bench)

install(TARGETS provar-cal provar-final RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT station)
install(FILES README.md docs/deploy.md DESTINATION ${PROVAR_STATION_DOCDIR} COMPONENT station)
install(FILES deploy/station/ProvarK4.cfg deploy/station/provar-station.conf
        DESTINATION ${PROVAR_STATION_DOCDIR}/examples COMPONENT station)

install(TARGETS k4-bench hp34401a-sim k4-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT bench)
install(FILES docs/bench.md bench/k4/README.md DESTINATION ${PROVAR_BENCH_DOCDIR}
        COMPONENT bench)

install(TARGETS provar-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES docs/server.md docs/deploy.md DESTINATION ${PROVAR_SERVER_DOCDIR} COMPONENT server)
if(UNIX)
  # With the prefix /usr these are /etc/provar-server and /var/lib/provar-server.
  set(PROVAR_SERVER_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/provar-server)
  set(PROVAR_SERVER_STATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/provar-server)
  set(PROVAR_SERVER_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${PROVAR_SERVER_DOCDIR})
  set(PROVAR_SYSUSERS_FILE ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/provar-server.conf)
  set(PROVAR_TMPFILES_FILE ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d/provar-server.conf)
  set(deploy_out ${PROJECT_BINARY_DIR}/deploy)
  foreach(unit provar-server.service provar-server@.service)
    configure_file(deploy/systemd/${unit}.in ${deploy_out}/systemd/${unit} @ONLY)
    install(FILES ${deploy_out}/systemd/${unit} DESTINATION lib/systemd/system COMPONENT server)
  endforeach()
  configure_file(deploy/systemd/provar-server.sysusers.in ${deploy_out}/sysusers/provar-server.conf
                 @ONLY)
  configure_file(deploy/systemd/provar-server.tmpfiles.in ${deploy_out}/tmpfiles/provar-server.conf
                 @ONLY)
  install(FILES ${deploy_out}/sysusers/provar-server.conf DESTINATION lib/sysusers.d
          COMPONENT server)
  install(FILES ${deploy_out}/tmpfiles/provar-server.conf DESTINATION lib/tmpfiles.d
          COMPONENT server)
  # The configuration is the administrator's: an upgrade keeps their edits (conffiles below).
  install(FILES deploy/server/provar-server.env deploy/server/provar-server.toml
          DESTINATION ${PROVAR_SERVER_CONFDIR} COMPONENT server)
  install(FILES deploy/server/provar-server.env deploy/server/provar-server.toml
          DESTINATION ${PROVAR_SERVER_DOCDIR}/examples COMPONENT server)

  # Maintainer scripts of the server package: the user, the database folder, the units.
  set(server_control ${deploy_out}/debian/server)
  configure_file(deploy/debian/server-postinst.in ${server_control}/postinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  foreach(script prerm postrm)
    configure_file(deploy/debian/server-${script} ${server_control}/${script} COPYONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(WRITE ${server_control}/conffiles "${PROVAR_SERVER_CONFDIR}/provar-server.env\n"
                                         "${PROVAR_SERVER_CONFDIR}/provar-server.toml\n")
endif()

set(CPACK_GENERATOR ${PROVAR_PACKAGE_GENERATOR})
set(CPACK_PACKAGE_NAME "provar")
set(CPACK_PACKAGE_VENDOR "K4 production test")
set(CPACK_PACKAGE_CONTACT "K4 production test <k4-production@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "K4 production test station, factory test server and bench")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL station server bench)
set(CPACK_COMPONENT_STATION_DESCRIPTION "K4 test station programs provar-cal and provar-final")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "provar-server, the factory test server of the K4 line")
set(CPACK_COMPONENT_BENCH_DESCRIPTION "Simulated K4 test bench: k4-bench, hp34401a-sim, k4-image")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
# Depends lists every shared library the programs load, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_STATION_PACKAGE_NAME "provar-station")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "provar-server")
set(CPACK_DEBIAN_BENCH_PACKAGE_NAME "provar-bench")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${server_control}/postinst;${server_control}/prerm;${server_control}/postrm;${server_control}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
