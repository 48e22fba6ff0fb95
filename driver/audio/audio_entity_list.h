// The entities of one audio control interface, in descriptor order, parsed from the device's
// configuration descriptor and owned here.
#pragma once

#include "audio/audio_entity.h"

class AudioEntityList {
public:
    AudioEntityList() = default;
    // Deletes every entity in list order.
    ~AudioEntityList();
    AudioEntityList(const AudioEntityList&) = delete;
    AudioEntityList& operator=(const AudioEntityList&) = delete;

    // Makes an entity of every class-specific interface descriptor from `start` up to the end
    // of the audio control block (`blockEnd`, the header's total length), stopping at subtypes
    // that end the block for the class release, then links them all. The result is the last
    // entity's link status (earlier ones are not kept). A descriptor too short for the fields
    // its entity reads, or running past the configuration, fails with STATUS_NOT_SUPPORTED.
    // An entity that cannot be allocated ends parsing without an error. PASSIVE_LEVEL.
    NTSTATUS Parse(AudioEntityOwner* owner, PUSB_CONFIGURATION_DESCRIPTOR configuration,
                   const UCHAR* start, const UCHAR* blockEnd, bool release2);

    // The first entity whose ID is `id`, or null.
    CUSBAudioEntity* Find(ULONG id) const;
    CUSBAudioEntity* First() const { return m_head; }

    // Terminals (input or output) and units (everything else but, under release 2.0, clocks).
    ULONG CountTerminals() const;
    ULONG CountUnits(bool release2) const;

private:
    void Append(CUSBAudioEntity* entity);

    CUSBAudioEntity* m_head = nullptr;
    CUSBAudioEntity* m_tail = nullptr;
};
