/*
 * Matches a device instance identifier to one of the known models and looks up a model's latency
 * row for a sample rate. Both models share one set of channel names and one latency table.
 */
#include "device_model.h"

#include <cwchar>

#include "shared/device_models.h"

namespace brk7 {
namespace {

const char* const kInputNames[] = {"In 1", "In 2", "In 3", "In 4"};
const char* const kOutputNames[] = {"Out 1", "Out 2", "Out 3", "Out 4"};

const LatencyRow kLatencyRows[] = {
    {44100, 16, 72}, {48000, 16, 81}, {88200, 33, 117}, {96000, 32, 141}, {176400, 64, 205}, {192000, 62, 260},
};

template <typename T, size_t N>
constexpr size_t CountOf(const T (&)[N]) {
    return N;
}

const DeviceModel kModels[] = {
    {kBrk7ModelHardwareIds[0], kInputNames, kOutputNames, CountOf(kInputNames), kLatencyRows, CountOf(kLatencyRows)},
    {kBrk7ModelHardwareIds[1], kInputNames, kOutputNames, CountOf(kInputNames), kLatencyRows, CountOf(kLatencyRows)},
};
// nameCount serves both name tables, so they must be the same length. There must also be one model
// for each hardware identifier.
static_assert(CountOf(kInputNames) == CountOf(kOutputNames));
static_assert(CountOf(kModels) == CountOf(kBrk7ModelHardwareIds));

}  // namespace

const DeviceModel* FindDeviceModel(const WCHAR* instanceId) noexcept {
    if (instanceId == nullptr) return nullptr;
    for (const DeviceModel& model : kModels) {
        // Widens the narrow identifier one character at a time. Anything beyond 63 characters is
        // cut off, which keeps the terminator in place.
        WCHAR wide[64] = {};
        for (size_t i = 0; model.hardwareId[i] != 0 && i + 1 < sizeof wide / sizeof wide[0]; ++i)
            wide[i] = WCHAR(model.hardwareId[i]);
        if (wcsstr(instanceId, wide) != nullptr) return &model;
    }
    return nullptr;
}

const LatencyRow* FindLatencyRow(const DeviceModel& model, ULONG rate) noexcept {
    // Only an exact rate matches. For example, 44100 finds the first row, and 50000 returns null.
    for (size_t i = 0; i < model.latencyRowCount; ++i) {
        if (model.latencyRows[i].rate == rate) return &model.latencyRows[i];
    }
    return nullptr;
}

}  // namespace brk7
