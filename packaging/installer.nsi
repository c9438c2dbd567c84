; The Windows installer of Corvane Station, made on Linux with NSIS's
; makensis. It installs for the current user only, without administrator
; rights, into the user's local programs folder. The build passes:
;   /DVERSION=<x.y.z> /DSTAGE=<folder with the files> /DOUTFILE=<installer>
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

Section "Corvane Station"
  SetOutPath "$INSTDIR"
  File "${STAGE}/pellion-station.exe"
  File "${STAGE}/pellion-mock.exe"
  File "${STAGE}/README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${STARTMENU}"
  CreateShortcut "${STARTMENU}\${PRODUCT}.lnk" "$INSTDIR\pellion-station.exe" "" "$INSTDIR\pellion-station.exe" 0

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
  Delete "$INSTDIR\pellion-mock.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the user's settings and logs beside the program stay.
  RMDir "$INSTDIR"

  Delete "${STARTMENU}\${PRODUCT}.lnk"
  RMDir "${STARTMENU}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
