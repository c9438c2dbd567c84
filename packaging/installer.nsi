; The Windows installer of Corvane Station, made on Linux with NSIS's
; makensis. It installs for the current user only, without administrator
; rights, into the user's local programs folder. The build passes:
;   /DVERSION=<x.y.z> /DSTAGE=<folder with the files> /DOUTFILE=<installer>
;
; Besides the desktop program (the station with its tray icon) it ships the
; same program built for the console, pellion-station-console.exe, for the
; console flows: "Set up the scanner", "Enroll this station" and the batch
; file "Release or void a vial.bat" run it, each from a Start menu entry of
; its own. Windows gives a console program started from the Start menu or
; Explorer a window of its own, and typed into cmd it runs in that console.
;
; Files of a running program cannot be replaced or removed on Windows: both
; the installer and the uninstaller first ask every running copy of the
; station to quit (pellion-station-console.exe --quit-running, which asks as
; the tray's Quit does and waits), and go no further while one still runs.
;
; The uninstaller removes exactly what the installer put down. The station
; keeps what the user made beside the program (its settings file
; pellion-agent.json, the startup log pellion-station.log) and in the
; per-user folder pellion-agent (queue, ledger, logs); all of that stays, and
; so does the install folder while it holds any of it.

; A 64-bit installer for the 64-bit programs (and a wine without 32-bit support).
Target amd64-unicode
!include LogicLib.nsh
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Corvane Station"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneStation"
!define STARTMENU "$SMPROGRAMS\${PRODUCT}"
!define RELEASE_BAT "Release or void a vial.bat"
; Where a silent install or uninstall says why it stopped.
!define NOTES "$APPDATA\pellion-agent\installer.log"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Corvane"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ; Per user: the Start menu entry goes to this user's Start menu.
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Asks every running copy of the station to quit, with PROGRAM (a console
; build of the station), and waits for them. When one does not quit, an
; install or uninstall with its window asks to retry or cancel; a silent one
; writes why to ${NOTES} and ends with exit status 3. Either way nothing has
; been changed yet.
!macro QuitRunningStation PROGRAM VERB
  !define QRS_ID ${__LINE__}
  qrs_again_${QRS_ID}:
  DetailPrint "Asking a running Corvane Station to quit"
  nsExec::ExecToStack '"${PROGRAM}" --quit-running'
  Pop $0
  Pop $1
  DetailPrint "$1"
  ${If} $0 != 0
    ${If} ${Silent}
      CreateDirectory "$APPDATA\pellion-agent"
      FileOpen $2 "${NOTES}" a
      FileSeek $2 0 END
      FileWrite $2 "${PRODUCT} ${VERSION}: could not ${VERB}, because Corvane Station is still running and did not quit when asked (exit $0):$\r$\n$1$\r$\n"
      FileClose $2
      SetErrorLevel 3
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Corvane Station is still running and did not quit when asked, so it cannot ${VERB} yet.$\r$\n$\r$\nQuit it from its tray icon (right-click the icon, then Quit) and close any Corvane window (Set up the scanner, Release or void a vial, Enroll this station), then choose Retry.$\r$\n$\r$\n$1" IDRETRY qrs_again_${QRS_ID}
    DetailPrint "Stopped: Corvane Station is still running. Nothing was changed."
    SetErrorLevel 3
    Abort
  ${EndIf}
  !undef QRS_ID
!macroend

Section "Corvane Station"
  ; The new program asks: an older one installed here may not know how.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${STAGE}/pellion-station-console.exe"
  !insertmacro QuitRunningStation "$PLUGINSDIR\pellion-station-console.exe" "install"

  SetOutPath "$INSTDIR"
  File "${STAGE}/pellion-station.exe"
  File "${STAGE}/pellion-station-console.exe"
  File "${STAGE}/${RELEASE_BAT}"
  File "${STAGE}/pellion-mock.exe"
  File "${STAGE}/README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcuts start in the install folder (the current output folder).
  CreateDirectory "${STARTMENU}"
  CreateShortcut "${STARTMENU}\${PRODUCT}.lnk" "$INSTDIR\pellion-station.exe" "" "$INSTDIR\pellion-station.exe" 0
  CreateShortcut "${STARTMENU}\Set up the scanner.lnk" "$INSTDIR\pellion-station-console.exe" "setup" \
    "$INSTDIR\pellion-station.exe" 0
  CreateShortcut "${STARTMENU}\Release or void a vial.lnk" "$INSTDIR\${RELEASE_BAT}" "" "$INSTDIR\pellion-station.exe" 0
  CreateShortcut "${STARTMENU}\Enroll this station.lnk" "$INSTDIR\pellion-station-console.exe" "enroll" \
    "$INSTDIR\pellion-station.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Corvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pellion-station.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The logon task, when there is one, is removed by the station's own
; command, which knows the task's names (the current and the older one).
; Whether there is one is asked first: asked to remove a task that is not
; there, the program says it could not, and in the desktop build it says so
; in a box. In a silent uninstall no box may wait for a click, so there the
; same two tasks are deleted directly.
!macro HasTask NAME RESULT
  nsExec::ExecToStack 'schtasks /query /tn "${NAME}"'
  Pop ${RESULT}
  Pop $9
!macroend

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\pellion-station-console.exe"
    !insertmacro QuitRunningStation "$INSTDIR\pellion-station-console.exe" "uninstall"
  ${EndIf}

  !insertmacro HasTask "Corvane Station" $0
  !insertmacro HasTask "Pellion Station" $1
  ${If} $0 == 0
  ${OrIf} $1 == 0
    ${If} ${Silent}
      nsExec::ExecToLog 'schtasks /delete /tn "Corvane Station" /f'
      Pop $2
      nsExec::ExecToLog 'schtasks /delete /tn "Pellion Station" /f'
      Pop $2
    ${ElseIf} ${FileExists} "$INSTDIR\pellion-station.exe"
      ExecWait '"$INSTDIR\pellion-station.exe" --remove-autostart' $2
      DetailPrint "logon task removed (exit $2)"
    ${EndIf}
  ${EndIf}

  Delete "$INSTDIR\pellion-station.exe"
  Delete "$INSTDIR\pellion-station-console.exe"
  Delete "$INSTDIR\${RELEASE_BAT}"
  Delete "$INSTDIR\pellion-mock.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the user's settings and logs beside the program stay.
  RMDir "$INSTDIR"

  Delete "${STARTMENU}\${PRODUCT}.lnk"
  Delete "${STARTMENU}\Set up the scanner.lnk"
  Delete "${STARTMENU}\Release or void a vial.lnk"
  Delete "${STARTMENU}\Enroll this station.lnk"
  RMDir "${STARTMENU}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
