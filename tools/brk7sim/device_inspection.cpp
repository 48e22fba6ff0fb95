#include "device_inspection.h"

#include <functional>

#include "audio/audio_entity.h"
#include "audio/streaming_descriptors.h"
#include "audio_model_reader.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "descriptor_file.h"
#include "file_device_model.h"
#include "filter_reader.h"
#include "nt_status_names.h"
#include "packet_size_table.h"
#include "sim/audio_device.h"
#include "sim/usb_bus.h"
#include "trace_capture.h"

namespace brk7sim {
namespace {

constexpr ULONG kTransferIrps = 8;
constexpr USHORT kUsb2 = 0x0200;
// Only catches a bus that never delivers; the inspector sends no transfers.
constexpr auto kCompletionGuard = std::chrono::milliseconds(60000);

// The driver's USB audio function on a plugged device, made and torn down the way the driver
// does it: its own device object, the function object from pool.
class DriverFunction {
public:
    DriverFunction(sim::usb::Bus& bus, sim::usb::VirtualDevice& device) : m_bus(bus), m_device(device) {
        if (IoCreateDevice(&m_driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &m_ownDevice) == STATUS_SUCCESS) {
            m_audio = new (NonPagedPoolNx, kDriverPoolTag) CUSBAudioCL();
        }
    }
    ~DriverFunction() {
        m_bus.WaitForCompletions(kCompletionGuard);
        delete m_audio;
        if (m_ownDevice != nullptr) IoDeleteDevice(m_ownDevice);
    }
    DriverFunction(const DriverFunction&) = delete;
    DriverFunction& operator=(const DriverFunction&) = delete;

    // Null when the simulation ran out of memory.
    CUSBAudioCL* Audio() const { return m_audio; }
    NTSTATUS Initialize() {
        return m_audio->Initialize(m_bus.PhysicalDeviceObject(m_device), m_ownDevice, kTransferIrps);
    }

private:
    sim::usb::Bus& m_bus;
    sim::usb::VirtualDevice& m_device;
    DRIVER_OBJECT m_driver{};
    PDEVICE_OBJECT m_ownDevice = nullptr;
    CUSBAudioCL* m_audio = nullptr;
};

USHORT Word(const std::vector<UCHAR>& bytes, size_t offset) {
    return offset + 1 < bytes.size() ? USHORT(bytes[offset] | bytes[offset + 1] << 8) : 0;
}

void ReportFailure(DeviceReport& report, const char* step, NTSTATUS status, TraceCapture& trace) {
    report.result = NtStatusName(status);
    const std::string lines = trace.TakeErrorLines();
    report.reason = std::string(step) + " failed with " + report.result +
                    (lines.empty() ? " (the driver traced no detail)" : ": " + lines);
}

// Settles the current rate as a start does, from the stored rate `requested` (none: the start's
// default), and sets it on the device. A device without a fixed rate gets none.
NTSTATUS SettleCurrentRate(CUSBAudioCL& audio, const std::optional<ULONG>& requested, std::optional<ULONG>* rate) {
    if (!audio.HasFixedRate()) return STATUS_SUCCESS;
    ULONG settled = 0;
    const NTSTATUS status = audio.SettleStartRate(requested.value_or(0), &settled);
    if (!NT_SUCCESS(status)) return status;
    // As at the start, a clock that refuses the rate is traced and the rate is kept.
    audio.SetDeviceSampleRate(settled);
    *rate = settled;
    return STATUS_SUCCESS;
}

void DescribeCurrentRate(const std::optional<ULONG>& requested, const std::optional<ULONG>& rate,
                         FilterReport& filter) {
    if (requested) filter.requestedRate = *requested;
    if (!rate) {
        filter.currentRateFrom = "noFixedRate";
        return;
    }
    filter.currentRate = *rate;
    if (*rate != requested.value_or(kStartSampleRate)) {
        filter.currentRateFrom = "lowest";
    } else {
        filter.currentRateFrom = requested ? "requested" : "default";
    }
}

// Runs the driver on the plugged device. `learn` sees the parsed model before any request that
// depends on the device model is sent.
DeviceReport InspectOnBus(sim::usb::Bus& bus, sim::usb::VirtualDevice& device, const InspectOptions& options,
                          const std::function<void(CUSBAudioCL&)>& learn) {
    DeviceReport report;
    const std::vector<UCHAR>& deviceDescriptor = device.Descriptors().device;
    report.bcdUSB = Word(deviceDescriptor, 2);
    report.idVendor = Word(deviceDescriptor, 8);
    report.idProduct = Word(deviceDescriptor, 10);
    report.highSpeed = device.BusSpeed() == sim::usb::Speed::High;

    TraceCapture trace;
    DriverFunction function(bus, device);
    CUSBAudioCL* audio = function.Audio();
    if (audio == nullptr) {
        ReportFailure(report, "Creating the function object", STATUS_INSUFFICIENT_RESOURCES, trace);
        return report;
    }
    NTSTATUS status = function.Initialize();
    if (!NT_SUCCESS(status)) {
        ReportFailure(report, "Initialize", status, trace);
        return report;
    }
    learn(*audio);
    report.audio = ReadAudioModel(*audio);
    status = audio->Configure();
    if (!NT_SUCCESS(status)) {
        ReportFailure(report, "Configure", status, trace);
        return report;
    }
    report.audio->playbackSizes = ReadPacketSizes(*audio, kPlaybackDirection, options.clockRates, trace);
    report.audio->captureSizes = ReadPacketSizes(*audio, kCaptureDirection, options.clockRates, trace);
    std::optional<ULONG> currentRate;
    status = SettleCurrentRate(*audio, options.currentRate, &currentRate);
    if (!NT_SUCCESS(status)) {
        ReportFailure(report, "SettleStartRate", status, trace);
        return report;
    }
    // The wave filter as the miniport describes it at the start, at the settled rate: without
    // it the device does not start.
    report.filter = ReadFilter(*audio, &status);
    DescribeCurrentRate(options.currentRate, currentRate, *report.filter);
    if (!NT_SUCCESS(status)) {
        ReportFailure(report, "BuildFilterDescriptor", status, trace);
        return report;
    }
    report.result = "ok";
    return report;
}

// Tells the file's device model what only the driver's parse of the descriptors knows.
void TeachFileModel(FileDeviceModel& model, CUSBAudioCL& audio) {
    std::set<UCHAR> selectors;
    for (CUSBAudioEntity* entity = audio.Entities().First(); entity != nullptr; entity = entity->Next()) {
        if (EntityKind(*entity) == "clockSelector") selectors.insert(UCHAR(entity->GetId()));
    }
    model.SetClockSelectors(std::move(selectors));
    if (audio.IsRelease2()) return;
    std::set<UCHAR> seen;
    for (const StreamingInterface* record = audio.StreamingInterfaces(); record != nullptr; record = record->next) {
        for (ULONG index = 1; index < record->alternateCount; ++index) {
            const AlternateSetting& setting = record->alternates[index];
            if (setting.dataEndpoint == nullptr || setting.formatType == nullptr ||
                setting.formatType[3] != kFormatTypeI) {
                continue;
            }
            const UCHAR endpoint = setting.dataEndpoint->bEndpointAddress;
            if (seen.insert(endpoint).second) model.SetEndpointRate(endpoint, SampleFrequency(setting.formatType, 0));
        }
    }
}

sim::usb::BusOptions StandingClock() {
    sim::usb::BusOptions options;
    options.clockRunning = false;  // nothing streams; control requests need no frames
    return options;
}

}  // namespace

std::vector<ULONG> DefaultClockRates() { return {44100, 48000, 88200, 96000, 176400, 192000}; }

BlobInspection InspectBlob(const std::vector<UCHAR>& blob, const InspectOptions& options) {
    if (std::optional<std::string> problem = CheckSysfsLayout(blob)) return *problem;
    sim::usb::DeviceSpec spec;
    spec.speed = options.speed.value_or(Word(blob, 2) >= kUsb2 ? sim::usb::Speed::High : sim::usb::Speed::Full);
    spec.raw = sim::usb::SplitSysfsDescriptors(blob);
    auto model = std::make_shared<FileDeviceModel>(options.clockRates);
    sim::usb::Bus bus(StandingClock());
    sim::usb::VirtualDevice& device = bus.Plug(spec, model);
    return InspectOnBus(bus, device, options, [&](CUSBAudioCL& audio) { TeachFileModel(*model, audio); });
}

DeviceReport InspectProfile(const sim::audio::AudioProfile& profile, const InspectOptions& options) {
    sim::usb::Bus bus(StandingClock());
    sim::audio::PluggedAudioDevice device = sim::audio::PlugAudioDevice(bus, profile);
    return InspectOnBus(bus, device.usb, options, [](CUSBAudioCL&) {});
}

}  // namespace brk7sim
