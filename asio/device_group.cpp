/*
 * Presents several device channels to the rest of the driver as one device, with one lock
 * serialising every operation. A member is added only after it has opened, been acquired and read
 * its information. Queries combine the members' answers: channel counts add up, and format and
 * rate queries keep what every member can do. Commands go to each member in order: prepare and
 * start undo the members that already succeeded when a later one fails, while stop, unprepare,
 * cancelAll and silenceAll reach every member and always report success.
 */
#include "device_group.h"

#include <algorithm>
#include <new>

namespace brk7 {
namespace {

// What a system error from a request at group level means: a request the overlapped call left
// running is not a failure of the group.
bool FailedOtherThanPending() { return GetLastError() != ERROR_IO_PENDING; }

// Holds the critical section from construction to destruction, so every return path of a group
// operation releases it.
class GroupLock {
public:
    explicit GroupLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~GroupLock() { LeaveCriticalSection(&m_section); }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

// Room for this many members before the vector has to grow.
constexpr size_t kReservedMembers = 5;

}  // namespace

CDeviceGroup::CDeviceGroup() {
    InitializeCriticalSection(&m_groupLock);
    m_members.reserve(kReservedMembers);
}

CDeviceGroup::~CDeviceGroup() {
    closeAll();
    DeleteCriticalSection(&m_groupLock);
}

template <typename Operation>
bool CDeviceGroup::eachUntilFailure(Operation operation) {
    for (const auto& member : m_members) {
        if (!operation(*member)) return false;
    }
    return true;
}

bool CDeviceGroup::open(const DEVICE_ENTRY& entry) noexcept {
    GroupLock lock(m_groupLock);
    // If any later step fails, the unique_ptr destroys the half-built channel, so the group is
    // left as it was.
    std::unique_ptr<CDeviceChannel> channel(new (std::nothrow) CDeviceChannel);
    if (!channel || !channel->open(entry.controlPath, entry.instanceId, entry.description) || !channel->acquire() ||
        !channel->loadInfo())
        return false;
    // push_back can throw bad_alloc, which must not escape a noexcept function.
    try {
        m_members.push_back(std::move(channel));
    } catch (...) {
        return false;
    }
    return true;
}

void CDeviceGroup::closeAll() noexcept {
    GroupLock lock(m_groupLock);
    m_members.clear();
}

size_t CDeviceGroup::size() noexcept {
    GroupLock lock(m_groupLock);
    return m_members.size();
}

ULONG CDeviceGroup::inputCount() noexcept {
    GroupLock lock(m_groupLock);
    ULONG count = 0;
    for (const auto& member : m_members) count += member->inputChannels();
    return count;
}

ULONG CDeviceGroup::outputCount() noexcept {
    GroupLock lock(m_groupLock);
    ULONG count = 0;
    for (const auto& member : m_members) count += member->outputChannels();
    return count;
}

ULONG CDeviceGroup::bitsPerSample() noexcept {
    GroupLock lock(m_groupLock);
    ULONG bits = 32;
    for (const auto& member : m_members) bits = std::min(bits, member->bitsPerSample());
    return bits;
}

bool CDeviceGroup::isFloat() noexcept {
    GroupLock lock(m_groupLock);
    return std::all_of(m_members.begin(), m_members.end(), [](const auto& member) { return member->isFloat(); });
}

ULONG CDeviceGroup::dsdSupported() noexcept {
    GroupLock lock(m_groupLock);
    ULONG supported = 0;
    for (const auto& member : m_members) {
        // Keeps the value of the latest member and stops at the first 0, so the result is 0 when
        // any member lacks DSD and otherwise the last member's value.
        supported = member->dsdSupported();
        if (supported == 0) break;
    }
    return supported;
}

// For example, members of 44100–192000 and 48000–96000 give {48000, 96000}, while 44100–48000 and
// 88200–192000 give lowest 88200 above highest 48000, so {0, 0}.
std::pair<ULONG, ULONG> CDeviceGroup::rateRange() noexcept {
    GroupLock lock(m_groupLock);
    if (m_members.empty()) return {0, 0};
    ULONG lowest = 0;
    ULONG highest = ~0ul;
    for (const auto& member : m_members) {
        lowest = std::max(lowest, member->lowestRate());
        highest = std::min(highest, member->highestRate());
    }
    if (lowest > highest) return {0, 0};
    return {lowest, highest};
}

bool CDeviceGroup::locate(Direction direction, ULONG channel, ChannelLocation* location) noexcept {
    GroupLock lock(m_groupLock);
    ULONG first = 0;
    // Walks the members adding up their counts. With members of 4 and 2 inputs, group input 5
    // fails 5 < 0 + 4, then passes 5 < 4 + 2, giving member 1, channel 1.
    for (size_t index = 0; index < m_members.size(); ++index) {
        const ULONG count = direction == Direction::kInput ? m_members[index]->inputChannels()
                                                           : m_members[index]->outputChannels();
        if (channel < first + count) {
            *location = {index, channel - first};
            return true;
        }
        first += count;
    }
    return false;
}

bool CDeviceGroup::setRate(ULONG rate) noexcept {
    GroupLock lock(m_groupLock);
    return eachUntilFailure([rate](CDeviceChannel& member) { return member.setRate(rate); });
}

bool CDeviceGroup::ping() noexcept {
    GroupLock lock(m_groupLock);
    return !m_members.empty() && eachUntilFailure([](CDeviceChannel& member) { return member.ping(); });
}

bool CDeviceGroup::poweredOn(bool* on) noexcept {
    // An empty group counts as on. A failed query reports off and returns false, and the first
    // member found off reports off and returns true.
    GroupLock lock(m_groupLock);
    *on = true;
    for (const auto& member : m_members) {
        bool memberOn = false;
        if (!member->powerState(&memberOn)) {
            *on = false;
            return false;
        }
        if (!memberOn) {
            *on = false;
            return true;
        }
    }
    return true;
}

bool CDeviceGroup::prepare(ULONG count, ULONG frames, ULONG bytesPerSample, bool hasInputs, bool hasOutputs,
                           ULONG safetyPercent, bool isDsd, USHORT formatCode) noexcept {
    GroupLock lock(m_groupLock);
    // On failure, only the members before the failing one are unprepared, last first. The failing
    // member is left to clean up after itself.
    for (size_t index = 0; index < m_members.size(); ++index) {
        if (!m_members[index]->prepare(count, frames, bytesPerSample, hasInputs, hasOutputs, safetyPercent, isDsd,
                                       formatCode)) {
            while (index-- > 0) m_members[index]->unprepare();
            return false;
        }
    }
    return true;
}

bool CDeviceGroup::unprepare() noexcept {
    GroupLock lock(m_groupLock);
    for (const auto& member : m_members) member->unprepare();
    return true;
}

bool CDeviceGroup::start() noexcept {
    GroupLock lock(m_groupLock);
    // Same rollback as prepare: the members already started are stopped, in reverse order.
    for (size_t index = 0; index < m_members.size(); ++index) {
        if (!m_members[index]->start()) {
            while (index-- > 0) m_members[index]->stop();
            return false;
        }
    }
    return true;
}

bool CDeviceGroup::stop() noexcept {
    GroupLock lock(m_groupLock);
    for (const auto& member : m_members) member->stop();
    return true;
}

bool CDeviceGroup::fifoReady() noexcept {
    GroupLock lock(m_groupLock);
    return eachUntilFailure([](CDeviceChannel& member) { return member.fifoReady(); });
}

bool CDeviceGroup::alignPositions() noexcept {
    GroupLock lock(m_groupLock);
    // Every position is read before any is written, so a failed read changes no client position.
    // For example, positions 1000 and 1024 set both clients to 1000.
    ULONG smallest = ~0ul;
    for (const auto& member : m_members) {
        ULONG position = 0;
        if (!member->readPosition(&position)) return false;
        smallest = std::min(smallest, position);
    }
    return eachUntilFailure([smallest](CDeviceChannel& member) { return member.setClientPosition(smallest); });
}

bool CDeviceGroup::anyResetFlag() noexcept {
    GroupLock lock(m_groupLock);
    bool any = false;
    // Every member's flag is read even after one is set. A failed read returns false, which reads
    // the same as no reset.
    for (const auto& member : m_members) {
        ULONG flag = 0;
        if (!member->readResetFlag(&flag)) return false;
        any = any || flag != 0;
    }
    return any;
}

bool CDeviceGroup::cancelAll() noexcept {
    GroupLock lock(m_groupLock);
    for (const auto& member : m_members) member->cancel();
    return true;
}

void CDeviceGroup::silenceAll() noexcept {
    GroupLock lock(m_groupLock);
    for (const auto& member : m_members) member->silence();
}

bool CDeviceGroup::queueInput(ULONG slot) noexcept {
    GroupLock lock(m_groupLock);
    bool queued = true;
    for (const auto& member : m_members) {
        // A false return with ERROR_IO_PENDING as the last error does not fail the group, and the
        // remaining members are still queued.
        if (!member->queueInput(slot) && FailedOtherThanPending()) queued = false;
    }
    return queued;
}

WaitResult CDeviceGroup::waitSlot(ULONG slot, HANDLE stopEvent) noexcept {
    GroupLock lock(m_groupLock);
    // Members are waited on one after another while the group lock is held. The first result other
    // than kSlotReady is returned, and later members are not waited on.
    for (const auto& member : m_members) {
        const WaitResult result = member->waitSlot(slot, stopEvent);
        if (result != kSlotReady) return result;
    }
    return kSlotReady;
}

bool CDeviceGroup::writeSlot(ULONG slot) noexcept {
    GroupLock lock(m_groupLock);
    bool written = true;
    for (const auto& member : m_members) {
        // The last error is cleared for each member, so a false return that set no system error
        // (output owed to the ring) is not taken as a failure.
        SetLastError(0);
        if (!member->writeSlot(slot) && GetLastError() != 0 && FailedOtherThanPending()) written = false;
    }
    return written;
}

bool CDeviceGroup::latencies(ULONG frames, ULONG* input, ULONG* output) noexcept {
    GroupLock lock(m_groupLock);
    ULONG largestInput = 0;
    ULONG largestOutput = 0;
    for (const auto& member : m_members) {
        ULONG memberInput = 0;
        ULONG memberOutput = 0;
        // A failing member returns at once, and neither output is written.
        if (!member->latencies(frames, &memberInput, &memberOutput)) return false;
        largestInput = std::max(largestInput, memberInput);
        largestOutput = std::max(largestOutput, memberOutput);
    }
    *input = largestInput;
    *output = largestOutput;
    return true;
}

bool CDeviceGroup::channelName(Direction direction, ULONG channel, char* text) noexcept {
    ChannelLocation location{};
    // The offset handed on is the group number of the member's first channel. For input 5 with
    // members of 4 inputs, it is 4.
    if (!locate(direction, channel, &location)) return false;
    GroupLock lock(m_groupLock);
    return m_members[location.member]->channelName(direction == Direction::kInput, location.channel,
                                                   channel - location.channel, text);
}

CDeviceChannel* CDeviceGroup::member(size_t index) noexcept {
    GroupLock lock(m_groupLock);
    return index < m_members.size() ? m_members[index].get() : nullptr;
}

}  // namespace brk7
