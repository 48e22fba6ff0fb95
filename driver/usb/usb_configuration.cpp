// The configuration and interface model: the select-configuration request, the table of stored
// interface information (one copy of the bus driver's answer per interface), alternate settings
// and pipe look-up.
#include "usb_client.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

// Passed as class, subclass and protocol, so that only the interface number and the alternate
// setting decide the parser's match.
constexpr LONG kAnyValue = -1;  // interface class, subclass or protocol: any

// A select-interface URB with room for `pipes` pipes. (GET_SELECT_INTERFACE_REQUEST_SIZE computes
// pipes - 1 in the argument's type, which for a 32-bit 0 is 4 G instead of -1.)
SIZE_T SelectInterfaceUrbBytes(SIZE_T pipes) {
    return FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
}

}  // namespace

void CUSBCL::AcquireTableLock() {
    KeWaitForSingleObject(&m_tableLock, Executive, KernelMode, FALSE, nullptr);
}

void CUSBCL::ReleaseTableLock() { KeReleaseMutex(&m_tableLock, FALSE); }

// Frees each slot's copy, then the slot array, and always leaves the table null and empty, so it
// can run again or on an object that was never configured.
void CUSBCL::FreeInterfaceTable() {
    if (m_interfaces != nullptr) {
        for (LONG slot = 0; slot < m_interfaceCount; ++slot) {
            if (m_interfaces[slot] != nullptr) ExFreePoolWithTag(m_interfaces[slot], kDriverPoolTag);
        }
        ExFreePoolWithTag(m_interfaces, kDriverPoolTag);
    }
    m_interfaces = nullptr;
    m_interfaceCount = 0;
}

// Searches interface numbers 0 to bNumInterfaces - 1 for alternate setting 0. With bNumInterfaces
// 3, where number 1 has no setting 0, entries 0 and 1 hold interfaces 0 and 2, *count is 2, and
// zeroed entry 2 ends the list.
PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(PULONG count) {
    PAGED_CODE();
    *count = 0;
    if (m_configurationDescriptor == nullptr) return nullptr;
    const ULONG interfaces = m_configurationDescriptor->bNumInterfaces;
    const SIZE_T bytes = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (list == nullptr) return nullptr;
    RtlZeroMemory(list, bytes);  // the entry after the last one found terminates the list
    ULONG entries = 0;
    for (ULONG number = 0; number < interfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            m_configurationDescriptor, m_configurationDescriptor, LONG(number), 0, kAnyValue,
            kAnyValue, kAnyValue);
        if (descriptor != nullptr) list[entries++].InterfaceDescriptor = descriptor;
    }
    *count = entries;
    return list;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG count) {
    PAGED_CODE();
    // The client library builds the URB from the list and points each entry's Interface at the
    // interface information inside that URB. The bus driver fills those entries in when the
    // request completes.
    PURB urb = USBD_CreateConfigurationRequestEx(m_configurationDescriptor, interfaceList);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrb(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    // The handle is kept even if storing the interfaces fails below; SelectAlternate sends it with
    // every alternate-setting request.
    m_configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

    AcquireTableLock();
    // A repeated selection replaces the whole table.
    FreeInterfaceTable();
    // At least one slot: an empty selection still has a table, which says "configured".
    const SIZE_T tableBytes = SIZE_T(count == 0 ? 1 : count) * sizeof(PUSBD_INTERFACE_INFORMATION);
    m_interfaces = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(g_driver.poolType, tableBytes, kDriverPoolTag));
    if (m_interfaces == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(m_interfaces, tableBytes);
        m_interfaceCount = LONG(count);
        // StoreInterface takes the table lock again; a kernel mutex may be acquired recursively.
        for (ULONG slot = 0; slot < count && NT_SUCCESS(status); ++slot) {
            // Slot i stores the answer for interfaceList[i]. The copies must be taken before the
            // URB they point into is freed below.
            status = StoreInterface(slot, interfaceList[slot].Interface);
        }
        // A partly stored table is dropped whole, so after a failure SelectAlternate and FindPipe
        // see no table.
        if (!NT_SUCCESS(status)) FreeInterfaceTable();
    }
    ReleaseTableLock();
    ExFreePool(urb);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(210, "storing the interfaces failed: 0x%08X", ULONG(status));
    return status;
}

// Copies info->Length bytes, which cover the interface header and its pipe array. If the
// allocation fails, the slot is left null, and SelectAlternate then reports STATUS_UNSUCCESSFUL
// when it reaches that slot.
NTSTATUS CUSBCL::StoreInterface(ULONG slot, const USBD_INTERFACE_INFORMATION* info) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    AcquireTableLock();
    // Rechecks the table under the lock, because SelectAlternate calls this after releasing the
    // lock, and a new configuration may have replaced the table meanwhile.
    if (m_interfaces == nullptr || slot >= ULONG(m_interfaceCount)) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        if (m_interfaces[slot] != nullptr) ExFreePoolWithTag(m_interfaces[slot], kDriverPoolTag);
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(g_driver.poolType, info->Length, kDriverPoolTag));
        if (copy == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(copy, info, info->Length);
        }
        m_interfaces[slot] = copy;
    }
    ReleaseTableLock();
    return status;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    PAGED_CODE();
    if (m_configurationDescriptor == nullptr) return STATUS_UNSUCCESSFUL;

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG slot = 0;
    AcquireTableLock();
    if (m_interfaces == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        // Stops at the first null slot with STATUS_UNSUCCESSFUL. A number that no slot holds
        // leaves STATUS_INVALID_PARAMETER, and `slot` keeps a matching index only on success.
        for (slot = 0; slot < ULONG(m_interfaceCount); ++slot) {
            if (m_interfaces[slot] == nullptr) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            if (m_interfaces[slot]->InterfaceNumber == interfaceNumber) {
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    ReleaseTableLock();
    if (!NT_SUCCESS(status)) return status;

    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        m_configurationDescriptor, m_configurationDescriptor, interfaceNumber, alternateSetting,
        kAnyValue, kAnyValue, kAnyValue);
    // An interface number or alternate setting absent from the stored set is refused before
    // anything reaches the device.
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;

    const SIZE_T pipes = descriptor->bNumEndpoints;
    const SIZE_T urbBytes = SelectInterfaceUrbBytes(pipes);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(g_driver.poolType, urbBytes, kDriverPoolTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, urbBytes);
    // The header length covers the whole block and the interface Length only its own part, sized
    // for the setting's endpoint count. This tells the bus driver how many pipe entries it may
    // fill.
    urb->UrbHeader.Length = USHORT(urbBytes);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = m_configurationHandle;
    urb->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(pipes));
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    status = SubmitUrb(urb);
    // The copy is taken from the completed URB before the URB is freed.
    if (NT_SUCCESS(status)) status = StoreInterface(slot, &urb->UrbSelectInterface.Interface);
    ExFreePoolWithTag(urb, kDriverPoolTag);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(211, "interface %u alternate setting %u: 0x%08X", interfaceNumber,
                         alternateSetting, ULONG(status));
    }
    return status;
}

// Scans every pipe of every non-null slot without stopping at a match, and returns a pointer into
// the slot's copy after the lock is released.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
    PAGED_CODE();
    PUSBD_PIPE_INFORMATION found = nullptr;
    AcquireTableLock();
    for (LONG slot = 0; m_interfaces != nullptr && slot < m_interfaceCount; ++slot) {
        PUSBD_INTERFACE_INFORMATION info = m_interfaces[slot];
        if (info == nullptr) continue;
        for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
            if (info->Pipes[pipe].EndpointAddress == endpointAddress) found = &info->Pipes[pipe];
        }
    }
    ReleaseTableLock();
    return found;
}
