// The subdevice names the kernel driver can register, asked of the driver's own code.
#pragma once

#include <string>
#include <vector>

namespace package_test {

// The name the driver gives each rate it knows (every PCM rate, every DSD word rate, and 0 for a
// device without a fixed rate), as UTF-16 text; rates without a name are left out.
std::vector<std::u16string> DriverSubdeviceNames();

}  // namespace package_test
