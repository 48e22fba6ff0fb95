// The private control channel on started catalogue devices: open and close, every request's
// statuses and byte counts, the device's exclusive ownership and the driver-wide settings.
#include "channel_fixture.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "sim/io_control.h"
#include "sim/portcls_control.h"

namespace channeltest {
namespace {

// Tests the private control channel on simulated catalogue devices. Each test starts devices,
// opens user handles on them, and sends requests as a code, input bytes and an output length. It
// then checks the reply's status, byte count and bytes. Side effects are checked through driver
// globals, registry values and write counts, port-class registration history and the USB device's
// control log. The helpers below pack format-query records end to end and read back records and
// serial-number text from a reply's bytes.
constexpr ULONG kRecordBytes = sizeof(ASIO_FORMAT_RECORD);

// Packs one ASIO_FORMAT_RECORD per pair, back to back; every field except the sample type and rate
// starts at zero, so an unanswered record stays zero.
Bytes FormatRecords(std::initializer_list<std::pair<USHORT, ULONG>> queries) {
    Bytes bytes;
    for (const auto& [type, rate] : queries) {
        ASIO_FORMAT_RECORD record{};
        record.sampleType = type;
        record.sampleRate = rate;
        const auto* raw = reinterpret_cast<const UCHAR*>(&record);
        bytes.insert(bytes.end(), raw, raw + sizeof record);
    }
    return bytes;
}

// Record index starts at byte index*kRecordBytes; memcpy reads it whatever the alignment of the
// byte vector.
ASIO_FORMAT_RECORD RecordAt(const Bytes& bytes, size_t index) {
    ASIO_FORMAT_RECORD record;
    memcpy(&record, bytes.data() + index * kRecordBytes, sizeof record);
    return record;
}

// The serial reply starts with a four-byte length, then UTF-16 characters low byte first, so
// character i sits at bytes 4+2i and 5+2i; 'K' of "KR7A0042" is at bytes 4 and 5.
std::u16string SerialText(const Bytes& reply, size_t characters) {
    std::u16string text;
    for (size_t i = 0; i < characters; ++i) text += char16_t(reply[4 + 2 * i] | reply[5 + 2 * i] << 8);
    return text;
}

using AsioChannel = ChannelTest;

// What each device reports: the values come from the profiles (sim/audio_catalogue.h).
TEST_F(AsioChannel, DeviceFactsComeFromTheDevice) {
    struct Case {
        const char* profile;
        ULONG lowestRate;
        ULONG highestRate;
        ULONG sampleRate;  // 0: output-only, no fixed rate
        ULONG dsd;
        ULONG busSpeed;
    };
    const Case cases[] = {
        {"hs-async-dac-2.0", 44100, 192000, 0, 0, BRK7_BUS_SPEED_HIGH},
        {"hs-implicit-data-2.0", 44100, 96000, 44100, 0, BRK7_BUS_SPEED_HIGH},
        {"fs-adaptive-1.0", 8000, 48000, 44100, 0, BRK7_BUS_SPEED_FULL},
        {"hs-dsd-dac-2.0", 44100, 768000, 0, 1, BRK7_BUS_SPEED_HIGH},
    };
    for (const Case& c : cases) {
        sim::pnp::DeviceNode& node = StartDevice(c.profile);
        std::unique_ptr<sim::user::File> file = Open(node);
        ASSERT_NE(file, nullptr) << c.profile;
        // The range reply is two ULONGs: the lowest rate at offset 0 and the highest at offset 4,
        // eight bytes in all.
        const Reply range = Control(*file, IOCTL_ASIO_GET_RATE_RANGE, {}, 8);
        EXPECT_EQ(range.status, STATUS_SUCCESS) << c.profile;
        EXPECT_EQ(range.information, 8u) << c.profile;
        EXPECT_EQ(ValueAt(range.bytes, 0), c.lowestRate) << c.profile;
        EXPECT_EQ(ValueAt(range.bytes, 4), c.highestRate) << c.profile;
        struct ValueCase {
            ULONG code;
            ULONG expected;
        };
        // Each single-value query answers four bytes. No WaveFormat is stored in this test, so
        // every device reports float.
        for (const ValueCase& v : {ValueCase{IOCTL_ASIO_GET_SAMPLE_RATE, c.sampleRate},
                                   ValueCase{IOCTL_ASIO_GET_DSD_SUPPORT, c.dsd},
                                   ValueCase{IOCTL_ASIO_GET_BUS_SPEED, c.busSpeed},
                                   ValueCase{IOCTL_ASIO_GET_WAVE_FORMAT, BRK7_SAMPLE_TYPE_FLOAT},
                                   ValueCase{IOCTL_ASIO_GET_CAPTURE_PACKETS, 1}}) {
            const Reply reply = Control(*file, v.code, {}, 4);
            EXPECT_EQ(reply.status, STATUS_SUCCESS) << c.profile << std::hex << " 0x" << v.code;
            EXPECT_EQ(reply.information, 4u) << c.profile << std::hex << " 0x" << v.code;
            EXPECT_EQ(ValueAt(reply.bytes, 0), v.expected) << c.profile << std::hex << " 0x" << v.code;
        }
        // Each profile's handle is closed and its device removed inside the loop, so one case
        // leaves nothing behind for the next.
        sim::user::CloseFile(std::move(file));
        EXPECT_EQ(m_pnp.Remove(node), STATUS_SUCCESS) << c.profile;
    }
}

// Short buffers and unknown codes fail with their own status and return nothing; requests
// without a reply succeed with nothing.
TEST_F(AsioChannel, LengthsAndCodesAreChecked) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    std::unique_ptr<sim::user::File> file = Open(node);
    ASSERT_NE(file, nullptr);
    struct Case {
        ULONG code;
        ULONG inLength;
        ULONG outLength;
        NTSTATUS expected;
    };
    // Rows with a short output get STATUS_BUFFER_TOO_SMALL even with ample input (GET_SAMPLE_RATE
    // with 64 in, 3 out). Setters with short input get STATUS_INVALID_PARAMETER even with ample
    // output. The last rows are codes the table does not hold, including a known code with
    // METHOD_NEITHER in its method bits, and all of them get STATUS_INVALID_DEVICE_REQUEST.
    const Case cases[] = {
        {IOCTL_ASIO_GET_RATE_RANGE, 0, 7, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_SAMPLE_RATE, 64, 3, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_DSD_SUPPORT, 0, 0, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_SERIAL_NUMBER, 0, 5, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_BUS_SPEED, 0, 2, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_WAVE_FORMAT, 4, 3, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_GET_CAPTURE_PACKETS, 0, 1, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_ASIO_SET_SAMPLE_RATE, 3, 64, STATUS_INVALID_PARAMETER},
        {IOCTL_ASIO_SET_WAVE_FORMAT, 0, 4, STATUS_INVALID_PARAMETER},
        {IOCTL_ASIO_SET_LATENCY_FRAMES, 2, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_ASIO_SET_FIFO_PREFILL, 1, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_ASIO_NOP, 16, 16, STATUS_SUCCESS},
        {IOCTL_ASIO_GET_RESET_FLAG, 0, 3, STATUS_BUFFER_TOO_SMALL},
        // The streaming requests check the handle's state before any length: an opened handle
        // has not prepared.
        {IOCTL_ASIO_PREPARE, 27, 15, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_START, 0, 0, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_STOP, 0, 0, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_UNPREPARE, 0, 0, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_FIFO_READY, 0, 0, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_GET_POSITION, 0, 0, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_SET_CLIENT_POSITION, 0, 0, STATUS_UNSUCCESSFUL},
        {0x222024, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0x222070, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0x222084, 4, 4, STATUS_INVALID_DEVICE_REQUEST},
        {IOCTL_ASIO_GET_SAMPLE_RATE | METHOD_NEITHER, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0x2A2008, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        // The input is filled with 0x7F rather than zeros, and every row, including the successful
        // NOP with a 16-byte output, must report zero reply bytes.
        const Reply reply = Control(*file, c.code, Bytes(c.inLength, 0x7F), c.outLength);
        EXPECT_EQ(reply.status, c.expected) << std::hex << "0x" << c.code;
        EXPECT_EQ(reply.information, 0u) << std::hex << "0x" << c.code;
    }
}

TEST_F(AsioChannel, OnlyOneHandleOwnsTheDeviceUntilItsCleanup) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0");
    std::unique_ptr<sim::user::File> first = Open(node);
    std::unique_ptr<sim::user::File> second = Open(node);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // Release depends on the handle's state: a handle that never acquired fails with
    // STATUS_UNSUCCESSFUL, not STATUS_DEVICE_BUSY.
    EXPECT_EQ(Control(*second, IOCTL_ASIO_RELEASE).status, STATUS_UNSUCCESSFUL) << "not acquired";
    EXPECT_EQ(Control(*first, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
    // A second acquire on the owning handle is a state error (STATUS_UNSUCCESSFUL), while an
    // acquire from another handle is STATUS_DEVICE_BUSY.
    EXPECT_EQ(Control(*first, IOCTL_ASIO_ACQUIRE).status, STATUS_UNSUCCESSFUL) << "already acquired";
    // The refusal returns no bytes even with a 16-byte output available.
    const Reply busy = Control(*second, IOCTL_ASIO_ACQUIRE, {}, 16);
    EXPECT_EQ(busy.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(busy.information, 0u);
    EXPECT_EQ(Control(*second, IOCTL_ASIO_GET_BUS_SPEED, {}, 4).status, STATUS_SUCCESS)
        << "other requests work while another handle owns the device";

    // Release gives the device back; acquiring again works.
    EXPECT_EQ(Control(*first, IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(*second, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
    // Ownership has moved to second, so first is now the busy one.
    EXPECT_EQ(Control(*first, IOCTL_ASIO_ACQUIRE).status, STATUS_DEVICE_BUSY);

    // Closing the owner without a release frees the device for the next client.
    sim::user::CloseFile(std::move(second));
    // Closing second ran its cleanup, which gave the device back without any release request.
    EXPECT_EQ(Control(*first, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
    std::unique_ptr<sim::user::File> third = Open(node);
    ASSERT_NE(third, nullptr);
    // first now owns the device again, so a handle opened later is refused.
    EXPECT_EQ(Control(*third, IOCTL_ASIO_ACQUIRE).status, STATUS_DEVICE_BUSY);
}

TEST_F(AsioChannel, SerialNumbersAreCutToTheOutputBuffer) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0", u"KR7A0042");
    std::unique_ptr<sim::user::File> file = Open(node);
    ASSERT_NE(file, nullptr);
    struct Case {
        ULONG outLength;
        NTSTATUS expected;
        ULONG_PTR information;
        size_t characters;   // whole characters returned
        size_t terminator;   // offset of the 16-bit zero
    };
    // The full reply is 4 + 8*2 + 2 = 22 bytes. With outLength 10 there are 6 bytes after the
    // length; 2 of them go to the terminator, leaving 2 characters and the zero at offset 8. With
    // outLength 21, 7 characters fit and the zero is at 18. From 22 bytes up, the whole string
    // fits and the status is success, with information capped at 22.
    const Case cases[] = {
        {6, STATUS_BUFFER_OVERFLOW, 6, 0, 4},
        {10, STATUS_BUFFER_OVERFLOW, 10, 2, 8},
        {11, STATUS_BUFFER_OVERFLOW, 11, 2, 8},  // half a character: it is overwritten by the zero
        {21, STATUS_BUFFER_OVERFLOW, 21, 7, 18},
        {22, STATUS_SUCCESS, 22, 8, 20},
        {64, STATUS_SUCCESS, 22, 8, 20},
    };
    for (const Case& c : cases) {
        const Reply reply = Control(*file, IOCTL_ASIO_GET_SERIAL_NUMBER, {}, c.outLength);
        EXPECT_EQ(reply.status, c.expected) << c.outLength;
        EXPECT_EQ(reply.information, c.information) << c.outLength;
        // Even in a cut reply, the leading ULONG counts the characters of the whole string, 8
        // here.
        EXPECT_EQ(ValueAt(reply.bytes, 0), 8u) << c.outLength << ": the whole string's length";
        EXPECT_EQ(SerialText(reply.bytes, c.characters), std::u16string(u"KR7A0042").substr(0, c.characters))
            << c.outLength;
        EXPECT_EQ(reply.bytes[c.terminator], 0) << c.outLength;
        EXPECT_EQ(reply.bytes[c.terminator + 1], 0) << c.outLength;
        // Bytes beyond the reported length must keep 0xEE, the value the output held before the
        // call, so nothing is written past the reply.
        for (size_t i = c.information; i < c.outLength; ++i) {
            EXPECT_EQ(reply.bytes[i], 0xEE) << c.outLength << ": byte " << i << " is past the reply";
        }
    }
}

TEST_F(AsioChannel, ADeviceWithoutSerialNumberAnswersAnEmptyString) {
    sim::pnp::DeviceNode& node = StartDevice("fs-adaptive-1.0");
    std::unique_ptr<sim::user::File> file = Open(node);
    ASSERT_NE(file, nullptr);
    // With no serial string the reply is a zero length and a zero terminator, and the rest of the
    // 6-byte output is zero too, with success.
    const Reply reply = Control(*file, IOCTL_ASIO_GET_SERIAL_NUMBER, {}, 6);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 6u);
    EXPECT_EQ(reply.bytes, (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST_F(AsioChannel, FormatQueriesAnswerEachRecordInPlace) {
    // WaveFormat is stored as integer before the devices start, so float records are answered with
    // zeros.
    sim::registry::SetDword(ParametersKey(), "WaveFormat", BRK7_SAMPLE_TYPE_INTEGER);
    sim::pnp::DeviceNode& duplex = StartDevice("hs-implicit-data-2.0");
    sim::pnp::DeviceNode& dac = StartDevice("hs-async-dac-2.0");
    std::unique_ptr<sim::user::File> duplexFile = Open(duplex);
    std::unique_ptr<sim::user::File> dacFile = Open(dac);
    ASSERT_NE(duplexFile, nullptr);
    ASSERT_NE(dacFile, nullptr);

    // Both directions carry 2 channels of 24 bits in 4-byte containers; the DAC has no capture.
    Reply reply = Control(*duplexFile, IOCTL_ASIO_QUERY_FORMATS,
                          FormatRecords({{BRK7_SAMPLE_TYPE_INTEGER, 48000}, {BRK7_SAMPLE_TYPE_FLOAT, 48000},
                                         {BRK7_SAMPLE_TYPE_INTEGER, 192000}}),
                          3 * kRecordBytes);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 3 * kRecordBytes);
    ASIO_FORMAT_RECORD record = RecordAt(reply.bytes, 0);
    EXPECT_EQ(ULONG(record.sampleType), BRK7_SAMPLE_TYPE_INTEGER);
    EXPECT_EQ(ULONG(record.sampleRate), 48000u);
    EXPECT_EQ(ULONG(record.playbackChannels), 2u);
    EXPECT_EQ(ULONG(record.playbackBits), 32u);
    EXPECT_EQ(ULONG(record.captureChannels), 2u);
    EXPECT_EQ(ULONG(record.captureBits), 32u);
    // Record 1 asks for float while integer is in effect. Record 2 asks for 192000, above this
    // device's 96000 top rate. Both come back with every answer field zero.
    for (size_t index : {1, 2}) {
        record = RecordAt(reply.bytes, index);
        EXPECT_EQ(record.playbackChannels | record.playbackBits | record.captureChannels | record.captureBits, 0u)
            << "record " << index << ": float while WaveFormat is 1, or a rate beyond the clock";
    }

    // The DAC answers playback fields only; it has no capture, so the capture fields stay 0.
    reply = Control(*dacFile, IOCTL_ASIO_QUERY_FORMATS, FormatRecords({{BRK7_SAMPLE_TYPE_INTEGER, 96000}}), kRecordBytes);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    record = RecordAt(reply.bytes, 0);
    EXPECT_EQ(ULONG(record.playbackChannels), 2u);
    EXPECT_EQ(ULONG(record.playbackBits), 32u);
    EXPECT_EQ(ULONG(record.captureChannels), 0u);
    EXPECT_EQ(ULONG(record.captureBits), 0u);

    struct Case {
        const char* what;
        Bytes in;
        ULONG outLength;
        NTSTATUS expected;
        ULONG_PTR information;
    };
    // An output too small for every record sent fails the whole query with no bytes. A sample type
    // other than integer or float also fails it. Input shorter than one record is zero records and
    // succeeds with nothing, and a spare byte after a whole record is ignored.
    const Case cases[] = {
        {"three records, room for two",
         FormatRecords({{1, 48000}, {1, 48000}, {1, 48000}}), 2 * kRecordBytes + 21, STATUS_BUFFER_TOO_SMALL, 0},
        {"sample type 2", FormatRecords({{1, 48000}, {2, 48000}}), 2 * kRecordBytes, STATUS_INVALID_PARAMETER, 0},
        {"no records", {}, 0, STATUS_SUCCESS, 0},
        {"a partial record is not one", Bytes(kRecordBytes - 1, 0), kRecordBytes, STATUS_SUCCESS, 0},
        {"a record and a spare byte", [] { Bytes b = FormatRecords({{1, 44100}}); b.push_back(9); return b; }(),
         kRecordBytes, STATUS_SUCCESS, kRecordBytes},
    };
    for (const Case& c : cases) {
        reply = Control(*duplexFile, IOCTL_ASIO_QUERY_FORMATS, c.in, c.outLength);
        EXPECT_EQ(reply.status, c.expected) << c.what;
        EXPECT_EQ(reply.information, c.information) << c.what;
    }
}

// However many records a caller sends, the device hears at most one question per sample type and
// rate of the table: repeats reuse the answer and other rates are answered without it.
TEST_F(AsioChannel, AHugeFormatQueryAsksTheDeviceOncePerTableRate) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    std::unique_ptr<sim::user::File> file = Open(node);
    ASSERT_NE(file, nullptr);
    // Counts the control transfers a two-record query costs, as the baseline for the large query.
    const size_t controlsAtStart = m_usbDevices[0]->ControlLog().size();
    const Reply single = Control(*file, IOCTL_ASIO_QUERY_FORMATS,
                                 FormatRecords({{BRK7_SAMPLE_TYPE_INTEGER, 48000}, {BRK7_SAMPLE_TYPE_FLOAT, 48000}}),
                                 2 * kRecordBytes);
    ASSERT_EQ(single.status, STATUS_SUCCESS);
    const size_t controlsOfTwoQuestions = m_usbDevices[0]->ControlLog().size() - controlsAtStart;
    ASSERT_GT(controlsOfTwoQuestions, 0u) << "a release 2.0 device is asked for its clock's range";

    // A 1 MiB output; records is the number of whole records that fit, and the input carries
    // exactly that many.
    const ULONG outLength = 1 << 20;
    const ULONG records = outLength / kRecordBytes;
    Bytes in;
    for (ULONG i = 0; i < records; ++i) {
        const USHORT type = i % 2 == 0 ? BRK7_SAMPLE_TYPE_INTEGER : BRK7_SAMPLE_TYPE_FLOAT;
        // Every third record asks 48000; the rest ask 50 + i%1000, that is 50 to 1049, which is
        // outside the table. For example, i=1 asks 51 and i=3 asks 48000. The type alternates with
        // i, so the 48000 records cover both types (i=0 integer, i=3 float).
        const ULONG rate = i % 3 == 0 ? 48000 : 50 + i % 1000;  // a table rate, or one outside the table
        const Bytes record = FormatRecords({{type, rate}});
        in.insert(in.end(), record.begin(), record.end());
    }
    const size_t controlsBefore = m_usbDevices[0]->ControlLog().size();
    const Reply reply = Control(*file, IOCTL_ASIO_QUERY_FORMATS, in, outLength);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, records * kRecordBytes);
    // Hundreds of thousands of records cost the same number of control transfers as the two-record
    // query did.
    EXPECT_EQ(m_usbDevices[0]->ControlLog().size() - controlsBefore, controlsOfTwoQuestions)
        << "two sample types at one rate: the same two questions";
    for (ULONG i = 0; i < records; ++i) {
        const ASIO_FORMAT_RECORD record = RecordAt(reply.bytes, i);
        if (i % 3 != 0) {
            ASSERT_EQ(record.playbackChannels | record.playbackBits | record.captureChannels | record.captureBits, 0u)
                << "record " << i << ": a rate outside the table";
        } else {
            // single's record 0 is integer and record 1 is float, matching the type i%2 gives this
            // record.
            const ASIO_FORMAT_RECORD alone = RecordAt(single.bytes, i % 2);
            ASSERT_EQ(memcmp(&record, &alone, sizeof record), 0) << "record " << i << " has the answer it gets alone";
        }
    }
}

TEST_F(AsioChannel, TheWaveFormatChangesOnlyWhileNoDeviceIsInUse) {
    sim::pnp::DeviceNode& first = StartDevice("hs-implicit-data-2.0");
    sim::pnp::DeviceNode& second = StartDevice("hs-async-dac-2.0");
    std::unique_ptr<sim::user::File> file = Open(first);
    std::unique_ptr<sim::user::File> other = Open(second);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);
    auto stored = [] { return sim::registry::GetDword(ParametersKey(), "WaveFormat"); };
    auto writes = [] { return sim::registry::WriteCount(ParametersKey(), "WaveFormat"); };

    // Only integer and float are accepted; 2 is refused before anything else.
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_WAVE_FORMAT, Value(2)).status, STATUS_INVALID_PARAMETER);
    // Float is already in effect, so the request succeeds without a registry write.
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_FLOAT)).status, STATUS_SUCCESS);
    EXPECT_EQ(writes(), 0u) << "the value in effect is not written again";

    // A pipe user on either device keeps the format as it is.
    ASSERT_EQ(AdapterOf(second)->AcquirePipes(FALSE, TRUE, FALSE), STATUS_SUCCESS);
    // A playback user on the second device blocks the change made through the first, and the value
    // read back stays float.
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER)).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(ValueAt(Control(*file, IOCTL_ASIO_GET_WAVE_FORMAT, {}, 4).bytes, 0), ULONG(BRK7_SAMPLE_TYPE_FLOAT));
    EXPECT_EQ(writes(), 0u);
    AdapterOf(second)->ReleasePipes(FALSE, TRUE);

    // So does an ASIO client on either device.
    ASSERT_EQ(Control(*other, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
    // Holding ASIO ownership on the other device blocks the change in the same way.
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER)).status, STATUS_DEVICE_BUSY);
    ASSERT_EQ(Control(*other, IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS);

    // Once nothing uses either device, the change succeeds with no reply bytes even though an
    // 8-byte output was offered, and it writes the registry exactly once.
    const Reply changed = Control(*file, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER), 8);
    EXPECT_EQ(changed.status, STATUS_SUCCESS);
    EXPECT_EQ(changed.information, 0u);
    EXPECT_EQ(stored(), ULONG(BRK7_SAMPLE_TYPE_INTEGER));
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(ValueAt(Control(*other, IOCTL_ASIO_GET_WAVE_FORMAT, {}, 4).bytes, 0), ULONG(BRK7_SAMPLE_TYPE_INTEGER))
        << "the format is driver-wide";
}

TEST_F(AsioChannel, SampleRatesAreCheckedAgainstTheDevice) {
    sim::pnp::DeviceNode& duplex = StartDevice("hs-implicit-data-2.0");
    sim::pnp::DeviceNode& dac = StartDevice("hs-async-dac-2.0");
    std::unique_ptr<sim::user::File> duplexFile = Open(duplex);
    std::unique_ptr<sim::user::File> dacFile = Open(dac);
    ASSERT_NE(duplexFile, nullptr);
    ASSERT_NE(dacFile, nullptr);
    struct Case {
        const char* what;
        sim::user::File* file;
        ULONG rate;
        NTSTATUS expected;
        ULONG rateAfter;
    };
    // The cases run in order on the same devices. The duplex device's rate after the refused 22050
    // is still the 48000 set by the first case. The DAC has no fixed rate, so GET_SAMPLE_RATE
    // keeps reporting 0 even after 96000 is accepted as the rate for the next start.
    const Case cases[] = {
        {"a rate of the shared clock", duplexFile.get(), 48000, STATUS_SUCCESS, 48000},
        {"a rate the clock lacks", duplexFile.get(), 22050, STATUS_INVALID_PARAMETER, 48000},
        {"no fixed rate: remembered for the next start", dacFile.get(), 96000, STATUS_SUCCESS, 0},
        {"no fixed rate, unsupported", dacFile.get(), 12345, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        const Reply reply = Control(*c.file, IOCTL_ASIO_SET_SAMPLE_RATE, Value(c.rate), 4);
        EXPECT_EQ(reply.status, c.expected) << c.what;
        EXPECT_EQ(reply.information, 0u) << c.what;
        EXPECT_EQ(ValueAt(Control(*c.file, IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4).bytes, 0), c.rateAfter) << c.what;
    }
}

TEST_F(AsioChannel, OverridesAndInjectionsAreDriverWide) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0");
    std::unique_ptr<sim::user::File> file = Open(node);
    ASSERT_NE(file, nullptr);
    // All four globals start at zero, so each later value can only come from the requests below.
    EXPECT_EQ(g_driver.latencyOverride, 0u);
    EXPECT_EQ(g_driver.fifoPrefillOverride, 0u);
    EXPECT_EQ(g_driver.injectCaptureError, 0);
    EXPECT_EQ(g_driver.injectPlaybackError, 0);
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_LATENCY_FRAMES, Value(96)).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_FIFO_PREFILL, Value(480)).status, STATUS_SUCCESS);
    EXPECT_EQ(g_driver.latencyOverride, 96u);
    EXPECT_EQ(g_driver.fifoPrefillOverride, 480u);
    EXPECT_EQ(Control(*file, IOCTL_ASIO_INJECT_CAPTURE_ERROR).status, STATUS_SUCCESS);
    EXPECT_EQ(g_driver.injectCaptureError, 1);
    EXPECT_EQ(g_driver.injectPlaybackError, 0);
    EXPECT_EQ(Control(*file, IOCTL_ASIO_INJECT_PLAYBACK_ERROR).status, STATUS_SUCCESS);
    EXPECT_EQ(g_driver.injectPlaybackError, 1);
    EXPECT_EQ(Control(*file, IOCTL_ASIO_SET_LATENCY_FRAMES, Value(0)).status, STATUS_SUCCESS);
    EXPECT_EQ(g_driver.latencyOverride, 0u) << "0 turns the override off";
}

TEST_F(AsioChannel, OpensAreRefusedOnceTheDeviceIsGoing) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    const std::u16string path = ControlPath(node);
    std::unique_ptr<sim::user::File> file;
    // Replacing the path's last four characters with "ASIO" must still open the channel.
    ASSERT_EQ(sim::user::OpenFile(path.substr(0, path.size() - 4) + u"ASIO", &file), STATUS_SUCCESS)
        << "the name compares without case";
    sim::user::CloseFile(std::move(file));

    // Setting deviceGone directly refuses the next open with STATUS_DELETE_PENDING, and clearing
    // it allows opens again, so the check runs at each create.
    DeviceExtensionOf(node.functionalDevice)->deviceGone = 1;
    EXPECT_EQ(sim::user::OpenFile(path, &file), STATUS_DELETE_PENDING) << "a transfer saw the device leave";
    DeviceExtensionOf(node.functionalDevice)->deviceGone = 0;
    ASSERT_EQ(sim::user::OpenFile(path, &file), STATUS_SUCCESS);
    sim::user::CloseFile(std::move(file));

    // A cancelled query-remove leaves the device marked: its interface stays, opens are refused.
    ASSERT_EQ(m_pnp.QueryRemove(node), STATUS_SUCCESS);
    ASSERT_EQ(m_pnp.CancelRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(sim::user::OpenFile(path, &file), STATUS_DELETE_PENDING);
    EXPECT_EQ(file, nullptr);
}

// Handles opened before the device left keep working only to give back what they hold: no rate
// change, no new owner, no driver-wide change through a device that is gone. A cancelled
// query-remove leaves them working.
TEST_F(AsioChannel, HandlesOpenedBeforeSurpriseRemovalOnlyQueryAndUnwind) {
    // Runs once with surprise removal and once with a cancelled query-remove, each on its own
    // device; owner holds ASIO ownership before either event.
    for (const bool surprise : {true, false}) {
        const std::string what = surprise ? "surprise removal" : "cancelled query-remove";
        sim::pnp::DeviceNode& node = StartDevice(surprise ? "hs-implicit-data-2.0" : "hs-multichannel-2.0");
        std::unique_ptr<sim::user::File> owner = Open(node);
        std::unique_ptr<sim::user::File> other = Open(node);
        ASSERT_NE(owner, nullptr);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(Control(*owner, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
        // Baselines taken so the rate change below can be checked for re-registration and a
        // SampleRate write.
        const size_t registrations = sim::portcls::RegistrationHistory(node.functionalDevice).size();
        const ULONG rateWrites = sim::registry::WriteCount(node.hardwareKeyPath, "SampleRate");
        if (surprise) {
            ASSERT_EQ(m_pnp.SurpriseRemove(node), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(m_pnp.QueryRemove(node), STATUS_SUCCESS);
            ASSERT_EQ(m_pnp.CancelRemove(node), STATUS_SUCCESS);
        }

        const NTSTATUS rateChange = Control(*other, IOCTL_ASIO_SET_SAMPLE_RATE, Value(48000)).status;
        // After surprise removal the rate change is refused, with no registration and no
        // SampleRate write. After a cancelled query-remove it succeeds, registering once more and
        // writing SampleRate once.
        EXPECT_EQ(rateChange, surprise ? STATUS_DELETE_PENDING : STATUS_SUCCESS) << what;
        EXPECT_EQ(sim::portcls::RegistrationHistory(node.functionalDevice).size(), registrations + (surprise ? 0 : 1))
            << what << ": a device that is gone is never registered again";
        EXPECT_EQ(sim::registry::WriteCount(node.hardwareKeyPath, "SampleRate"), rateWrites + (surprise ? 0 : 1))
            << what;
        // After surprise removal the acquire is refused as STATUS_DELETE_PENDING; otherwise it is
        // STATUS_DEVICE_BUSY, because owner still holds the device.
        EXPECT_EQ(Control(*other, IOCTL_ASIO_ACQUIRE).status, surprise ? STATUS_DELETE_PENDING : STATUS_DEVICE_BUSY)
            << what;
        if (surprise) {
            const struct {
                ULONG code;
                Bytes in;
            } driverWide[] = {
                {IOCTL_ASIO_SET_WAVE_FORMAT, Value(kSampleTypeIntegerPcm)},
                {IOCTL_ASIO_INJECT_CAPTURE_ERROR, {}},
                {IOCTL_ASIO_INJECT_PLAYBACK_ERROR, {}},
                {IOCTL_ASIO_SET_LATENCY_FRAMES, Value(7)},
                {IOCTL_ASIO_SET_FIFO_PREFILL, Value(7)},
            };
            // Every driver-wide setter through a removed device is refused, and the globals and
            // stored format checked below keep their earlier values.
            for (const auto& change : driverWide) {
                EXPECT_EQ(Control(*other, change.code, change.in).status, STATUS_DELETE_PENDING) << "code " << change.code;
            }
            EXPECT_EQ(g_driver.settings->WaveFormat(), kSampleTypeIeeeFloat);
            EXPECT_EQ(g_driver.injectCaptureError, 0);
            EXPECT_EQ(g_driver.latencyOverride, 0u);
            const Reply rate = Control(*other, IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4);
            EXPECT_EQ(rate.status, STATUS_SUCCESS) << "queries still answer";
            // Queries still answer; 44100 is this profile's fixed rate from the device facts.
            EXPECT_EQ(ValueAt(rate.bytes, 0), 44100u);
        }

        // Giving back and closing always work; after the cleanup nobody owns the device.
        EXPECT_EQ(Control(*owner, IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS) << what;
        sim::user::CloseFile(std::move(owner));
        sim::user::CloseFile(std::move(other));
        EXPECT_EQ(m_pnp.Remove(node), STATUS_SUCCESS) << what;
    }
}

TEST_F(AsioChannel, ACreateAfterSurpriseRemovalIsRefused) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0");
    const std::u16string path = ControlPath(node);
    ASSERT_EQ(m_pnp.SurpriseRemove(node), STATUS_SUCCESS);
    std::unique_ptr<sim::user::File> file;
    // After surprise removal, opening by name fails because the interface no longer resolves.
    EXPECT_EQ(sim::user::OpenFile(path, &file), STATUS_OBJECT_NAME_NOT_FOUND) << "the interface is disabled";

    // A create that was already on its way, as the I/O manager delivers it.
    std::basic_string<WCHAR> name = u"\\asio";
    // Builds a FILE_OBJECT by hand and sends IRP_MJ_CREATE straight to the physical device object,
    // as a create already in flight would arrive.
    FILE_OBJECT object{};
    object.DeviceObject = node.physicalDevice;
    object.FileName.Buffer = name.data();
    object.FileName.Length = object.FileName.MaximumLength = USHORT(name.size() * sizeof(WCHAR));
    sim::io::Request create(node.physicalDevice, IRP_MJ_CREATE);
    create.Stack()->FileObject = &object;
    const sim::io::Completion done = create.Send();
    // The create is refused with no bytes reported, and FsContext2 stays null, so no handle state
    // is attached to the file object.
    EXPECT_EQ(done.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(done.information, 0u);
    EXPECT_EQ(object.FsContext2, nullptr) << "no handle is left behind";
}

}  // namespace
}  // namespace channeltest
