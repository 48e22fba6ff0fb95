/*
 * Turns the class-specific descriptors of an audio control block into a singly linked list of
 * entities, then resolves their links. Each descriptor's subtype is mapped through a per-release
 * table to an entity kind. Its bLength is checked against the bytes that kind reads before the
 * entity is allocated from the driver's pool and appended. Linking runs only after the whole list
 * is built, and lookups and counts walk the list from its head.
 */
#include "audio_entity_list.h"

#include "audio/audio_clock.h"
#include "audio/audio_descriptors.h"
#include "audio/audio_feature_unit.h"
#include "audio/audio_terminal.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

// kEndOfBlock stops parsing without an error; each other kind maps to one entity class in
// NewEntity.
enum class EntityKind : UCHAR {
    kEndOfBlock,
    kInputTerminal,
    kOutputTerminal,
    kFeatureUnit,
    kProcessingUnit,
    kClockSource,
    kClockSelector,
    kPlaceholder,
};

// The kind a subtype has under release 1.0 and under release 2.0, since subtype 7 maps to
// different kinds in the two releases and subtypes 9 to 13 end the block under release 1.0.
struct SubtypeRow {
    EntityKind release1;
    EntityKind release2;
};

// Indexed by bDescriptorSubtype; subtypes past the table end the block.
constexpr SubtypeRow kSubtypes[] = {
    /* 0 undefined */ {EntityKind::kEndOfBlock, EntityKind::kEndOfBlock},
    /* 1 header */ {EntityKind::kEndOfBlock, EntityKind::kEndOfBlock},
    /* 2 */ {EntityKind::kInputTerminal, EntityKind::kInputTerminal},
    /* 3 */ {EntityKind::kOutputTerminal, EntityKind::kOutputTerminal},
    /* 4 mixer */ {EntityKind::kPlaceholder, EntityKind::kPlaceholder},
    /* 5 selector */ {EntityKind::kPlaceholder, EntityKind::kPlaceholder},
    /* 6 */ {EntityKind::kFeatureUnit, EntityKind::kFeatureUnit},
    /* 7 processing / effect */ {EntityKind::kProcessingUnit, EntityKind::kPlaceholder},
    /* 8 extension / processing */ {EntityKind::kPlaceholder, EntityKind::kPlaceholder},
    /* 9 extension */ {EntityKind::kEndOfBlock, EntityKind::kPlaceholder},
    /* 10 */ {EntityKind::kEndOfBlock, EntityKind::kClockSource},
    /* 11 */ {EntityKind::kEndOfBlock, EntityKind::kClockSelector},
    /* 12 multiplier */ {EntityKind::kEndOfBlock, EntityKind::kPlaceholder},
    /* 13 sample rate converter */ {EntityKind::kEndOfBlock, EntityKind::kPlaceholder},
};

// The bytes each kind of entity reads from its descriptor: a shorter descriptor would make it
// read the next descriptor, or past the configuration. Clock selectors also read one byte per
// input pin (checked separately).
ULONG MinimumLength(EntityKind kind, bool release2) {
    // A release 2.0 input terminal thus needs at least 16 bytes, and a 12-byte one makes Parse
    // fail with STATUS_NOT_SUPPORTED.
    switch (kind) {
    case EntityKind::kInputTerminal: return release2 ? 16 : 8;   // bmControls / bNrChannels
    case EntityKind::kOutputTerminal: return release2 ? 11 : 8;  // bmControls / bSourceID
    case EntityKind::kFeatureUnit: return 5;                     // bSourceID
    case EntityKind::kClockSource: return 6;                     // bmControls
    case EntityKind::kClockSelector: return 5;                   // bNrInPins
    default: return 4;                                           // the entity ID
    }
}

// Placeholders take every kind not named here; Parse never passes kEndOfBlock. A null result ends
// parsing in Parse.
CUSBAudioEntity* NewEntity(EntityKind kind, AudioEntityOwner* owner, const UCHAR* descriptor) {
    const POOL_TYPE pool = g_driver.poolType;
    switch (kind) {
    case EntityKind::kInputTerminal: return new (pool, kDriverPoolTag) CUSBAudioInputTerminal(owner, descriptor);
    case EntityKind::kOutputTerminal: return new (pool, kDriverPoolTag) CUSBAudioOutputTerminal(owner, descriptor);
    case EntityKind::kFeatureUnit: return new (pool, kDriverPoolTag) CUSBAudioFeatureUnit(owner, descriptor);
    case EntityKind::kProcessingUnit: return new (pool, kDriverPoolTag) CUSBAudioProcessingUnit(owner, descriptor);
    case EntityKind::kClockSource: return new (pool, kDriverPoolTag) CUSBAudioClockSource(owner, descriptor);
    case EntityKind::kClockSelector: return new (pool, kDriverPoolTag) CUSBAudioClockSelector(owner, descriptor);
    default: return new (pool, kDriverPoolTag) CUSBAudioPlaceholderUnit(owner, descriptor);
    }
}

}  // namespace

AudioEntityList::~AudioEntityList() {
    // Next is read before the delete, because the entity holding the link is gone afterwards.
    while (m_head != nullptr) {
        CUSBAudioEntity* next = m_head->Next();
        delete m_head;
        m_head = next;
    }
}

// The tail pointer makes appending constant-time and keeps the list in descriptor order.
void AudioEntityList::Append(CUSBAudioEntity* entity) {
    if (m_tail == nullptr) {
        m_head = entity;
    } else {
        m_tail->SetNext(entity);
    }
    m_tail = entity;
}

NTSTATUS AudioEntityList::Parse(AudioEntityOwner* owner, PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                const UCHAR* start, const UCHAR* blockEnd, bool release2) {
    PAGED_CODE();
    const ULONG totalLength = configuration->wTotalLength;
    const UCHAR* configurationEnd = reinterpret_cast<const UCHAR*>(configuration) + totalLength;
    const UCHAR* position = start;
    // USBD_ParseDescriptors returns the next descriptor of type 0x24 at or after position within
    // the whole configuration; a result at or past blockEnd lies outside the audio control block
    // and ends the loop.
    while (position < configurationEnd) {
        auto* descriptor = reinterpret_cast<const UCHAR*>(USBD_ParseDescriptors(
            configuration, totalLength, const_cast<UCHAR*>(position), kClassSpecificInterface));
        if (descriptor == nullptr || descriptor >= blockEnd) break;
        const ULONG length = descriptor[0];
        // A length under 3 would leave the subtype byte unread, and a length of 0 would never
        // advance position; a length past configurationEnd would let the entity read beyond the
        // buffer.
        if (length < 3 || length > ULONG(configurationEnd - descriptor)) {
            BRK7_TRACE_ERROR(301, "audio control descriptor of %u bytes at offset %u",
                             length, ULONG(descriptor - reinterpret_cast<const UCHAR*>(configuration)));
            return STATUS_NOT_SUPPORTED;
        }
        const UCHAR subtype = descriptor[2];
        const EntityKind kind = subtype < ARRAYSIZE(kSubtypes)
                                    ? (release2 ? kSubtypes[subtype].release2 : kSubtypes[subtype].release1)
                                    : EntityKind::kEndOfBlock;
        if (kind == EntityKind::kEndOfBlock) break;
        ULONG needed = MinimumLength(kind, release2);
        // bNrInPins is read only once the descriptor is known to reach byte 4; a selector with 3
        // pins then needs 5 + 3 = 8 bytes.
        if (kind == EntityKind::kClockSelector && length >= needed) needed += descriptor[4];
        if (length < needed) {
            BRK7_TRACE_ERROR(302, "audio control descriptor subtype %u has %u bytes, needs %u",
                             subtype, length, needed);
            return STATUS_NOT_SUPPORTED;
        }
        CUSBAudioEntity* entity = NewEntity(kind, owner, descriptor);
        // Entities already appended are still linked below.
        if (entity == nullptr) break;  // the model stays as far as it got
        Append(entity);
        // Advancing by bLength makes the next search start just after this descriptor.
        position = descriptor + length;
    }

    NTSTATUS status = STATUS_SUCCESS;
    // Linking waits until every entity exists, because a descriptor may name an entity that comes
    // later in the block.
    for (CUSBAudioEntity* entity = m_head; entity != nullptr; entity = entity->Next()) {
        status = entity->Link();
    }
    return status;
}

CUSBAudioEntity* AudioEntityList::Find(ULONG id) const {
    for (CUSBAudioEntity* entity = m_head; entity != nullptr; entity = entity->Next()) {
        // When two entities share an ID, only the first is ever found.
        if (entity->GetId() == id) return entity;
    }
    return nullptr;
}

ULONG AudioEntityList::CountTerminals() const {
    ULONG count = 0;
    for (CUSBAudioEntity* entity = m_head; entity != nullptr; entity = entity->Next()) {
        const UCHAR subtype = entity->Subtype();
        if (subtype == kSubtypeInputTerminal || subtype == kSubtypeOutputTerminal) ++count;
    }
    return count;
}

ULONG AudioEntityList::CountUnits(bool release2) const {
    ULONG count = 0;
    for (CUSBAudioEntity* entity = m_head; entity != nullptr; entity = entity->Next()) {
        const UCHAR subtype = entity->Subtype();
        // Terminals are left to CountTerminals, and under release 2.0 clocks are skipped too, so
        // placeholders, feature units and processing units all count.
        if (subtype == kSubtypeInputTerminal || subtype == kSubtypeOutputTerminal) continue;
        if (release2 && (subtype == kSubtypeClockSource || subtype == kSubtypeClockSelector ||
                         subtype == kSubtypeClockMultiplier)) {
            continue;
        }
        ++count;
    }
    return count;
}
