; The KR-7 installer: the kernel driver's package, the ASIO driver and, when the build has it, the
; control panel. Silent with /S; the uninstaller takes back every file, key and registration the
; installer made, and nothing else.
;
;   makensis -DVERSION=w.x.y.z -DSTAGE=DIR -DOUTFILE=FILE -DNAMES=FILE [-DPANEL=FILE]
;            [-DSIGN_TOOL=SCRIPT -DSIGN_CERT=FILE -DSIGN_KEY=FILE] brk7setup.nsi
;
; STAGE holds driver\brk7audio.inf, .sys and .cat and brk7asio.dll; PANEL is the control panel
; program. NAMES is the generated header with the driver's registry names. With SIGN_TOOL the
; uninstaller is signed as makensis writes it.

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh
!include "${NAMES}"

!define PRODUCT "Brennic KR-7 Driver"
!define PUBLISHER "Brennic"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Read by the ASIO driver to start the control panel.
!define SETUP_KEY "SOFTWARE\Brennic\KR-7 Driver Setup"
!define BRENNIC_KEY "SOFTWARE\Brennic"
; Created by the ASIO driver's registration when no other ASIO driver made it before.
!define ASIO_LIST_KEY "SOFTWARE\ASIO"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Brennic KR-7 Control Panel"
!define PANEL_EXE "brk7asiocpl.exe"
; SetupCopyOEMInfW: source media is a path; only look up an INF already in the INF folder.
!define SPOST_PATH 1
!define SP_COPY_NOOVERWRITE 0x8
!define ERROR_FILE_EXISTS 80
!define SUOI_FORCEDELETE 1
; The system's catalogue database of driver packages.
!define DRIVER_CATALOGS "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Brennic\KR-7 Driver"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_TOOL
  !uninstfinalize 'bash "${SIGN_TOOL}" "${SIGN_CERT}" "${SIGN_KEY}" "%1"'
!endif

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Fails the installation: the message goes to the user (to the log only when silent) and the
; process ends with exit code 2.
!macro Fail MESSAGE
  DetailPrint "${MESSAGE}"
  MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; Records in the uninstall key whether KEY was absent before this product was first installed,
; so that the uninstaller removes it only if it made it. A reinstall keeps the first record.
!macro RememberWhetherKeyIsNew KEY RECORD
  ClearErrors
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "${RECORD}"
  ${If} ${Errors}
    ClearErrors
    EnumRegKey $0 HKLM "${KEY}" 0
    ${If} ${Errors}
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${RECORD}" 1
    ${Else}
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${RECORD}" 0
    ${EndIf}
  ${EndIf}
  ClearErrors
!macroend

; Removes KEY if the installer recorded it as its own and nothing else lives in it now.
!macro RemoveKeyIfOwnAndEmpty KEY RECORD
  ClearErrors
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "${RECORD}"
  ${IfNot} ${Errors}
  ${AndIf} $0 = 1
    DeleteRegKey /ifempty HKLM "${KEY}"
  ${EndIf}
  ClearErrors
!macroend

!macro QuitPanel
  ${If} ${FileExists} "$INSTDIR\${PANEL_EXE}"
    ; The running instance is asked to exit; the request returns before it has.
    ExecWait '"$INSTDIR\${PANEL_EXE}" quit'
  ${EndIf}
!macroend

; Takes the staged INF NAME (oemN.inf) out of the driver store: with pnputil, whose further
; PNPUTIL_OPTIONS may take it off the devices too, or with the setup API. Uses $R0 to $R2.
!macro RemoveStagedInf NAME PNPUTIL_OPTIONS
  ${If} ${FileExists} "$SYSDIR\pnputil.exe"
    nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /delete-driver "${NAME}" ${PNPUTIL_OPTIONS}'
    Pop $R0
  ${Else}
    System::Call 'setupapi::SetupUninstallOEMInfW(w "${NAME}", i ${SUOI_FORCEDELETE}, p 0) i .R0 ?e'
    Pop $R1
    ${If} $R0 = 0
      DetailPrint "The driver package ${NAME} could not be removed (error $R1)."
    ${EndIf}
    ; The INF's precompiled form and its catalogue carry the INF's name. Where the call above
    ; leaves them behind, they go here.
    StrCpy $R1 "${NAME}" -4
    Delete "$WINDIR\inf\$R1.pnf"
    System::Call 'wintrust::CryptCATAdminAcquireContext(*p .R2, g "${DRIVER_CATALOGS}", i 0) i .R0'
    ${If} $R0 <> 0
      System::Call 'wintrust::CryptCATAdminRemoveCatalog(p R2, w "$R1.cat", i 0)'
      System::Call 'wintrust::CryptCATAdminReleaseContext(p R2, i 0)'
    ${EndIf}
  ${EndIf}
!macroend

; Stages the driver package in the system's driver store and installs it on every device that
; matches: pnputil where the system has it, the setup API's copy into the INF folder otherwise.
; The name the system gave the INF (oemN.inf) goes to the uninstall key for the uninstaller.
Function InstallDriverPackage
  ${If} ${FileExists} "$SYSDIR\pnputil.exe"
    nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\brk7audio.inf" /install'
    Pop $0
    ; 3010: installed, a restart completes it.
    ${If} $0 != 0
    ${AndIf} $0 != 3010
      !insertmacro Fail "pnputil could not install the driver package (exit code $0)."
    ${EndIf}
  ${Else}
    System::Call 'setupapi::SetupCopyOEMInfW(w "$INSTDIR\driver\brk7audio.inf", p 0, i ${SPOST_PATH}, i 0, p 0, i 0, p 0, p 0) i .r0 ?e'
    Pop $1
    ${If} $0 = 0
      !insertmacro Fail "The driver package could not be copied to the system (error $1)."
    ${EndIf}
  ${EndIf}
  ; With SP_COPY_NOOVERWRITE the call only reports the INF the system already holds for ours.
  System::Call 'setupapi::SetupCopyOEMInfW(w "$INSTDIR\driver\brk7audio.inf", p 0, i ${SPOST_PATH}, i ${SP_COPY_NOOVERWRITE}, w .r2, i ${NSIS_MAX_STRLEN}, p 0, p 0) i .r0 ?e'
  Pop $1
  ${If} $1 != ${ERROR_FILE_EXISTS}
    !insertmacro Fail "The system does not hold the driver package after installing it (error $1)."
  ${EndIf}
  ${GetFileName} $2 $2
  ; An earlier version's package, now replaced on the devices, leaves the driver store.
  ReadRegStr $3 HKLM "${UNINSTALL_KEY}" "DriverPackageInf"
  ${If} $3 != ""
  ${AndIf} $3 != $2
    !insertmacro RemoveStagedInf $3 ""
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DriverPackageInf" $2
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetRegView 64
  !insertmacro QuitPanel

  ; The records come first: the product's own registrations below create these keys.
  !insertmacro RememberWhetherKeyIsNew "${ASIO_LIST_KEY}" "CreatedAsioListKey"
  !insertmacro RememberWhetherKeyIsNew "${BRENNIC_KEY}" "CreatedBrennicKey"
  ${GetParent} "$INSTDIR" $1
  ClearErrors
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedParentFolder"
  ${If} ${Errors}
    ${If} ${FileExists} "$1\*.*"
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedParentFolder" 0
    ${Else}
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedParentFolder" 1
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR\driver"
  File "${STAGE}\driver\brk7audio.inf"
  File "${STAGE}\driver\brk7audio.sys"
  File "${STAGE}\driver\brk7audio.cat"
  SetOutPath "$INSTDIR"
  File "${STAGE}\brk7asio.dll"
!ifdef PANEL
  File "/oname=${PANEL_EXE}" "${PANEL}"
!endif

  ; The uninstaller exists before anything can fail, so a broken installation can be removed.
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call InstallDriverPackage

  ; The 64-bit DLL registers itself: the class key and its entry in the system's ASIO list.
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\brk7asio.dll"' $0
  ${If} $0 != 0
    !insertmacro Fail "The ASIO driver could not be registered (regsvr32 exit code $0)."
  ${EndIf}

!ifdef PANEL
  WriteRegStr HKLM "${SETUP_KEY}" "ControlPanel" "$INSTDIR\${PANEL_EXE}"
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${PANEL_EXE}" nodialog'
!endif
SectionEnd

; Takes the driver package out of the driver store, and off every device that uses it.
Function un.RemoveDriverPackage
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DriverPackageInf"
  ${If} $0 != ""
    !insertmacro RemoveStagedInf $0 "/uninstall /force"
  ${EndIf}
  ; The device installation made the service; it goes with the package.
  ClearErrors
  EnumRegKey $1 HKLM "SYSTEM\CurrentControlSet\Services\${DRIVER_SERVICE}" 0
  ${IfNot} ${Errors}
    nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${DRIVER_SERVICE}'
    Pop $1
  ${EndIf}
  ClearErrors
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro QuitPanel

  ; The panel's registrations are the product's own whether or not this version carries it.
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKLM "${SETUP_KEY}"

  ${If} ${FileExists} "$INSTDIR\brk7asio.dll"
    ExecWait '"$SYSDIR\regsvr32.exe" /u /s "$INSTDIR\brk7asio.dll"' $0
  ${EndIf}
  Call un.RemoveDriverPackage
  ; Written by the driver package's installation on a device, with the defaults.
  DeleteRegKey HKLM "${DRIVER_PERFORMANCE_KEY}"

  ; The panel may take a moment to exit after the quit request.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${PANEL_EXE}"
    ${IfNot} ${Errors}
    ${OrIf} $1 >= 20
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${Loop}
  Delete /REBOOTOK "$INSTDIR\${PANEL_EXE}"
  Delete "$INSTDIR\brk7asio.dll"
  Delete "$INSTDIR\driver\brk7audio.inf"
  Delete "$INSTDIR\driver\brk7audio.sys"
  Delete "$INSTDIR\driver\brk7audio.cat"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\driver"
  ; Goes at the next restart if the panel could not be deleted above.
  RMDir /REBOOTOK "$INSTDIR"
  ClearErrors
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedParentFolder"
  ${IfNot} ${Errors}
  ${AndIf} $0 = 1
    ${GetParent} "$INSTDIR" $1
    RMDir "$1"
  ${EndIf}

  !insertmacro RemoveKeyIfOwnAndEmpty "${ASIO_LIST_KEY}" "CreatedAsioListKey"
  !insertmacro RemoveKeyIfOwnAndEmpty "${BRENNIC_KEY}" "CreatedBrennicKey"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
