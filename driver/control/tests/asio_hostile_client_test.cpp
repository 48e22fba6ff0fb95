// A hostile client: while the engine streams, a thread of the client's process rewrites every
// field of both ring headers with random and extreme values. The engine must stay inside the
// rings (the sanitizer build catches any access beyond the ring's pages; the rest of the last
// page holds a pattern that must be neither played nor overwritten), keep streaming to the
// device, and give an orderly client a working stream again after a stop and a start.
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "sim/clock.h"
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
        std::promise<void> registered;
        std::future<void> ready = registered.get_future();
        m_thread = std::thread([this, &registered] {
            sim::clock::SimulatedThread simulated("hostile client thread");
            sim::user::ProcessScope scope(m_process);
            registered.set_value();
            Run();
        });
        ready.wait();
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
    bool capture;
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
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        ASSERT_EQ(client->Control(IOCTL_ASIO_FIFO_READY).status, STATUS_SUCCESS);
        const UCHAR playbackInterface = Interface(node, kPlaybackDirection);
        const ULONGLONG playedBefore = Audio(node).Playback(playbackInterface).framesPlayed;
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
        // only have played its zeros, never the pattern beyond it.
        const sim::audio::PlayedAudio played = Audio(node).Played(playbackInterface);
        EXPECT_EQ(std::count(played.samples.begin(), played.samples.end(), 0), LONG(played.samples.size()))
            << "nothing was read past the ring";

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
