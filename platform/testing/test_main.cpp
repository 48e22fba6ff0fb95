/*
 * Runs every test with gtest's threadsafe death-test style and an appended listener. Before each
 * test the listener resets the simulated current thread and clears any injected pool failure.
 * After it, the listener fails the test if pool blocks remain allocated or the IRQL is not back at
 * PASSIVE_LEVEL.
 */
#include <gtest/gtest.h>

#include "km/irql.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace {

class KernelHygiene : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        sim::ResetCurrentThread();
        sim::pool::ClearInjectedFailure();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        const sim::pool::Usage left = sim::pool::Outstanding();
        EXPECT_EQ(left.blocks, 0u) << "the test left " << left.bytes << " bytes of pool allocated";
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the test left its thread above PASSIVE_LEVEL";
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::UnitTest::GetInstance()->listeners().Append(new KernelHygiene);
    return RUN_ALL_TESTS();
}
