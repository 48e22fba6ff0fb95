// The entities of a device's audio control interface: terminals, units and (release 2.0)
// clocks, each reading its class-specific descriptor in place and linked to the entities its
// descriptor names.
#pragma once

#include "kernel_platform.h"

class CUSBAudioEntity;
class CUSBAudioClockEntity;
class CUSBAudioFeatureUnit;
class CUSBAudioTerminal;

// What an entity needs from the device model it belongs to.
class AudioEntityOwner {
public:
    virtual bool IsRelease2() const = 0;
    virtual CUSBAudioEntity* FindEntity(ULONG id) const = 0;
    // A class request to an entity of the audio control interface (blocking, PASSIVE_LEVEL).
    // `transferred`, when given, receives the bytes an IN request brought back.
    virtual NTSTATUS EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector,
                                   UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer,
                                   PULONG transferred = nullptr) = 0;

protected:
    ~AudioEntityOwner() = default;
};

// GetSourceId's answer when there is no such source.
constexpr ULONG kNoSourceId = 0xFFFFFFFF;

class CUSBAudioEntity {
public:
    // `descriptor` points into the owner's configuration descriptor; the parser has checked
    // that its bLength covers every byte this entity's class reads.
    CUSBAudioEntity(AudioEntityOwner* owner, const UCHAR* descriptor)
        : m_next(nullptr), m_descriptor(descriptor), m_owner(owner) {}
    virtual ~CUSBAudioEntity() = default;
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

    // Resolves the IDs the descriptor names into entity pointers. PASSIVE_LEVEL.
    virtual NTSTATUS Link() = 0;
    // Traces the descriptor's head.
    virtual void Dump() const;
    // bTerminalID, bUnitID or bClockID.
    ULONG GetId() const { return m_descriptor[3]; }
    // "<Kind>(<id>)", at most size - 1 characters, always terminated; STATUS_BUFFER_OVERFLOW
    // when cut.
    NTSTATUS GetName(char* buffer, ULONG size) const;
    // The index-th source ID, or kNoSourceId.
    virtual ULONG GetSourceId(ULONG index) const;
    // This entity as a clock, or null when it is none.
    virtual CUSBAudioClockEntity* AsClock() { return nullptr; }
    // This entity as an input or output terminal, or null.
    virtual CUSBAudioTerminal* AsTerminal() { return nullptr; }
    // This entity as a feature unit, or null.
    virtual CUSBAudioFeatureUnit* AsFeatureUnit() { return nullptr; }

    UCHAR Subtype() const { return m_descriptor[2]; }
    const UCHAR* Descriptor() const { return m_descriptor; }
    CUSBAudioEntity* Next() const { return m_next; }
    void SetNext(CUSBAudioEntity* next) { m_next = next; }

protected:
    virtual const char* NameKind() const = 0;

    CUSBAudioEntity* m_next;
    const UCHAR* m_descriptor;
    AudioEntityOwner* m_owner;
};

// Entities of subtypes the driver does not model (mixers, selectors, effects, extensions,
// clock multipliers): they keep their place in the list and link trivially.
class CUSBAudioPlaceholderUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_SUCCESS; }

protected:
    const char* NameKind() const override { return "Dummy"; }
};

// Release 1.0 processing unit. Linking it is not supported: a device whose last entity is one
// fails to start.
class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_NOT_IMPLEMENTED; }

protected:
    const char* NameKind() const override { return "Processing"; }
};
