// The blocking requests on virtual devices: what reaches the bus for class, vendor and entity
// requests, what is refused before it, string reads, pipe abort and reset, the bus driver
// queries, and that a request the device holds is waited for, not timed out or retried.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sim/runtime.h"
#include "usb/usb_string.h"
#include "usb_function_harness.h"

namespace {

using namespace usbtest;
using sim::usb::SetupPacket;
using sim::usb::Speed;

// Answers every class and vendor request with a fixed pattern and records what came.
class EchoBehavior : public sim::usb::DeviceBehavior {
public:
    // Gives every IN request wLength bytes counting up from 0xA0 (0xA0, 0xA1, ...), so a test can
    // see which bytes came back. OUT data is ignored, and every request is acknowledged.
    sim::usb::ControlResult ControlRequest(const SetupPacket& setup, std::vector<UCHAR>& data) override {
        if (setup.In()) {
            for (USHORT i = 0; i < setup.wLength; ++i) data.push_back(UCHAR(0xA0 + i));
        }
        return sim::usb::ControlResult::Ack;
    }
};

// High-speed device with manufacturer string 1 and serial string 3. String 2 exists but is empty.
// Two languages are listed, 0x0409 and 0x0C0A.
sim::usb::DeviceSpec StringDevice() {
    sim::usb::DeviceSpec spec = Device(
        Speed::High, 0x0200,
        {Interface(0, {Alternate(0, kAudioControl)}),
         Interface(1, {Alternate(0, kAudioStreaming),
                       Alternate(1, kAudioStreaming, {Endpoint(0x01, kIsoAsyncData, 196, 1)})})});
    spec.iManufacturer = 1;
    spec.iSerialNumber = 3;
    spec.languages = {0x0409, 0x0C0A};
    spec.strings = {{1, u"Brennic"}, {2, u""}, {3, u"KR7-000123"}};
    return spec;
}

// Rebuilds the text through CharacterCount and Character, so the comparison covers how the string
// decodes its raw descriptor.
std::u16string Text(const CUSBString& string) {
    std::u16string text;
    for (ULONG i = 0; i < string.CharacterCount(); ++i) text.push_back(char16_t(string.Character(i)));
    return text;
}

TEST(UsbRequests, ClassAndVendorRequestsGoOutWithTheirUrbFunctionAndSetup) {
    struct Case {
        UCHAR requestType;
        USHORT function;
    };
    // bmRequestType bit 7 is the direction, bits 6..5 the type (1 class, 2 vendor) and bits 4..0
    // the recipient (0 device, 1 interface, 2 endpoint, 3 other). For example, 0xA2 is IN, class,
    // endpoint, which maps to URB_FUNCTION_CLASS_ENDPOINT.
    const Case cases[] = {
        {0x21, URB_FUNCTION_CLASS_INTERFACE}, {0xA1, URB_FUNCTION_CLASS_INTERFACE},
        {0x20, URB_FUNCTION_CLASS_DEVICE},    {0xA2, URB_FUNCTION_CLASS_ENDPOINT},
        {0x23, URB_FUNCTION_CLASS_OTHER},     {0x40, URB_FUNCTION_VENDOR_DEVICE},
        {0xC1, URB_FUNCTION_VENDOR_INTERFACE}, {0x42, URB_FUNCTION_VENDOR_ENDPOINT},
        {0xC3, URB_FUNCTION_VENDOR_OTHER},
    };
    UsbFunctionHarness harness(StringDevice(), std::make_shared<EchoBehavior>());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bmRequestType 0x" << std::hex << int(c.requestType));
        harness.VirtualDevice().ClearRequestLog();
        UCHAR buffer[3] = {0x11, 0x22, 0x33};
        // Request 0x81, wValue 0x0102, wIndex 0x2801 and 3 data bytes must all reach the setup
        // packet unchanged.
        EXPECT_EQ(harness.Function().ClassOrVendorRequest(c.requestType, 0x81, 0x0102, 0x2801, 3, buffer),
                  STATUS_SUCCESS);
        const std::vector<sim::usb::BusEvent> log = harness.VirtualDevice().RequestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].urbFunction, c.function);
        EXPECT_EQ(log[0].setup, (SetupPacket{c.requestType, 0x81, 0x0102, 0x2801, 3}));
        // IN requests overwrite the buffer with the echo pattern; OUT requests must leave the
        // caller's bytes as they were.
        const bool in = (c.requestType & 0x80) != 0;
        EXPECT_EQ(buffer[0], in ? 0xA0 : 0x11);
        EXPECT_EQ(buffer[2], in ? 0xA2 : 0x33);
    }
}

TEST(UsbRequests, MalformedRequestsNeverReachTheBus) {
    struct Case {
        const char* what;
        UCHAR requestType;
        USHORT length;
        bool buffer;
    };
    // Rejected cases: type 0 (standard, 0x80); type 3 (reserved, bits 6..5 of 0xE1); recipients 4
    // and 31, which are past 3; and a nonzero wLength with no buffer, in either direction.
    const Case cases[] = {
        {"standard request type", 0x80, 2, true},
        {"reserved request type", 0xE1, 2, true},
        {"recipient 4", 0xA4, 2, true},
        {"recipient 31", 0x3F, 0, false},
        {"GET with wLength 6 and no buffer", 0xA1, 6, false},
        {"SET with wLength 1 and no buffer", 0x21, 1, false},
    };
    UsbFunctionHarness harness(StringDevice(), std::make_shared<EchoBehavior>());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    harness.VirtualDevice().ClearRequestLog();
    UCHAR buffer[8] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(harness.Function().ClassOrVendorRequest(c.requestType, 1, 0x0100, 0, c.length,
                                                          c.buffer ? buffer : nullptr),
                  STATUS_INVALID_PARAMETER)
            << c.what;
    }
    // Checked once after all cases, so none of the refused calls sent anything.
    EXPECT_TRUE(harness.VirtualDevice().RequestLog().empty());
    // Without data a missing buffer is fine.
    EXPECT_EQ(harness.Function().ClassOrVendorRequest(0x21, 1, 0x0100, 0, 0, nullptr), STATUS_SUCCESS);
}

TEST(UsbRequests, EntityRequestsAddressTheAudioControlInterface) {
    struct Case {
        UCHAR interfaceNumber;
        UCHAR selector;
        UCHAR channel;
        UCHAR entity;
        USHORT value;
        USHORT index;
    };
    // Expected setup: wValue is selector << 8 | channel, and wIndex is entity << 8 | interface
    // number. For example, selector 2, channel 1, entity 0x0A on interface 0 gives 0x0201 and
    // 0x0A00.
    const Case cases[] = {
        {0, 1, 0, 0x28, 0x0100, 0x2800},
        {0, 2, 1, 0x0A, 0x0201, 0x0A00},
        {3, 1, 0, 0x28, 0x0100, 0x2803},
    };
    UsbFunctionHarness harness(StringDevice(), std::make_shared<EchoBehavior>());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    harness.VirtualDevice().ClearRequestLog();
    UCHAR rate[4] = {};
    // Before SetAudioControlInterface is called, the entity request is refused without any bus
    // traffic.
    EXPECT_EQ(harness.Function().EntityRequest(0xA1, 1, 1, 0, 0x28, 4, rate), STATUS_INVALID_DEVICE_STATE)
        << "no audio control interface yet";
    EXPECT_TRUE(harness.VirtualDevice().ControlLog().empty());
    for (const Case& c : cases) {
        harness.Function().SetAudioControlInterface(c.interfaceNumber);
        harness.VirtualDevice().ClearRequestLog();
        EXPECT_EQ(harness.Function().EntityRequest(0xA1, 1, c.selector, c.channel, c.entity, 4, rate), STATUS_SUCCESS);
        EXPECT_EQ(harness.VirtualDevice().ControlLog(), (std::vector<SetupPacket>{{0xA1, 1, c.value, c.index, 4}}));
    }
    // Stalls every control request from here on.
    harness.VirtualDevice().StallControl([](const SetupPacket&) { return true; });
    EXPECT_EQ(harness.Function().EntityRequest(0x21, 1, 1, 0, 0x28, 4, rate), STATUS_UNSUCCESSFUL)
        << "a stall is passed on";
}

TEST(UsbRequests, StringReadsFollowTheLanguageTable) {
    struct Case {
        const char* what;
        UCHAR index;
        USHORT language;
        NTSTATUS expected;
        std::u16string text;
        ULONG sizeAfter;  // a refused request leaves the string as it was (10 bytes)
        std::vector<SetupPacket> wire;
    };
    // Each read first asks for 4 bytes to learn bLength, then reads that many. The 7-character
    // string is 2 + 7 × 2 = 16 bytes. Language 0 goes out as 0x0409, the table's first entry. An
    // empty string's bLength of 2 needs no second read. Unlisted languages and index 0 are refused
    // before the bus.
    const Case cases[] = {
        {"default language", 1, 0, STATUS_SUCCESS, u"Brennic", 16,
         {{0x80, 6, 0x0301, 0x0409, 4}, {0x80, 6, 0x0301, 0x0409, 16}}},
        {"second listed language", 1, 0x0C0A, STATUS_SUCCESS, u"Brennic", 16,
         {{0x80, 6, 0x0301, 0x0C0A, 4}, {0x80, 6, 0x0301, 0x0C0A, 16}}},
        {"empty string (bLength 2)", 2, 0x0409, STATUS_SUCCESS, u"", 0, {{0x80, 6, 0x0302, 0x0409, 4}}},
        {"unlisted language", 1, 0x0407, STATUS_INVALID_DEVICE_REQUEST, std::u16string(4, 0), 10, {}},
        {"index 0", 0, 0x0409, STATUS_INVALID_DEVICE_REQUEST, std::u16string(4, 0), 10, {}},
        {"string the device does not have", 7, 0x0409, STATUS_UNSUCCESSFUL, u"", 0,
         {{0x80, 6, 0x0307, 0x0409, 4}}},
    };
    UsbFunctionHarness harness(StringDevice());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness.VirtualDevice().ClearRequestLog();
        CUSBString string;
        ASSERT_EQ(string.Allocate(10), STATUS_SUCCESS);  // a read replaces it, a refusal keeps it
        EXPECT_EQ(harness.Function().GetStringDescriptor(c.index, &string, c.language), c.expected);
        EXPECT_EQ(Text(string), c.text);
        EXPECT_EQ(string.Size(), c.sizeAfter);
        EXPECT_EQ(harness.VirtualDevice().ControlLog(), c.wire);
    }
    // Language 0 is accepted as the default rather than looked up in the table.
    EXPECT_TRUE(harness.Function().IsLanguageSupported(0));
    EXPECT_TRUE(harness.Function().IsLanguageSupported(0x0C0A));
    EXPECT_FALSE(harness.Function().IsLanguageSupported(0x0407));
}

TEST(UsbRequests, SerialNumberNeedsAnIndexAndASupportedLanguage) {
    {
        UsbFunctionHarness harness(StringDevice());
        ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
        CUSBString serial;
        EXPECT_EQ(harness.Function().GetSerialNumber(&serial, 0), STATUS_SUCCESS);
        EXPECT_EQ(Text(serial), u"KR7-000123");
        // 22 bytes is the 2-byte header plus 10 characters of 2 bytes each.
        EXPECT_EQ(serial.Size(), 22u);
        EXPECT_EQ(harness.Function().GetSerialNumber(&serial, 0x0407), STATUS_INVALID_DEVICE_REQUEST);
    }
    {
        sim::usb::DeviceSpec spec = StringDevice();
        // With iSerialNumber 0 there is no serial string, so the request is refused without a bus
        // read.
        spec.iSerialNumber = 0;
        UsbFunctionHarness harness(spec);
        ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
        harness.VirtualDevice().ClearRequestLog();
        CUSBString serial;
        EXPECT_EQ(harness.Function().GetSerialNumber(&serial, 0), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_TRUE(harness.VirtualDevice().ControlLog().empty());
    }
    {
        sim::usb::DeviceSpec spec = StringDevice();
        spec.languages = {};  // the device stalls string descriptor 0
        UsbFunctionHarness harness(spec);
        // Initialize fails on the stalled language read, which leaves no table; even the default
        // language then counts as unsupported.
        EXPECT_EQ(harness.Initialize(), STATUS_UNSUCCESSFUL);
        CUSBString serial;
        EXPECT_FALSE(harness.Function().IsLanguageSupported(0));
        EXPECT_EQ(harness.Function().GetSerialNumber(&serial, 0), STATUS_INVALID_DEVICE_REQUEST);
    }
}

TEST(UsbRequests, AbortAndResetPipeOnlyAtPassiveLevel) {
    struct Case {
        USHORT function;
        NTSTATUS (CUSBCL::*call)(const USBD_PIPE_INFORMATION*);
    };
    // Both calls share one signature, so a single loop tests each of them through a member
    // pointer.
    const Case cases[] = {{URB_FUNCTION_ABORT_PIPE, &CUSBCL::AbortPipe},
                          {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &CUSBCL::ResetPipe}};
    UsbFunctionHarness harness(StringDevice());
    harness.Configure();
    ASSERT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_SUCCESS);
    const USBD_PIPE_INFORMATION* pipe = harness.Function().FindPipe(0x01);
    ASSERT_NE(pipe, nullptr);
    // A copy of a real pipe with its handle cleared is refused just like a null pointer.
    USBD_PIPE_INFORMATION unopened = *pipe;
    unopened.PipeHandle = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "URB function 0x" << std::hex << c.function);
        TestFunction& function = harness.Function();
        harness.VirtualDevice().ClearRequestLog();
        EXPECT_EQ((function.*c.call)(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ((function.*c.call)(&unopened), STATUS_INVALID_PARAMETER);
        {
            // At DISPATCH_LEVEL both calls return STATUS_UNSUCCESSFUL and, as the log check shows,
            // send nothing.
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            EXPECT_EQ((function.*c.call)(pipe), STATUS_UNSUCCESSFUL);
        }
        EXPECT_TRUE(harness.VirtualDevice().RequestLog().empty());
        EXPECT_EQ((function.*c.call)(pipe), STATUS_SUCCESS);
        const std::vector<sim::usb::BusEvent> log = harness.VirtualDevice().RequestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].urbFunction, c.function);
        // The URB targets the pipe's own endpoint address.
        EXPECT_EQ(log[0].endpoint, 0x01);
    }
}

// The driver neither times out nor retries: a request the device holds keeps the caller
// waiting until the device answers, and goes over the bus once.
TEST(UsbRequests, ARequestTheDeviceHoldsIsWaitedForWithoutRetry) {
    UsbFunctionHarness harness(StringDevice(), std::make_shared<EchoBehavior>());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    harness.Function().SetAudioControlInterface(0);
    harness.VirtualDevice().ClearRequestLog();
    // Holds every control request whose type bits equal 0x20, the class type, which includes the
    // entity request sent below.
    harness.VirtualDevice().HoldControl([](const SetupPacket& setup) { return setup.Type() == 0x20; });

    std::atomic<bool> returned{false};
    NTSTATUS status = STATUS_PENDING;
    UCHAR rate[4] = {};
    std::thread caller([&] {
        sim::ResetCurrentThread();
        status = harness.Function().EntityRequest(0xA1, 1, 1, 0, 0x28, sizeof(rate), rate);
        returned = true;
    });
    // Waits for one held request, bounded by kHangGuard so a driver that never sends fails the
    // test instead of hanging it.
    ASSERT_TRUE(harness.VirtualDevice().WaitForHeldControl(1, kHangGuard));
    // Held means the answer cannot have arrived: the caller is still inside the request.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(harness.VirtualDevice().HeldControlCount(), 1u);
    harness.VirtualDevice().ReleaseHeldControl();
    caller.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(rate[0], 0xA0);
    // One control transfer in the log shows the driver did not retry while it waited.
    EXPECT_EQ(harness.VirtualDevice().ControlLog().size(), 1u);
}

TEST(UsbRequests, BusDriverQueriesAnswerForTheControllerAndSpeed) {
    // The virtual bus reports this controller identity, which GetControllerInfo must pass through
    // field by field.
    sim::usb::BusOptions options;
    options.controller.pciVendorId = 0x1033;
    options.controller.pciDeviceId = 0x0194;
    options.controller.pciRevision = 3;
    options.controller.rootPorts = 4;
    options.controller.flavor = USB_HcGeneric;
    options.controller.featureFlags = 0x5;
    UsbFunctionHarness harness(StringDevice(), nullptr, options);
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    USB_CONTROLLER_INFO_0 info = {};
    ASSERT_EQ(harness.Function().GetControllerInfo(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.PciVendorId, 0x1033u);
    EXPECT_EQ(info.PciDeviceId, 0x0194u);
    EXPECT_EQ(info.PciRevision, 3u);
    EXPECT_EQ(info.NumberOfRootPorts, 4u);
    EXPECT_EQ(info.ControllerFlavor, USB_HcGeneric);
    EXPECT_EQ(info.HcFeatureFlags, 0x5u);
    // A null output pointer is refused before any request is sent.
    EXPECT_EQ(harness.Function().GetControllerInfo(nullptr), STATUS_INVALID_PARAMETER);

    // Repeated queries keep exactly one reference on the bus interface.
    EXPECT_EQ(harness.Function().GetBusInterface(), STATUS_SUCCESS);
    // The speed query takes its own reference and drops it, so the count stays at the one
    // GetBusInterface holds.
    EXPECT_EQ(harness.Function().QueryDeviceSpeed(), STATUS_SUCCESS);
    EXPECT_TRUE(harness.Function().IsHighSpeed());
    EXPECT_EQ(harness.VirtualDevice().BusInterfaceReferences(), 1);
}

}  // namespace
