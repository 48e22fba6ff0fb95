// Names of the USB audio terminal types, for reports.
#pragma once

#include <cstdint>
#include <string>

namespace brk7sim {

// "Speaker", "Line connector", ...; empty for a type the class documents do not name.
std::string TerminalTypeName(uint32_t terminalType);

}  // namespace brk7sim
