; The players' installer of GlenFallow Patcher, built by scripts/windows-release:
;   makensis -DVERSION=1.3 -DPUBLISHER=... -DFILES=files.nsh -DOUTFILE=Setup.exe
;            -DSIZE_KB=... [-DSIGN_CMD=authenticode-sign] installer.nsi
; FILES is generated from the release folder and the patcher's list of its own files
; (INSTALLATION_FILES), so what is installed and what the uninstaller removes are one list.
;
; Per user, no administrator rights. It installs into the game folder named by the patcher's
; settings when gh.exe is there, else into %LOCALAPPDATA%\Programs\GlenFallow Patcher; over an
; existing installation it updates that one in place. /S installs silently, /D=folder chooses
; the folder. The uninstaller removes the listed files, patcher-update\ and patcher-preload\
; (never following a link out of them), the shortcuts and the uninstall entry, and nothing
; else: never gh.exe, a game file or a player's file. While anything of the patcher stays, the
; entry and the uninstaller stay too, and the uninstaller names what stayed.

; 64-bit like the patcher it installs (Qt 6 runs on 64-bit Windows only); also what Wine
; without its 32-bit half runs.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user
; Players look for "Setup" in the name. The manifest's requestedExecutionLevel (asInvoker)
; keeps Windows' installer detection, and the shims it warns of, off.
!pragma warning disable 9000

!include MUI2.nsh
!include LogicLib.nsh
!include WinMessages.nsh
!include FileFunc.nsh

!ifndef VERSION | FILES | OUTFILE | PUBLISHER | SIZE_KB
  !error "give VERSION, FILES, OUTFILE, PUBLISHER and SIZE_KB"
!endif

!define APP "GlenFallow Patcher"
!define EXE "GlenFallowPatcher.exe"
!define UNINSTALLER "GlenFallowPatcher-Uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\GlenFallowPatcher"
!define SETTINGS_DIR "$APPDATA\GlenFallowPatcher"
; Error level of a run that failed: silent runs report it to the publisher's tooling.
!define FAILED 2

!include "${FILES}"

Name "${APP}"
OutFile "${OUTFILE}"
Caption "${APP} ${VERSION} Setup"
UninstallCaption "${APP} Uninstall"
BrandingText "${APP} ${VERSION}"
; No InstallDir: an empty $INSTDIR in .onInit means no /D= was given.
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "0.0.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_CMD
  ; The uninstaller is written at install time from data inside the installer: it is signed
  ; here, before it goes in.
  !uninstfinalize '"${SIGN_CMD}" "%1"' = 0
!endif

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP}"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Install ${APP} into the game folder (where gh.exe is) or into a folder of its own. The game's files, your settings and your macros are never touched."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var failed  ; the files the uninstaller could not remove, one a line

; ---- a running patcher -------------------------------------------------------------------
; A running program's file can't be replaced or removed: ask the window to close (it ends at
; once, even mid-download: the next run resumes), wait for it, and ask the player when it
; stays. A silent run gives up after the wait.
!macro CLOSE_PATCHER un
Function ${un}close_patcher
  Push $0
  Push $1
  Push $2
  StrCpy $1 0
  check:
    StrCpy $2 ""
    ${If} ${FileExists} "$INSTDIR\${EXE}"
      ClearErrors
      FileOpen $0 "$INSTDIR\${EXE}" a
      ${If} ${Errors}
        StrCpy $2 "$INSTDIR\${EXE}"
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    ${If} $2 == ""
    ${AndIf} ${FileExists} "$INSTDIR\gfpatcher-cli.exe"
      ClearErrors
      FileOpen $0 "$INSTDIR\gfpatcher-cli.exe" a
      ${If} ${Errors}
        StrCpy $2 "$INSTDIR\gfpatcher-cli.exe"
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    StrCmp $2 "" done
    ${If} $1 == 0
      DetailPrint "${APP} is running: asking it to close"
      FindWindow $0 "" "${APP}"
      ${If} $0 <> 0
        SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
      ${EndIf}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 < 60
      Sleep 500
      Goto check
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP} is still running ($2).$\r$\n$\r$\nClose it, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${FAILED}
    Abort "${APP} is still running ($2); nothing was changed."
  retry:
    StrCpy $1 1
    Goto check
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_PATCHER ""
!insertmacro CLOSE_PATCHER "un."

; ---- the default folder ---------------------------------------------------------------------
; game_folder: the game folder the patcher's settings name ("install_dir"), on the stack, or ""
; when there is none, it holds no gh.exe, or the settings can't be read. The settings file is
; JSON written by the patcher with every non-ASCII letter as a \u escape.
Function game_folder
  Push $0  ; file handle
  Push $1  ; line
  Push $2  ; position
  Push $3  ; character
  Push $4  ; result
  Push $5
  StrCpy $4 ""
  ClearErrors
  FileOpen $0 "${SETTINGS_DIR}\settings.json" r
  IfErrors none
  next_line:
    ClearErrors
    FileRead $0 $1
    IfErrors close
    ; Find "install_dir" in the line.
    StrCpy $2 0
    find:
      StrCpy $3 $1 13 $2
      StrCmp $3 "" next_line
      StrCmp $3 '"install_dir"' found
      IntOp $2 $2 + 1
      Goto find
    found:
    IntOp $2 $2 + 13
    ; Past blanks and the colon to the opening quote.
    skip:
      StrCpy $3 $1 1 $2
      IntOp $2 $2 + 1
      StrCmp $3 " " skip
      StrCmp $3 "$\t" skip
      StrCmp $3 ":" skip
      StrCmp $3 '"' value
      Goto close
    value:
      StrCpy $3 $1 1 $2
      IntOp $2 $2 + 1
      StrCmp $3 "" bad
      StrCmp $3 '"' close
      StrCmp $3 "\" escape
      StrCpy $4 "$4$3"
      Goto value
    escape:
      StrCpy $3 $1 1 $2
      IntOp $2 $2 + 1
      StrCmp $3 "u" unicode
      StrCmp $3 "\" plain
      StrCmp $3 "/" plain
      StrCmp $3 '"' plain
      Goto bad  ; a control character: no folder name holds one
    plain:
      StrCpy $4 "$4$3"
      Goto value
    unicode:
      StrCpy $5 $1 4 $2
      IntOp $2 $2 + 4
      StrLen $3 $5
      IntCmp $3 4 0 bad bad
      IntFmt $3 "%c" "0x$5"
      StrCpy $4 "$4$3"
      Goto value
  bad:
    StrCpy $4 ""
  close:
    FileClose $0
  none:
  ${If} $4 != ""
  ${AndIfNot} ${FileExists} "$4\gh.exe"
    StrCpy $4 ""
  ${EndIf}
  StrCpy $0 $4
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  ; /D= wins; then an installation there is (updated in place); then the game folder.
  ${If} $INSTDIR == ""
    ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\${EXE}"
      StrCpy $INSTDIR $0
    ${Else}
      Call game_folder
      Pop $0
      ${If} $0 != ""
        StrCpy $INSTDIR $0
      ${Else}
        StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${APP}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---- install -----------------------------------------------------------------------------
Section "${APP}" sec_app
  SectionIn RO
  SetShellVarContext current
  Call close_patcher
  SetOverwrite on
  !insertmacro GF_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  ; Of the installation's own files only: in a game folder the folder's size is the game's.
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "Desktop shortcut" sec_desktop
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  CreateShortcut "$DESKTOP\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
SectionEnd

; ---- uninstall ---------------------------------------------------------------------------
; Removes one file of the installation, noting it when it stays (held open, read-only).
!macro GF_REMOVE rel
  ClearErrors
  Delete "$INSTDIR\${rel}"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "$INSTDIR\${rel}"
    DetailPrint "Could not remove $INSTDIR\${rel}"
    StrCpy $failed "$failed$\r$\n$INSTDIR\${rel}"
  ${EndIf}
!macroend

; un.remove_tree PATH (on the stack): removes PATH and what it holds, noting in $failed what
; stays. A link or junction (a reparse point) is removed as an entry of its own and never
; entered: what it leads to is someone else's, never the patcher's.
Function un.remove_tree
  Exch $0  ; the path
  Push $1  ; find handle
  Push $2  ; a name in the folder
  Push $3  ; attributes
  Push $4
  Push $5  ; $failed's length before, to name only what stays of its own accord
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r3'
  ${If} $3 <> -1
    StrLen $5 $failed
    IntOp $4 $3 & 0x400
    ${If} $4 <> 0
      IntOp $4 $3 & 0x10
      ${If} $4 <> 0
        RMDir "$0"
      ${Else}
        Delete "$0"
      ${EndIf}
    ${Else}
      IntOp $4 $3 & 0x10
      ${If} $4 <> 0
        FindFirst $1 $2 "$0\*.*"
        ${DoWhile} $2 != ""
          ${If} $2 != "."
          ${AndIf} $2 != ".."
            Push "$0\$2"
            Call un.remove_tree
          ${EndIf}
          FindNext $1 $2
        ${Loop}
        FindClose $1
        RMDir "$0"
      ${Else}
        Delete "$0"
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::GetFileAttributesW(w r0) i .r3'
    StrLen $4 $failed
    ${If} $3 <> -1
    ${AndIf} $4 == $5
      DetailPrint "Could not remove $0"
      StrCpy $failed "$failed$\r$\n$0"
    ${EndIf}
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "un.${APP}" sec_un_app
  SectionIn RO
  SetShellVarContext current
  StrCpy $failed ""
  Call un.close_patcher
  !insertmacro GF_REMOVE_FILES
  ; What the patcher staged while updating itself and what it pre-loaded of the game's next
  ; release: its own folders, never a game's.
  Push "$INSTDIR\patcher-update"
  Call un.remove_tree
  Push "$INSTDIR\patcher-preload"
  Call un.remove_tree
  ; The uninstaller stays while something else does, so its entry still works for another try.
  ${If} $failed == ""
    !insertmacro GF_REMOVE "${UNINSTALLER}"
  ${EndIf}
  ; Folders only when nothing else is in them: in a game folder they are the game's too.
  !insertmacro GF_REMOVE_DIRS
  RMDir "$INSTDIR"

  ; The shortcuts the installer made.
  ${If} ${FileExists} "$SMPROGRAMS\${APP}.lnk"
    Delete "$SMPROGRAMS\${APP}.lnk"
  ${EndIf}
  ${If} ${FileExists} "$DESKTOP\${APP}.lnk"
    Delete "$DESKTOP\${APP}.lnk"
  ${EndIf}

  ${If} $failed != ""
    ; The entry stays, so the player can run the uninstaller again once the files are free.
    SetErrorLevel ${FAILED}
    MessageBox MB_OK|MB_ICONEXCLAMATION "These files of ${APP} could not be removed (a program may hold them open):$failed$\r$\n$\r$\nClose that program and uninstall again, or remove them yourself." /SD IDOK
  ${Else}
    ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
      DeleteRegKey HKCU "${UNINST_KEY}"
    ${EndIf}
  ${EndIf}
SectionEnd

; Removes one of the patcher's files in the settings folder, noting it when it stays.
!macro GF_REMOVE_SETTINGS name
  ClearErrors
  Delete "${SETTINGS_DIR}\${name}"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "${SETTINGS_DIR}\${name}"
    DetailPrint "Could not remove ${SETTINGS_DIR}\${name}"
    SetErrorLevel ${FAILED}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Could not remove ${SETTINGS_DIR}\${name} (a program may hold it open)." /SD IDOK
  ${EndIf}
!macroend

; Unticked by default, and so kept by a silent uninstall.
Section /o "un.Also remove my settings and the support log" sec_un_settings
  SetShellVarContext current
  !insertmacro GF_REMOVE_SETTINGS "settings.json"
  !insertmacro GF_REMOVE_SETTINGS "settings.json.bad"
  !insertmacro GF_REMOVE_SETTINGS "gfpatcher.log"
  RMDir "${SETTINGS_DIR}"
SectionEnd
