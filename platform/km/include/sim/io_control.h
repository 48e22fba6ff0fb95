// Test-facing side of the simulated I/O manager: sending IRPs the way the operating system does
// and checking what drivers left behind.
#pragma once

#include <string>

#include "km/io.h"

namespace sim::io {

// The result of an IRP the I/O manager sent and waited for.
struct Completion {
    NTSTATUS status;         // IoStatus.Status at completion
    ULONG_PTR information;   // IoStatus.Information at completion
    NTSTATUS returned;       // what IoCallDriver returned to the sender
};

// Builds an IRP for the top of `device`'s stack with the given major and minor function; the
// caller fills the parameters through Stack() and Irp(), then Send
// delivers it and waits (real time, generous limit) for its completion.
class Request {
public:
    Request(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction = 0);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    PIRP Irp() const { return m_irp; }
    // The stack location the first driver will see.
    PIO_STACK_LOCATION Stack() const;
    Completion Send();

private:
    PDEVICE_OBJECT m_top;
    PIRP m_irp;
};

// The identity the plug and play manager gives a physical device object: what the device setup
// API reports for the interfaces registered on it. A device without one cannot register device
// interfaces. Forgotten when the device object is deleted.
void SetDeviceIdentity(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId,
                       const std::u16string& description);

// A file object the system opens through a framework rather than through a driver's create
// dispatch (a KS pin of the port class framework), opened or closed on `device`: it keeps the
// device object as any open file does.
void CountFrameworkFile(PDEVICE_OBJECT device, bool opened);

// Driver objects and device objects alive, for leak checks after unload.
size_t LiveDeviceObjects(PDRIVER_OBJECT driver);
size_t LiveDriverAllocatedIrps();

}  // namespace sim::io
