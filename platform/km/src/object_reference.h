// Objects a driver can hold by pointer, as ObReferenceObjectByHandle hands them out.
#pragma once

#include <memory>

#include "km/object_reference.h"
#include "object_table.h"

struct _OBJECT_TYPE {
    const char* name;
};

namespace sim {

class ReferencedObject : public KernelObject {
public:
    virtual POBJECT_TYPE ObjectType() const = 0;
    // What drivers see: the kernel structure inside the object, e.g. an ETHREAD.
    virtual PVOID Body() = 0;
};

// Hands out the first pointer reference to a new object, as the object manager does for objects
// a kernel call creates and returns by pointer (ObDereferenceObject releases it).
PVOID ReferenceNewObject(std::shared_ptr<ReferencedObject> object);

}  // namespace sim
