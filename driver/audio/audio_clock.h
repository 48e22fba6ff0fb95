// Release 2.0 clock entities: clock sources answer rate and validity requests themselves; clock
// selectors route them to the source of the selected input pin.
#pragma once

#include "audio/audio_entity.h"

class CUSBAudioClockEntity : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioClockEntity* AsClock() override { return this; }
    // Clocks exist under release 2.0 only.
    NTSTATUS Link() override;

    // Every operation blocks on class requests: PASSIVE_LEVEL.
    virtual NTSTATUS GetSampleRate(ULONG* rate) = 0;
    // Narrows [minimum, maximum] to the clock's ranges within [lowerBound, upperBound].
    virtual NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lowerBound,
                                        ULONG upperBound) = 0;
    // STATUS_SUCCESS when the clock can run at `rate`.
    virtual NTSTATUS IsSampleRateSupported(ULONG rate) = 0;
    virtual NTSTATUS SetSampleRate(ULONG rate) = 0;
    virtual bool IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClockEntity {
public:
    using CUSBAudioClockEntity::CUSBAudioClockEntity;
    NTSTATUS GetSampleRate(ULONG* rate) override;
    NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lowerBound,
                                ULONG upperBound) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate) override;
    bool IsValid() override;

protected:
    const char* NameKind() const override { return "ClockSource"; }

private:
    // The sampling frequency RANGE reply: a zeroed pool block the caller frees with ExFreePool.
    NTSTATUS ReadRanges(PUCHAR* ranges, ULONG* count);
};

class CUSBAudioClockSelector : public CUSBAudioClockEntity {
public:
    using CUSBAudioClockEntity::CUSBAudioClockEntity;
    // baCSourceID[index] for index < bNrInPins.
    ULONG GetSourceId(ULONG index) const override;
    NTSTATUS GetSampleRate(ULONG* rate) override;
    NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lowerBound,
                                ULONG upperBound) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate) override;
    bool IsValid() override;

    // The 0-based index of the selected input.
    NTSTATUS GetSelectedInput(ULONG* index);
    // Selects the 1-based input pin.
    NTSTATUS SelectInput(ULONG pin);

protected:
    const char* NameKind() const override { return "ClockSelector"; }

private:
    ULONG InputPins() const { return m_descriptor[4]; }
    // The clock behind input `index`, or null when its ID names no clock.
    CUSBAudioClockEntity* InputClock(ULONG index) const;

    // Set while an operation of this selector runs. A device whose selectors route into a
    // loop would otherwise recurse until the kernel stack overflows; re-entry fails instead.
    // Operations are serialised by the device lock, so a plain flag suffices.
    bool m_busy = false;
    friend class SelectorEntry;
};
