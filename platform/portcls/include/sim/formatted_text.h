// printf-style formatting into a std::string, with the compiler checking the arguments: the
// messages the stand-ins print and keep about what a driver did.
#pragma once

#include <string>

#include "km/types.h"

namespace sim {

std::string FormattedText(const char* format, ...) SIM_PRINTF_FORMAT(1, 2);

}  // namespace sim
