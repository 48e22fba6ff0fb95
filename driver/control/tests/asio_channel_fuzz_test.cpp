// Untrusted callers: random codes and lengths around the channel's range, and clients racing
// for the device.
#include "channel_fixture.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace channeltest {
namespace {

using AsioChannelRobustness = ChannelTest;

// The system buffer is exactly as large as the caller's larger buffer, so the sanitizer build
// catches any read or write beyond it.
TEST_F(AsioChannelRobustness, RandomRequestsStayInsideTheirBuffers) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    std::unique_ptr<sim::user::File> files[] = {Open(node), Open(node)};
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    std::mt19937 random(0x4B523741u);  // fixed: every run sends the same requests
    constexpr ULONG kFirstCode = 0x221FE0;
    constexpr ULONG kCodeSpan = 0x2220A0 - kFirstCode;
    constexpr ULONG kMaximumLength = 64;
    ULONG succeeded = 0;
    for (int i = 0; i < 3000; ++i) {
        const ULONG code = kFirstCode + random() % kCodeSpan;
        Bytes in(random() % (kMaximumLength + 1));
        for (UCHAR& byte : in) byte = UCHAR(random());
        const ULONG outLength = random() % (kMaximumLength + 1);
        sim::user::File& file = *files[random() % 2];
        const Reply reply = Control(file, code, in, outLength);
        ASSERT_LE(reply.information, outLength) << std::hex << "code 0x" << code << std::dec << ", in " << in.size()
                                               << ", out " << outLength << ", request " << i;
        if (NT_ERROR(reply.status)) {
            ASSERT_EQ(reply.information, 0u) << std::hex << "code 0x" << code;
        }
        if (NT_SUCCESS(reply.status)) ++succeeded;
    }
    EXPECT_GT(succeeded, 0u) << "the requests reached the handlers";
    const Reply rate = Control(*files[0], IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4);
    EXPECT_EQ(rate.status, STATUS_SUCCESS) << "the device still answers";
}

// Each client has a second handle it never holds the device with: asked while the client holds
// the device, that handle's ACQUIRE must be refused, whatever the other clients are doing.
TEST_F(AsioChannelRobustness, ClientsRacingForTheDeviceGetItOneAtATime) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0");
    constexpr int kClients = 4;
    std::unique_ptr<sim::user::File> files[kClients];
    std::unique_ptr<sim::user::File> probes[kClients];
    for (int i = 0; i < kClients; ++i) {
        files[i] = Open(node);
        probes[i] = Open(node);
        ASSERT_NE(files[i], nullptr);
        ASSERT_NE(probes[i], nullptr);
    }
    std::atomic<int> holds{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, client = files[i].get(), probe = probes[i].get()] {
            for (int round = 0; round < 50; ++round) {
                const NTSTATUS status = Control(*client, IOCTL_ASIO_ACQUIRE).status;
                if (status != STATUS_SUCCESS) {
                    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
                    continue;
                }
                ++holds;
                EXPECT_EQ(Control(*probe, IOCTL_ASIO_ACQUIRE).status, STATUS_DEVICE_BUSY)
                    << "granted to a second handle while this one holds the device";
                EXPECT_EQ(Control(*client, IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_GT(holds.load(), 0) << "nobody ever held the device";
    // Whoever holds the device last, cleanup gives it back.
    for (auto& file : files) sim::user::CloseFile(std::move(file));
    for (auto& probe : probes) sim::user::CloseFile(std::move(probe));
    std::unique_ptr<sim::user::File> late = Open(node);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(Control(*late, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace channeltest
