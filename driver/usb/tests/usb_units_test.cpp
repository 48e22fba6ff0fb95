// The USB layer's pure pieces: the owned string descriptor and the endpoint attribute names.
#include <gtest/gtest.h>

#include <string>

#include "base/pool_allocation.h"
#include "sim/pool_control.h"
#include "usb/endpoint_attributes.h"
#include "usb/usb_status_names.h"
#include "usb/usb_string.h"

namespace {

TEST(UsbString, CountsCharactersFromTheRawDescriptor) {
    struct Case {
        ULONG size;
        ULONG characters;
        ULONG textBytes;
    };
    // Text bytes are size − 2 once size exceeds 2, and characters are text bytes / 2 rounded down.
    // So 3 gives 0 characters and 1 text byte, and 255 gives 126 characters and 253 text bytes.
    // Size 0 is left unallocated.
    const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 1}, {4, 1, 2}, {12, 5, 10}, {255, 126, 253}};
    for (const Case& c : cases) {
        CUSBString string;
        if (c.size != 0) {
            ASSERT_EQ(string.Allocate(c.size), STATUS_SUCCESS);
        }
        EXPECT_EQ(string.Size(), c.size);
        EXPECT_EQ(string.CharacterCount(), c.characters) << c.size;
        EXPECT_EQ(string.TextBytes(), c.textBytes) << c.size;
    }
}

TEST(UsbString, ReadsLittleEndianCharactersAfterTheHeaderAndNothingPastTheEnd) {
    const UCHAR descriptor[] = {8, 3, 'K', 0, 0x2C, 0x20, '7', 0};  // "K", U+202C, "7"
    CUSBString string;
    ASSERT_EQ(string.Allocate(sizeof(descriptor)), STATUS_SUCCESS);
    memcpy(string.Buffer(), descriptor, sizeof(descriptor));
    ASSERT_EQ(string.CharacterCount(), 3u);
    EXPECT_EQ(string.Character(0), WCHAR('K'));
    EXPECT_EQ(string.Character(1), WCHAR(0x202C));
    EXPECT_EQ(string.Character(2), WCHAR('7'));
    // An index at or past CharacterCount returns 0 instead of reading beyond the block.
    EXPECT_EQ(string.Character(3), WCHAR(0));
    // Even the largest index returns 0, so the index arithmetic must not wrap into the buffer.
    EXPECT_EQ(string.Character(0xFFFFFFFF), WCHAR(0));
    string.Clear();
    EXPECT_EQ(string.Size(), 0u);
    EXPECT_EQ(string.Descriptor(), nullptr);
}

TEST(UsbString, ReallocationReplacesTheBlockAndDestructionFreesIt) {
    {
        CUSBString string;
        // The second Allocate must free the 40-byte block; the test expects exactly one block
        // afterwards.
        ASSERT_EQ(string.Allocate(40), STATUS_SUCCESS);
        ASSERT_EQ(string.Allocate(6), STATUS_SUCCESS);
        EXPECT_EQ(string.Size(), 6u);
        EXPECT_EQ(sim::pool::OutstandingWithTag(kDriverPoolTag).blocks, 1u);
    }
    EXPECT_EQ(sim::pool::OutstandingWithTag(kDriverPoolTag).blocks, 0u);
}

TEST(UsbString, FailedAllocationLeavesItEmpty) {
    CUSBString string;
    ASSERT_EQ(string.Allocate(8), STATUS_SUCCESS);
    // Makes the next allocation with the driver tag fail; the old 8-byte string must not survive
    // the failure.
    sim::pool::FailAllocation(kDriverPoolTag);
    EXPECT_EQ(string.Allocate(10), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(string.Size(), 0u);
    EXPECT_EQ(string.CharacterCount(), 0u);
}

TEST(EndpointAttributes, ClassifiesEveryBitField) {
    struct Case {
        UCHAR attributes;
        const char* transfer;
        const char* sync;
        const char* usage;
        bool data;
        bool feedback;
    };
    // Bits 1..0 give the transfer type, 3..2 the sync type and 5..4 the usage. For example, 0x25
    // is usage 2 (implicit feedback data), sync 1 (asynchronous) and type 1 (isochronous). Usage 3
    // is reserved and counts as neither data nor feedback.
    const Case cases[] = {
        {0x00, "Control", "NoSync", "Data", true, false},
        {0x05, "Isochronous", "Asynchronous", "Data", true, false},
        {0x09, "Isochronous", "Adaptive", "Data", true, false},
        {0x0D, "Isochronous", "Synchronous", "Data", true, false},
        {0x11, "Isochronous", "NoSync", "Feedback", false, true},
        {0x25, "Isochronous", "Asynchronous", "ImplicitFeedbackData", true, false},
        {0x32, "Bulk", "NoSync", "Reserved", false, false},
        {0x03, "Interrupt", "NoSync", "Data", true, false},
        {0xC5, "Isochronous", "Asynchronous", "Data", true, false},  // bits 7..6 are ignored
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(EndpointTransferTypeName(c.attributes), c.transfer) << int(c.attributes);
        EXPECT_STREQ(EndpointSyncTypeName(c.attributes), c.sync) << int(c.attributes);
        EXPECT_STREQ(EndpointUsageTypeName(c.attributes), c.usage) << int(c.attributes);
        EXPECT_EQ(IsDataEndpoint(c.attributes), c.data) << int(c.attributes);
        EXPECT_EQ(IsFeedbackEndpoint(c.attributes), c.feedback) << int(c.attributes);
    }
}

TEST(UsbdStatusNames, NameKnownCodesAndFlagUnknownOnes) {
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS_BAD_START_FRAME), "USBD_STATUS_BAD_START_FRAME");
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS_DEVICE_GONE), "USBD_STATUS_DEVICE_GONE");
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS_SUCCESS), "USBD_STATUS_SUCCESS");
    // Any code the table lacks gets one fixed placeholder name rather than null.
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS(0xC0DEC0DE)), "USBD_STATUS_(unknown)");
}

}  // namespace
