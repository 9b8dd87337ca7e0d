@echo off
rem Starts provar-final.exe in this folder, its working folder, with this PC's settings.
rem To use a setting, remove "rem " in front of its "set" line and put in the value.
rem A value set here wins over one made with setx. Arguments are passed on (--version).
rem See README.txt.
setlocal
pushd "%~dp0"

rem The device's USB bridge, address:port.
rem set BRX_USB=127.0.0.1:5020
rem The factory test server, when it is not the address built into the program.
rem set PROVAR_SERVER_ADDRESS=10.4.0.2

provar-final.exe %*
exit /b %ERRORLEVEL%
