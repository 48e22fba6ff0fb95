#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/rundown_gate.h"
#include "sim/runtime.h"

namespace {

TEST(RundownGate, InitialStateAndReopen) {
    RundownGate gate;
    gate.Initialize(false);
    EXPECT_FALSE(gate.Acquire()) << "built closed";
    gate.Reopen();
    ASSERT_TRUE(gate.Acquire());
    gate.Release();
    gate.CloseAndWait();  // nobody inside: returns at once
    EXPECT_FALSE(gate.Acquire());
}

TEST(RundownGate, CloseAndWaitBlocksWhileAUserIsInside) {
    RundownGate gate;
    gate.Initialize(true);
    ASSERT_TRUE(gate.Acquire());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.CloseAndWait();
        closed = true;
    });
    // Once a second Acquire fails the gate is closed and the closer is waiting for us; it
    // cannot return while we are inside, however long that is.
    while (gate.Acquire()) gate.Release();
    EXPECT_FALSE(closed.load());
    gate.Release();
    closer.join();
    EXPECT_TRUE(closed.load());
}

// A user on its way in while another thread closes the gate: the close runs at the user's first
// spin lock acquisition, so after anything Acquire looked at before taking its lock. Whatever it
// saw there, it must not get in once CloseAndWait has returned.
TEST(RundownGate, AUserArrivingWhileTheGateClosesStaysOut) {
    RundownGate gate;
    gate.Initialize(true);
    sim::BeforeNextSpinLockAcquire(
        [](void* context) {
            std::thread([context] { static_cast<RundownGate*>(context)->CloseAndWait(); }).join();
        },
        &gate);
    EXPECT_FALSE(gate.Acquire()) << "got in after CloseAndWait had returned";
}

// Users at PASSIVE_LEVEL and at DISPATCH_LEVEL hammer the gate while it closes: when
// CloseAndWait returns nobody is inside and nobody gets in afterwards.
TEST(RundownGate, NoUserIsInsideAfterCloseAndWaitUnderContention) {
    RundownGate gate;
    gate.Initialize(true);
    std::atomic<int> inside{0};
    std::atomic<long> entries{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&, i] {
            while (!stop) {
                sim::ScopedIrql level(i % 2 == 0 ? PASSIVE_LEVEL : DISPATCH_LEVEL);
                if (!gate.Acquire()) continue;
                ++inside;
                ++entries;
                std::this_thread::yield();
                --inside;
                gate.Release();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (entries < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(entries.load(), 2000) << "the users never got going";

    gate.CloseAndWait();
    EXPECT_EQ(inside.load(), 0);
    const long entriesAtClose = entries;
    EXPECT_FALSE(gate.Acquire());
    stop = true;
    for (std::thread& user : users) user.join();
    EXPECT_EQ(entries.load(), entriesAtClose) << "a user got in after the gate closed";
    EXPECT_EQ(inside.load(), 0);
}

}  // namespace
