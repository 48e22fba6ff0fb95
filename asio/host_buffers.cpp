/*
 * Builds the host's double buffers for the channels it asks for. Each requested channel is checked
 * against the range and against earlier requests, then placed in its group member through locate.
 * It gets two halves filled with silence, whose addresses are written back into the host's
 * ASIOBufferInfo. inputUsed and outputUsed later tell whether a channel was taken.
 */
#include "host_buffers.h"

#include <new>

namespace brk7 {

CHostBuffers::Result CHostBuffers::make(ASIOBufferInfo* infos, long count, ULONG inputs, ULONG outputs, ULONG bytes,
                                        BYTE silence, CDeviceGroup& group) noexcept {
    // Whatever was made before is dropped first. Every failure path also frees, so an error never
    // leaves part of a set behind.
    free();
    try {
        m_inputUsed.assign(inputs, false);
        m_outputUsed.assign(outputs, false);
        m_inputs.reserve(size_t(count));
        m_outputs.reserve(size_t(count));
        for (long i = 0; i < count; ++i) {
            ASIOBufferInfo& info = infos[i];
            const bool input = info.isInput != ASIOFalse;
            std::vector<bool>& used = input ? m_inputUsed : m_outputUsed;
            // A negative number, a number at or past the direction's count, or a channel already
            // taken in this call all give kBadChannel.
            if (info.channelNum < 0 || ULONG(info.channelNum) >= used.size() || used[size_t(info.channelNum)]) {
                free();
                return kBadChannel;
            }
            ActiveChannel channel{};
            if (!group.locate(input ? Direction::kInput : Direction::kOutput, ULONG(info.channelNum),
                              &channel.location)) {
                free();
                return kBadChannel;
            }
            // Each half is rounded up to whole 32-bit words: 6 bytes become 8.
            for (int half = 0; half < 2; ++half) channel.halves[half].assign((size_t(bytes) + 3) / 4 * 4, silence);
            used[size_t(info.channelNum)] = true;
            std::vector<ActiveChannel>& active = input ? m_inputs : m_outputs;
            active.push_back(std::move(channel));
            info.buffers[0] = active.back().halves[0].data();
            info.buffers[1] = active.back().halves[1].data();
        }
    } catch (const std::bad_alloc&) {
        free();
        return kNoMemory;
    }
    return kMade;
}

void CHostBuffers::free() noexcept {
    m_inputUsed.clear();
    m_outputUsed.clear();
    // Swapping with empty vectors gives the memory back, which clear would not do.
    std::vector<ActiveChannel>().swap(m_inputs);
    std::vector<ActiveChannel>().swap(m_outputs);
}

bool CHostBuffers::inputUsed(ULONG channel) const noexcept {
    return channel < m_inputUsed.size() && m_inputUsed[channel];
}

bool CHostBuffers::outputUsed(ULONG channel) const noexcept {
    return channel < m_outputUsed.size() && m_outputUsed[channel];
}

}  // namespace brk7
