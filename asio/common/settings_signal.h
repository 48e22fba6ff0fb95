// The control panel's side of the settings-change protocol.
#pragma once

namespace brk7 {

// Wakes the settings watcher of a listening ASIO driver. Creates nothing: with no driver listening
// (no presence marker) it does nothing at all.
void signalSettingsChanged() noexcept;

}  // namespace brk7
