// The configuration and interface model on virtual devices: which interfaces the
// select-configuration request names, what is stored from the bus driver's answers, alternate
// settings, pipe look-up, and the interval arithmetic at both bus speeds.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "usb_function_harness.h"

namespace {

using namespace usbtest;
using sim::usb::Speed;
using InterfaceList = std::vector<std::pair<UCHAR, UCHAR>>;

// Standard USB request code of SET_INTERFACE. The stall predicate below compares it with bRequest
// so that only that control request fails.
constexpr UCHAR kSetInterface = 11;

// The last bus event of a URB function.
sim::usb::BusEvent LastEvent(const sim::usb::VirtualDevice& device, USHORT function) {
    const std::vector<sim::usb::BusEvent> log = device.RequestLog();
    // Walks the copied log from its newest entry backwards, so the most recent event of the
    // function wins. With no match it records a non-fatal failure and returns a default event, so
    // the caller's field checks also fail instead of reading garbage.
    for (auto event = log.rbegin(); event != log.rend(); ++event) {
        if (event->urbFunction == function) return *event;
    }
    ADD_FAILURE() << "no URB function 0x" << std::hex << function << " on the bus";
    return {};
}

size_t EventCount(const sim::usb::VirtualDevice& device, USHORT function) {
    size_t count = 0;
    // The comparison yields a bool, which adds 1 for each matching event and 0 otherwise.
    for (const sim::usb::BusEvent& event : device.RequestLog()) count += event.urbFunction == function;
    return count;
}

// The endpoint descriptor with this address in the stored configuration set.
const USB_ENDPOINT_DESCRIPTOR* StoredEndpoint(CUSBCL& function, UCHAR address) {
    // Searches the configuration set the function holds, not the virtual device's own description.
    // So the result shows what was stored from the bus driver's answers.
    PUSB_CONFIGURATION_DESCRIPTOR configuration = function.ConfigurationDescriptor();
    PVOID position = configuration;
    // Each USBD_ParseDescriptors call returns the first endpoint descriptor at or after position,
    // or null at wTotalLength, which ends the loop with nullptr.
    while (PUSB_COMMON_DESCRIPTOR descriptor = USBD_ParseDescriptors(
               configuration, configuration->wTotalLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
        const auto* endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
        if (endpoint->bEndpointAddress == address) return endpoint;
        // Steps past the found descriptor by its bLength. Without this the same descriptor would
        // be found again forever. The first endpoint with the address in descriptor order is
        // returned.
        position = reinterpret_cast<PUCHAR>(descriptor) + descriptor->bLength;
    }
    return nullptr;
}

TEST(UsbConfiguration, SelectsAlternateSettingZeroOfEveryInterfaceThatHasOne) {
    struct Case {
        const char* what;
        sim::usb::DeviceSpec spec;
        InterfaceList selected;
        UCHAR storedEndpoint;  // found by FindPipe after the selection, 0 for none
    };
    // In the second case interface 1 offers only alternate setting 1, so it is left out of both
    // the list and the request, giving {0,0},{2,0}. In the third case alternate setting 0 itself
    // has an interrupt endpoint, so a pipe must exist right after the selection.
    const Case cases[] = {
        {"control and one streaming interface",
         Device(Speed::High, 0x0200,
                {Interface(0, {Alternate(0, kAudioControl)}),
                 Interface(1, {Alternate(0, kAudioStreaming),
                               Alternate(1, kAudioStreaming, {Endpoint(0x01, kIsoAsyncData, 196, 1)})})}),
         {{0, 0}, {1, 0}}, 0},
        {"interface 1 has no alternate setting 0",
         Device(Speed::Full, 0x0110,
                {Interface(0, {Alternate(0, kAudioControl)}),
                 Interface(1, {Alternate(1, kAudioStreaming, {Endpoint(0x82, kIsoAdaptiveData, 192, 1)})}),
                 Interface(2, {Alternate(0, kAudioStreaming)})}),
         {{0, 0}, {2, 0}}, 0},
        {"an interrupt endpoint on alternate setting 0",
         Device(Speed::High, 0x0200,
                {Interface(0, {Alternate(0, kAudioControl, {Endpoint(0x87, kInterruptEndpoint, 6, 4)})}),
                 Interface(1, {Alternate(0, kAudioStreaming)}), Interface(2, {Alternate(0, kAudioStreaming)})}),
         {{0, 0}, {1, 0}, {2, 0}}, 0x87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbFunctionHarness harness(c.spec);
        ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
        ULONG count = 0;
        // The list comes from the function's stored descriptors and is owned by the caller, which
        // frees it with ExFreePool once the request is built.
        PUSBD_INTERFACE_LIST_ENTRY list = harness.Function().CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(count, c.selected.size());
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, c.selected[i].first);
            EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0);
        }
        // The array holds count + 1 entries; the extra one is an all-null terminator.
        EXPECT_EQ(list[count].InterfaceDescriptor, nullptr);
        EXPECT_EQ(list[count].Interface, nullptr);

        EXPECT_EQ(harness.Function().ConfigurationRequest(list, count), STATUS_SUCCESS);
        ExFreePool(list);
        // The only configuration of these devices has value 1. The event's interfaces field
        // records (interface number, alternate setting) pairs in request order.
        const sim::usb::BusEvent selection = LastEvent(harness.VirtualDevice(), URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(selection.configurationValue, 1);
        EXPECT_EQ(selection.interfaces, c.selected);
        EXPECT_EQ(harness.VirtualDevice().ConfigurationValue(), 1);
        // The stored endpoint exists only in the third case, with an interrupt endpoint of maximum
        // packet size 6.
        if (c.storedEndpoint != 0) {
            const USBD_PIPE_INFORMATION* pipe = harness.Function().FindPipe(c.storedEndpoint);
            ASSERT_NE(pipe, nullptr);
            EXPECT_NE(pipe->PipeHandle, nullptr);
            EXPECT_EQ(pipe->PipeType, UsbdPipeTypeInterrupt);
            EXPECT_EQ(pipe->MaximumPacketSize, 6);
        }
        // Endpoint 0x01 exists only on alternate setting 1 of interface 1 in the first case. No
        // case selects that setting, so no pipe may exist for it.
        EXPECT_EQ(harness.Function().FindPipe(0x01), nullptr) << "only alternate setting 0 is selected";
    }
}

TEST(UsbConfiguration, OnlyTheListedInterfacesAreSelectedAndStored) {
    UsbFunctionHarness harness(
        Device(Speed::High, 0x0200,
               {Interface(0, {Alternate(0, kAudioControl)}),
                Interface(1, {Alternate(0, kAudioStreaming),
                              Alternate(1, kAudioStreaming, {Endpoint(0x01, kIsoAsyncData, 196, 1)})}),
                Interface(2, {Alternate(0, kAudioStreaming),
                              Alternate(1, kAudioStreaming, {Endpoint(0x82, kIsoAsyncData, 196, 1)})})}));
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = harness.Function().CreateInterfaceList(&count);
    ASSERT_EQ(count, 3u);
    // What the audio class layer builds for most devices: control plus chosen streaming ones.
    list[1] = list[2];
    list[2] = USBD_INTERFACE_LIST_ENTRY{};
    EXPECT_EQ(harness.Function().ConfigurationRequest(list, 2), STATUS_SUCCESS);
    ExFreePool(list);
    EXPECT_EQ(LastEvent(harness.VirtualDevice(), URB_FUNCTION_SELECT_CONFIGURATION).interfaces,
              (InterfaceList{{0, 0}, {2, 0}}));
    EXPECT_EQ(harness.Function().SelectAlternate(2, 1), STATUS_SUCCESS);
    EXPECT_NE(harness.Function().FindPipe(0x82), nullptr);
    // Interface 1 was left out of the selected configuration, so switching it is refused. The
    // single SELECT_INTERFACE event counted below shows the refusal never reached the bus.
    EXPECT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(harness.Function().FindPipe(0x01), nullptr);
    EXPECT_EQ(EventCount(harness.VirtualDevice(), URB_FUNCTION_SELECT_INTERFACE), 1u);
}

TEST(UsbConfiguration, SelectAlternateReplacesTheInterfacesPipes) {
    UsbFunctionHarness harness(Device(
        Speed::High, 0x0200,
        {Interface(0, {Alternate(0, kAudioControl)}),
         Interface(1, {Alternate(0, kAudioStreaming),
                       Alternate(1, kAudioStreaming,
                                 {Endpoint(0x01, kIsoAsyncData, 196, 1), Endpoint(0x81, kIsoFeedback, 4, 4)}),
                       Alternate(2, kAudioStreaming, {Endpoint(0x01, kIsoAdaptiveData, 288, 1)})})}));
    harness.Configure();
    TestFunction& function = harness.Function();

    struct Step {
        UCHAR alternate;
        USHORT dataPacketSize;  // of endpoint 0x01, 0 when the pipe is gone
        bool feedback;          // endpoint 0x81 present
    };
    // Alternate setting 2 drops the feedback pipe and resizes endpoint 0x01 to 288. Setting 0 has
    // no endpoints, so both pipes vanish. Returning to setting 1 must bring both back, so no stale
    // entry survives a switch.
    const Step steps[] = {{1, 196, true}, {2, 288, false}, {0, 0, false}, {1, 196, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(int(step.alternate));
        ASSERT_EQ(function.SelectAlternate(1, step.alternate), STATUS_SUCCESS);
        EXPECT_EQ(LastEvent(harness.VirtualDevice(), URB_FUNCTION_SELECT_INTERFACE).interfaces,
                  (InterfaceList{{1, step.alternate}}));
        EXPECT_EQ(harness.VirtualDevice().AlternateSetting(1), step.alternate);
        const USBD_PIPE_INFORMATION* data = function.FindPipe(0x01);
        // A missing pipe maps to packet size 0, which is what the steps use to mean the pipe is
        // gone.
        EXPECT_EQ(data == nullptr ? 0 : data->MaximumPacketSize, step.dataPacketSize);
        if (data != nullptr) {
            EXPECT_EQ(data->PipeType, UsbdPipeTypeIsochronous);
            EXPECT_NE(data->PipeHandle, nullptr);
        }
        const USBD_PIPE_INFORMATION* feedback = function.FindPipe(0x81);
        EXPECT_EQ(feedback != nullptr, step.feedback);
        if (feedback != nullptr) {
            // The feedback endpoint's descriptor has bInterval 4, and its pipe must report 4.
            EXPECT_EQ(feedback->Interval, 4);
        }
    }
}

TEST(UsbConfiguration, RefusedAlternateSettingsLeaveTheTableAsItWas) {
    const sim::usb::DeviceSpec spec = Device(
        Speed::Full, 0x0110,
        {Interface(0, {Alternate(0, kAudioControl)}),
         Interface(1, {Alternate(0, kAudioStreaming),
                       Alternate(1, kAudioStreaming, {Endpoint(0x01, kIsoAdaptiveData, 192, 1)}),
                       Alternate(2, kAudioStreaming, {Endpoint(0x01, kIsoAdaptiveData, 96, 1)})})});
    {
        // SelectAlternate before Initialize has no descriptors to check against and returns
        // STATUS_UNSUCCESSFUL.
        SCOPED_TRACE("nothing read yet");
        UsbFunctionHarness harness(spec);
        EXPECT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_UNSUCCESSFUL);
    }
    {
        SCOPED_TRACE("configuration not selected");
        UsbFunctionHarness harness(spec);
        ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
        // After Initialize but before ConfigurationRequest the call also fails, and nothing is
        // sent to the bus.
        EXPECT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(EventCount(harness.VirtualDevice(), URB_FUNCTION_SELECT_INTERFACE), 0u);
    }
    struct Case {
        const char* what;
        UCHAR interfaceNumber;
        UCHAR alternate;
        bool stallSetInterface;
        NTSTATUS expected;
        size_t selectInterfaceEvents;
    };
    // The two STATUS_INVALID_PARAMETER cases are rejected from the stored descriptors with no bus
    // traffic. The stall case sends one SELECT_INTERFACE that fails. In every case the pipes of
    // the earlier selection must stay untouched.
    const Case cases[] = {
        {"interface not in the configuration", 3, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"alternate setting not in the descriptors", 1, 3, false, STATUS_INVALID_PARAMETER, 0},
        {"device stalls SET_INTERFACE", 1, 2, true, STATUS_UNSUCCESSFUL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbFunctionHarness harness(spec);
        harness.Configure();
        // Puts interface 1 on alternate setting 1 (packet size 192), the state every refusal must
        // preserve.
        ASSERT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_SUCCESS);
        // Clears the log so that EventCount sees only the call under test.
        harness.VirtualDevice().ClearRequestLog();
        if (c.stallSetInterface) {
            harness.VirtualDevice().StallControl(
                [](const sim::usb::SetupPacket& setup) { return setup.bRequest == kSetInterface; });
        }
        // Only the call under test gets the case's interface and alternate; the setup call above
        // always uses (1, 1).
        EXPECT_EQ(harness.Function().SelectAlternate(c.interfaceNumber, c.alternate), c.expected);
        EXPECT_EQ(EventCount(harness.VirtualDevice(), URB_FUNCTION_SELECT_INTERFACE), c.selectInterfaceEvents);
        const USBD_PIPE_INFORMATION* pipe = harness.Function().FindPipe(0x01);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->MaximumPacketSize, 192) << "the pipes of alternate setting 1 stay";
    }
}

TEST(UsbConfiguration, FindPipeReturnsTheLaterInterfacesPipeForASharedAddress) {
    UsbFunctionHarness harness(
        Device(Speed::High, 0x0200,
               {Interface(0, {Alternate(0, kAudioControl, {Endpoint(0x83, kInterruptEndpoint, 8, 4)})}),
                Interface(1, {Alternate(0, kAudioStreaming, {Endpoint(0x83, kInterruptEndpoint, 16, 4)})}),
                Interface(2, {Alternate(0, kAudioStreaming, {Endpoint(0x84, kInterruptEndpoint, 32, 4)})})}));
    harness.Configure();
    // Interfaces 0 and 1 both use address 0x83. The expected size 16 is interface 1's, so the
    // later interface in the table answers.
    const USBD_PIPE_INFORMATION* shared = harness.Function().FindPipe(0x83);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->MaximumPacketSize, 16);
    const USBD_PIPE_INFORMATION* single = harness.Function().FindPipe(0x84);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->MaximumPacketSize, 32);
    // An address with no stored pipe yields nullptr.
    EXPECT_EQ(harness.Function().FindPipe(0x85), nullptr);
}

TEST(UsbConfiguration, IntervalArithmeticFollowsSpeedAndRelease) {
    struct Case {
        Speed speed;
        USHORT bcdUSB;
        UCHAR attributes;
        UCHAR bInterval;
        // The result of IsIntervalSupported on the stored descriptor.
        bool supported;
        ULONG pipeInterval;   // bus intervals
        ULONG framesFor8;     // FramesForPackets(8, pipe)
        ULONG framesFor3;
    };
    // With bcdUSB 0x0200, bInterval b counts as 2^(b-1): 4 gives 8, 0 is read as 1 and 20 as 16,
    // giving 32768. With 0x0110 at full speed it is linear: 15 gives 15. At full speed
    // FramesForPackets(n) is n times the interval, e.g. 8×15 = 120. At high speed the product is
    // divided by 8 and rounded up: 3×8 = 24 gives 3, and 3×1 = 3 gives 1. Interrupt endpoints
    // count as supported but yield 0 everywhere.
    const Case cases[] = {
        {Speed::High, 0x0200, kIsoAsyncData, 1, true, 1, 1, 1},
        {Speed::High, 0x0200, kIsoAsyncData, 2, true, 2, 2, 1},
        {Speed::High, 0x0200, kIsoAsyncData, 4, true, 8, 8, 3},
        {Speed::High, 0x0200, kIsoAsyncData, 5, false, 16, 16, 6},
        {Speed::High, 0x0200, kIsoAsyncData, 0, true, 1, 1, 1},          // invalid 0 read as 1
        {Speed::High, 0x0200, kIsoAsyncData, 20, false, 32768, 32768, 12288},  // read as 16
        {Speed::Full, 0x0110, kIsoAdaptiveData, 1, true, 1, 8, 3},
        {Speed::Full, 0x0110, kIsoAdaptiveData, 15, true, 15, 120, 45},
        {Speed::Full, 0x0110, kIsoAdaptiveData, 16, false, 16, 128, 48},
        {Speed::Full, 0x0200, kIsoAdaptiveData, 4, true, 8, 64, 24},      // exponent by release
        {Speed::High, 0x0200, kInterruptEndpoint, 9, true, 0, 0, 0},
        {Speed::Full, 0x0110, kInterruptEndpoint, 32, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // int() makes UCHAR values print as numbers rather than characters. std::dec undoes the
        // std::hex before bInterval is printed.
        SCOPED_TRACE(testing::Message() << (c.speed == Speed::High ? "high" : "full") << " speed, bcdUSB 0x"
                                        << std::hex << c.bcdUSB << ", attributes 0x" << int(c.attributes)
                                        << std::dec << ", bInterval " << int(c.bInterval));
        UsbFunctionHarness harness(Device(
            c.speed, c.bcdUSB,
            {Interface(0, {Alternate(0, kAudioControl)}),
             Interface(1, {Alternate(0, kAudioStreaming),
                           Alternate(1, kAudioStreaming, {Endpoint(0x02, c.attributes, 64, c.bInterval)})})}));
        harness.Configure();
        // Endpoint 0x02 exists only on alternate setting 1, so its pipe appears only after this
        // switch. StoredEndpoint would find the descriptor either way.
        ASSERT_EQ(harness.Function().SelectAlternate(1, 1), STATUS_SUCCESS);
        const USB_ENDPOINT_DESCRIPTOR* endpoint = StoredEndpoint(harness.Function(), 0x02);
        ASSERT_NE(endpoint, nullptr);
        const USBD_PIPE_INFORMATION* pipe = harness.Function().FindPipe(0x02);
        ASSERT_NE(pipe, nullptr);
        // IsIntervalSupported judges the endpoint descriptor, while PipeInterval and
        // FramesForPackets work from the pipe information.
        EXPECT_EQ(harness.Function().IsIntervalSupported(endpoint), c.supported);
        EXPECT_EQ(harness.Function().PipeInterval(pipe), c.pipeInterval);
        EXPECT_EQ(harness.Function().FramesForPackets(8, pipe), c.framesFor8);
        EXPECT_EQ(harness.Function().FramesForPackets(3, pipe), c.framesFor3);
        // A null pipe gives zero frames instead of failing.
        EXPECT_EQ(harness.Function().FramesForPackets(8, nullptr), 0u);
    }
}

}  // namespace
