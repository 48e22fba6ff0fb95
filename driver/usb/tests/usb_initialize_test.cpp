// Start of the USB layer on virtual devices: what Initialize reads over the bus, what it keeps,
// and how it fails on devices whose answers are short or missing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/pool_allocation.h"
#include "sim/io_control.h"
#include "sim/pool_control.h"
#include "usb_function_harness.h"

namespace {

using namespace usbtest;
using sim::usb::SetupPacket;
using sim::usb::Speed;

// Pool tag under which the client handle's block is counted. The failure test checks that no block
// with this tag is still outstanding right after a failed start.
constexpr ULONG kClientHandleTag = 0x69746661;

// Builds the shared test device. Interface 0 is audio control. Interface 1 is streaming: alternate
// 0 has no endpoints, and alternate 1 has OUT data endpoint 0x01 with 196-byte packets and IN
// feedback endpoint 0x81 with 4-byte packets.
sim::usb::DeviceSpec SpeakerDevice(Speed speed, USHORT bcdUSB) {
    return Device(speed, bcdUSB,
                  {Interface(0, {Alternate(0, kAudioControl)}),
                   Interface(1, {Alternate(0, kAudioStreaming),
                                 Alternate(1, kAudioStreaming, {Endpoint(0x01, kIsoAsyncData, 196, 1),
                                                                Endpoint(0x81, kIsoFeedback, 4, 1)})})});
}

// Copies size raw bytes into a vector, so memory the driver keeps can be compared byte for byte
// with what the virtual device sent.
std::vector<UCHAR> Bytes(const void* data, size_t size) {
    const auto* begin = static_cast<const UCHAR*>(data);
    return std::vector<UCHAR>(begin, begin + size);
}

SetupPacket GetDescriptorSetup(UCHAR type, UCHAR index, USHORT language, USHORT length) {
    // Standard GET_DESCRIPTOR setup: bmRequestType 0x80 is device-to-host, standard, device
    // recipient, and bRequest is 6. The type goes in the high byte of wValue and the index in the
    // low byte, so type 2, index 0 gives wValue 0x0200.
    return SetupPacket{0x80, 6, USHORT(type << 8 | index), language, length};
}

// Matches a GET_DESCRIPTOR of the given type whose wLength also passes the length test. This lets
// a case truncate or stall one particular read, such as only the 9-byte configuration header.
std::function<bool(const SetupPacket&)> DescriptorRead(UCHAR type, std::function<bool(USHORT)> length) {
    return [type, length](const SetupPacket& setup) {
        return setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == type &&
               length(setup.wLength);
    };
}

TEST(UsbInitialize, ReadsAndKeepsTheDescriptorsAtBothSpeeds) {
    struct Case {
        Speed speed;
        USHORT bcdUSB;
        ULONG irpCount;
        ULONG pooledIrps;
    };
    // Each case gives speed, bcdUSB, the IRP count passed to Initialize, and the driver-allocated
    // IRPs expected afterwards. A count of 0 at full speed leaves 10 pooled IRPs; a nonzero count
    // is pooled as given.
    const Case cases[] = {{Speed::Full, 0x0110, 0, 10}, {Speed::High, 0x0200, 16, 16}, {Speed::Full, 0x0200, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed == Speed::High ? "high speed" : "full speed");
        sim::usb::DeviceSpec spec = SpeakerDevice(c.speed, c.bcdUSB);
        // With two languages the table is 6 bytes: the 2-byte header plus two 16-bit language IDs,
        // as checked below.
        spec.languages = {0x0409, 0x0407};
        UsbFunctionHarness harness(spec);
        ASSERT_EQ(harness.Initialize(c.irpCount), STATUS_SUCCESS);
        TestFunction& function = harness.Function();
        const sim::usb::DescriptorSet& wire = harness.VirtualDevice().Descriptors();

        EXPECT_EQ(function.IsHighSpeed(), c.speed == Speed::High);
        // The kept device descriptor must equal the 18 bytes the device sent, not a rebuilt copy.
        EXPECT_EQ(Bytes(&function.DeviceDescriptor(), sizeof(USB_DEVICE_DESCRIPTOR)), wire.device);
        EXPECT_EQ(function.VendorId(), 0x1209);
        EXPECT_EQ(function.ProductId(), 0x7001);
        EXPECT_EQ(function.UsbRelease(), c.bcdUSB);
        ASSERT_NE(function.ConfigurationDescriptor(), nullptr);
        const std::vector<UCHAR>& configuration = wire.configurations.at(0);
        EXPECT_EQ(Bytes(function.ConfigurationDescriptor(), configuration.size()), configuration);
        // bLength 6 and type 3, then 0x0409 and 0x0407 stored little-endian.
        EXPECT_EQ(Bytes(function.LanguageTable(), function.LanguageTableBytes()),
                  (std::vector<UCHAR>{6, 3, 0x09, 0x04, 0x07, 0x04}));

        const USHORT total = USHORT(configuration.size());
        // Expected order on the wire. First the device descriptor (18 bytes). Then the 9-byte
        // configuration header, to learn wTotalLength, then the whole configuration. Then a 4-byte
        // language table read, to learn its bLength, then the full 6 bytes.
        const std::vector<SetupPacket> expected = {
            GetDescriptorSetup(1, 0, 0, 18), GetDescriptorSetup(2, 0, 0, 9), GetDescriptorSetup(2, 0, 0, total),
            GetDescriptorSetup(3, 0, 0, 4), GetDescriptorSetup(3, 0, 0, 6)};
        EXPECT_EQ(harness.VirtualDevice().ControlLog(), expected);

        // While the function lives it holds its pooled IRPs and one bus interface reference;
        // DestroyFunction must release all of them and every pool block.
        EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), c.pooledIrps);
        EXPECT_EQ(harness.VirtualDevice().BusInterfaceReferences(), 1);
        harness.DestroyFunction();
        EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 0u);
        EXPECT_EQ(harness.VirtualDevice().BusInterfaceReferences(), 0);
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
    }
}

// A failed start closes the client handle at once; what was stored goes with the object.
TEST(UsbInitialize, ShortOrMissingDescriptorsFailTheStart) {
    struct Case {
        const char* what;
        std::function<void(sim::usb::DeviceSpec&)> describe;
        std::function<void(sim::usb::VirtualDevice&)> misbehave;
        NTSTATUS expected;
    };
    // Accepts any wLength, so every read of that descriptor type is affected.
    const auto any = [](USHORT) { return true; };
    // A case either edits the spec before the device is built (describe) or changes the built
    // device's answers (misbehave). Short answers are expected to give STATUS_NOT_SUPPORTED, and
    // stalls STATUS_UNSUCCESSFUL.
    const Case cases[] = {
        {"device descriptor of 8 bytes", nullptr,
         [&](sim::usb::VirtualDevice& device) { device.LimitControlIn(DescriptorRead(1, any), 8); },
         STATUS_NOT_SUPPORTED},
        {"configuration header of 4 bytes", nullptr,
         [](sim::usb::VirtualDevice& device) {
             // Only the 9-byte header read is cut to 4 bytes; the full read is untouched.
             device.LimitControlIn(DescriptorRead(2, [](USHORT length) { return length == 9; }), 4);
         },
         STATUS_NOT_SUPPORTED},
        {"configuration set one byte short", nullptr,
         [](sim::usb::VirtualDevice& device) {
             const ULONG total = ULONG(device.Descriptors().configurations.at(0).size());
             // The full configuration read (wLength above 9) comes back one byte short of
             // wTotalLength.
             device.LimitControlIn(DescriptorRead(2, [](USHORT length) { return length > 9; }), total - 1);
         },
         STATUS_NOT_SUPPORTED},
        {"language table header of 2 bytes", nullptr,
         [](sim::usb::VirtualDevice& device) {
             // The 4-byte language table probe returns only 2 bytes.
             device.LimitControlIn(DescriptorRead(3, [](USHORT length) { return length == 4; }), 2);
         },
         STATUS_NOT_SUPPORTED},
        {"language table shorter than its bLength", nullptr,
         [](sim::usb::VirtualDevice& device) {
             // The second read asks for the 6 bytes bLength promised but gets 4.
             device.LimitControlIn(DescriptorRead(3, [](USHORT length) { return length == 6; }), 4);
         },
         STATUS_NOT_SUPPORTED},
        {"no language table (string requests stall)",
         [](sim::usb::DeviceSpec& spec) { spec.languages.clear(); }, nullptr, STATUS_UNSUCCESSFUL},
        {"device descriptor stalls", nullptr,
         [&](sim::usb::VirtualDevice& device) { device.StallControl(DescriptorRead(1, any)); },
         STATUS_UNSUCCESSFUL},
        {"wTotalLength smaller than the configuration header",
         [](sim::usb::DeviceSpec& spec) {
             sim::usb::DescriptorSet raw = sim::usb::BuildDescriptors(spec);
             raw.configurations.at(0).resize(9);
             // wTotalLength is little-endian in bytes 2 and 3, so these two lines make it 7, below
             // the 9-byte header itself.
             raw.configurations.at(0)[2] = 7;  // wTotalLength 7
             raw.configurations.at(0)[3] = 0;
             spec.raw = raw;
         },
         nullptr, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::usb::DeviceSpec spec = SpeakerDevice(Speed::High, 0x0200);
        spec.languages = {0x0409, 0x0407};
        if (c.describe) c.describe(spec);
        UsbFunctionHarness harness(spec);
        if (c.misbehave) c.misbehave(harness.VirtualDevice());
        EXPECT_EQ(harness.Initialize(), c.expected);
        // Checked before DestroyFunction, so the handle must already be closed by Initialize's
        // failure path.
        EXPECT_EQ(sim::pool::OutstandingWithTag(kClientHandleTag).blocks, 0u) << "client handle left open";
        harness.DestroyFunction();
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
    }
}

}  // namespace
