// The host controller's name and identity, the USBDI bus interface and the plug and play
// answers of the physical device object.
#include "usb_test_client.h"
#include "test_devices.h"
#include "sim/io_control.h"

namespace {

// Builds an IRP_MN_QUERY_INTERFACE request for the PDO and returns its completion status. On
// success the bus fills busInterface in place through the Interface pointer.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT pdo, const GUID& type, USHORT version, USHORT size,
                           USB_BUS_INTERFACE_USBDI_V1& busInterface) {
    sim::io::Request request(pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE);
    request.Stack()->Parameters.QueryInterface.InterfaceType = &type;
    request.Stack()->Parameters.QueryInterface.Version = version;
    request.Stack()->Parameters.QueryInterface.Size = size;
    request.Stack()->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&busInterface);
    return request.Send().status;
}

TEST(UsbBusIdentity, ControllerNameOpensTheControllerWhichReportsItsIdentity) {
    sim::usb::BusOptions options;
    options.controller.pciVendorId = 0x1033;
    options.controller.pciDeviceId = 0x0194;
    options.controller.rootPorts = 4;
    options.controller.flavor = OHCI_NEC;
    options.controller.featureFlags = 0x11;
    sim::usb::Bus bus(options);
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));

    // First the length with a 6-byte buffer, then the whole name with length + 4 bytes.
    std::vector<UCHAR> first(6, 0);
    // The output buffer goes in the first argument and its byte length, cast to a pointer, in the
    // second.
    ASSERT_EQ(client.Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, first.data(),
                              reinterpret_cast<PVOID>(ULONG_PTR(first.size()))),
              STATUS_SUCCESS);
    // ActualLength reports the full name length in bytes even though the 6-byte buffer holds only
    // part of it.
    const ULONG nameBytes = reinterpret_cast<PUSB_HUB_NAME>(first.data())->ActualLength;
    EXPECT_EQ(nameBytes, bus.ControllerName().size() * sizeof(WCHAR));
    // The name text follows the 4-byte ActualLength field, so the buffer needs nameBytes + 4 to
    // hold the whole name.
    std::vector<UCHAR> whole(nameBytes + 4, 0);
    ASSERT_EQ(client.Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, whole.data(),
                              reinterpret_cast<PVOID>(ULONG_PTR(whole.size()))),
              STATUS_SUCCESS);
    // Length and MaximumLength are both nameBytes, with no terminating NUL. The Buffer points past
    // ActualLength.
    UNICODE_STRING name{USHORT(nameBytes), USHORT(nameBytes), reinterpret_cast<PWSTR>(whole.data() + 4)};
    EXPECT_EQ(std::u16string(name.Buffer, nameBytes / 2), bus.ControllerName());
    // A 4-byte buffer is refused, while the 6-byte buffer above succeeded.
    std::vector<UCHAR> tiny(4, 0);
    EXPECT_EQ(client.Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, tiny.data(), reinterpret_cast<PVOID>(4)),
              STATUS_BUFFER_TOO_SMALL);

    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT controller = nullptr;
    // Opening by name yields the host controller's device object plus a referenced file object,
    // which must be dereferenced before the bus is destroyed.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0x1F01FF, &file, &controller), STATUS_SUCCESS);
    EXPECT_EQ(controller, bus.HostControllerDeviceObject());
    USBUSER_CONTROLLER_INFO_0 info{};
    // Header fields are the request code, a zero status and the header's total buffer length,
    // sizeof info.
    info.Header = {USBUSER_GET_CONTROLLER_INFO_0, 0, sizeof info, 0};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, &info, sizeof info, &info,
                                             sizeof info, FALSE, &event, &status);
    // The test waits on the event only when the call pends. Either way the result lands in status.
    if (IoCallDriver(controller, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // The file object is dereferenced before any ASSERT can return early. A file still open when
    // the bus is destroyed is a bug check, as the death test below shows.
    ObDereferenceObject(file);
    ASSERT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, sizeof info);
    EXPECT_EQ(info.Header.UsbUserStatusCode, ULONG(UsbUserSuccess));
    EXPECT_EQ(info.Info0.PciVendorId, 0x1033u);
    EXPECT_EQ(info.Info0.PciDeviceId, 0x0194u);
    EXPECT_EQ(info.Info0.NumberOfRootPorts, 4u);
    EXPECT_EQ(info.Info0.ControllerFlavor, OHCI_NEC);
    EXPECT_EQ(info.Info0.HcFeatureFlags, 0x11u);

    UNICODE_STRING unknown RTL_CONSTANT_STRING(u"\\Device\\NoSuchController");
    EXPECT_EQ(IoGetDeviceObjectPointer(&unknown, 0x1F01FF, &file, &controller), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(UsbBusIdentity, BusInterfaceReportsSpeedAndTheCurrentFrame) {
    sim::usb::BusOptions options;
    // With the clock stopped, the frame stays at firstFrame, 5000, until AdvanceClock moves it.
    options.clockRunning = false;
    options.firstFrame = 5000;
    sim::usb::Bus bus(options);
    sim::usb::VirtualDevice& fast = bus.Plug(test::HighSpeedStreamingDevice());
    sim::usb::VirtualDevice& slow = bus.Plug(test::FullSpeedAudioDevice());
    // The same checks run on a high-speed and a full-speed device; IsDeviceHighSpeed must be true
    // only for fast.
    for (sim::usb::VirtualDevice* device : {&fast, &slow}) {
        USB_BUS_INTERFACE_USBDI_V1 busInterface{};
        ASSERT_EQ(QueryBusInterface(bus.PhysicalDeviceObject(*device), USB_BUS_INTERFACE_USBDI_GUID, 1, 0x48,
                                    busInterface),
                  STATUS_SUCCESS);
        EXPECT_EQ(busInterface.Size, 0x48);
        EXPECT_EQ(busInterface.Version, 1);
        EXPECT_EQ(bool(busInterface.IsDeviceHighSpeed(busInterface.BusContext)), device == &fast);
        ULONG frame = 0;
        EXPECT_EQ(busInterface.QueryBusTime(busInterface.BusContext, &frame), STATUS_SUCCESS);
        EXPECT_EQ(frame, 5000u);
        USBD_VERSION_INFORMATION version{};
        busInterface.GetUSBDIVersion(busInterface.BusContext, &version, nullptr);
        EXPECT_EQ(version.Supported_USB_Version, 0x200u);
        // The query took one reference and InterfaceDereference gives it back, so each pass starts
        // and ends at 0.
        EXPECT_EQ(device->BusInterfaceReferences(), 1);
        busInterface.InterfaceDereference(busInterface.BusContext);
        EXPECT_EQ(device->BusInterfaceReferences(), 0);
    }
    // Three frames forward: 5000 + 3 = 5003.
    bus.AdvanceClock(3);
    USB_BUS_INTERFACE_USBDI_V1 busInterface{};
    ASSERT_EQ(QueryBusInterface(bus.PhysicalDeviceObject(fast), USB_BUS_INTERFACE_USBDI_GUID, 1, 0x48, busInterface),
              STATUS_SUCCESS);
    ULONG frame = 0;
    busInterface.QueryBusTime(busInterface.BusContext, &frame);
    EXPECT_EQ(frame, 5003u);
    // Too old a version, and an interface the bus does not offer (status left as sent).
    EXPECT_EQ(QueryBusInterface(bus.PhysicalDeviceObject(fast), USB_BUS_INTERFACE_USBDI_GUID, 0, 0x48, busInterface),
              STATUS_NOT_SUPPORTED);
    // IID_IUnknown is a GUID the bus does not answer, so the status the request was sent with
    // comes back unchanged.
    EXPECT_EQ(QueryBusInterface(bus.PhysicalDeviceObject(fast), IID_IUnknown, 1, 0x48, busInterface),
              STATUS_NOT_SUPPORTED);
}

// Opens the controller and returns without dereferencing the file object. The bus is then
// destroyed at scope end while the file is still open.
void LeaveTheControllerOpen() {
    sim::usb::Bus bus;
    std::u16string text = bus.ControllerName();
    UNICODE_STRING name{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT controller = nullptr;
    IoGetDeviceObjectPointer(&name, 0x1F01FF, &file, &controller);
}

TEST(UsbBusIdentityDeathTest, DeletingTheControllerWithAFileObjectOpenIsABugCheck) {
    // The death message must name the bug check code and mention the file object.
    EXPECT_DEATH(LeaveTheControllerOpen(), "BUGCHECK 0x000000C9.*file object");
}

}  // namespace
