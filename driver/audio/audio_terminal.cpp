/*
 * Reads fields of a terminal's descriptor and links the terminal to its clock and, for an output
 * terminal, to its source entity. The clock and the controls exist only under release 2.0; under
 * release 1.0 the getters return kNoSourceId or 0, and linking leaves no clock.
 */
#include "audio_terminal.h"

#include "audio/audio_clock.h"
#include "audio/audio_descriptors.h"

namespace {
constexpr ULONG kConnectorControl = 1;          // bit pair 1 of bmControls
constexpr UCHAR kConnectorControlSelector = 2;  // TE_CONNECTOR_CONTROL
constexpr USHORT kConnectorReplyBytes = 6;      // bNrChannels, bmChannelConfig, iChannelNames
}  // namespace

ULONG CUSBAudioTerminal::GetClockSourceId() const {
    return m_owner->IsRelease2() ? m_descriptor[ClockIdOffset()] : kNoSourceId;
}

USHORT CUSBAudioTerminal::GetControls() const {
    return m_owner->IsRelease2() ? DescriptorWord(m_descriptor, ControlsOffset()) : 0;
}

bool CUSBAudioTerminal::IsControlReadable(ULONG index) const {
    if (index >= ControlCount()) return false;
    // Two bits per control: for index 1, bits 2 and 3 of bmControls.
    const ULONG bits = (GetControls() >> (2 * index)) & 3;
    if (bits == 2) return false;  // "writable only" is not a valid encoding
    return (index & bits) != 0;
}

LONG CUSBAudioTerminal::GetConnectorState() {
    PAGED_CODE();
    if (!IsControlReadable(kConnectorControl)) return -1;
    UCHAR reply[kConnectorReplyBytes] = {};
    const NTSTATUS status = m_owner->EntityRequest(kRequestTypeClassInterfaceIn, kRequestCur,
                                                   kConnectorControlSelector, 0, UCHAR(GetId()),
                                                   kConnectorReplyBytes, reply);
    if (!NT_SUCCESS(status)) return -1;
    // A nonzero first reply byte counts as connected.
    return reply[0] != 0 ? 1 : 0;
}

NTSTATUS CUSBAudioTerminal::LinkClock() {
    // Fails with STATUS_NOT_SUPPORTED when no entity has that ID or the entity found is not a
    // clock.
    CUSBAudioEntity* clock = m_owner->FindEntity(m_descriptor[ClockIdOffset()]);
    m_clock = clock != nullptr ? clock->AsClock() : nullptr;
    return m_clock != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioInputTerminal::Link() {
    if (!m_owner->IsRelease2()) {
        m_clock = nullptr;
        return STATUS_SUCCESS;
    }
    return LinkClock();
}

NTSTATUS CUSBAudioOutputTerminal::Link() {
    // The source is checked first, so a missing source fails linking under both releases.
    m_source = m_owner->FindEntity(m_descriptor[7]);
    if (m_source == nullptr) return STATUS_NOT_SUPPORTED;
    if (!m_owner->IsRelease2()) {
        m_clock = nullptr;
        return STATUS_SUCCESS;
    }
    return LinkClock();
}

ULONG CUSBAudioOutputTerminal::GetSourceId(ULONG index) const {
    return index == 0 ? m_descriptor[7] : kNoSourceId;
}
