#include "asio_channel.h"

// The channel's requests need the device's adapter, which serves them once it exists. Until
// then every request on the channel is refused, so no client can take a half-built device.
NTSTATUS DispatchAsioRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(deviceObject);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}
