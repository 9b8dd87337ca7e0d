# The zip for a Windows station PC (scripts/package-windows.sh): the two station programs, their
# starters, an example ProvarK4.cfg and a README.txt for the line's technician. Nothing of the
# bench, no DLL (the programs link statically), no test program.
install(TARGETS provar-cal provar-final RUNTIME DESTINATION . COMPONENT station)

# The texts are made with Windows line ends whatever the checkout did to them (Notepad, cmd.exe);
# the README names the server address and version of this build.
set(PROVAR_WINDOWS_TEXTS ${PROJECT_BINARY_DIR}/deploy/windows)
configure_file(deploy/windows/README.txt.in ${PROVAR_WINDOWS_TEXTS}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
foreach(text ProvarK4.cfg provar-cal.cmd provar-final.cmd)
  configure_file(deploy/windows/${text} ${PROVAR_WINDOWS_TEXTS}/${text} @ONLY NEWLINE_STYLE CRLF)
endforeach()
install(FILES ${PROVAR_WINDOWS_TEXTS}/README.txt ${PROVAR_WINDOWS_TEXTS}/ProvarK4.cfg
              ${PROVAR_WINDOWS_TEXTS}/provar-cal.cmd ${PROVAR_WINDOWS_TEXTS}/provar-final.cmd
        DESTINATION . COMPONENT station)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME provar-station)
set(CPACK_PACKAGE_VENDOR "Provar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_PACKAGE_FILE_NAME provar-station-${PROJECT_VERSION}-windows-x64)
set(CPACK_COMPONENTS_ALL station)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# One folder in the zip, named like it: unzipped, it is the station's working folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Symbols and debug information only make the programs larger on the station PC.
set(CPACK_STRIP_FILES ON)
include(CPack)
