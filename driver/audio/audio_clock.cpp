/*
 * Drives the clock entities of a USB Audio Class 2.0 function with class-specific requests that
 * the owner's EntityRequest addresses to each entity's identifier. A clock source reads and sets
 * its sampling frequency, checks its validity and reads its range table in two requests: a
 * fixed-size head for the subrange count, then the whole table into a pool block that the caller
 * frees. A clock selector learns which input pin is selected and forwards rate and validity
 * queries to that input's entity; to test or set a rate it tries its inputs in pin order.
 * SelectorEntry marks a selector busy while it forwards, so a loop of selectors ends in failure
 * instead of endless recursion. Link accepts clock entities only on release 2 devices.
 */
#include "audio_clock.h"

#include "audio/audio_descriptors.h"
#include "base/driver_globals.h"
#include "base/pool_allocation.h"

namespace {

constexpr UCHAR kSamplingFrequencyControl = 1;  // CS_SAM_FREQ_CONTROL
constexpr UCHAR kClockValidControl = 2;         // CS_CLOCK_VALID_CONTROL
constexpr UCHAR kSelectorControl = 1;           // CX_CLOCK_SELECTOR_CONTROL
// Enough for the 2-byte count plus one 12-byte subrange (2 + 12 = 14 bytes).
constexpr USHORT kFirstRangeRequestBytes = 16;
constexpr ULONG kRangeCountBytes = 2;           // wNumSubRanges
constexpr ULONG kSubrangeBytes = 12;            // dMIN, dMAX, dRES
// Keeps 2 + 12 * n within the 16-bit wLength of the second request.
constexpr ULONG kMaxSubranges = 5461;
constexpr UCHAR kValidityReadBit = 0x04;        // bmControls bit 2

struct Subrange {
    ULONG minimum, maximum, resolution;
};

// Subrange n begins at byte 2 + 12 * n, so index 1 starts at byte 14, with minimum, maximum and
// resolution at offsets 0, 4 and 8.
Subrange SubrangeAt(const UCHAR* ranges, ULONG index) {
    const UCHAR* entry = ranges + kRangeCountBytes + index * kSubrangeBytes;
    return {DescriptorDword(entry, 0), DescriptorDword(entry, 4), DescriptorDword(entry, 8)};
}

}  // namespace

// Marks a selector busy for one operation; `Entered()` is false when it already was (a loop).
class SelectorEntry {
public:
    // Only the entry that set the busy flag clears it, so a nested entry that failed to enter
    // leaves the outer mark in place.
    explicit SelectorEntry(CUSBAudioClockSelector* selector)
        : m_selector(selector), m_entered(!selector->m_busy) {
        if (m_entered) m_selector->m_busy = true;
    }
    ~SelectorEntry() {
        if (m_entered) m_selector->m_busy = false;
    }
    bool Entered() const { return m_entered; }

private:
    CUSBAudioClockSelector* m_selector;
    bool m_entered;
};

NTSTATUS CUSBAudioClockEntity::Link() {
    return m_owner->IsRelease2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// The rate is written only when the request succeeds.
NTSTATUS CUSBAudioClockSource::GetSampleRate(ULONG* rate) {
    PAGED_CODE();
    UCHAR reply[4] = {};
    const NTSTATUS status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestCur,
                                                   kSamplingFrequencyControl, 0, UCHAR(GetId()),
                                                   sizeof reply, reply);
    if (NT_SUCCESS(status)) *rate = DescriptorDword(reply, 0);
    return status;
}

NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG rate) {
    PAGED_CODE();
    // The rate is sent low byte first: 48000 (0x0000BB80) goes out as 80 BB 00 00.
    UCHAR request[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
    return m_owner->EntityRequest(kRequestTypeClassInterfaceOut, kRequestCur,
                                  kSamplingFrequencyControl, 0, UCHAR(GetId()), sizeof request,
                                  request);
}

NTSTATUS CUSBAudioClockSource::ReadRanges(PUCHAR* ranges, ULONG* count) {
    PAGED_CODE();
    UCHAR head[kFirstRangeRequestBytes] = {};
    ULONG received = 0;
    NTSTATUS status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestRange,
                                             kSamplingFrequencyControl, 0, UCHAR(GetId()),
                                             sizeof head, head, &received);
    if (!NT_SUCCESS(status)) return status;
    // A reply shorter than the 2-byte count carries no subrange count.
    if (received < kRangeCountBytes) return STATUS_UNSUCCESSFUL;
    const ULONG subranges = DescriptorWord(head, 0);
    // The limit keeps the table size within the second request's 16-bit length. For example, 3
    // subranges need 2 + 36 = 38 bytes.
    if (subranges > kMaxSubranges) return STATUS_UNSUCCESSFUL;
    const ULONG bytes = kRangeCountBytes + subranges * kSubrangeBytes;
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed so that bytes the device never sends are defined.
    RtlZeroMemory(block, bytes);
    status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestRange,
                                    kSamplingFrequencyControl, 0, UCHAR(GetId()), USHORT(bytes),
                                    block, &received);
    // Only the subranges that came back whole are the device's: a short answer leaves the rest
    // unknown, not zero.
    const ULONG answered = received < kRangeCountBytes ? 0 : (received - kRangeCountBytes) / kSubrangeBytes;
    // On failure the block is freed here; on success the caller owns it and frees it with
    // kDriverPoolTag.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(block, kDriverPoolTag);
        return status;
    }
    *ranges = block;
    *count = answered < subranges ? answered : subranges;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG rate) {
    PAGED_CODE();
    PUCHAR ranges;
    ULONG count;
    NTSTATUS status = ReadRanges(&ranges, &count);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_SUPPORTED;
    // Example: for the subrange 44100 to 48000 with resolution 3900, the rate 48000 gives (48000 -
    // 44100) % 3900 = 0, so it is supported. An empty table leaves STATUS_NOT_SUPPORTED.
    for (ULONG i = 0; i < count; ++i) {
        const Subrange range = SubrangeAt(ranges, i);
        if (rate < range.minimum || rate > range.maximum) continue;
        // A continuous range without a resolution names no rate at all.
        if (range.minimum == range.maximum ||
            (range.resolution != 0 && (rate - range.minimum) % range.resolution == 0)) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    ExFreePoolWithTag(ranges, kDriverPoolTag);
    return status;
}

NTSTATUS CUSBAudioClockSource::GetSampleRateRange(ULONG* minimum, ULONG* maximum,
                                                  ULONG lowerBound, ULONG upperBound) {
    PAGED_CODE();
    PUCHAR ranges;
    ULONG count;
    const NTSTATUS status = ReadRanges(&ranges, &count);
    if (!NT_SUCCESS(status)) return status;
    // The first subrange sets both bounds. Later ones lower `low` only when their minimum is at or
    // above lowerBound, and raise `high` only when their maximum is at or below upperBound. For
    // 44100–48000, 8000–8000 and 88200–192000 with bounds 44100 and 96000, the result is 44100 and
    // 48000. An empty table gives 0 and 0 with success.
    ULONG low = 0;
    ULONG high = 0;
    for (ULONG i = 0; i < count; ++i) {
        const Subrange range = SubrangeAt(ranges, i);
        if (low == 0 || (range.minimum < low && range.minimum >= lowerBound)) low = range.minimum;
        if (high == 0 || (range.maximum > high && range.maximum <= upperBound)) high = range.maximum;
    }
    ExFreePoolWithTag(ranges, kDriverPoolTag);
    *minimum = low;
    *maximum = high;
    return STATUS_SUCCESS;
}

bool CUSBAudioClockSource::IsValid() {
    PAGED_CODE();
    // Byte 5 is bmControls. When the validity control cannot be read, the clock counts as valid;
    // when the read fails, it counts as invalid.
    if ((m_descriptor[5] & kValidityReadBit) == 0) return true;
    UCHAR valid = 0;
    const NTSTATUS status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestCur,
                                                   kClockValidControl, 0, UCHAR(GetId()),
                                                   sizeof valid, &valid);
    return NT_SUCCESS(status) && valid != 0;
}

ULONG CUSBAudioClockSelector::GetSourceId(ULONG index) const {
    // One source identifier per input pin, starting at descriptor byte 5; an index past the pins
    // gives kNoSourceId.
    return index < InputPins() ? m_descriptor[5 + index] : kNoSourceId;
}

CUSBAudioClockEntity* CUSBAudioClockSelector::InputClock(ULONG index) const {
    CUSBAudioEntity* source = m_owner->FindEntity(GetSourceId(index));
    // Null when the identifier names no entity or names one that is not a clock.
    return source != nullptr ? source->AsClock() : nullptr;
}

NTSTATUS CUSBAudioClockSelector::GetSelectedInput(ULONG* index) {
    PAGED_CODE();
    if (InputPins() == 0) return STATUS_UNSUCCESSFUL;
    // A selector with one input needs no request.
    if (InputPins() == 1) {
        *index = 0;
        return STATUS_SUCCESS;
    }
    // The device answers with a 1-based pin number, so pin 2 becomes index 1.
    UCHAR pin = 0;
    const NTSTATUS status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestCur,
                                                   kSelectorControl, 0, UCHAR(GetId()),
                                                   sizeof pin, &pin);
    if (NT_SUCCESS(status)) *index = ULONG(pin) - 1;  // pin 0 wraps to an index no input has
    return status;
}

// Takes the 1-based pin number as it is sent, not an index.
NTSTATUS CUSBAudioClockSelector::SelectInput(ULONG pin) {
    PAGED_CODE();
    UCHAR value = UCHAR(pin);
    return m_owner->EntityRequest(kRequestTypeClassInterfaceOut, kRequestCur, kSelectorControl, 0,
                                  UCHAR(GetId()), sizeof value, &value);
}

NTSTATUS CUSBAudioClockSelector::GetSampleRate(ULONG* rate) {
    PAGED_CODE();
    SelectorEntry entry(this);
    if (!entry.Entered()) return STATUS_NOT_SUPPORTED;
    ULONG index;
    const NTSTATUS status = GetSelectedInput(&index);
    if (!NT_SUCCESS(status)) return status;
    // An index past the inputs, including the one that pin 0 wraps to, gives STATUS_NOT_SUPPORTED.
    CUSBAudioClockEntity* clock = index < InputPins() ? InputClock(index) : nullptr;
    return clock != nullptr ? clock->GetSampleRate(rate) : STATUS_NOT_SUPPORTED;
}

bool CUSBAudioClockSelector::IsValid() {
    PAGED_CODE();
    SelectorEntry entry(this);
    if (!entry.Entered()) return false;
    ULONG index;
    // False on a loop, on a failed selection read, or on an out-of-range index.
    if (!NT_SUCCESS(GetSelectedInput(&index)) || index >= InputPins()) return false;
    CUSBAudioClockEntity* clock = InputClock(index);
    return clock != nullptr && clock->IsValid();
}

NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG rate) {
    PAGED_CODE();
    SelectorEntry entry(this);
    if (!entry.Entered()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The first input that supports the rate decides. An input without a clock ends the search
    // with STATUS_NOT_SUPPORTED, and zero inputs give that status too.
    for (ULONG pin = 0; pin < InputPins(); ++pin) {
        CUSBAudioClockEntity* clock = InputClock(pin);
        if (clock == nullptr) return STATUS_NOT_SUPPORTED;
        status = clock->IsSampleRateSupported(rate);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(ULONG* minimum, ULONG* maximum,
                                                    ULONG lowerBound, ULONG upperBound) {
    PAGED_CODE();
    SelectorEntry entry(this);
    if (!entry.Entered()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    ULONG low = 0;
    ULONG high = 0;
    for (ULONG pin = 0; pin < InputPins(); ++pin) {
        CUSBAudioClockEntity* clock = InputClock(pin);
        if (clock == nullptr) return STATUS_NOT_SUPPORTED;
        ULONG sourceLow = 0;
        ULONG sourceHigh = 0;
        status = clock->GetSampleRateRange(&sourceLow, &sourceHigh, lowerBound, upperBound);
        // The minimum is the smallest nonzero low and the maximum the largest high among the
        // inputs that answered. The status returned is the last input's.
        if (NT_SUCCESS(status)) {
            if (sourceLow != 0 && (low == 0 || sourceLow < low)) low = sourceLow;
            if (sourceHigh > high) high = sourceHigh;
        }
    }
    *minimum = low;
    *maximum = high;
    return status;
}

NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG rate) {
    PAGED_CODE();
    SelectorEntry entry(this);
    if (!entry.Entered()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 0; pin < InputPins(); ++pin) {
        CUSBAudioClockEntity* clock = InputClock(pin);
        if (clock == nullptr) return STATUS_NOT_SUPPORTED;
        status = clock->IsSampleRateSupported(rate);
        if (NT_SUCCESS(status)) status = clock->SetSampleRate(rate);
        // Selects the first input that both supports and accepts the rate, as 1-based pin + 1. A
        // failure at any step moves on to the next input, and the last failure is returned.
        if (NT_SUCCESS(status)) status = SelectInput(pin + 1);
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    }
    return status;
}
