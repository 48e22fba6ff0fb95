// The bring-up path of sim/usb_bus.h: a driver started by the plug and play manager on a
// virtual device's PDO, whose requests travel down to the bus.
#include "usb_test_client.h"
#include "test_devices.h"
#include "sim/pnp_manager.h"

namespace {

PDEVICE_OBJECT g_lower = nullptr;  // what the pass-through driver attached to

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(g_lower, irp);
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(g_lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    g_lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS PassThroughEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = PassDown;
    return STATUS_SUCCESS;
}

TEST(UsbBringUp, ADriverStartsOnAnAdoptedPdoAndReachesTheDevice) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    sim::pnp::Manager pnp("usbpassthrough");
    ASSERT_EQ(pnp.LoadDriver(PassThroughEntry), STATUS_SUCCESS);
    sim::pnp::DeviceNode& node =
        pnp.AdoptPhysicalDevice(bus.PhysicalDeviceObject(device), "USB\\VID_1234&PID_5678\\SN42");
    EXPECT_EQ(node.hardwareKeyPath,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\SN42\\Device Parameters");
    ASSERT_EQ(pnp.AddDevice(node), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
    DEVICE_CAPABILITIES capabilities;
    ASSERT_EQ(pnp.QueryCapabilities(node, &capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.Removable, 1u);
    EXPECT_EQ(capabilities.UniqueID, 1u);  // the device has a serial number
    // A URB sent to the top of the stack passes the driver and is answered by the bus.
    test::UsbTestClient client(node.functionalDevice);
    std::vector<UCHAR> bytes;
    EXPECT_EQ(client.GetDescriptor(1, 0, 0, 18, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, device.Descriptors().device);
    EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
}

}  // namespace
