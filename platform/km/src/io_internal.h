// What the I/O manager's parts share inside the runtime: open-file accounting (io_manager.cpp)
// and the device interface registry (device_interfaces.cpp).
#pragma once

#include <string>

#include "km/io.h"

namespace sim::io_internal {

// A file object opened on (or closed from) `device`; deleting a device with open files is a
// bug check.
void CountOpenFile(PDEVICE_OBJECT device, bool opened);

// The physical device object whose enabled interface link is the longest prefix of `path`
// ending at a path component (compared case-insensitively), and the rest of the path, which
// becomes the file name; null when no enabled interface matches.
PDEVICE_OBJECT ResolveInterfacePath(const std::u16string& path, std::u16string* rest);

// Drops the interfaces and the identity of a device object being deleted.
void ForgetDevice(PDEVICE_OBJECT device);

}  // namespace sim::io_internal
