// Descriptor reads, string descriptors, class and vendor requests, stalls, short answers and
// held requests, through URBs sent to the physical device object.
#include <thread>

#include "usb_test_client.h"
#include "test_devices.h"

namespace {

using Bytes = std::vector<UCHAR>;
using sim::usb::SetupPacket;

// A device model that answers one vendor IN request and records OUT payloads.
class EchoBehavior : public sim::usb::DeviceBehavior {
public:
    // Only vendor requests (type bits 0x40) are answered; class and standard requests stall. An IN
    // reply is the low bytes of wValue and wIndex, then bRequest, then 0x55 0x66 0x77, and the
    // caller's buffer may shorten it.
    sim::usb::ControlResult ControlRequest(const SetupPacket& setup, std::vector<UCHAR>& data) override {
        if (setup.Type() != 0x40) return sim::usb::ControlResult::Stall;
        if (setup.In()) {
            data = {UCHAR(setup.wValue), UCHAR(setup.wIndex), setup.bRequest, 0x55, 0x66, 0x77};
        } else {
            // OUT payloads are kept so the test can compare what reached the device.
            received = data;
        }
        return sim::usb::ControlResult::Ack;
    }
    Bytes received;
};

struct DescriptorCase {
    const char* why;
    UCHAR type;
    UCHAR index;
    USHORT language;
    ULONG length;
    NTSTATUS status;
    Bytes expected;  // the first bytes, or all when the answer is short
};

TEST(UsbControl, DescriptorReadsAnswerFromTheDescriptorSet) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    const sim::usb::DescriptorSet set = device.Descriptors();
    const DescriptorCase cases[] = {
        {"device descriptor", 1, 0, 0, 18, STATUS_SUCCESS, set.device},
        {"configuration head", 2, 0, 0, 9, STATUS_SUCCESS, Bytes(set.configurations[0].begin(), set.configurations[0].begin() + 9)},
        {"whole configuration, larger buffer", 2, 0, 0, 255, STATUS_SUCCESS, set.configurations[0]},
        {"configuration index past the count stalls", 2, 1, 0, 9, STATUS_UNSUCCESSFUL, {}},
        {"language table", 3, 0, 0, 255, STATUS_SUCCESS, {4, 3, 0x09, 0x04}},
        {"string in a listed language", 3, 3, 0x0409, 255, STATUS_SUCCESS, {10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0}},
        {"string head only", 3, 1, 0x0409, 4, STATUS_SUCCESS, {12, 3, 'M', 0}},
        {"string in an unlisted language stalls", 3, 1, 0x0407, 255, STATUS_UNSUCCESSFUL, {}},
        {"missing string index stalls", 3, 9, 0x0409, 255, STATUS_UNSUCCESSFUL, {}},
        {"unknown descriptor type stalls", 0x21, 0, 0, 9, STATUS_UNSUCCESSFUL, {}},
    };
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    for (const DescriptorCase& c : cases) {
        Bytes bytes;
        USBD_STATUS usbd = 0;
        EXPECT_EQ(client.GetDescriptor(c.type, c.index, c.language, c.length, bytes, &usbd), c.status) << c.why;
        EXPECT_EQ(bytes, c.expected) << c.why;
        // Every failure in this table is a stall, so the USBD status is either success or
        // STALL_PID.
        EXPECT_EQ(usbd, NT_SUCCESS(c.status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID) << c.why;
    }
    const std::vector<SetupPacket> setups = device.ControlLog();
    // Every case sends exactly one setup packet, stalled ones included, so the log count equals
    // the case count.
    ASSERT_EQ(setups.size(), std::size(cases));
    // Case 5 is a device-to-host (0x80) GET_DESCRIPTOR (6). wValue puts type 3 in the high byte
    // and index 3 in the low byte, giving 0x0303, and wIndex carries the language.
    EXPECT_EQ(setups[5], (SetupPacket{0x80, 6, 0x0303, 0x0409, 255}));
}

TEST(UsbControl, ADeviceWithoutStringsStallsTheLanguageTable) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::HighSpeedStreamingDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    Bytes bytes;
    USBD_STATUS usbd = 0;
    // With no string descriptors, even the language table stalls and nothing is copied.
    EXPECT_EQ(client.GetDescriptor(3, 0, 0, 4, bytes, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(bytes.empty());
}

TEST(UsbControl, FaultRulesStallOrShortenMatchingRequestsOnly) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    // wValue 0x0300 selects the language table (type 3, index 0) and 0x0100 selects the device
    // descriptor; 0x0200 matches neither rule.
    device.LimitControlIn([](const SetupPacket& s) { return s.wValue == 0x0300; }, 2);
    device.StallControl([](const SetupPacket& s) { return s.wValue == 0x0100; });
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    Bytes bytes;
    // The 2-byte limit cuts the 4-byte language table to its bLength and type bytes.
    EXPECT_EQ(client.GetDescriptor(3, 0, 0, 4, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, (Bytes{4, 3}));  // a short language table
    EXPECT_EQ(client.GetDescriptor(1, 0, 0, 18, bytes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.GetDescriptor(2, 0, 0, 9, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes.size(), 9u);
    device.ClearFaults();
    EXPECT_EQ(client.GetDescriptor(1, 0, 0, 18, bytes), STATUS_SUCCESS);
}

TEST(UsbControl, ClassAndVendorRequestsReachTheModelWithTheirSetupPacket) {
    sim::usb::Bus bus;
    auto behavior = std::make_shared<EchoBehavior>();
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice(), behavior);
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    struct Case {
        USHORT function;
        UCHAR requestType;  // as it must reach the device
        NTSTATUS status;
    };
    // bmRequestType has direction 0x80, type 0x40 for vendor or 0x20 for class, and recipient 0 to
    // 3 for device, interface, endpoint or other. For example, vendor interface IN is 0x80 | 0x40
    // | 1 = 0xC1.
    const Case cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, 0xC0, STATUS_SUCCESS},   {URB_FUNCTION_VENDOR_INTERFACE, 0xC1, STATUS_SUCCESS},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0xC2, STATUS_SUCCESS}, {URB_FUNCTION_VENDOR_OTHER, 0xC3, STATUS_SUCCESS},
        {URB_FUNCTION_CLASS_DEVICE, 0xA0, STATUS_UNSUCCESSFUL},  // the model stalls class requests
        {URB_FUNCTION_CLASS_INTERFACE, 0xA1, STATUS_UNSUCCESSFUL},
        {URB_FUNCTION_CLASS_ENDPOINT, 0xA2, STATUS_UNSUCCESSFUL},
        {URB_FUNCTION_CLASS_OTHER, 0xA3, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        Bytes data(4);
        EXPECT_EQ(client.ControlRequest(c.function, true, 0x81, 0x0100, 0x2800, data), c.status) << c.function;
        // The 6-byte echo is cut to the 4-byte buffer. The low byte of wValue 0x0100 and of wIndex
        // 0x2800 is 0 in both, so the reply is {0, 0, 0x81, 0x55}.
        EXPECT_EQ(data, NT_SUCCESS(c.status) ? (Bytes{0x00, 0x00, 0x81, 0x55}) : Bytes{}) << c.function;
        EXPECT_EQ(device.ControlLog().back(), (SetupPacket{c.requestType, 0x81, 0x0100, 0x2800, 4}));
    }
    Bytes payload{1, 2, 3};
    // For OUT the direction bit is clear (0x41) and wLength is the payload size, 3.
    EXPECT_EQ(client.ControlRequest(URB_FUNCTION_VENDOR_INTERFACE, false, 0x01, 0, 1, payload), STATUS_SUCCESS);
    EXPECT_EQ(behavior->received, (Bytes{1, 2, 3}));
    EXPECT_EQ(device.ControlLog().back(), (SetupPacket{0x41, 0x01, 0, 1, 3}));
}

TEST(UsbControl, AHeldRequestWaitsUntilReleasedAndThenAnswers) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice(), std::make_shared<EchoBehavior>());
    device.HoldControl([](const SetupPacket& s) { return s.Type() == 0x40; });
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    NTSTATUS status = STATUS_PENDING;
    Bytes data(6);
    // The request runs on its own thread because Submit does not return until the held request is
    // released.
    std::thread requester([&] { status = client.ControlRequest(URB_FUNCTION_VENDOR_DEVICE, true, 7, 0, 0, data); });
    // The hang guard turns a request that never gets held into a failed assertion instead of a
    // hung test.
    ASSERT_TRUE(device.WaitForHeldControl(1, test::kHangGuard));
    Bytes other;
    // A standard descriptor read does not match the vendor-type hold rule, so it completes while
    // the other request stays held.
    EXPECT_EQ(client.GetDescriptor(1, 0, 0, 18, other), STATUS_SUCCESS);  // not held
    EXPECT_EQ(device.HeldControlCount(), 1u);
    device.ReleaseHeldControl();
    requester.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // wValue 0, wIndex 0 and bRequest 7 give {0, 0, 7}, then the fixed tail.
    EXPECT_EQ(data, (Bytes{0, 0, 7, 0x55, 0x66, 0x77}));
    EXPECT_EQ(device.HeldControlCount(), 0u);
}

TEST(UsbControl, AHeldRequestFailsAsGoneWhenTheDeviceDisconnects) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    device.HoldControl([](const SetupPacket&) { return true; });
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
    std::thread requester([&] {
        Bytes bytes;
        status = client.GetDescriptor(1, 0, 0, 18, bytes, &usbd);
    });
    ASSERT_TRUE(device.WaitForHeldControl(1, test::kHangGuard));
    // Disconnect completes the held request as gone, which lets the requester thread finish.
    device.Disconnect();
    requester.join();
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
    Bytes bytes;
    // Once disconnected, a new request fails straight away with the same statuses.
    EXPECT_EQ(client.GetDescriptor(1, 0, 0, 18, bytes, &usbd), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
}

TEST(UsbControl, MalformedUrbsAreRefusedWithTheirUsbdStatus) {
    sim::usb::Bus bus;
    sim::usb::VirtualDevice& device = bus.Plug(test::FullSpeedAudioDevice());
    test::UsbTestClient client(bus.PhysicalDeviceObject(device));
    // 0x0077 is not a URB function code the bus accepts.
    PURB unknown = client.NewUrb(sizeof(URB), 0x0077);
    EXPECT_EQ(client.Submit(unknown), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unknown->UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
    // 8 bytes is too short for a descriptor request, so the length check fails before the function
    // is handled.
    PURB shortUrb = client.NewUrb(8, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(client.Submit(shortUrb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shortUrb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    PURB noBuffer = client.NewUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // The URB asks for 18 bytes but gives no transfer buffer or MDL.
    noBuffer->UrbControlDescriptorRequest.TransferBufferLength = 18;
    noBuffer->UrbControlDescriptorRequest.DescriptorType = 1;
    EXPECT_EQ(client.Submit(noBuffer), STATUS_INVALID_PARAMETER);
    for (PURB urb : {unknown, shortUrb, noBuffer}) USBD_UrbFree(client.Handle(), urb);
}

}  // namespace
