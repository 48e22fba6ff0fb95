/*
 * Stores frames in a ring indexed by absolute frame number modulo the capacity, and pairs each
 * Append with its first frame and bus frame in a chunk list pruned as the ring overwrites; all
 * access takes m_lock.
 */
#include "source_history.h"

#include <algorithm>

namespace brk7sim {

SourceHistory::SourceHistory(ULONG channels, ULONG capacityFrames)
    : m_channels(channels), m_capacity(capacityFrames), m_ring(size_t(capacityFrames) * channels) {}

void SourceHistory::Append(const LONG* samples, ULONG frames, ULONG busFrame) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (ULONG f = 0; f < frames; ++f) {
        std::copy_n(samples + size_t(f) * m_channels, m_channels,
                    m_ring.begin() + ptrdiff_t((m_produced + f) % m_capacity * m_channels));
    }
    // Capacity 100, chunks at 0, 40 and 90, 150 produced: frames 50..149 are kept, so chunk 0 is
    // dropped and chunk 40 stays for 50..89.
    m_chunks.push_back({m_produced, busFrame});
    m_produced += frames;
    // Keep the chunks whose frames may still be in the ring.
    while (m_chunks.size() > 1 && m_chunks[1].first + m_capacity <= m_produced) m_chunks.pop_front();
}

const LONG* SourceHistory::Frames::Frame(ULONGLONG index) const {
    const SourceHistory& h = m_history;
    // Reads without locking, so it is valid only inside Inspect's callback, which holds m_lock.
    if (index >= h.m_produced || index + h.m_capacity < h.m_produced) return nullptr;
    return h.m_ring.data() + index % h.m_capacity * h.m_channels;
}

void SourceHistory::Inspect(const std::function<void(const Frames&)>& look) const {
    std::lock_guard<std::mutex> guard(m_lock);
    look(Frames(*this));
}

std::optional<ULONG> SourceHistory::ProducedAt(ULONGLONG index) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_produced || m_chunks.empty() || index < m_chunks.front().first) return std::nullopt;
    // upper_bound finds the first chunk starting after index; the one before it contains index.
    const auto after = std::upper_bound(m_chunks.begin(), m_chunks.end(), index,
                                        [](ULONGLONG value, const Chunk& chunk) { return value < chunk.first; });
    return std::prev(after)->busFrame;
}

}  // namespace brk7sim
