// Starting the control panel program on the host's request.
#pragma once

namespace brk7 {

inline constexpr wchar_t kSetupKeyPath[] = L"SOFTWARE\\Brennic\\KR-7 Driver Setup";
inline constexpr wchar_t kControlPanelValue[] = L"ControlPanel";

// Starts the program whose full path the installer stored in the machine-wide setup key, with no
// arguments and a console of its own, and does not wait for it. True if a process was started.
bool LaunchControlPanel() noexcept;

}  // namespace brk7
