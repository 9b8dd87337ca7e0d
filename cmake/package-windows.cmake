# The zip for a Windows station PC (scripts/package-windows.sh): the two station programs, an
# example ProvarK4.cfg and a README.txt for the line's technician. Nothing of the bench.
install(TARGETS provar-cal provar-final RUNTIME DESTINATION . COMPONENT station)
install(FILES deploy/windows/README.txt deploy/windows/ProvarK4.cfg DESTINATION .
        COMPONENT station)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME provar-station)
set(CPACK_PACKAGE_VENDOR "Provar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_PACKAGE_FILE_NAME provar-station-${PROJECT_VERSION}-windows-x64)
set(CPACK_COMPONENTS_ALL station)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
