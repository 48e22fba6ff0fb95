// CDeviceGroup: several device channels presented as one device. Channels are numbered across
// the members (member 0's inputs first, then member 1's, and likewise for outputs), the rate
// range is the intersection of the members', and every operation goes to all members in order.
//
// Every operation takes m_groupLock for its whole duration, waitSlot included: while streaming,
// only the streaming thread calls the group; otherwise the driver object does, under its own
// locks. Lock order: m_groupLock -> CDeviceChannel::m_requestLock.
#pragma once

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "device_channel.h"
#include "devaccess/device_entry.h"

namespace brk7 {

enum class Direction { kInput, kOutput };

// A channel of the group: the member that has it and its number there.
struct ChannelLocation {
    size_t member;
    ULONG channel;
};

class CDeviceGroup {
public:
    CDeviceGroup();
    ~CDeviceGroup();
    CDeviceGroup(const CDeviceGroup&) = delete;
    CDeviceGroup& operator=(const CDeviceGroup&) = delete;

    // Opens, acquires and reads the device of `entry`, then appends it; nothing is kept on failure.
    bool open(const DEVICE_ENTRY& entry) noexcept;
    void closeAll() noexcept;

    size_t size() noexcept;
    ULONG inputCount() noexcept;
    ULONG outputCount() noexcept;
    ULONG bitsPerSample() noexcept;  // the smallest; 32 for an empty group
    bool isFloat() noexcept;         // every member float; true for an empty group
    ULONG dsdSupported() noexcept;   // 0 unless every member plays DSD
    // Highest of the lows, lowest of the highs; both 0 when they do not overlap.
    std::pair<ULONG, ULONG> rateRange() noexcept;
    // False for a channel beyond the group's count for the direction.
    bool locate(Direction direction, ULONG channel, ChannelLocation* location) noexcept;

    bool setRate(ULONG rate) noexcept;
    bool ping() noexcept;
    bool poweredOn(bool* on) noexcept;
    bool prepare(ULONG count, ULONG frames, ULONG bytesPerSample, bool hasInputs, bool hasOutputs,
                 ULONG safetyPercent, bool isDsd, USHORT formatCode) noexcept;
    bool unprepare() noexcept;
    bool start() noexcept;
    bool stop() noexcept;
    bool fifoReady() noexcept;
    // Every member's client position at the smallest of their positions.
    bool alignPositions() noexcept;
    bool anyResetFlag() noexcept;
    bool cancelAll() noexcept;
    void silenceAll() noexcept;
    bool queueInput(ULONG slot) noexcept;
    WaitResult waitSlot(ULONG slot, HANDLE stopEvent) noexcept;
    bool writeSlot(ULONG slot) noexcept;
    // The largest input and output latency of the members.
    bool latencies(ULONG frames, ULONG* input, ULONG* output) noexcept;
    bool channelName(Direction direction, ULONG channel, char* text) noexcept;

    // The member with the given index, for the buffer switch's copies (null past the end). The
    // caller holds no group lock: members change only while nothing streams.
    CDeviceChannel* member(size_t index) noexcept;

private:
    // Runs `operation` on each member in order; false at the first that fails.
    template <typename Operation>
    bool eachUntilFailure(Operation operation);

    CRITICAL_SECTION m_groupLock;
    std::vector<std::unique_ptr<CDeviceChannel>> m_members;
};

}  // namespace brk7
