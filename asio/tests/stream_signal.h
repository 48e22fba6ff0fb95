// The virtual devices' capture test signal as an ASIO client sees it, in standard C++ types (the
// simulation's declarations and <windows.h> do not mix in one translation unit): little-endian
// integer samples, each carrying its frame number and channel in its top bits.
#pragma once

#include <cstdint>
#include <string>

namespace brk7 {

// The bits of resolution of the capture format the kernel driver chooses on a catalogue profile
// (its widest capture container); 0 for a profile without capture.
uint32_t CaptureResolution(const char* profileName);

// Follows the signal across buffers of interleaved frames and counts every place where a frame
// does not follow the one before it (a frame lost, repeated or silenced, channels swapped).
class CaptureContinuity {
public:
    CaptureContinuity(uint32_t channels, uint32_t bitResolution, uint32_t containerBytes);

    // Interleaved frames.
    void Check(const uint8_t* frames, uint32_t count);
    // One buffer of one device channel as a host gets it (not interleaved). Within the buffer every frame
    // must follow the one before; where the buffer does not follow the previous one, that is a
    // jump (the stream started over, or the host got no new input), counted apart.
    void CheckBuffer(uint32_t channel, const uint8_t* samples, uint32_t count);

    // The stream started over (after the kernel's reset flag): the next frame may be any.
    void Restart();

    uint64_t Frames() const { return m_frames; }
    uint32_t Discontinuities() const { return m_discontinuities; }
    uint32_t Jumps() const { return m_jumps; }
    const std::string& FirstProblem() const { return m_firstProblem; }

private:
    // False where the sample does not follow; the expectation moves on to its successor.
    bool Follows(uint32_t channel, const uint8_t* sample);
    void CountDiscontinuity(uint32_t channel, uint64_t index);

    uint32_t m_channels;
    uint32_t m_bitResolution;
    uint32_t m_containerBytes;
    uint32_t m_modulus;
    uint64_t m_frames = 0;
    uint32_t m_discontinuities = 0;
    uint32_t m_jumps = 0;
    uint32_t m_lastFrame = 0;
    uint32_t m_lastChannel = 0;
    std::string m_firstProblem;
    int64_t m_expected[64];  // the next frame number per channel; -1 before the first
};

}  // namespace brk7
