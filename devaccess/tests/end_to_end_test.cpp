// The device access library against kernel code: virtual USB audio devices of the catalogue
// started under the kernel driver on the kernel simulation, and devices of a stand-in driver, all
// reached through the simulated side of the device I/O seam. Every request travels as an IRP and
// is answered by the driver's control channel (or the stand-in's dispatch routine).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "devaccess/device_io.h"
#include "devaccess/device_list.h"
#include "shared/asio_control.h"
#include "simulated_machine.h"

namespace brk7 {
namespace {

using devaccess_test::SimulatedMachine;
using devaccess_test::StandInDevice;

constexpr int32_t kStatusSuccess = 0;
constexpr char16_t kWaveFilterReference[] = u"{13DE0778-6592-4DC4-8702-411E14605AD7}";

template <typename Text>
std::wstring Wide(const Text& text) {
    return std::wstring(text.begin(), text.end());
}

// The name of the control channel of a device: the symbolic link Windows makes for the device's
// audio interface (its instance identifier with '#' for '\', then the class), lower-cased, and
// the channel's suffix.
std::wstring ControlPathOf(const std::string& instanceId) {
    std::wstring path = L"\\\\?\\";
    for (const char c : instanceId) path += c == '\\' ? L'#' : wchar_t(tolower(static_cast<unsigned char>(c)));
    return path + L"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio";
}

struct ExpectedEntry {
    std::string instanceId;
    std::wstring description;
    std::wstring serialNumber;
    DWORD lowestRate;
    DWORD highestRate;
    DWORD dsdSupported;
    DWORD busSpeed;
};

void ExpectEntry(const DEVICE_ENTRY* entry, const ExpectedEntry& expected) {
    ASSERT_NE(entry, nullptr) << expected.instanceId;
    EXPECT_EQ(entry->instanceId, Wide(expected.instanceId));
    EXPECT_EQ(entry->controlPath, ControlPathOf(expected.instanceId));
    EXPECT_EQ(entry->description, expected.description);
    EXPECT_EQ(entry->serialNumber, expected.serialNumber);
    EXPECT_EQ(entry->rateRange[0], expected.lowestRate) << expected.instanceId;
    EXPECT_EQ(entry->rateRange[1], expected.highestRate) << expected.instanceId;
    EXPECT_EQ(entry->dsdSupported, expected.dsdSupported) << expected.instanceId;
    EXPECT_EQ(entry->busSpeed, expected.busSpeed) << expected.instanceId;
}

const std::string kDacInstance = "USB\\VID_7A3C&PID_0B11&MI_00\\7&1A2B3C&0&0000";
const std::string kDsdDacInstance = "USB\\VID_7A3C&PID_0B12&MI_00\\7&4D5E6F&0&0000";

TEST(EndToEnd, DevicesOfTheDriverAreListedBySerialNumber) {
    SimulatedMachine machine;
    ASSERT_EQ(machine.StartDriverDevice("hs-async-dac-2.0", u"kr7-0001", kDacInstance), kStatusSuccess);
    ASSERT_EQ(machine.StartDriverDevice("hs-dsd-dac-2.0", u"KR7-0002", kDsdDacInstance), kStatusSuccess);

    CDeviceList list;
    EXPECT_EQ(list.enumerate(), 0);
    ASSERT_EQ(list.size(), 2u);
    // Code units: "K" (0x4B) sorts before "k" (0x6B), whatever the numbers say.
    ExpectEntry(list.at(0), {kDsdDacInstance, Wide(SimulatedMachine::ProductName("hs-dsd-dac-2.0")), L"KR7-0002",
                             44100, 768000, 1, BRK7_BUS_SPEED_HIGH});
    ExpectEntry(list.at(1), {kDacInstance, Wide(SimulatedMachine::ProductName("hs-async-dac-2.0")), L"kr7-0001",
                             44100, 192000, 0, BRK7_BUS_SPEED_HIGH});
    EXPECT_EQ(list.findByInstanceId(Wide(kDacInstance).c_str()), 1u);

    // The entries reach the channel after enumeration too.
    EXPECT_EQ(list.at(0)->getWaveFormat(), DWORD(BRK7_SAMPLE_TYPE_FLOAT)) << "the driver's default";
    EXPECT_EQ(list.at(1)->getWaveFormat(), DWORD(BRK7_SAMPLE_TYPE_FLOAT));
}

TEST(EndToEnd, DevicesThatAreNotTheDriversOrDoNotAnswerAreLeftOut) {
    SimulatedMachine machine({"usbaudio2", "BRK7AUDIO"});
    const std::u16string waveFilter = kWaveFilterReference + std::u16string(u"_48000");
    // What the list keeps: devices under the driver's service that answer everything, one with a
    // serial number longer than the entry's field.
    std::u16string longSerial;
    for (int i = 0; i < 300; ++i) longSerial += char16_t(u'A' + i % 26);
    const StandInDevice longSerialNumber{waveFilter, longSerial, 0};
    const StandInDevice answersEverything{waveFilter, u"KR7-0001", 0};
    // What it leaves out.
    const StandInDevice otherService{waveFilter, u"OTHER-SERVICE", 0};
    const StandInDevice noReferencePart{u"Wave", u"NO-REFERENCE", 0};
    const StandInDevice refusesBusSpeed{waveFilter, u"NO-BUS-SPEED", IOCTL_ASIO_GET_BUS_SPEED};
    const StandInDevice refusesSerialNumber{waveFilter, u"NO-SERIAL", IOCTL_ASIO_GET_SERIAL_NUMBER};
    ASSERT_EQ(machine.StartStandInDevice("usbaudio2", otherService, "USB\\VID_1111&PID_0001\\1"), kStatusSuccess);
    ASSERT_EQ(machine.StartStandInDevice("BRK7AUDIO", noReferencePart, "USB\\VID_1111&PID_0002\\1"), kStatusSuccess);
    ASSERT_EQ(machine.StartStandInDevice("BRK7AUDIO", refusesBusSpeed, "USB\\VID_1111&PID_0003\\1"), kStatusSuccess);
    ASSERT_EQ(machine.StartStandInDevice("BRK7AUDIO", refusesSerialNumber, "USB\\VID_1111&PID_0004\\1"),
              kStatusSuccess);
    ASSERT_EQ(machine.StartStandInDevice("BRK7AUDIO", longSerialNumber, "USB\\VID_1111&PID_0005\\1"),
              kStatusSuccess);
    ASSERT_EQ(machine.StartStandInDevice("BRK7AUDIO", answersEverything, "USB\\VID_1111&PID_0006\\Ab&0"),
              kStatusSuccess);

    CDeviceList list;
    list.enumerate();
    ASSERT_EQ(list.size(), 2u);
    const std::wstring keptSerial = Wide(longSerial.substr(0, kSerialNumberCharacters - 1));
    ExpectEntry(list.at(0), {"USB\\VID_1111&PID_0005\\1", L"Stand-in audio device", keptSerial, 44100, 96000, 0,
                             BRK7_BUS_SPEED_HIGH});
    ExpectEntry(list.at(1), {"USB\\VID_1111&PID_0006\\Ab&0", L"Stand-in audio device", L"KR7-0001", 44100, 96000,
                             0, BRK7_BUS_SPEED_HIGH});
}

class SimulatedChannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_machine.StartDriverDevice("hs-async-dac-2.0", u"KR7-00000001", kDacInstance), kStatusSuccess);
        wcscpy(m_entry.controlPath, ControlPathOf(kDacInstance).c_str());
    }

    SimulatedMachine m_machine;
    DEVICE_ENTRY m_entry;
};

TEST_F(SimulatedChannel, DriverStatusesArriveAsTheWin32Errors) {
    // A cut serial number is a warning: the call fails with ERROR_MORE_DATA and still returns the
    // count, the characters that fit and a terminator.
    BYTE reply[10];
    memset(reply, 0xEE, sizeof reply);
    DWORD returned = 0;
    EXPECT_FALSE(m_entry.control(IOCTL_ASIO_GET_SERIAL_NUMBER, nullptr, 0, reply, sizeof reply, &returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(returned, 10u);
    const BYTE expected[10] = {12, 0, 0, 0, 'K', 0, 'R', 0, 0, 0};
    EXPECT_EQ(memcmp(reply, expected, sizeof reply), 0);

    struct Case {
        const char* what;
        DWORD code;
        DWORD input;
        DWORD inBytes;
        DWORD outBytes;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown request", BRK7_ASIO_CONTROL_CODE(0x8FF), 0, 0, 0, ERROR_INVALID_FUNCTION},
        {"output too short", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 0, 2, ERROR_INSUFFICIENT_BUFFER},
        {"input too short", IOCTL_ASIO_SET_SAMPLE_RATE, 0, 2, 0, ERROR_INVALID_PARAMETER},
        {"sample type 2", IOCTL_ASIO_SET_WAVE_FORMAT, 2, 4, 0, ERROR_INVALID_PARAMETER},
        {"release of a handle that holds nothing", IOCTL_ASIO_RELEASE, 0, 0, 0, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        DWORD out = 0;
        EXPECT_FALSE(m_entry.control(c.code, &c.input, c.inBytes, &out, c.outBytes, &returned)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(returned, 0u) << c.what;
    }
}

TEST_F(SimulatedChannel, AnOverlappedRequestCompletesThroughItsEvent) {
    const DWORD rate = m_entry.readSampleRate();
    const device_io::UniqueDeviceFile file = device_io::OpenDevice(m_entry.controlPath, device_io::IoMode::kOverlapped);
    ASSERT_TRUE(file) << GetLastError();
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(overlapped.hEvent, nullptr);

    DWORD answer = 0;
    EXPECT_TRUE(device_io::StartControl(*file, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &answer, sizeof answer,
                                        &overlapped));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD returned = 0;
    EXPECT_TRUE(device_io::ControlResult(*file, &overlapped, &returned, true));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(answer, rate);

    // A request that fails leaves the OVERLAPPED as it was, like the system does for a request
    // refused before it could pend.
    ResetEvent(overlapped.hEvent);
    EXPECT_FALSE(device_io::StartControl(*file, IOCTL_ASIO_RELEASE, nullptr, 0, nullptr, 0, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(overlapped.hEvent);
}

}  // namespace
}  // namespace brk7
