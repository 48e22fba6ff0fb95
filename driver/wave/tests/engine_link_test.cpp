// The engine link: which adapter call each operation makes, the state it records, what a
// detached link refuses, and the tear-down by state.
#include <gtest/gtest.h>

#include "wave/engine_link.h"
#include "wave_test_objects.h"

namespace {

using Calls = std::vector<std::string>;

// Each step makes one adapter call in this order. Open acquires pipes, SetFormat opens a pipe with
// its channel, bit and rate arguments, and Start passes its byte count. Stop falls back to
// kFormatSet, ClearFormat closes the pipe and falls back to kOpened, and Close releases the pipes.
TEST(EngineLink, EachOperationMakesItsAdapterCallAndRecordsHowFarTheDirectionGot) {
    struct Case {
        ULONG direction;
        Calls calls;
    };
    const Case cases[] = {
        {0,
         {"AcquirePipes playback", "OpenPipe 0 1/2/24/48000", "StartStream 0 9600", "StopStream 0", "ClosePipe 0",
          "ReleasePipes playback"}},
        {1,
         {"AcquirePipes capture", "OpenPipe 1 1/2/24/48000", "StartStream 1 9600", "StopStream 1", "ClosePipe 1",
          "ReleasePipes capture"}},
    };
    for (const Case& c : cases) {
        wavetest::RecordingAdapter adapter;
        EngineLink link;
        // Initialize is called first and Attach after it. Before Attach the link refuses
        // operations, as the detached test shows.
        link.Initialize();
        link.Attach(&adapter);
        const ULONG other = c.direction == 0 ? 1 : 0;
        EXPECT_EQ(link.Open(c.direction), STATUS_SUCCESS);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kOpened));
        EXPECT_EQ(link.SetFormat(c.direction, 1, 2, 24, 48000), STATUS_SUCCESS);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kFormatSet));
        EXPECT_EQ(link.Start(c.direction, 9600), STATUS_SUCCESS);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kStarted));
        EXPECT_EQ(link.State(other), ULONG(EngineLink::kClosed)) << "the other direction is untouched";
        EXPECT_EQ(link.Stop(c.direction), STATUS_SUCCESS);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kFormatSet));
        link.ClearFormat(c.direction);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kOpened));
        link.Close(c.direction);
        EXPECT_EQ(link.State(c.direction), ULONG(EngineLink::kClosed));
        EXPECT_EQ(adapter.calls, c.calls) << "direction " << c.direction;
    }
}

// A failed call leaves the state at its last success, so the same step can be retried once the
// adapter is told to succeed.
TEST(EngineLink, AFailedAdapterCallLeavesTheStateAndReturnsItsStatus) {
    wavetest::RecordingAdapter adapter;
    adapter.acquireResult = STATUS_DEVICE_BUSY;
    adapter.openPipeResult = STATUS_NO_MATCH;
    adapter.startResult = STATUS_UNSUCCESSFUL;
    EngineLink link;
    link.Initialize();
    link.Attach(&adapter);
    EXPECT_EQ(link.Open(0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(link.State(0), ULONG(EngineLink::kClosed));
    adapter.acquireResult = STATUS_SUCCESS;
    ASSERT_EQ(link.Open(0), STATUS_SUCCESS);
    EXPECT_EQ(link.SetFormat(0, 1, 2, 16, 44100), STATUS_NO_MATCH);
    EXPECT_EQ(link.State(0), ULONG(EngineLink::kOpened));
    adapter.openPipeResult = STATUS_SUCCESS;
    ASSERT_EQ(link.SetFormat(0, 1, 2, 16, 44100), STATUS_SUCCESS);
    EXPECT_EQ(link.Start(0, 100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(link.State(0), ULONG(EngineLink::kFormatSet));
}

// A link that was never attached, or has been detached, returns STATUS_DELETE_PENDING for Open,
// SetFormat and Start. Stop reports success, and ClearFormat and Close do nothing, with no adapter
// call. LockIfReady succeeds only while attached, and each success is paired with Unlock.
TEST(EngineLink, ADetachedLinkRefusesOrSkipsEveryOperation) {
    wavetest::RecordingAdapter adapter;
    EngineLink link;
    link.Initialize();
    EXPECT_FALSE(link.IsReady()) << "not ready before it is attached";
    EXPECT_EQ(link.Open(0), STATUS_DELETE_PENDING);
    link.Attach(&adapter);
    ASSERT_TRUE(link.LockIfReady());
    link.Unlock();
    link.Detach();
    EXPECT_FALSE(link.LockIfReady());
    EXPECT_EQ(link.Open(1), STATUS_DELETE_PENDING);
    EXPECT_EQ(link.SetFormat(1, 1, 2, 16, 44100), STATUS_DELETE_PENDING);
    EXPECT_EQ(link.Start(1, 100), STATUS_DELETE_PENDING);
    EXPECT_EQ(link.Stop(1), STATUS_SUCCESS);
    link.ClearFormat(1);
    link.Close(1);
    EXPECT_TRUE(adapter.calls.empty());
}

// TearDown runs after Detach yet still undoes, through the adapter and in reverse order, the steps
// the state shows. A closed direction makes no call.
TEST(EngineLink, TearDownUndoesExactlyWhatTheStateHolds) {
    struct Case {
        ULONG reached;  // operations done before the tear-down: open, format, start
        Calls undo;
    };
    const Case cases[] = {
        {0, {}},
        {1, {"ReleasePipes capture"}},
        {2, {"ClosePipe 1", "ReleasePipes capture"}},
        {3, {"StopStream 1", "ClosePipe 1", "ReleasePipes capture"}},
    };
    for (const Case& c : cases) {
        wavetest::RecordingAdapter adapter;
        EngineLink link;
        link.Initialize();
        link.Attach(&adapter);
        // A braced list evaluates in order, so open, format and start run in sequence. Steps past
        // reached are replaced by success.
        const NTSTATUS reached[] = {
            c.reached >= 1 ? link.Open(1) : STATUS_SUCCESS,
            c.reached >= 2 ? link.SetFormat(1, 1, 2, 16, 44100) : STATUS_SUCCESS,
            c.reached >= 3 ? link.Start(1, 100) : STATUS_SUCCESS,
        };
        for (NTSTATUS status : reached) ASSERT_EQ(status, STATUS_SUCCESS);
        // Clearing the calls leaves only the undo steps to compare.
        adapter.calls.clear();
        link.Detach();
        link.TearDown(1);
        EXPECT_EQ(adapter.calls, c.undo) << "state " << c.reached;
        EXPECT_EQ(link.State(1), ULONG(EngineLink::kClosed));
    }
}

}  // namespace
