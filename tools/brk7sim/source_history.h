// What the run's playback source handed the driver: the most recent frames, as the container
// values the device will play them as, and the bus frame at which each chunk was produced. The
// source appends from the driver's context; the played-frame matcher reads on the monitor's
// thread. Lock: m_lock is a leaf, held only to copy in or to look up.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "km/types.h"

namespace brk7sim {

class SourceHistory {
public:
    SourceHistory(ULONG channels, ULONG capacityFrames);

    ULONG Channels() const { return m_channels; }
    // `frames` interleaved frames produced at bus frame `busFrame`.
    void Append(const LONG* samples, ULONG frames, ULONG busFrame);

    // Frame access while the lock is held.
    class Frames {
    public:
        ULONGLONG Produced() const { return m_history.m_produced; }
        // Null for a frame not produced yet or no longer kept.
        const LONG* Frame(ULONGLONG index) const;

    private:
        friend class SourceHistory;
        explicit Frames(const SourceHistory& history) : m_history(history) {}
        const SourceHistory& m_history;
    };
    void Inspect(const std::function<void(const Frames&)>& look) const;

    // The bus frame at which source frame `index` was produced, while it is kept.
    std::optional<ULONG> ProducedAt(ULONGLONG index) const;

private:
    struct Chunk {
        ULONGLONG first;
        ULONG busFrame;
    };

    const ULONG m_channels;
    const ULONG m_capacity;  // frames
    mutable std::mutex m_lock;
    std::vector<LONG> m_ring;  // m_capacity frames; frame i lives at i % m_capacity
    ULONGLONG m_produced = 0;
    std::deque<Chunk> m_chunks;  // ascending, covering the kept frames
};

}  // namespace brk7sim
