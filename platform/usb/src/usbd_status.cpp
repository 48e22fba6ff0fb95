#include "usbd_status.h"

namespace sim::usb {
namespace {

struct StatusRow {
    USBD_STATUS usbd;
    NTSTATUS nt;
};

// Errors the client can correct in its request map to STATUS_INVALID_PARAMETER; cancellation,
// resources, buffer size and removal keep their meaning; every device or transaction error
// (stall, CRC, bad start frame, a failed isochronous request) is STATUS_UNSUCCESSFUL.
constexpr StatusRow kStatusRows[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL},
    {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {USBD_STATUS_DEVICE_GONE, kDeviceGoneStatus},
};

}  // namespace

NTSTATUS NtStatusForUsbd(USBD_STATUS status) {
    for (const StatusRow& row : kStatusRows) {
        if (row.usbd == status) return row.nt;
    }
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace sim::usb
