// The KR-7 models the ASIO driver knows by name: their channel names and, per sample rate, the
// fixed delays of their converters and USB path, measured on the hardware. A device of a listed
// model is offered only the rates of its latency rows.
#pragma once

#include <windows.h>

#include <cstddef>

namespace brk7 {

struct LatencyRow {
    ULONG rate;            // Hz
    ULONG inputDelay;      // frames, fixed
    ULONG outputConstant;  // frames, added to the buffer-dependent part
};

struct DeviceModel {
    const char* hardwareId;  // searched for, case-sensitive, in the device instance identifier
    const char* const* inputNames;
    const char* const* outputNames;
    size_t nameCount;
    const LatencyRow* latencyRows;
    size_t latencyRowCount;
};

// The first model whose hardware identifier occurs in `instanceId`; null for any other device.
const DeviceModel* FindDeviceModel(const WCHAR* instanceId) noexcept;
// The model's row for `rate`; null when the model does not run at it.
const LatencyRow* FindLatencyRow(const DeviceModel& model, ULONG rate) noexcept;

}  // namespace brk7
