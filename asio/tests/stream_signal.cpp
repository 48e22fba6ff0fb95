/*
 * Checks the virtual devices' capture test signal: each sample decodes to a channel and a frame
 * number, and the checker keeps the frame it expects next for each channel. A sample whose channel
 * differs, or whose frame is not the expected one, counts as a discontinuity, except at the first
 * sample of a host buffer, where it counts as a jump. CaptureResolution picks the bit resolution
 * of a profile's widest capture alternate.
 */
#include "stream_signal.h"

#include "sim/audio_catalogue.h"
#include "sim/audio_test_signal.h"

namespace brk7 {

uint32_t CaptureResolution(const char* profileName) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(profileName);
    if (entry == nullptr) return 0;
    UCHAR widest = 0;
    uint32_t resolution = 0;
    for (const sim::audio::StreamingInterface& stream : entry->profile.streams) {
        for (const sim::audio::StreamAlternate& alternate : stream.alternates) {
            // Only alternates on an IN endpoint (direction bit 0x80 set) carry capture; the strict
            // comparison keeps the first alternate of the widest size.
            if ((alternate.endpoint & 0x80) == 0 || alternate.subslotBytes <= widest) continue;
            widest = alternate.subslotBytes;
            resolution = alternate.bitResolution;
        }
    }
    return resolution;
}

CaptureContinuity::CaptureContinuity(uint32_t channels, uint32_t bitResolution, uint32_t containerBytes)
    : m_channels(channels), m_bitResolution(bitResolution), m_containerBytes(containerBytes),
      m_modulus(sim::audio::CaptureFrameModulus(UCHAR(bitResolution))) {
    // -1 means no frame expected yet, so the first sample of each channel is accepted whatever its
    // frame number.
    for (int64_t& expected : m_expected) expected = -1;
}

bool CaptureContinuity::Follows(uint32_t channel, const uint8_t* sample) {
    const LONG container = sim::audio::ReadContainer(sample, UCHAR(m_containerBytes));
    const sim::audio::CaptureSampleId id =
        sim::audio::DecodeCaptureSample(container, UCHAR(m_bitResolution), UCHAR(m_containerBytes));
    // The modulo keeps the index inside the 64 slots; channels 64 apart share one slot.
    int64_t& expected = m_expected[channel % 64];
    const bool follows = id.channel == channel && (expected < 0 || id.frameCounter == uint64_t(expected));
    m_lastFrame = id.frameCounter;
    m_lastChannel = id.channel;
    // Frame counters wrap at m_modulus: a sample carrying m_modulus - 1 makes the next expected
    // frame 0.
    expected = (int64_t(id.frameCounter) + 1) % m_modulus;
    return follows;
}

void CaptureContinuity::CountDiscontinuity(uint32_t channel, uint64_t index) {
    // Every discontinuity is counted, but only the first is described.
    if (m_discontinuities++ != 0) return;
    m_firstProblem = "frame " + std::to_string(index) + " of channel " + std::to_string(channel) + " carries frame " +
                     std::to_string(m_lastFrame) + " of channel " + std::to_string(m_lastChannel);
}

void CaptureContinuity::Restart() {
    for (int64_t& expected : m_expected) expected = -1;
}

void CaptureContinuity::Check(const uint8_t* frames, uint32_t count) {
    for (uint32_t frame = 0; frame < count; ++frame) {
        for (uint32_t channel = 0; channel < m_channels; ++channel) {
            // Sample offset is (frame * channels + channel) * containerBytes: with 2 channels and
            // 3-byte containers, frame 5 of channel 1 starts at byte (10 + 1) * 3 = 33.
            if (!Follows(channel, frames + (size_t(frame) * m_channels + channel) * m_containerBytes))
                CountDiscontinuity(channel, m_frames + frame);
        }
    }
    m_frames += count;
}

void CaptureContinuity::CheckBuffer(uint32_t channel, const uint8_t* samples, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (Follows(channel, samples + size_t(i) * m_containerBytes)) continue;
        // Follows has already moved the expectation on from this sample, so the rest of the buffer
        // is judged against the new starting point and a single jump is not also counted as
        // discontinuities.
        if (i == 0) {
            ++m_jumps;
        } else {
            CountDiscontinuity(channel, m_frames + i);
        }
    }
    // m_frames advances by the buffer length on each call; with one channel per checker that is
    // the channel's frame count.
    m_frames += count;
}

}  // namespace brk7
