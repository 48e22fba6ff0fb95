// The classes this server can create.
#pragma once

#include "com_object_base.h"

namespace brk7 {

// Returns a new object with no references, or null when none can be made.
using CreateObjectFn = INonDelegatingUnknown* (*)(IUnknown* outer);

struct ClassTableEntry {
    const wchar_t* name;
    const CLSID* clsid;
    CreateObjectFn create;
};

const ClassTableEntry* FindClass(REFCLSID clsid) noexcept;

}  // namespace brk7
