/*
 * Maps class ids to the create functions of this server through a fixed table.
 */
#include "class_table.h"

#include "itf_asio_driver.h"

namespace brk7 {
namespace {

const ClassTableEntry kClassTable[] = {
    {L"ItfAsioDriver", &CLSID_Brk7AsioDriver, &CItfAsioDriver::CreateInstance},
};

}  // namespace

// Searched in order; an unknown id gives null, which DllGetClassObject reports as
// CLASS_E_CLASSNOTAVAILABLE.
const ClassTableEntry* FindClass(REFCLSID clsid) noexcept {
    for (const ClassTableEntry& entry : kClassTable) {
        if (IsEqualCLSID(clsid, *entry.clsid)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace brk7
