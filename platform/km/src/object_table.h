// Handles of the simulated kernel: one process-wide table, like the kernel handle table.
#pragma once

#include <memory>

#include "km/types.h"

namespace sim {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual const char* TypeName() const = 0;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null when the handle is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Closes a handle; false when it was not open.
bool RemoveHandle(HANDLE handle);
size_t OpenHandleCount();

}  // namespace sim
