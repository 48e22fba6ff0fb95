// Input and output terminals: where audio enters or leaves the device's function, with their
// clock (release 2.0) and connector control.
#pragma once

#include "audio/audio_entity.h"

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioTerminal* AsTerminal() override { return this; }

    // bCSourceID under release 2.0; kNoSourceId under release 1.0.
    ULONG GetClockSourceId() const;
    // The 16-bit bmControls under release 2.0; 0 under release 1.0.
    USHORT GetControls() const;
    // Whether the two-bit control field `index` allows reading it (index 1 is the connector).
    bool IsControlReadable(ULONG index) const;
    // 1 connected, 0 disconnected, -1 unknown (control not readable or the request failed).
    // PASSIVE_LEVEL.
    LONG GetConnectorState();
    USHORT GetTerminalType() const { return USHORT(m_descriptor[4] | m_descriptor[5] << 8); }
    CUSBAudioClockEntity* ClockEntity() const { return m_clock; }

protected:
    // Descriptor offsets under release 2.0 and the number of control fields.
    virtual ULONG ClockIdOffset() const = 0;
    virtual ULONG ControlsOffset() const = 0;
    virtual ULONG ControlCount() const = 0;
    // Release 2.0: the clock named by bCSourceID, which must exist.
    NTSTATUS LinkClock();

    CUSBAudioClockEntity* m_clock = nullptr;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;
    NTSTATUS Link() override;

protected:
    const char* NameKind() const override { return "IT"; }
    ULONG ClockIdOffset() const override { return 7; }
    ULONG ControlsOffset() const override { return 14; }
    ULONG ControlCount() const override { return 6; }
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;
    NTSTATUS Link() override;
    // bSourceID (byte 7 under both releases) for index 0.
    ULONG GetSourceId(ULONG index) const override;
    CUSBAudioEntity* Source() const { return m_source; }

protected:
    const char* NameKind() const override { return "OT"; }
    ULONG ClockIdOffset() const override { return 8; }
    ULONG ControlsOffset() const override { return 9; }
    ULONG ControlCount() const override { return 5; }

private:
    CUSBAudioEntity* m_source = nullptr;
};
