/*
 * Unit tests of StreamRequestQueue, with its entries drawn from a lookaside list. Regions are
 * appended from a 64-byte buffer whose bytes equal their index. Consume then drains them through a
 * copying callback, so the sink's contents show which bytes came from which region and in what
 * order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/stream_request_queue.h"
#include "sim/pool_control.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// Copies each region into `sink` until `room` bytes are taken.
struct Copier {
    std::vector<UCHAR> sink;
    // All bits set leaves the copier practically unlimited until a test lowers it.
    ULONG room = ~0u;

    // Returns fewer bytes than offered once room runs out, which is how a test makes the queue
    // keep the rest of a region.
    static ULONG Take(PVOID context, PUCHAR address, ULONG bytes) {
        auto* self = static_cast<Copier*>(context);
        const ULONG left = self->room - ULONG(self->sink.size());
        const ULONG taken = bytes < left ? bytes : left;
        self->sink.insert(self->sink.end(), address, address + taken);
        return taken;
    }
};

class RequestQueue : public testing::Test {
protected:
    void SetUp() override {
        // Entries carry kTag, so an injected allocation failure for that tag reaches the queue's
        // Append.
        ASSERT_EQ(ExInitializeLookasideListEx(&m_entries, nullptr, nullptr, NonPagedPoolNx, 0,
                                              StreamRequestQueue::RequestEntryBytes(), kTag, 0),
                  STATUS_SUCCESS);
        m_queue.Initialize(&m_entries);
        for (size_t i = 0; i < m_buffer.size(); ++i) m_buffer[i] = UCHAR(i);
    }
    void TearDown() override {
        // Flushing first returns every entry to the list before the list is deleted.
        m_queue.Flush();
        ExDeleteLookasideListEx(&m_entries);
    }

    LOOKASIDE_LIST_EX m_entries;
    StreamRequestQueue m_queue;
    std::vector<UCHAR> m_buffer = std::vector<UCHAR>(64);
};

TEST_F(RequestQueue, RegionsAreConsumedInOrderAcrossEntries) {
    ASSERT_EQ(m_queue.Append(&m_buffer[0], 10), STATUS_SUCCESS);
    ASSERT_EQ(m_queue.Append(&m_buffer[40], 6), STATUS_SUCCESS);
    Copier copier;
    // Twelve bytes take all ten of the first region and the first two of the second, which start
    // at buffer offset 40.
    EXPECT_EQ(m_queue.Consume(12, Copier::Take, &copier), 12u);
    EXPECT_EQ(copier.sink, (std::vector<UCHAR>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 41}));
    EXPECT_EQ(m_queue.Consume(100, Copier::Take, &copier), 4u) << "the rest of the second region";
    EXPECT_TRUE(m_queue.IsEmpty());
    EXPECT_EQ(m_queue.Consume(8, Copier::Take, &copier), 0u);
}

TEST_F(RequestQueue, AConsumerWithoutRoomLeavesTheRestQueued) {
    ASSERT_EQ(m_queue.Append(&m_buffer[0], 10), STATUS_SUCCESS);
    Copier copier;
    copier.room = 4;
    // Take accepts only 4 of the 10 bytes, and the next Consume resumes at byte 4, so the sink
    // ends with byte 9.
    EXPECT_EQ(m_queue.Consume(10, Copier::Take, &copier), 4u);
    copier.room = 100;
    EXPECT_EQ(m_queue.Consume(10, Copier::Take, &copier), 6u);
    EXPECT_EQ(copier.sink.back(), 9);
}

TEST_F(RequestQueue, AFailedEntryDropsTheRequestAndFlushGivesEveryEntryBack) {
    sim::pool::FailAllocation(kTag);  // nothing cached in the list yet
    EXPECT_EQ(m_queue.Append(&m_buffer[0], 1), STATUS_INSUFFICIENT_RESOURCES);
    sim::pool::ClearInjectedFailure();
    // A failed Append leaves nothing queued.
    EXPECT_TRUE(m_queue.IsEmpty());
    for (ULONG i = 0; i < 5; ++i) ASSERT_EQ(m_queue.Append(&m_buffer[i], 1), STATUS_SUCCESS);
    m_queue.Flush();
    EXPECT_TRUE(m_queue.IsEmpty());
    Copier copier;
    EXPECT_EQ(m_queue.Consume(8, Copier::Take, &copier), 0u);
}

}  // namespace
