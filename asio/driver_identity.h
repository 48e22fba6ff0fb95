// What hosts know this driver by: its class identifier and its name. The simulator build of the
// DLL has an identity of its own, so that both can be registered side by side; each build links
// one definition.
#pragma once

#include <windows.h>

namespace brk7 {

// The class id, also the id of the driver's IASIO interface.
extern const CLSID CLSID_Brk7AsioDriver;
// The name getDriverName reports and channel names are made from; at most 31 characters.
extern const char kDriverName[];

}  // namespace brk7
