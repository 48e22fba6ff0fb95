// The checks the operating system's kernel streaming layer makes on a filter description before
// it builds a filter from it: pin and node tables, data ranges, node types, connections.
#pragma once

#include <string>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

// Every problem found, one readable line each; empty when the description is sound.
std::vector<std::string> CheckFilterDescriptor(const PCFILTER_DESCRIPTOR& descriptor);

}  // namespace sim::portcls
