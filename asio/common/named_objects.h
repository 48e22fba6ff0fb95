// Names of the kernel objects shared by the ASIO driver and the control panel. Names starting with
// "Global\" live in the global namespace, the others in the namespace of the caller's logon session.
#pragma once

namespace brk7 {

// Serialises every read and change of the shared settings and of the driver's state.
inline constexpr wchar_t kDriverMutexName[] = L"Global\\{5F1AEA0A-E7CF-463F-9C77-32A336B9C583}";
// Exists while an ASIO host holds the driver; its creator owns it.
inline constexpr wchar_t kOwnershipMutexName[] = L"Global\\{77BE5ECB-F10A-4F04-AFEC-123092E69C4F}";
// Held by the driver for the whole life of an initialised driver object.
inline constexpr wchar_t kHostActivityMutexName[] = L"Global\\{326B66CD-9B2F-4D19-8B14-E58484FC8D75}";
// Manual reset; set while a host holds the two mutexes above.
inline constexpr wchar_t kHostActiveEventName[] = L"Global\\{24A14041-8123-4AF9-A78B-50C2D3426ACA}";
// Manual reset; exists while a driver listens for settings changes, set while its watcher runs.
inline constexpr wchar_t kPresenceMarkerName[] = L"{85B80F61-79A3-46C8-9E77-E2EFC06F4E3C}0";
// Auto reset; the control panel sets it after each successful settings write.
inline constexpr wchar_t kSettingsChangedEventName[] = L"{85B80F61-79A3-46C8-9E77-E2EFC06F4E3C}1";

}  // namespace brk7
