// Generated descriptors, the sysfs split and the client library's parsing over them, including
// malformed sets that must never be read past their end.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel_platform.h"
#include "sim/pool_control.h"
#include "sim/usb_device_spec.h"
#include "test_devices.h"

namespace {

using Bytes = std::vector<UCHAR>;

TEST(UsbDescriptors, GeneratedBytesAreExact) {
    const sim::usb::DescriptorSet fullSpeed = sim::usb::BuildDescriptors(test::FullSpeedAudioDevice());
    // The device descriptor fields are bcdUSB 0x0110, bMaxPacketSize0 64, idVendor 0x1234 and
    // idProduct 0x5678 (little-endian), bcdDevice 0x0102, string indices 1 to 3 and one
    // configuration.
    EXPECT_EQ(fullSpeed.device, (Bytes{18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01, 1, 2, 3, 1}));
    ASSERT_EQ(fullSpeed.configurations.size(), 1u);
    const Bytes expected{
        9, 2, 61, 0, 2, 1, 0, 0x80, 50,          // configuration, wTotalLength 61
        9, 4, 0, 0, 0, 1, 1, 0, 0,               // interface 0 alt 0
        9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1,      // class-specific after it
        9, 4, 1, 0, 0, 1, 2, 0, 0,               // interface 1 alt 0
        9, 4, 1, 1, 1, 1, 2, 0, 0,               // interface 1 alt 1, one endpoint
        9, 5, 0x01, 0x09, 192, 0, 1, 0, 0,       // 9-byte audio endpoint
        7, 0x25, 1, 0, 0, 0, 0};                 // class-specific endpoint
    // wTotalLength 61 is six 9-byte descriptors plus one 7-byte descriptor: 6 × 9 + 7.
    EXPECT_EQ(fullSpeed.configurations[0], expected);

    const sim::usb::DescriptorSet highSpeed = sim::usb::BuildDescriptors(test::HighSpeedStreamingDevice());
    // wTotalLength 64 = 9 + 9 + 7 + 7 + 9 + 9 + 7 + 7. The bulk endpoint's 0x0200 is 512, and the
    // isochronous IN endpoint's 0x1400 encodes 3 × 1024.
    EXPECT_EQ(highSpeed.configurations[0],
              (Bytes{9, 2, 64, 0, 2, 2, 0, 0x80, 50,
                     9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                     7, 5, 0x81, 0x02, 0x00, 0x02, 0,
                     7, 5, 0x82, 0x03, 16, 0, 4,
                     9, 4, 1, 0, 0, 0xFF, 1, 0, 0,
                     9, 4, 1, 1, 2, 0xFF, 1, 0, 0,
                     7, 5, 0x83, 0x05, 0x00, 0x14, 1,
                     7, 5, 0x03, 0x05, 64, 0, 2}));
    // bLength is 2 header bytes plus 2 bytes per UTF-16 unit: 2 + 2 × 2 = 6.
    EXPECT_EQ(sim::usb::StringDescriptor(u"Ab"), (Bytes{6, 3, 'A', 0, 'b', 0}));
}

TEST(UsbDescriptors, SysfsBlobSplitsByTotalLengthAndKeepsMalformedTails) {
    const sim::usb::DescriptorSet set = sim::usb::BuildDescriptors(test::FullSpeedAudioDevice());
    Bytes blob = set.device;
    blob.insert(blob.end(), set.configurations[0].begin(), set.configurations[0].end());
    const Bytes secondBroken{9, 2, 200, 0, 1, 2, 0, 0x80, 50, 9, 4};  // claims 200, has 11
    blob.insert(blob.end(), secondBroken.begin(), secondBroken.end());
    // The device descriptor comes off the front, then each configuration is cut by its
    // wTotalLength. A final one claiming more bytes than remain keeps only what is there.
    const sim::usb::DescriptorSet split = sim::usb::SplitSysfsDescriptors(blob);
    EXPECT_EQ(split.device, set.device);
    ASSERT_EQ(split.configurations.size(), 2u);
    EXPECT_EQ(split.configurations[0], set.configurations[0]);
    EXPECT_EQ(split.configurations[1], secondBroken);
    // A blob too short for a whole device descriptor is returned as the device part unchanged.
    EXPECT_EQ(sim::usb::SplitSysfsDescriptors(Bytes{18, 1, 0}).device, (Bytes{18, 1, 0}));
}

struct ParseCase {
    const char* why;
    Bytes configuration;        // wTotalLength is what the bytes say
    LONG interfaceNumber;
    LONG alternateSetting;
    LONG interfaceClass;
    int expectedOffset;         // of the interface found; -1: none
};

const ParseCase kParseCases[] = {
    {"second alternate by number and setting",
     {9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0, 9, 4, 0, 1, 0, 1, 2, 0, 0}, 0, 1, -1, 18},
    {"any class and setting: the first", {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 3, 0, 0, 7, 1, 0, 0}, -1, -1, -1, 9},
    {"class filter skips a mismatch",
     {9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0, 9, 4, 1, 0, 0, 3, 0, 0, 0}, -1, -1, 3, 18},
    {"bLength 0 stops the walk", {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 9, 4, 0, 0, 0, 1, 1, 0, 0}, 0, 0, -1, -1},
    {"a descriptor running past wTotalLength is not read",
     {9, 2, 15, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0}, 0, 0, -1, -1},
    {"an interface descriptor shorter than 9 bytes is skipped",
     {9, 2, 23, 0, 1, 1, 0, 0x80, 50, 5, 4, 0, 0, 0, 9, 4, 0, 0, 0, 1, 1, 0, 0}, 0, 0, -1, 14},
};

TEST(UsbdParsing, ConfigurationDescriptorExWalksWithinTotalLength) {
    for (const ParseCase& c : kParseCases) {
        Bytes bytes = c.configuration;
        auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
        const PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            configuration, configuration, c.interfaceNumber, c.alternateSetting, c.interfaceClass, -1, -1);
        // The offset is measured from the start of the buffer. Offset 9 is the first descriptor
        // after the 9-byte configuration header.
        const int offset = found == nullptr ? -1 : int(reinterpret_cast<PUCHAR>(found) - bytes.data());
        EXPECT_EQ(offset, c.expectedOffset) << c.why;
    }
}

TEST(UsbdParsing, ParseDescriptorsFindsTypesFromAStartAndStopsAtTheEnd) {
    Bytes set = sim::usb::BuildDescriptors(test::FullSpeedAudioDevice()).configurations[0];
    PUCHAR base = set.data();
    // The first endpoint comes after five 9-byte descriptors, at 5 × 9 = 45.
    auto* first = USBD_ParseDescriptors(base, ULONG(set.size()), base, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(first) - base, 45);
    // Searching from the endpoint finds the 0x25 class-specific endpoint right after it, at 45 + 9
    // = 54.
    auto* classSpecific = USBD_ParseDescriptors(base, ULONG(set.size()), first, 0x25);
    ASSERT_NE(classSpecific, nullptr);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(classSpecific) - base, 54);
    // The same walk over a buffer cut inside the endpoint descriptor finds nothing.
    EXPECT_EQ(USBD_ParseDescriptors(base, 50, base, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    // A start at the end of the buffer leaves nothing to walk.
    EXPECT_EQ(USBD_ParseDescriptors(base, ULONG(set.size()), base + set.size(), 4), nullptr);
}

TEST(UsbdRequests, ConfigurationRequestLaysOutEachInterfaceForItsEndpoints) {
    Bytes set = sim::usb::BuildDescriptors(test::HighSpeedStreamingDevice()).configurations[0];
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
    // The list ends with a null entry. The create call fills each entry's Interface with a pointer
    // into the URB it builds.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, 1, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    const size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // Both chosen interfaces, interface 0 alt 0 and interface 1 alt 1, have two endpoints, so each
    // takes GET_USBD_INTERFACE_SIZE(2) after the header.
    EXPECT_EQ(urb->UrbHeader.Length, head + 2 * GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[0].Interface), reinterpret_cast<PUCHAR>(urb) + head);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface),
              reinterpret_cast<PUCHAR>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[1].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    // This URB came from USBD_CreateConfigurationRequestEx rather than from a handle, so it is
    // freed with ExFreePool.
    ExFreePool(urb);
}

TEST(UsbdRequests, IsochronousUrbIsZeroedAtTheDocumentedSize) {
    USBD_HANDLE handle = nullptr;
    DEVICE_OBJECT device{};
    ASSERT_EQ(USBD_CreateHandle(&device, &device, USBD_CLIENT_CONTRACT_VERSION_602, 0x69746661, &handle),
              STATUS_SUCCESS);
    PURB urb = nullptr;
    const SIZE_T before = sim::pool::OutstandingWithTag(0x69746661).bytes;
    ASSERT_EQ(USBD_IsochUrbAllocate(handle, 8, &urb), STATUS_SUCCESS);
    // The pool growth under the handle's tag is a fixed 152 bytes plus 12 per packet: 152 + 8 × 12
    // = 248.
    EXPECT_EQ(sim::pool::OutstandingWithTag(0x69746661).bytes - before, 8u * 12 + 152);
    const auto* bytes = reinterpret_cast<const UCHAR*>(urb);
    // Every byte of that allocation, packet descriptors included, must be zero.
    EXPECT_TRUE(std::all_of(bytes, bytes + 8 * 12 + 152, [](UCHAR b) { return b == 0; }));
    USBD_UrbFree(handle, urb);
    USBD_CloseHandle(handle);
}

TEST(UsbdRequestsDeathTest, FreeingAForeignUrbIsABugCheck) {
    // A URB on the stack was never allocated through the handle, and freeing it must bug check
    // with USBD_UrbFree in the message.
    EXPECT_DEATH(
        {
            USBD_HANDLE handle = nullptr;
            DEVICE_OBJECT device{};
            USBD_CreateHandle(&device, &device, USBD_CLIENT_CONTRACT_VERSION_602, 0x69746661, &handle);
            URB urb{};
            USBD_UrbFree(handle, &urb);
        },
        "BUGCHECK 0x000000C4.*USBD_UrbFree");
}

}  // namespace
