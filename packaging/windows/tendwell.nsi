; The Windows installer of Tendwell: per user, no administrator rights.
; Installs the bundle (Tendwell.exe with its DLLs and plugins) into
; %LOCALAPPDATA%\Programs\Tendwell, adds a Start-menu shortcut and an entry in
; the list of installed programs, and an uninstaller that removes all of it.
; Built by `make package-windows` (cmake/TendwellPackage.cmake) with:
;   makensis -DVERSION=1.2.3 -DBUNDLE=<folder> -DFILES=<files.nsh> -DOUTFILE=<setup.exe>
;            -DHOMEPAGE=<url> "-DMAINTAINER=<name <address>>" tendwell.nsi
; FILES lists the bundle's files and folders (UNINSTALL_FILES and
; UNINSTALL_FOLDERS macros), so that the uninstaller removes exactly those.
; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | BUNDLE | FILES | OUTFILE | HOMEPAGE | MAINTAINER
  !error "VERSION, BUNDLE, FILES, OUTFILE, HOMEPAGE and MAINTAINER must be defined"
!endif
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tendwell"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Tendwell"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tendwell"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${BUNDLE}/../tendwell.ico"
UninstallIcon "${BUNDLE}/../tendwell.ico"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Tendwell"
VIAddVersionKey "CompanyName" "Vesmark"
VIAddVersionKey "FileDescription" "Tendwell installer"
VIAddVersionKey "LegalCopyright" "Vesmark"
VIAddVersionKey "Comments" "${HOMEPAGE}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

; A running Tendwell.exe cannot be replaced: the user is asked to close it
; (Exit in its menu) and to try again. Cancel, and a silent install (/S) while it
; runs, change nothing and end with exit code 2. Settings and watch lists live in
; the user's data folder, not here: an upgrade keeps them.
Function CloseRunningTendwell
  IfFileExists "$INSTDIR\Tendwell.exe" 0 done
  retry:
    ClearErrors
    FileOpen $0 "$INSTDIR\Tendwell.exe" a
    IfErrors 0 free
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Tendwell is running. Choose Exit in its menu (or in its tray icon's menu), then Retry." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "Tendwell is running; nothing was changed"
  free:
    FileClose $0
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Tendwell"
  Call CloseRunningTendwell
  SetOutPath "$INSTDIR"
  File /r "${BUNDLE}/*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tendwell.lnk" "$INSTDIR\Tendwell.exe" "" "$INSTDIR\Tendwell.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tendwell"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vesmark"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Contact" "${MAINTAINER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tendwell.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; A running Tendwell.exe cannot be removed: say so and stop, changing nothing,
  ; with exit code 2 (0 once everything is removed). Only an uninstaller run in
  ; place and waited for gives its exit code to the caller:
  ;   Uninstall.exe /S _?=<installation folder>
  ClearErrors
  FileOpen $0 "$INSTDIR\Tendwell.exe" a
  IfErrors 0 +4
    MessageBox MB_OK|MB_ICONSTOP "Tendwell is running. Choose Exit in its menu, then uninstall again." /SD IDOK
    SetErrorLevel 2
    Abort "Tendwell is running; nothing was removed"
  FileClose $0

  ; The start-at-logon value, when it starts this copy.
  ReadRegStr $0 HKCU "${RUN_KEY}" "Tendwell"
  StrCmp $0 '"$INSTDIR\Tendwell.exe"' 0 +2
    DeleteRegValue HKCU "${RUN_KEY}" "Tendwell"

  !insertmacro UNINSTALL_FILES
  ; The event log that Tendwell writes next to itself.
  RMDir /r "$INSTDIR\logs"
  Delete "$INSTDIR\Uninstall.exe"
  !insertmacro UNINSTALL_FOLDERS
  RMDir "$INSTDIR"
  ; Run in place (_?=), this very program is Uninstall.exe and cannot delete
  ; itself: a command shell does once it has ended.
  ; (It works outside the folder, which it could not remove while inside it.)
  IfFileExists "$INSTDIR\Uninstall.exe" 0 +3
    SetOutPath "$TEMP"
    ExecShell "" "$SYSDIR\cmd.exe" '/c ping -n 3 127.0.0.1 >nul & del /f /q "$INSTDIR\Uninstall.exe" & rmdir "$INSTDIR"' SW_HIDE
  SetErrorLevel 0
  Delete "$SMPROGRAMS\Tendwell.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
