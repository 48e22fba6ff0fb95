// What hosts know this driver by, and what stands behind its devices. Each build of the DLL links
// one definition: the deliverable reaches real devices; the simulator build has an identity of
// its own (so both can be registered side by side) and brings up the kernel driver with a virtual
// device in its own process.
#pragma once

#include <windows.h>

namespace brk7 {

// The class id, also the id of the driver's IASIO interface.
extern const CLSID CLSID_Brk7AsioDriver;
// The name getDriverName reports and channel names are made from; at most 31 characters.
extern const char kDriverName[];
// The same name as the entry in the machine's list of ASIO drivers, and the DLL's file name.
extern const wchar_t kDriverListName[];
extern const wchar_t kServerFileName[];

// Called before a class object is handed out; false when the devices cannot be reached at all.
bool StartDeviceBackend() noexcept;
// Whether COM may unload the DLL once no object is left.
bool DeviceBackendAllowsUnload() noexcept;

}  // namespace brk7
