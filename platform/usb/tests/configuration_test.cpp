// Select configuration and interface: handles and pipes from the descriptors, checks of the
// request, and what the device is told.
#include "usb_test_client.h"
#include "test_devices.h"

namespace {

using Bytes = std::vector<UCHAR>;
using sim::usb::SetupPacket;

// One expected pipe, compared by position against the Pipes array.
struct PipeExpectation {
    UCHAR address;
    USHORT maximumPacketSize;
    UCHAR interval;
    USBD_PIPE_TYPE type;
};

void ExpectPipes(PUSBD_INTERFACE_INFORMATION information, const std::vector<PipeExpectation>& expected) {
    // An ASSERT here stops the loop from indexing Pipes entries the interface never filled when
    // the counts differ.
    ASSERT_EQ(information->NumberOfPipes, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const USBD_PIPE_INFORMATION& pipe = information->Pipes[i];
        EXPECT_EQ(pipe.EndpointAddress, expected[i].address);
        EXPECT_EQ(pipe.MaximumPacketSize, expected[i].maximumPacketSize);
        EXPECT_EQ(pipe.Interval, expected[i].interval);
        EXPECT_EQ(pipe.PipeType, expected[i].type);
        EXPECT_NE(pipe.PipeHandle, nullptr);
        // Handles and maximum transfer size are chosen by the bus, not the descriptors, so they
        // are only checked as non-null and nonzero.
        EXPECT_GT(pipe.MaximumTransferSize, 0u);
    }
}

TEST(UsbConfiguration, SelectingFillsHandlesAndPipesAndTellsTheDevice) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::HighSpeedStreamingDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    // The configuration descriptor here has bConfigurationValue 2, which the device reports at
    // 374.
    test::SelectedConfiguration selected(client, device.Descriptors().configurations[0]);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    EXPECT_NE(selected.Handle(), nullptr);
    EXPECT_EQ(selected.Urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION vendor = selected.Interface(0);
    EXPECT_EQ(vendor->Class, 0xFF);
    EXPECT_NE(vendor->InterfaceHandle, nullptr);
    // Interface 0 alt 0 follows its endpoint descriptors: 0x81 bulk with wMaxPacketSize 0x0200 =
    // 512, and 0x82 interrupt with 16 bytes and interval 4.
    ExpectPipes(vendor, {{0x81, 512, 0, UsbdPipeTypeBulk}, {0x82, 16, 4, UsbdPipeTypeInterrupt}});
    // Interface 1 alt 0 declares no endpoints, and the device starts it at alternate setting 0.
    EXPECT_EQ(selected.Interface(1)->NumberOfPipes, 0u);
    EXPECT_EQ(device.ConfigurationValue(), 2);
    EXPECT_EQ(device.AlternateSetting(1), UCHAR(0));

    // Alternate setting 1: two isochronous pipes; bits 12..11 triple the IN endpoint's bytes.
    const ULONG length = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
    PURB urb = client.NewUrb(USHORT(length), URB_FUNCTION_SELECT_INTERFACE);
    urb->UrbSelectInterface.ConfigurationHandle = selected.Handle();
    urb->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(2));
    urb->UrbSelectInterface.Interface.InterfaceNumber = 1;
    urb->UrbSelectInterface.Interface.AlternateSetting = 1;
    ASSERT_EQ(client.Submit(urb), STATUS_SUCCESS);
    ExpectPipes(&urb->UrbSelectInterface.Interface,
                {{0x83, 3072, 1, UsbdPipeTypeIsochronous}, {0x03, 64, 2, UsbdPipeTypeIsochronous}});
    EXPECT_EQ(device.AlternateSetting(1), UCHAR(1));
    // Selection reads no descriptors, so only two setups appear. The first is SET_CONFIGURATION
    // (9) with value 2. The second is SET_INTERFACE (11) to the interface recipient (0x01) with
    // alternate setting 1 and wIndex 1.
    const std::vector<SetupPacket> setups = device.ControlLog();
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0], (SetupPacket{0x00, 9, 2, 0, 0}));
    EXPECT_EQ(setups[1], (SetupPacket{0x01, 11, 1, 1, 0}));
    // URBs from NewUrb are freed with USBD_UrbFree on the client's handle.
    USBD_UrbFree(client.Handle(), urb);
}

struct SelectInterfaceCase {
    const char* why;
    UCHAR interfaceNumber;
    UCHAR alternateSetting;
    USHORT urbLength;
    bool staleConfigurationHandle;
    NTSTATUS status;
    USBD_STATUS usbd;
};

TEST(UsbConfiguration, SelectInterfaceChecksTheRequestAndKeepsOldPipesOnFailure) {
    // full is sized for two pipes, which is what alternate setting 1 has.
    const USHORT full = USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
    const SelectInterfaceCase cases[] = {
        {"alternate setting that does not exist", 1, 5, full, false, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"interface that is not in the configuration", 4, 0, full, false, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"URB sized for fewer pipes than the setting has", 1, 1, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1)),
         false, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
        {"configuration handle of no configuration", 1, 1, full, true, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
    };
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::HighSpeedStreamingDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    test::SelectedConfiguration selected(client, device.Descriptors().configurations[0]);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    for (const SelectInterfaceCase& c : cases) {
        PURB urb = client.NewUrb(c.urbLength, URB_FUNCTION_SELECT_INTERFACE);
        // 0x1234 is a value the bus never issued as a configuration handle.
        urb->UrbSelectInterface.ConfigurationHandle =
            c.staleConfigurationHandle ? reinterpret_cast<PVOID>(0x1234) : selected.Handle();
        // Interface.Length follows the URB length minus the header. The too-small case therefore
        // describes room for only one pipe.
        urb->UrbSelectInterface.Interface.Length = USHORT(c.urbLength - offsetof(_URB_SELECT_INTERFACE, Interface));
        urb->UrbSelectInterface.Interface.InterfaceNumber = c.interfaceNumber;
        urb->UrbSelectInterface.Interface.AlternateSetting = c.alternateSetting;
        EXPECT_EQ(client.Submit(urb), c.status) << c.why;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd) << c.why;
        // Every failure leaves interface 1 at alternate setting 0, so a refused request never
        // replaces the pipes already in place.
        EXPECT_EQ(device.AlternateSetting(1), UCHAR(0)) << c.why;
        USBD_UrbFree(client.Handle(), urb);
    }
}

TEST(UsbConfiguration, UnconfigureAndStalledSetConfiguration) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    {
        test::SelectedConfiguration selected(client, device.Descriptors().configurations[0]);
        ASSERT_EQ(selected.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(device.ConfigurationValue(), 1);
    // A SELECT_CONFIGURATION URB of bare size, with its descriptor field as NewUrb left it,
    // unconfigures the device. The value becomes 0, no interfaces remain and SET_CONFIGURATION 0
    // is sent.
    PURB urb = client.NewUrb(sizeof(_URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(client.Submit(urb), STATUS_SUCCESS);
    EXPECT_EQ(device.ConfigurationValue(), 0);
    EXPECT_EQ(device.AlternateSetting(0), std::nullopt);
    EXPECT_EQ(device.ControlLog().back(), (SetupPacket{0x00, 9, 0, 0, 0}));
    USBD_UrbFree(client.Handle(), urb);

    // The rule matches only SET_CONFIGURATION and stays active for the rest of the test.
    device.StallControl([](const SetupPacket& s) { return s.bRequest == USB_REQUEST_SET_CONFIGURATION; });
    test::SelectedConfiguration refused(client, device.Descriptors().configurations[0]);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.Urb()->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // A stalled SET_CONFIGURATION changes nothing: the device stays unconfigured.
    EXPECT_EQ(device.ConfigurationValue(), 0);
}

TEST(UsbConfiguration, ADescriptorSetMissingItsEndpointsIsRefused) {
    // Interface 0 claims two endpoints but the set holds one.
    const Bytes set{9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
    sim::usb::DeviceSpec spec;
    // The raw set pairs the generated audio device descriptor with the broken configuration,
    // bypassing the descriptor generator. wTotalLength is 25 = 9 + 9 + 7.
    spec.raw = sim::usb::DescriptorSet{sim::usb::BuildDescriptors(test::FullSpeedAudioDevice()).device, {set}};
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(spec);
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    test::SelectedConfiguration selected(client, set);
    EXPECT_EQ(selected.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selected.Urb()->UrbHeader.Status, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    EXPECT_EQ(device.ConfigurationValue(), 0);
}

}  // namespace
