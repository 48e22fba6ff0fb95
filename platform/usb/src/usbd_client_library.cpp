// The USB client library as a driver links it: descriptor parsing, the select-configuration
// request builder, client handles and URB allocation. Every allocation comes from the simulated
// pool, so a URB or request the driver forgets is a leak at unload.
#include <mutex>
#include <set>

#include "descriptor_walk.h"
#include "km/irql.h"
#include "km/pool.h"
#include "sim/runtime.h"

// The handle is raw pool memory that is never constructed. Its mutex and set are therefore
// separate heap objects, created by USBD_CreateHandle and deleted by USBD_CloseHandle.
struct _USBD_HANDLE {
    // The handle and every URB it allocates use this tag, both when allocated and when freed.
    ULONG poolTag;
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT targetDeviceObject;
    std::mutex* lock;            // guards urbs
    std::set<PURB>* urbs;        // allocated by USBD_UrbAllocate / USBD_IsochUrbAllocate
};

namespace {

constexpr ULONG kConfigurationRequestTag = 0x44425355;  // 'USBD'
// What the library reserves per isochronous URB beyond GET_ISO_URB_SIZE(n): one more packet
// descriptor, so that n x 12 + 152 bytes are allocated.
constexpr size_t IsochUrbBytes(ULONG packets) { return size_t(packets) * 12 + 152; }

// The end comes from the descriptor's own wTotalLength, so the walk covers exactly the bytes the
// descriptor claims.
const UCHAR* ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

// A start position inside [begin, end), or null.
const UCHAR* StartWithin(PVOID start, const UCHAR* begin, const UCHAR* end) {
    const auto* position = static_cast<const UCHAR*>(start);
    return position >= begin && position < end ? position : nullptr;
}

// -1 is a wildcard: Matches(-1, 3) and Matches(3, 3) are true, and Matches(2, 3) is false.
bool Matches(LONG wanted, UCHAR actual) { return wanted == -1 || wanted == LONG(actual); }

// The URB is zeroed and recorded in the handle's set before it is returned, so USBD_UrbFree can
// tell this handle's URBs from others. A failed allocation records nothing.
PURB AllocateUrb(USBD_HANDLE handle, size_t bytes) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, handle->poolTag));
    if (urb == nullptr) return nullptr;
    memset(urb, 0, bytes);
    std::lock_guard<std::mutex> guard(*handle->lock);
    handle->urbs->insert(urb);
    return urb;
}

}  // namespace

extern "C" {

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
    sim::RequireIrqlAtMost(APC_LEVEL, "USBD_ParseConfigurationDescriptorEx");
    sim::RequireArgument(configurationDescriptor, "USBD_ParseConfigurationDescriptorEx",
                         "ConfigurationDescriptor");
    const auto* begin = reinterpret_cast<const UCHAR*>(configurationDescriptor);
    const UCHAR* end = ConfigurationEnd(configurationDescriptor);
    sim::usb::DescriptorWalk walk(StartWithin(startPosition, begin, end), end);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.Next()) {
        // Descriptors of other types, and interface descriptors shorter than the standard
        // structure, are passed over.
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<USB_COMMON_DESCRIPTOR*>(descriptor));
        // Returns the first interface from the start position that meets all five criteria; if
        // none does, the result is null.
        if (Matches(interfaceNumber, interface->bInterfaceNumber) &&
            Matches(alternateSetting, interface->bAlternateSetting) &&
            Matches(interfaceClass, interface->bInterfaceClass) &&
            Matches(interfaceSubClass, interface->bInterfaceSubClass) &&
            Matches(interfaceProtocol, interface->bInterfaceProtocol)) {
            return interface;
        }
    }
    return nullptr;
}

// Returns the first descriptor whose type equals descriptorType. Since bDescriptorType is an
// unsigned byte, a negative type never matches and the result is null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType) {
    sim::RequireIrqlAtMost(APC_LEVEL, "USBD_ParseDescriptors");
    sim::RequireArgument(descriptorBuffer, "USBD_ParseDescriptors", "DescriptorBuffer");
    const auto* begin = static_cast<const UCHAR*>(descriptorBuffer);
    const UCHAR* end = begin + totalLength;
    sim::usb::DescriptorWalk walk(StartWithin(startPosition, begin, end), end);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.Next()) {
        if (LONG(descriptor->bDescriptorType) == descriptorType) {
            return const_cast<PUSB_COMMON_DESCRIPTOR>(descriptor);
        }
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    sim::RequireIrqlAtMost(APC_LEVEL, "USBD_CreateConfigurationRequestEx");
    sim::RequireArgument(configurationDescriptor, "USBD_CreateConfigurationRequestEx",
                         "ConfigurationDescriptor");
    sim::RequireArgument(interfaceList, "USBD_CreateConfigurationRequestEx", "InterfaceList");
    // The URB structure already embeds one interface information entry. Subtracting it means each
    // listed interface adds exactly its own size, pipes included.
    size_t bytes = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    // The list ends at the first entry with a null InterfaceDescriptor; an empty list gives a URB
    // of the base size only.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        bytes += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    if (bytes > 0xFFFF) return nullptr;  // Hdr.Length is 16 bits
    // This URB uses a fixed tag and no USBD handle, so it is in no handle's set, and USBD_UrbFree
    // would bugcheck on it.
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kConfigurationRequestTag));
    if (urb == nullptr) return nullptr;
    memset(urb, 0, bytes);
    urb->UrbHeader.Length = USHORT(bytes);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
    auto* position = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
        // Each entry's length covers its pipe array, so entries are packed back to back at the
        // offsets this loop advances through.
        information->Length = USHORT(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        information->InterfaceNumber = descriptor->bInterfaceNumber;
        information->AlternateSetting = descriptor->bAlternateSetting;
        information->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG pipe = 0; pipe < descriptor->bNumEndpoints; ++pipe) {
            // Pipe handles and other pipe fields stay zero; only the maximum transfer size is
            // filled.
            information->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // The list entry is pointed at its slot in the URB, so the caller can read the interface
        // back from there.
        entry->Interface = information;
        position += information->Length;
    }
    return urb;
}

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT targetDeviceObject,
                           ULONG usbdClientContractVersion, ULONG poolTag, USBD_HANDLE* usbdHandle) {
    sim::RequireIrql(PASSIVE_LEVEL, "USBD_CreateHandle");
    sim::RequireArgument(deviceObject, "USBD_CreateHandle", "DeviceObject");
    sim::RequireArgument(targetDeviceObject, "USBD_CreateHandle", "TargetDeviceObject");
    sim::RequireArgument(usbdHandle, "USBD_CreateHandle", "UsbdHandle");
    *usbdHandle = nullptr;
    // An older contract version fails, and the handle is left null.
    if (usbdClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602) return STATUS_INVALID_PARAMETER;
    if (poolTag == 0) {
        sim::BugCheck(BAD_POOL_CALLER, 0x9B, 0, 0, 0, "USBD_CreateHandle with pool tag 0");
    }
    // Allocated with the caller's tag, which AllocateUrb and the free calls reuse.
    auto* handle = static_cast<USBD_HANDLE>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_USBD_HANDLE), poolTag));
    if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    handle->poolTag = poolTag;
    handle->deviceObject = deviceObject;
    handle->targetDeviceObject = targetDeviceObject;
    handle->lock = new std::mutex;
    handle->urbs = new std::set<PURB>;
    *usbdHandle = handle;
    return STATUS_SUCCESS;
}

void USBD_CloseHandle(USBD_HANDLE usbdHandle) {
    sim::RequireIrql(PASSIVE_LEVEL, "USBD_CloseHandle");
    sim::RequireArgument(usbdHandle, "USBD_CloseHandle", "UsbdHandle");
    // URBs still allocated stay in pool and show up as the driver's leak at unload.
    delete usbdHandle->urbs;
    delete usbdHandle->lock;
    // The tag is read from the handle as an argument before the handle's memory is released.
    ExFreePoolWithTag(usbdHandle, usbdHandle->poolTag);
}

NTSTATUS USBD_UrbAllocate(USBD_HANDLE usbdHandle, PURB* urb) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_UrbAllocate");
    sim::RequireArgument(usbdHandle, "USBD_UrbAllocate", "UsbdHandle");
    sim::RequireArgument(urb, "USBD_UrbAllocate", "Urb");
    *urb = AllocateUrb(usbdHandle, sizeof(URB));
    return *urb != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE usbdHandle, ULONG numberOfIsochPackets, PURB* urb) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_IsochUrbAllocate");
    sim::RequireArgument(usbdHandle, "USBD_IsochUrbAllocate", "UsbdHandle");
    sim::RequireArgument(urb, "USBD_IsochUrbAllocate", "Urb");
    *urb = nullptr;
    // Example: 5448 packets need 65528 bytes and pass. 5449 packets need 65540 bytes, past the
    // 16-bit header length, and are refused just like zero packets.
    if (numberOfIsochPackets == 0 || IsochUrbBytes(numberOfIsochPackets) > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    *urb = AllocateUrb(usbdHandle, IsochUrbBytes(numberOfIsochPackets));
    return *urb != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void USBD_UrbFree(USBD_HANDLE usbdHandle, PURB urb) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_UrbFree");
    sim::RequireArgument(usbdHandle, "USBD_UrbFree", "UsbdHandle");
    sim::RequireArgument(urb, "USBD_UrbFree", "Urb");
    {
        std::lock_guard<std::mutex> guard(*usbdHandle->lock);
        // A URB not in the set is a verifier bugcheck, whether it came from another handle, was
        // never allocated or was already freed.
        if (usbdHandle->urbs->erase(urb) == 0) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(urb), 0, 0,
                          "USBD_UrbFree of %p, which this handle did not allocate (or freed)", urb);
        }
    }
    // The pool free happens after the set entry is gone and the mutex is released.
    ExFreePoolWithTag(urb, usbdHandle->poolTag);
}

}  // extern "C"
