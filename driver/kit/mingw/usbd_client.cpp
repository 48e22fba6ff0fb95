// The USB client library's handle and URB allocation for the Windows build: zeroed non-paged
// blocks sized by the URB structures, freed with ExFreePool. The handle only remembers what the
// allocations need; the bus driver never sees it.
#include "kernel_platform.h"

#include "base/driver_globals.h"

struct _USBD_HANDLE {
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT targetDeviceObject;
    ULONG poolTag;  // every URB of this client carries it
};

namespace {

PVOID AllocateZeroed(SIZE_T bytes, ULONG tag) {
    // The driver's pool type: no-execute from Windows 8 on, plain non-paged before.
    PVOID block = ExAllocatePoolWithTag(g_driver.poolType, bytes, tag);
    if (block != nullptr) RtlZeroMemory(block, bytes);
    return block;
}

// A URB's length field is 16 bits.
constexpr SIZE_T kLargestUrb = 0xFFFF;

}  // namespace

extern "C" {

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT targetDeviceObject,
                           ULONG usbdClientContractVersion, ULONG poolTag, USBD_HANDLE* usbdHandle) {
    if (usbdHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *usbdHandle = nullptr;
    if (deviceObject == nullptr || targetDeviceObject == nullptr || poolTag == 0 ||
        usbdClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* handle = static_cast<USBD_HANDLE>(AllocateZeroed(sizeof(_USBD_HANDLE), poolTag));
    if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    handle->deviceObject = deviceObject;
    handle->targetDeviceObject = targetDeviceObject;
    handle->poolTag = poolTag;
    *usbdHandle = handle;
    return STATUS_SUCCESS;
}

void USBD_CloseHandle(USBD_HANDLE usbdHandle) {
    if (usbdHandle != nullptr) ExFreePool(usbdHandle);
}

NTSTATUS USBD_UrbAllocate(USBD_HANDLE usbdHandle, PURB* urb) {
    if (usbdHandle == nullptr || urb == nullptr) return STATUS_INVALID_PARAMETER;
    *urb = static_cast<PURB>(AllocateZeroed(sizeof(URB), usbdHandle->poolTag));
    return *urb != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Room for n packets plus one, as the kit's library reserves: n x 12 + 152 bytes.
NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE usbdHandle, ULONG numberOfIsochPackets, PURB* urb) {
    if (usbdHandle == nullptr || urb == nullptr) return STATUS_INVALID_PARAMETER;
    *urb = nullptr;
    const SIZE_T bytes = SIZE_T(numberOfIsochPackets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR) +
                         sizeof(struct _URB_ISOCH_TRANSFER);
    if (numberOfIsochPackets == 0 || bytes > kLargestUrb) return STATUS_INVALID_PARAMETER;
    *urb = static_cast<PURB>(AllocateZeroed(bytes, usbdHandle->poolTag));
    return *urb != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void USBD_UrbFree(USBD_HANDLE usbdHandle, PURB urb) {
    UNREFERENCED_PARAMETER(usbdHandle);
    if (urb != nullptr) ExFreePool(urb);
}

}  // extern "C"
