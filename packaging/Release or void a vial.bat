@echo off
rem Release or void a vial: the console session of Corvane Station that reads
rem a returned vial's chip, shows what it is linked to and releases or voids it.
rem Typed into a console it runs there; started from the Start menu or
rem Explorer it has a window of its own, kept open at the end until a key is
rem pressed so that the summary can be read. Arguments are passed on to the
rem station program.
setlocal
"%~dp0pellion-station-console.exe" --sim --release %*
set status=%ERRORLEVEL%
rem A window made for this file alone names it in its command line.
echo %CMDCMDLINE% | find /i "%~nx0" >nul && pause
exit /b %status%
