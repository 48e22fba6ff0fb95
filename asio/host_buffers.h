// The host's double buffers: for each channel the host activated, two halves of one buffer each,
// whose addresses the host received from createBuffers, and where the channel lives in the
// device group. Made once in createBuffers; the buffer switch only copies.
#pragma once

#include <windows.h>

#include <vector>

#include "asio_interface.h"
#include "device_group.h"

namespace brk7 {

struct ActiveChannel {
    ChannelLocation location;
    std::vector<BYTE> halves[2];
};

class CHostBuffers {
public:
    enum Result { kMade, kBadChannel, kNoMemory };

    // Gives every info its two halves of `bytes` bytes each (rounded up to whole 32-bit words),
    // filled with `silence`. Nothing is kept unless every info is valid: a channel out of range,
    // a channel given twice or an allocation failure frees everything made so far.
    Result make(ASIOBufferInfo* infos, long count, ULONG inputs, ULONG outputs, ULONG bytes, BYTE silence,
                CDeviceGroup& group) noexcept;
    void free() noexcept;

    bool inputUsed(ULONG channel) const noexcept;
    bool outputUsed(ULONG channel) const noexcept;
    std::vector<ActiveChannel>& inputs() noexcept { return m_inputs; }
    std::vector<ActiveChannel>& outputs() noexcept { return m_outputs; }
    bool any() const noexcept { return !m_inputs.empty() || !m_outputs.empty(); }

private:
    std::vector<bool> m_inputUsed;
    std::vector<bool> m_outputUsed;
    std::vector<ActiveChannel> m_inputs;   // in buffer-info order
    std::vector<ActiveChannel> m_outputs;  // in buffer-info order
};

}  // namespace brk7
