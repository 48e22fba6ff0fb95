// A hostile client: while the engine streams, a thread of the client's process rewrites every
// field of both ring headers with random and extreme values. The engine must stay inside the
// rings (the sanitizer build catches any access beyond the ring's pages; the rest of the last
// page holds a pattern that must be neither played nor overwritten), keep streaming to the
// device, and give an orderly client a working stream again after a stop and a start. On the
// device that records, an orderly Windows client plays the device's test signal through the
// WaveRT pin all along: the device must play it without a discontinuity, so the hostile
// client's ring adds nothing to it.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "sim/audio_stack_client.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/portcls_control.h"
#include "sim/wave_data_format.h"
#include "streaming_fixture.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

constexpr ULONG kRate = 48000;
constexpr UCHAR kOutsideRing = 0x5A;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kAttack = 5s;
#else
constexpr auto kAttack = 20s;
#endif

// The bytes of the ring's last page beyond the ring: the driver has no business there.
struct Slack {
    UCHAR* first;
    size_t bytes;
};

Slack SlackOf(UserRing& ring) {
    const size_t used = sizeof(SharedFifoHeader) + ring.Size();
    const size_t pages = (used + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    return {reinterpret_cast<UCHAR*>(&ring.Header()) + used, pages - used};
}

// Rewrites header fields until told to stop, resting a random moment of the clock between
// bursts (a thread that never blocks would hold the virtual clock still).
class HeaderVandal {
public:
    HeaderVandal(sim::user::Process& process, std::vector<UserRing*> rings) : m_process(process), m_rings(rings) {
        m_thread = sim::clock::StartSimulatedThread("hostile client thread", [this] {
            sim::user::ProcessScope scope(m_process);
            Run();
        });
    }
    ~HeaderVandal() {
        m_stop = true;
        // Its rest ends only as the clock moves: wait for it in a simulation wait.
        sim::clock::RunUntil([this] { return m_done.load(); }, std::chrono::seconds(1));
        m_thread.join();
    }
    ULONG Writes() const { return m_writes.load(); }

private:
    void Run() {
        std::mt19937 random(0x56414E44u);
        while (!m_stop) {
            for (int burst = 0; burst < 8; ++burst) {
                UserRing& ring = *m_rings[random() % m_rings.size()];
                const ULONG size = ring.Size();
                const ULONG extremes[] = {0,           1,          size - 1,    size,  size + 1,     2 * size,
                                          0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, ULONG(random()), ULONG(random()) % size};
                const ULONG value = extremes[random() % ARRAYSIZE(extremes)];
                auto* fields = reinterpret_cast<ULONG*>(&ring.Header());
                const ULONG field = random() % (sizeof(SharedFifoHeader) / sizeof(ULONG));
                if (random() % 2 == 0) {
                    fields[field] = value;
                } else {
                    __atomic_add_fetch(&fields[field], value, __ATOMIC_SEQ_CST);
                }
                ++m_writes;
            }
            sim::clock::SleepFor(std::chrono::microseconds(random() % 3000));
        }
        m_done = true;
    }

    sim::user::Process& m_process;
    std::vector<UserRing*> m_rings;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<ULONG> m_writes{0};
};

struct HostileCase {
    const char* profile;
    bool capture;  // and mixes: an orderly WaveRT client plays beside the hostile one
};

// An orderly Windows client: the device's test signal through the WaveRT playback pin, stream
// frame n as signal frame n, and a checker on what the device plays.
class OrderlyWaveRtClient {
public:
    OrderlyWaveRtClient(PDEVICE_OBJECT fdo, sim::audio::AudioDevice& device, UCHAR interfaceNumber)
        : m_device(device), m_interface(interfaceNumber) {
        PUNKNOWN port = sim::portcls::SubdevicePort(fdo, sim::portcls::RegisteredSubdevices(fdo).back());
        const std::optional<ULONG> pin = port != nullptr ? sim::portcls::StreamingPin(port, false) : std::nullopt;
        if (!pin) {
            ADD_FAILURE() << "no WaveRT playback pin";
            return;
        }
        sim::audio::ClientOptions options;
        options.bufferDuration = 100'000;  // 10 ms
        options.source = [this](ULONGLONG first, PUCHAR frames, ULONG count) {
            const WAVEFORMATEX& wave = m_client->Pin()->WaveFormat();
            const UCHAR bytes = UCHAR(wave.nBlockAlign / wave.nChannels);
            const UCHAR bits = sim::portcls::ValidBitsOf(wave);
            for (ULONG i = 0; i < count; ++i) {
                for (UCHAR channel = 0; channel < wave.nChannels; ++channel, frames += bytes) {
                    sim::audio::WriteContainer(frames, bytes, sim::audio::CaptureSample(first + i, channel, bits, bytes));
                }
            }
        };
        m_client = std::make_unique<sim::audio::AudioStackClient>(port, *pin, options);
        EXPECT_EQ(m_client->Start(), STATUS_SUCCESS);
    }
    // Checks what the device plays from now on, in its samples of `deviceBytes` bytes.
    void Watch(UCHAR deviceBytes) {
        if (!m_client) return;
        const WAVEFORMATEX& wave = m_client->Pin()->WaveFormat();
        m_checker = std::make_unique<sim::audio::StreamChecker>(
            sim::audio::SignalFormat{UCHAR(wave.nChannels), sim::portcls::ValidBitsOf(wave), deviceBytes});
        m_device.SetPlaybackObserver(m_interface, m_checker->Observer());
    }
    ~OrderlyWaveRtClient() {
        m_device.SetPlaybackObserver(m_interface, nullptr);
        if (m_client) m_client->Stop();
    }

    bool Locked() const { return m_checker && m_checker->Locked(); }
    size_t Discontinuities() const { return m_checker ? m_checker->Events().size() : 0; }
    ULONG Glitches() const { return m_client ? m_client->Report().glitches : 0; }

private:
    sim::audio::AudioDevice& m_device;
    UCHAR m_interface;
    std::unique_ptr<sim::audio::AudioStackClient> m_client;
    std::unique_ptr<sim::audio::StreamChecker> m_checker;
};

using AsioHostileClient = StreamingTest;

TEST_F(AsioHostileClient, HeadersRewrittenAtRandomCostTheClientItsAudioAndNothingElse) {
    const HostileCase cases[] = {{"hs-implicit-data-2.0", true}, {"hs-async-dac-2.0", false}};
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.profile);
        sim::pnp::DeviceNode& node = StartDevice(c.profile);
        auto client = NewClient(node);
        ASSERT_EQ(client->Control(IOCTL_ASIO_SET_SAMPLE_RATE, Value(kRate)).status, STATUS_SUCCESS);
        ASSERT_EQ(client->Acquire(), STATUS_SUCCESS);
        ASSERT_EQ(client->Prepare({64, c.capture, true}), STATUS_SUCCESS);
        std::vector<UserRing*> rings;
        for (UserRing* ring : {client->CaptureRing(), client->PlaybackRing()}) {
            if (ring == nullptr) continue;
            rings.push_back(ring);
            const Slack slack = SlackOf(*ring);
            ASSERT_GT(slack.bytes, 0u);
            memset(slack.first, kOutsideRing, slack.bytes);
        }
        const UCHAR playbackInterface = Interface(node, kPlaybackDirection);
        std::unique_ptr<OrderlyWaveRtClient> orderly;
        if (c.capture) {
            orderly = std::make_unique<OrderlyWaveRtClient>(node.functionalDevice, Audio(node), playbackInterface);
            orderly->Watch(DeviceFormat(node, kPlaybackDirection).subslotBytes);
            ASSERT_TRUE(sim::clock::RunUntil([&] { return orderly->Locked(); }, 10s));
        }
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        ASSERT_EQ(client->Control(IOCTL_ASIO_FIFO_READY).status, STATUS_SUCCESS);
        const ULONGLONG playedBefore = Audio(node).Playback(playbackInterface).framesPlayed;
        const size_t discontinuitiesBefore = orderly ? orderly->Discontinuities() : 0;
        const ULONG glitchesBefore = orderly ? orderly->Glitches() : 0;
        ULONG writes = 0;
        {
            HeaderVandal vandal(client->Process(), rings);
            sim::clock::SleepFor(kAttack);
            writes = vandal.Writes();
        }
        EXPECT_GT(writes, 1000u);
        const double seconds = std::chrono::duration<double>(kAttack).count();
        EXPECT_GE(double(Audio(node).Playback(playbackInterface).framesPlayed - playedBefore), 0.99 * seconds * kRate)
            << "the engine kept streaming to the device";
        EXPECT_EQ(Adapter(node).Engine().PlaybackRestarts(), 0u);
        EXPECT_EQ(Adapter(node).Engine().CaptureRestarts(), 0u);
        for (UserRing* ring : rings) {
            const Slack slack = SlackOf(*ring);
            EXPECT_EQ(size_t(std::count(slack.first, slack.first + slack.bytes, kOutsideRing)), slack.bytes)
                << "nothing was written past the ring";
        }
        // Nobody wrote audio into the playback ring: whatever the headers said, the device can
        // only have played its zeros, never the pattern beyond it, and the orderly client's
        // signal went by untouched.
        if (orderly) {
            EXPECT_EQ(orderly->Discontinuities(), discontinuitiesBefore) << "the WaveRT signal was disturbed";
            EXPECT_EQ(orderly->Glitches(), glitchesBefore);
            orderly.reset();
        } else {
            const sim::audio::PlayedAudio played = Audio(node).Played(playbackInterface);
            EXPECT_EQ(std::count(played.samples.begin(), played.samples.end(), 0), LONG(played.samples.size()))
                << "nothing was read past the ring";
        }

        // Stop and start write every header anew: an orderly client streams again.
        ASSERT_EQ(client->Stop(), STATUS_SUCCESS);
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        sim::audio::StreamChecker checker(PlayedSignal(node));
        Audio(node).SetPlaybackObserver(playbackInterface, checker.Observer());
        client->Run(StreamsFor(node, *client));
        ASSERT_TRUE(sim::clock::RunUntil([&] { return checker.FramesFed() >= kRate; }, 10s));
        client->Halt();
        Audio(node).SetPlaybackObserver(playbackInterface, nullptr);
        EXPECT_TRUE(checker.Locked());
        EXPECT_TRUE(checker.Events().empty()) << "a second of the signal without a discontinuity";
        EXPECT_EQ(client->Record().resetsFollowed, 0u);
        EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace channeltest
