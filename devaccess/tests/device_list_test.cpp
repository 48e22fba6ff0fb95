// The device list's own logic on a scripted seam: which interfaces become entries, how the control
// path is made, the exact-length rules of the requests, the serial number's two-step read and the
// order of the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "devaccess/device_list.h"
#include "scripted_device_io.h"
#include "shared/asio_control.h"

namespace brk7 {
namespace {

using test::CurrentScript;
using test::ScriptedDevice;
using test::ScriptedReply;

// The reference part of the wave filter's interface path, with its leading backslash: 39
// characters, which the length test below counts on. The library is expected to cut the interface
// path where this part begins.
constexpr wchar_t kWaveFilterReference[] = L"\\{13DE0778-6592-4DC4-8702-411E14605AD7}";

// A device of the driver: an interface path with the wave filter's reference part (upper case, as
// the system may report it) and the control channel the library must derive from it.
ScriptedDevice DriverDevice(const std::wstring& instanceSuffix, const std::wstring& serial) {
    ScriptedDevice device;
    const std::wstring devicePart = L"\\\\?\\USB#VID_7A3C&PID_0B11&MI_00#" + instanceSuffix +
                                    L"#{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
    // The interface path is the device part, the reference part and a trailing name; the channel
    // path is the device part alone, lower-cased, plus "\asio". For suffix "6&2F3A4B5C&0&0000" the
    // channel path ends "#6&2f3a4b5c&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\asio".
    device.interfacePath = devicePart + kWaveFilterReference + L"Wave48000";
    device.instanceId = L"USB\\VID_7A3C&PID_0B11&MI_00\\" + instanceSuffix;
    device.serialNumber = serial;
    device.channelPath = L"\\\\?\\usb#vid_7a3c&pid_0b11&mi_00#";
    // Only the suffix varies between devices, so only it is lower-cased here; the fixed parts
    // around it are written in lower case already.
    for (wchar_t c : instanceSuffix) device.channelPath += wchar_t(towlower(c));
    device.channelPath += L"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio";
    return device;
}

// The object representation of a value as reply or request bytes in memory order; a DWORD gives 4
// bytes.
template <typename T>
std::vector<BYTE> Bytes(const T& value) {
    std::vector<BYTE> bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Each test starts and ends with a reset script, because the script is shared by every test and a
// leftover device or counter would carry into the next one.
class DeviceListTest : public testing::Test {
protected:
    void SetUp() override { test::ResetScript(); }
    void TearDown() override {
        // Every device file handed out by OpenDevice must have gone through its closer by the end
        // of the test.
        EXPECT_EQ(CurrentScript().opens, CurrentScript().closes) << "a control channel was left open";
        test::ResetScript();
    }

    // The serial numbers in list order, read through at() so the list's own bounds are used.
    std::vector<std::wstring> SerialNumbers() const {
        std::vector<std::wstring> serials;
        for (size_t i = 0; i < m_list.size(); ++i) serials.push_back(m_list.at(i)->serialNumber);
        return serials;
    }

    CDeviceList m_list;
};

TEST_F(DeviceListTest, EntriesHoldWhatTheDeviceAndItsDriverReport) {
    ScriptedDevice device = DriverDevice(L"6&2F3A4B5C&0&0000", L"KR7-000123");
    device.description = L"KR-7 USB Audio";
    device.rateRange[0] = 32000;
    device.rateRange[1] = 768000;
    device.dsdSupported = 1;
    device.busSpeed = 2;
    // The script stores a copy, so the device's fields must be set before this assignment.
    CurrentScript().devices = {device};

    EXPECT_EQ(m_list.enumerate(), 0);
    ASSERT_EQ(m_list.size(), 1u);
    const DEVICE_ENTRY& entry = *m_list.at(0);
    EXPECT_STREQ(entry.controlPath, device.channelPath.c_str()) << "lower-cased, cut at the reference part";
    EXPECT_STREQ(entry.instanceId, device.instanceId.c_str());
    EXPECT_STREQ(entry.description, L"KR-7 USB Audio");
    EXPECT_EQ(entry.rateRange[0], 32000u);
    EXPECT_EQ(entry.rateRange[1], 768000u);
    EXPECT_EQ(entry.dsdSupported, 1u);
    EXPECT_STREQ(entry.serialNumber, L"KR7-000123");
    EXPECT_EQ(entry.busSpeed, 2u);
    // An index past the end yields a null pointer rather than an error.
    EXPECT_EQ(m_list.at(1), nullptr);

    // Every request went to the control channel on a handle of its own.
    EXPECT_EQ(CurrentScript().opens, int(CurrentScript().requests.size()));
    // Enumeration's reads carry no input, and each is logged by the scripted Control with the path
    // its file was opened on.
    for (const test::ScriptedRequest& request : CurrentScript().requests) {
        EXPECT_EQ(request.path, device.channelPath);
        EXPECT_TRUE(request.input.empty());
    }
}

// Expected order by UTF-16 code units: the empty serial first, then "B" (0x42), "a" (0x61), "ab",
// "b" (0x62) and "é" (0xE9).
TEST_F(DeviceListTest, ListIsSortedBySerialNumberCodeUnits) {
    CurrentScript().devices = {DriverDevice(L"1", L"b"), DriverDevice(L"2", L"B"), DriverDevice(L"3", L"ab"),
                               DriverDevice(L"4", L""), DriverDevice(L"5", L"a"), DriverDevice(L"6", L"\u00e9")};
    m_list.enumerate();
    // Upper case before lower case, a prefix before what it begins, no locale rules.
    EXPECT_EQ(SerialNumbers(), (std::vector<std::wstring>{L"", L"B", L"a", L"ab", L"b", L"\u00e9"}));
}

TEST_F(DeviceListTest, EnumerateStartsAfresh) {
    CurrentScript().devices = {DriverDevice(L"1", L"one"), DriverDevice(L"2", L"two")};
    m_list.enumerate();
    ASSERT_EQ(m_list.size(), 2u);

    CurrentScript().devices = {DriverDevice(L"3", L"three")};
    m_list.enumerate();
    EXPECT_EQ(SerialNumbers(), std::vector<std::wstring>{L"three"});

    // With no interface set, enumerate still returns 0 and the entries of the previous call are
    // gone.
    CurrentScript().setAvailable = false;
    EXPECT_EQ(m_list.enumerate(), 0);
    EXPECT_EQ(m_list.size(), 0u);
}

TEST_F(DeviceListTest, FindByInstanceIdIgnoresCase) {
    // Serials "2" and "1" sort DEF's device to index 0 and ABC's to index 1, which the lookups
    // below rely on.
    CurrentScript().devices = {DriverDevice(L"ABC&0", L"2"), DriverDevice(L"DEF&0", L"1")};
    m_list.enumerate();
    ASSERT_EQ(m_list.size(), 2u);
    EXPECT_EQ(m_list.findByInstanceId(L"usb\\vid_7a3c&pid_0b11&mi_00\\abc&0"), 1u);
    EXPECT_EQ(m_list.findByInstanceId(L"USB\\VID_7A3C&PID_0B11&MI_00\\DEF&0"), 0u);
    // A miss, whether a shorter identifier or a null pointer, returns size(), here 2.
    EXPECT_EQ(m_list.findByInstanceId(L"USB\\VID_7A3C&PID_0B11&MI_00\\ABC"), 2u) << "no prefix match";
    EXPECT_EQ(m_list.findByInstanceId(nullptr), 2u);
    m_list.clear();
    EXPECT_EQ(m_list.size(), 0u);
}

// Each case spoils one thing about a second device; only the good device stays.
TEST_F(DeviceListTest, InterfacesThatFailAStepAreLeftOut) {
    struct Case {
        const char* what;
        void (*spoil)(ScriptedDevice&);
    };
    // Each spoil function changes one input the library checks; the no-reference case swaps the
    // channel path's "\asio" (5 characters) for "\global", so no wave filter reference part
    // appears in the interface path.
    static const Case cases[] = {
        {"bound to another service", [](ScriptedDevice& d) { d.service = L"usbaudio"; }},
        {"service compared with its case", [](ScriptedDevice& d) { d.service = L"brk7audio"; }},
        {"bound to no service", [](ScriptedDevice& d) { d.service.clear(); }},
        {"no reference part in the path",
         [](ScriptedDevice& d) { d.interfacePath = d.channelPath.substr(0, d.channelPath.size() - 5) + L"\\global"; }},
        {"interface detail unreadable", [](ScriptedDevice& d) { d.detailReadable = false; }},
        {"path longer than the detail buffer",
         [](ScriptedDevice& d) { d.interfacePath = std::wstring(262, L'x') + kWaveFilterReference; }},
        {"description unreadable", [](ScriptedDevice& d) { d.descriptionReadable = false; }},
        {"instance identifier unreadable", [](ScriptedDevice& d) { d.instanceIdReadable = false; }},
        {"control channel does not open", [](ScriptedDevice& d) { d.channelPath = L"elsewhere"; }},
        {"rate range fails",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_RATE_RANGE] = {false, ERROR_INVALID_FUNCTION, {}}; }},
        {"rate range of 4 bytes",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_RATE_RANGE] = {true, 0, Bytes(DWORD(44100))}; }},
        {"DSD support fails",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_DSD_SUPPORT] = {false, ERROR_GEN_FAILURE, {}}; }},
        {"DSD support of 2 bytes",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_DSD_SUPPORT] = {true, 0, {1, 0}}; }},
        {"serial number fails",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_SERIAL_NUMBER] = {false, ERROR_ACCESS_DENIED, {}}; }},
        {"serial number head of 4 bytes",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_SERIAL_NUMBER] = {true, 0, {0, 0, 0, 0}}; }},
        {"serial number count that no request can carry",
         [](ScriptedDevice& d) {
             // The head announces 0xFFFFFFFF characters, so twice that plus the six bytes of head
             // does not fit in a DWORD request length.
             d.overrides[IOCTL_ASIO_GET_SERIAL_NUMBER] = {false, ERROR_MORE_DATA, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}};
         }},
        {"bus speed fails",
         [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_BUS_SPEED] = {false, ERROR_BUSY, {}}; }},
        {"bus speed of 2 bytes", [](ScriptedDevice& d) { d.overrides[IOCTL_ASIO_GET_BUS_SPEED] = {true, 0, {2, 0}}; }},
    };
    for (const Case& c : cases) {
        // SetUp is called by hand so each case starts from a fresh script with zeroed counters;
        // the spoiled device comes first, so the case also shows that a rejected device does not
        // stop enumeration.
        SetUp();
        ScriptedDevice spoiled = DriverDevice(L"BAD", L"bad");
        c.spoil(spoiled);
        CurrentScript().devices = {spoiled, DriverDevice(L"GOOD", L"good")};
        m_list.enumerate();
        EXPECT_EQ(SerialNumbers(), std::vector<std::wstring>{L"good"}) << c.what;
        // Compared per case, since the next case's reset would otherwise hide a channel left open
        // here.
        EXPECT_EQ(CurrentScript().opens, CurrentScript().closes) << c.what;
    }
}

TEST_F(DeviceListTest, TheReferencePartIsSearchedInTheFirst260Characters) {
    // The device part before the reference part: 221 characters leave the whole 39-character part
    // inside the first 260, 222 characters cut its last character off.
    for (const size_t devicePartLength : {size_t(221), size_t(222)}) {
        SetUp();
        ScriptedDevice device = DriverDevice(L"1", L"long");
        // With devicePartLength 221 the reference part fills characters 222 to 260; with 222 it
        // would end at 261, past the searched span, and the device is dropped.
        const std::wstring devicePart = L"\\\\?\\" + std::wstring(devicePartLength - 4, L'd');
        device.interfacePath = devicePart + kWaveFilterReference;
        device.channelPath = devicePart + L"\\asio";
        CurrentScript().devices = {device};
        m_list.enumerate();
        EXPECT_EQ(m_list.size(), devicePartLength == 221 ? 1u : 0u) << devicePartLength;
    }
}

TEST_F(DeviceListTest, FillRefusesNamesThatDoNotFitTheirFields) {
    // A cut control path would address another file, a cut identifier another device: fill sends
    // nothing then. 254 characters and "\asio" are the longest path that fits.
    const std::wstring fits(254, L'p');
    // 255 characters plus "\asio" make 260, one too many for the field once its terminator is
    // counted.
    const std::wstring tooLong(255, L'p');
    const std::wstring instanceId = L"USB\\VID_7A3C&PID_0B11&MI_00\\1";
    ScriptedDevice device = DriverDevice(L"1", L"KR7");
    device.channelPath = fits + L"\\asio";
    CurrentScript().devices = {device};

    DEVICE_ENTRY entry;
    EXPECT_FALSE(entry.fill(tooLong.c_str(), L"KR-7", instanceId.c_str()));
    // An instance identifier of 260 characters is refused; the 259-character one below is
    // accepted.
    EXPECT_FALSE(entry.fill(fits.c_str(), L"KR-7", std::wstring(260, L'i').c_str()));
    // Neither refusal opened the channel or sent a request.
    EXPECT_TRUE(CurrentScript().requests.empty());

    const std::wstring longDescription(200, L'D');
    // fill appends "\asio" to the path it is given, opens that channel and reads the device; the
    // 200-character description is cut to 127 characters rather than refused.
    EXPECT_TRUE(entry.fill(fits.c_str(), longDescription.c_str(), std::wstring(259, L'i').c_str()));
    EXPECT_EQ(std::wstring(entry.controlPath), device.channelPath);
    EXPECT_EQ(std::wstring(entry.description), longDescription.substr(0, 127)) << "a description is only cut";
}

TEST_F(DeviceListTest, SerialNumbersOfEveryLengthAreReadInTwoSteps) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // Each case pairs a serial length with the characters the entry keeps; 128 and more keep 127,
    // the field's room before its terminator.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{8, 8}, Case{127, 127}, Case{128, 127}, Case{300, 127}}) {
        SetUp();
        std::wstring serial;
        for (size_t i = 0; i < c.length; ++i) serial += wchar_t(L'A' + i % 26);
        ScriptedDevice device = DriverDevice(L"1", serial);
        // A recognisable bus speed reveals a copy that runs past the serial number's field.
        device.busSpeed = 0x01020304;
        CurrentScript().devices = {device};
        m_list.enumerate();
        ASSERT_EQ(m_list.size(), 1u) << c.length;
        EXPECT_EQ(std::wstring(m_list.at(0)->serialNumber), serial.substr(0, c.kept)) << c.length;
        EXPECT_EQ(m_list.at(0)->busSpeed, 0x01020304u) << "the field after the serial number is intact";

        std::vector<DWORD> serialReplySizes;
        for (const test::ScriptedRequest& request : CurrentScript().requests) {
            if (request.code == IOCTL_ASIO_GET_SERIAL_NUMBER) serialReplySizes.push_back(request.outBytes);
        }
        // The first read asks 6 bytes for the head, the second exactly 2 bytes per character plus
        // 6: for length 8 the sizes are 6 and 22, for length 0 they are 6 and 6.
        EXPECT_EQ(serialReplySizes, (std::vector<DWORD>{6, DWORD(2 * c.length + 6)})) << c.length;
    }
}

TEST_F(DeviceListTest, SerialNumberReplyOfAnotherLengthFailsTheEntry) {
    // The driver's second reply must have exactly the length its count announced.
    ScriptedDevice device = DriverDevice(L"1", L"KR7");
    bool cut = false;
    // The override answers both steps with this same 6-byte head announcing 10 characters; the
    // second request asks 26 bytes and gets 6, so the entry is dropped.
    std::vector<BYTE> head = test::SerialNumberReply(L"KR7-LONGER", 6, &cut);
    device.overrides[IOCTL_ASIO_GET_SERIAL_NUMBER] = {false, ERROR_MORE_DATA, head};
    CurrentScript().devices = {device};
    m_list.enumerate();
    EXPECT_EQ(m_list.size(), 0u);
}

class DeviceEntryRequests : public DeviceListTest {
protected:
    // The entry is addressed by its control path alone, without fill or enumeration, so each
    // request opens that path directly.
    void SetUp() override {
        DeviceListTest::SetUp();
        m_device = DriverDevice(L"1", L"KR7");
        wcscpy(m_entry.controlPath, m_device.channelPath.c_str());
    }
    // The script keeps a copy of the device, so every change to its override map is copied in
    // again.
    void Script(DWORD code, ScriptedReply reply) {
        m_device.overrides[code] = std::move(reply);
        CurrentScript().devices = {m_device};
    }

    ScriptedDevice m_device;
    DEVICE_ENTRY m_entry;
};

TEST_F(DeviceEntryRequests, ANewEntryIsEmptyAndZero) {
    // Constructing over storage filled with 0xCC and finding only zero bytes shows the constructor
    // clears the whole object itself.
    alignas(DEVICE_ENTRY) unsigned char storage[sizeof(DEVICE_ENTRY)];
    memset(storage, 0xCC, sizeof storage);
    new (storage) DEVICE_ENTRY;
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));
}

TEST_F(DeviceEntryRequests, ValueGettersReturnZeroUnlessExactlyFourBytesCameBack) {
    Script(IOCTL_ASIO_GET_SAMPLE_RATE, {true, 0, Bytes(DWORD(96000))});
    Script(IOCTL_ASIO_GET_WAVE_FORMAT, {true, 0, Bytes(DWORD(3))});
    EXPECT_EQ(m_entry.readSampleRate(), 96000u);
    EXPECT_EQ(m_entry.getWaveFormat(), 3u);

    // Two bytes from a successful reply are not a value, and data sent with a failure is discarded
    // by the scripted Control, so both reads give 0.
    Script(IOCTL_ASIO_GET_SAMPLE_RATE, {true, 0, {0x80, 0xBB}});
    Script(IOCTL_ASIO_GET_WAVE_FORMAT, {false, ERROR_GEN_FAILURE, Bytes(DWORD(3))});
    EXPECT_EQ(m_entry.readSampleRate(), 0u);
    EXPECT_EQ(m_entry.getWaveFormat(), 0u);

    Script(IOCTL_ASIO_GET_DSD_SUPPORT, {true, 0, Bytes(DWORD(1))});
    EXPECT_TRUE(m_entry.readDsdSupport());
    EXPECT_EQ(m_entry.dsdSupported, 1u);
    Script(IOCTL_ASIO_GET_DSD_SUPPORT, {false, ERROR_GEN_FAILURE, {}});
    EXPECT_FALSE(m_entry.readDsdSupport());
    EXPECT_EQ(m_entry.dsdSupported, 0u) << "a failed read clears the flag";
}

TEST_F(DeviceEntryRequests, WritesSendTheirValueAndReportTheDriversVerdict) {
    struct Case {
        DWORD code;
        bool (DEVICE_ENTRY::*write)(DWORD) const noexcept;
    };
    const Case cases[] = {
        {IOCTL_ASIO_SET_SAMPLE_RATE, &DEVICE_ENTRY::writeSampleRate},
        {IOCTL_ASIO_SET_WAVE_FORMAT, &DEVICE_ENTRY::setWaveFormat},
        {IOCTL_ASIO_SET_LATENCY_FRAMES, &DEVICE_ENTRY::setLatencyFrames},
        {IOCTL_ASIO_SET_FIFO_PREFILL, &DEVICE_ENTRY::setFifoPrefill},
    };
    // Each write is sent once answered with success and once with ERROR_BUSY, giving 8 requests
    // for the 4 writes.
    for (const Case& c : cases) {
        Script(c.code, {true, 0, {}});
        EXPECT_TRUE((m_entry.*c.write)(48000)) << std::hex << c.code;
        Script(c.code, {false, ERROR_BUSY, {}});
        EXPECT_FALSE((m_entry.*c.write)(48000)) << std::hex << c.code;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY)) << "closing the channel keeps the request's error";
    }
    m_entry.injectCaptureError();
    m_entry.injectPlaybackError();
    std::vector<DWORD> codes;
    for (const test::ScriptedRequest& request : CurrentScript().requests) {
        codes.push_back(request.code);
        const bool isWrite = request.code != IOCTL_ASIO_INJECT_CAPTURE_ERROR &&
                             request.code != IOCTL_ASIO_INJECT_PLAYBACK_ERROR;
        EXPECT_EQ(request.input, isWrite ? Bytes(DWORD(48000)) : std::vector<BYTE>{}) << std::hex << request.code;
        EXPECT_EQ(request.outBytes, 0u) << std::hex << request.code;
    }
    // The 8 write requests come first, then the two error injections, which carry no input.
    EXPECT_EQ(codes.size(), 10u);
    EXPECT_EQ(codes[8], DWORD(IOCTL_ASIO_INJECT_CAPTURE_ERROR));
    EXPECT_EQ(codes[9], DWORD(IOCTL_ASIO_INJECT_PLAYBACK_ERROR));
}

TEST_F(DeviceEntryRequests, NothingIsSentWhenTheChannelDoesNotOpen) {
    wcscpy(m_entry.controlPath, L"\\\\?\\nowhere\\asio");
    CurrentScript().devices = {m_device};
    DWORD returned = 123;
    // The channel does not open, so control fails with OpenDevice's error, overwrites the returned
    // count with 0 and sends nothing.
    EXPECT_FALSE(m_entry.control(IOCTL_ASIO_NOP, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(m_entry.readSampleRate(), 0u);
    EXPECT_TRUE(CurrentScript().requests.empty());
}

}  // namespace
}  // namespace brk7
