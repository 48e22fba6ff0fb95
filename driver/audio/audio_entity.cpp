/*
 * Formats an entity's trace line and its display name from the descriptor, and gives entities that
 * have no sources the default source answer.
 */
#include "audio_entity.h"

#include "base/driver_trace.h"

void CUSBAudioEntity::Dump() const {
    BRK7_TRACE_INFO(300, "entity bLength %u bDescriptorType 0x%02X bDescriptorSubtype %u bUnitID %u",
                    m_descriptor[0], m_descriptor[1], m_descriptor[2], m_descriptor[3]);
}

NTSTATUS CUSBAudioEntity::GetName(char* buffer, ULONG size) const {
    if (buffer == nullptr || size == 0) return STATUS_BUFFER_OVERFLOW;
    char digits[4];  // an ID is one byte: at most three digits
    ULONG digitCount = 0;
    ULONG id = GetId();
    // Digits are collected lowest first, so id 42 gives '2' then '4', and the pop loop below
    // writes them back as "42".
    do {
        digits[digitCount++] = char('0' + id % 10);
        id /= 10;
    } while (id != 0);

    ULONG written = 0;
    bool cut = false;
    // Writes only while a byte stays free for the terminator, so written never passes size - 1;
    // later characters are dropped and the cut is reported.
    auto append = [&](char c) {
        if (written + 1 < size) {
            buffer[written++] = c;
        } else {
            cut = true;
        }
    };
    for (const char* kind = NameKind(); *kind != 0; ++kind) append(*kind);
    append('(');
    while (digitCount != 0) append(digits[--digitCount]);
    append(')');
    buffer[written] = 0;
    return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

ULONG CUSBAudioEntity::GetSourceId(ULONG) const { return kNoSourceId; }
