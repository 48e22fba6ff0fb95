// The WaveRT stream's way into the engine through the adapter: opening a direction with the
// stream's format, and streaming the regions of a cyclic buffer that a miniport stream queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wave_miniport_control.h"
#include "driver_on_bus.h"
#include "sim/audio_test_signal.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when the compiler marks an address- or thread-sanitizer build; the two real-time streaming
// tests below skip themselves then.
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// Polls the condition on the real steady clock every 2 ms. Returns true as soon as it holds, or
// false once 60 s pass without it holding.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The stream side of a miniport as the engine sees it: one cyclic buffer per direction. Asked
// for the next n bytes, it queues the regions that cover them (split where the buffer wraps);
// for playback it first writes a 16-bit stereo ramp there, as a client that writes just in time.
class CyclicBufferMiniport final : public IWaveMiniportControl {
public:
    // Both direction buffers start as bufferBytes zeros. The adapter pointer is only kept, so the
    // adapter must outlive every TransferBytes call.
    CyclicBufferMiniport(IAudioAdapter* adapter, ULONG bufferBytes) : m_adapter(adapter) {
        for (auto& buffer : m_buffers) buffer.assign(bufferBytes, 0);
    }

    // Index 0 is playback and 1 is capture. BeginStreamAccess reports running, so clearing it
    // pauses that direction; advanced sums the bytes AdvancePosition reported, and silenced the
    // playback bytes FillSilence zeroed.
    std::atomic<bool> running[2] = {{false}, {false}};
    std::atomic<ULONGLONG> advanced[2] = {{0}, {0}};
    std::atomic<ULONGLONG> silenced{0};

    // Returns a copy taken under the lock, so the test reads a consistent snapshot while
    // TransferBytes may still be writing.
    std::vector<UCHAR> Buffer(ULONG direction) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_buffers[direction];
    }

    // Every interface is refused. AddRef and Release return a constant because the object lives on
    // the test's stack and is never freed through them.
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_IMPLEMENTED; }
    // Only playback is erased and counted. The playback test requires silenced to equal
    // advanced[0], i.e. every byte the engine took was zeroed behind it.
    STDMETHODIMP_(void) FillSilence(UCHAR direction, PVOID buffer, ULONG bytes) override {
        if (direction == 0) {
            RtlZeroMemory(buffer, bytes);
            silenced += bytes;
        }
    }
    STDMETHODIMP_(void) AdvancePosition(UCHAR direction, ULONG bytes) override { advanced[direction ? 1 : 0] += bytes; }
    STDMETHODIMP_(BOOLEAN) BeginStreamAccess(UCHAR direction) override { return running[direction ? 1 : 0] ? TRUE : FALSE; }
    STDMETHODIMP_(void) EndStreamAccess(UCHAR) override {}
    STDMETHODIMP_(void) DetachEngine() override {}
    // Queues n bytes from the direction's current offset, splitting at the buffer's end. Example:
    // a 1920-byte buffer, offset 1600 and 640 bytes queue 320 bytes at 1600, then 320 at 0,
    // leaving the offset at 320. A zero request queues nothing.
    STDMETHODIMP_(void) TransferBytes(UCHAR direction, ULONG bytes) override {
        const ULONG d = direction ? 1 : 0;
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<UCHAR>& buffer = m_buffers[d];
        while (bytes != 0) {
            const ULONG room = ULONG(buffer.size()) - m_offsets[d];
            const ULONG part = bytes < room ? bytes : room;
            UCHAR* region = buffer.data() + m_offsets[d];
            if (d == 0) {
                // The ramp is written before the region is queued, so the adapter never sees the
                // region before its data.
                WriteRamp(region, part);
                m_adapter->QueuePlaybackRequest(region, part);
            } else {
                m_adapter->QueueCaptureRequest(region, part);
            }
            // The modulo returns the offset to 0 when a part ends exactly at the buffer's end.
            m_offsets[d] = (m_offsets[d] + part) % ULONG(buffer.size());
            bytes -= part;
        }
    }
    STDMETHODIMP_(NTSTATUS) DropRegistration(PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    // Always reports offset 0. The playback test only uses the query count, as evidence that the
    // device's service tick asked for the position.
    STDMETHODIMP_(NTSTATUS) GetStreamPosition(UCHAR, PKSAUDIO_POSITION position) override {
        ++positionQueries;
        position->PlayOffset = position->WriteOffset = 0;
        return STATUS_SUCCESS;
    }
    std::atomic<ULONG> positionQueries{0};

private:
    // Both channels of frame n carry n (from 1 on), in 16 bits.
    void WriteRamp(UCHAR* region, ULONG bytes) {
        // Each whole 4-byte frame gets the next counter value in both 16-bit channels. A trailing
        // part under 4 bytes is left untouched; e.g. 10 bytes write frames at 0 and 4 only.
        for (ULONG i = 0; i + 4 <= bytes; i += 4) {
            const SHORT value = SHORT(++m_rampFrames);
            RtlCopyMemory(region + i, &value, 2);
            RtlCopyMemory(region + i + 2, &value, 2);
        }
    }

    IAudioAdapter* m_adapter;
    // Guards the buffers and offsets, which TransferBytes changes from the engine's side while
    // Buffer reads them from the test thread.
    std::mutex m_lock;
    std::vector<UCHAR> m_buffers[2];
    ULONG m_offsets[2] = {0, 0};
    // Carried across calls, so the ramp continues across the buffer's wrap and across separate
    // transfers.
    ULONG m_rampFrames = 0;
};

TEST(OpenPipe, RefusalsRatesAndTheAlternateSettingAheadOfTheStart) {
    {
        // A device with capture runs at its one rate; a stream cannot move it.
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
        IAudioAdapter* adapter = driver.Interface();
        CAudioAdapter& device = driver.Adapter();
        // This device runs only at 44100 Hz, the rate the later open accepts, so a 48000 Hz open
        // finds no match. A float open fails differently, with STATUS_NOT_SUPPORTED.
        EXPECT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 32, 48000), STATUS_NO_MATCH);
        EXPECT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagIeeeFloat, 2, 32, 44100), STATUS_NOT_SUPPORTED)
            << "no alternate setting carries float";
        EXPECT_EQ(device.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u) << "refusals select nothing";
        ASSERT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 32, 44100), STATUS_SUCCESS);
        EXPECT_NE(device.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u) << "selected ahead of the start";
        EXPECT_EQ(adapter->ClosePipe(kPlaybackDirection), STATUS_SUCCESS);
        EXPECT_EQ(device.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u) << "back to zero bandwidth";
        // While a remove is pending, opens fail with STATUS_DELETE_PENDING. CancelRemove puts the
        // device back before the final Remove.
        ASSERT_EQ(driver.Pnp().QueryRemove(driver.Node()), STATUS_SUCCESS);
        EXPECT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 32, 44100), STATUS_DELETE_PENDING);
        ASSERT_EQ(driver.Pnp().CancelRemove(driver.Node()), STATUS_SUCCESS);
        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
    }
    {
        // An output-only device plays the stream's own format and rate, unless an ASIO client
        // holds the rate.
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile("hs-async-dac-2.0"));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
        IAudioAdapter* adapter = driver.Interface();
        CAudioAdapter& device = driver.Adapter();
        // With an ASIO client holding the rate, 96000 Hz is refused. The same open succeeds once
        // the flag is cleared, and sets both the pending rate and the engine's active format.
        device.SetAsioClientPresent(true);
        EXPECT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 16, 96000), STATUS_NO_MATCH);
        device.SetAsioClientPresent(false);
        ASSERT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 16, 96000), STATUS_SUCCESS);
        EXPECT_EQ(device.PendingSampleRate(), 96000u);
        const ActiveFormat active = device.Engine().ActiveFormatOf(kPlaybackDirection);
        EXPECT_EQ(active.sampleRate, 96000u);
        EXPECT_EQ(active.bitsPerSample, 16u);
        EXPECT_EQ(active.formatTag, kFormatTagPcm);
        EXPECT_EQ(adapter->ClosePipe(kPlaybackDirection), STATUS_SUCCESS);
        EXPECT_EQ(device.PendingSampleRate(), 0u) << "the last pipe takes the pending rate with it";
        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
    }
}

// The frames the device played are the ramp the stream wrote, in order; every byte the engine
// took is erased in the stream's buffer and counted into the stream's position.
TEST(WaveRtStream, TheDevicePlaysTheStreamsBufferAndThePositionFollows) {
    // Skipped under sanitizers: the waits run on the real clock, and the device's pacing is
    // checked only in the plain build.
    if (kSanitizerBuild) GTEST_SKIP() << "real-time streaming is checked in the plain host build";
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-async-dac-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    IAudioAdapter* adapter = driver.Interface();
    // 4 * 480 = 1920 bytes: 480 frames of 4 bytes (16-bit stereo). The same size is passed to
    // StartStream.
    CyclicBufferMiniport miniport(adapter, 4 * 480);  // 10 ms at 48 kHz, 16-bit stereo
    ASSERT_EQ(adapter->SetMiniport(&miniport), STATUS_SUCCESS);
    ASSERT_EQ(adapter->OpenPipe(kPlaybackDirection, kFormatTagPcm, 2, 16, 48000), STATUS_SUCCESS);
    // Set before StartStream, so BeginStreamAccess succeeds from the first service and the device
    // plays ramp rather than silence at the start.
    miniport.running[0] = true;
    ASSERT_EQ(adapter->StartStream(kPlaybackDirection, 4 * 480), STATUS_SUCCESS);

    const UCHAR interface = driver.Adapter().UsbAudio().PlaybackStream()->interfaceNumber;
    // 9600 frames is 200 ms at 48 kHz.
    ASSERT_TRUE(WaitFor([&] { return driver.Audio().Playback(interface).framesPlayed >= 9600; }));
    EXPECT_GT(miniport.positionQueries.load(), 0u) << "the 1-ms service tick of a device without capture";
    // From here BeginStreamAccess fails. The test waits for another 4800 frames (100 ms), which
    // must be silence.
    miniport.running[0] = false;  // a paused stream: the device plays silence
    const ULONGLONG pausedAt = driver.Audio().Playback(interface).framesPlayed;
    ASSERT_TRUE(WaitFor([&] { return driver.Audio().Playback(interface).framesPlayed >= pausedAt + 4800; }));
    ASSERT_EQ(adapter->StopStream(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(adapter->ClosePipe(kPlaybackDirection), STATUS_SUCCESS);

    EXPECT_EQ(miniport.silenced.load(), miniport.advanced[0].load());
    const sim::audio::PlayedAudio played = driver.Audio().Played(interface);
    ASSERT_EQ(played.channels, 2u);
    LONG previous = 0;
    ULONGLONG rampFrames = 0;
    ULONGLONG lastRampFrame = 0;
    // Zero frames are silence and are skipped. Each nonzero frame must carry the same value in
    // both channels and exceed the previous nonzero value, so no ramp frame repeats or goes back.
    for (ULONGLONG frame = 0; frame < played.Frames(); ++frame) {
        const LONG value = played.samples[frame * 2];
        ASSERT_EQ(played.samples[frame * 2 + 1], value) << "frame " << frame;
        if (value == 0) continue;
        if (previous != 0) {
            ASSERT_GT(value, previous) << "frame " << frame << " repeats or goes back";
        }
        previous = value;
        ++rampFrames;
        lastRampFrame = frame;
    }
    EXPECT_GE(rampFrames, 4800u);
    // Each ramp frame is 4 bytes, so the reported position must equal exactly the ramp bytes the
    // device played, no more and no less.
    EXPECT_EQ(miniport.advanced[0].load(), rampFrames * 4) << "the position counts what the device was given";
    // At least 2400 frames (50 ms) of silence must follow the last ramp frame, confirming the
    // pause took effect.
    EXPECT_LT(lastRampFrame + 2400, played.Frames()) << "the paused stream played silence";
    // Detached before Remove, since the miniport is a stack object the adapter must stop calling.
    adapter->ClearMiniport(&miniport);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

// Captured frames land in the stream's buffer as the device's continuous signal.
TEST(WaveRtStream, CaptureFillsTheStreamsBufferWithTheDevicesSignal) {
    if (kSanitizerBuild) GTEST_SKIP() << "real-time streaming is checked in the plain host build";
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    IAudioAdapter* adapter = driver.Interface();
    constexpr ULONG kFrameBytes = 8;  // 32-bit stereo
    // 8 * 4410 = 35280 bytes: 4410 frames, 100 ms at 44.1 kHz.
    CyclicBufferMiniport miniport(adapter, kFrameBytes * 4410);  // 100 ms
    ASSERT_EQ(adapter->SetMiniport(&miniport), STATUS_SUCCESS);
    ASSERT_EQ(adapter->OpenPipe(kCaptureDirection, kFormatTagPcm, 2, 32, 44100), STATUS_SUCCESS);
    miniport.running[1] = true;
    ASSERT_EQ(adapter->StartStream(kCaptureDirection, kFrameBytes * 4410), STATUS_SUCCESS);
    // 2000 frames is 16000 bytes, about 45 ms. They all fit in the buffer's first pass, so the
    // checked frames were never overwritten by a wrap.
    ASSERT_TRUE(WaitFor([&] { return miniport.advanced[1].load() >= kFrameBytes * 2000; }));
    miniport.running[1] = false;
    ASSERT_EQ(adapter->StopStream(kCaptureDirection), STATUS_SUCCESS);
    EXPECT_EQ(adapter->ClosePipe(kCaptureDirection), STATUS_SUCCESS);

    // The first frames written follow each other as the device counted them; only a rebuilt
    // capture stream (a starved machine) may skip frames.
    const std::vector<UCHAR> buffer = miniport.Buffer(1);
    const ULONG frames = ULONG(miniport.advanced[1].load() / kFrameBytes);
    // Guarantees the 2000 frames checked below were all written by capture, not left as the
    // buffer's initial zeros.
    ASSERT_GE(frames, 2000u);
    ULONG previous = 0;
    ULONG jumps = 0;
    for (ULONG frame = 0; frame < 2000; ++frame) {
        for (UCHAR channel = 0; channel < 2; ++channel) {
            // Each 32-bit container is decoded as a 24-bit capture sample. Its channel must match
            // its position, and channel 0's frame counter normally rises by one per frame.
            const LONG sample = sim::audio::ReadContainer(&buffer[frame * kFrameBytes + channel * 4], 4);
            const sim::audio::CaptureSampleId id = sim::audio::DecodeCaptureSample(sample, 24, 4);
            ASSERT_EQ(id.channel, channel) << "frame " << frame;
            if (frame != 0 && channel == 0 && id.frameCounter != previous + 1) {
                // A gap must still move forward. Each gap counts as a jump, and the jumps may not
                // exceed the engine's capture restarts.
                ASSERT_GT(id.frameCounter, previous) << "frame " << frame << " repeats or goes back";
                ++jumps;
            }
            if (channel == 0) previous = id.frameCounter;
        }
    }
    EXPECT_LE(jumps, driver.Adapter().Engine().CaptureRestarts());
    adapter->ClearMiniport(&miniport);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

}  // namespace
