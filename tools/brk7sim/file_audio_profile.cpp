/*
 * Builds a runnable device from a descriptor file. InspectBlob parses the file as the driver
 * would, and its report becomes an audio profile for the simulated device model: clocks,
 * terminals, feature units, streaming alternates, speed and IDs. The model uses its own interface
 * numbers, so RunDeviceFromFile also records pairs of file and model interface numbers.
 * ModelInterface and InterfaceRenumbering use those pairs to translate the driver's numbers into
 * the model's. InterfaceRenumbering wraps the model and forwards every call, changing only
 * SET_INTERFACE and the interface byte of class requests to an interface.
 */
#include "file_audio_profile.h"

#include "sim/audio_descriptor_builder.h"

namespace brk7sim {
namespace {

// These are the USB codes that SetupPacket's Type() and Recipient() are compared with: the class
// request type, and the interface as recipient.
constexpr UCHAR kRecipientInterface = 1;
constexpr UCHAR kClassRequest = 0x20;

struct SyncRow {
    const char* name;
    sim::audio::SyncType sync;
};
constexpr SyncRow kSyncRows[] = {
    {"NoSync", sim::audio::SyncType::None},
    {"Asynchronous", sim::audio::SyncType::Asynchronous},
    {"Adaptive", sim::audio::SyncType::Adaptive},
    {"Synchronous", sim::audio::SyncType::Synchronous},
};

// An unknown or empty sync name falls back to None, the same as NoSync.
sim::audio::SyncType SyncOf(const std::string& name) {
    for (const SyncRow& row : kSyncRows) {
        if (name == row.name) return row.sync;
    }
    return sim::audio::SyncType::None;
}

// Only the first source is used. An entity without sources gets 0.
UCHAR FirstSource(const EntityReport& entity) { return entity.sourceIds.empty() ? 0 : UCHAR(entity.sourceIds[0]); }

// The entities the model needs for requests and streaming: clocks and terminals; feature units
// without controls (their requests stall). Units the model never answers for are left out.
std::vector<sim::audio::Entity> Entities(const AudioModelReport& audio, const std::vector<ULONG>& clockRates) {
    std::vector<sim::audio::Entity> entities;
    // Entity kinds other than the five handled here are dropped from the profile.
    for (const EntityReport& entity : audio.entities) {
        if (entity.kind == "clockSource") {
            sim::audio::ClockSource clock;
            clock.id = UCHAR(entity.id);
            // Every clock source gets the same run rates, each as a single-rate subrange (min
            // equals max, resolution 0), whatever the file itself implies. For example, rates
            // {44100, 48000} give two subranges.
            for (const ULONG rate : clockRates) clock.rates.push_back({rate, rate, 0});
            entities.push_back(clock);
        } else if (entity.kind == "clockSelector") {
            sim::audio::ClockSelector selector;
            selector.id = UCHAR(entity.id);
            for (const uint32_t source : entity.sourceIds) selector.sources.push_back(UCHAR(source));
            entities.push_back(selector);
        } else if (entity.kind == "inputTerminal") {
            sim::audio::InputTerminal terminal;
            terminal.id = UCHAR(entity.id);
            // A missing terminal type or clock ID becomes 0.
            terminal.type = USHORT(entity.terminalType.value_or(0));
            terminal.clock = UCHAR(entity.clockId.value_or(0));
            entities.push_back(terminal);
        } else if (entity.kind == "outputTerminal") {
            sim::audio::OutputTerminal terminal;
            terminal.id = UCHAR(entity.id);
            terminal.type = USHORT(entity.terminalType.value_or(0));
            terminal.source = FirstSource(entity);
            terminal.clock = UCHAR(entity.clockId.value_or(0));
            entities.push_back(terminal);
        } else if (entity.kind == "featureUnit") {
            sim::audio::FeatureUnit unit;
            unit.id = UCHAR(entity.id);
            unit.source = FirstSource(entity);
            entities.push_back(unit);
        }
    }
    return entities;
}

sim::audio::StreamAlternate Alternate(const AlternateReport& report, bool capture) {
    sim::audio::StreamAlternate alternate;
    alternate.format = report.typeI ? sim::audio::SampleFormat::Pcm : sim::audio::SampleFormat::RawData;
    alternate.channels = UCHAR(report.channels);
    alternate.subslotBytes = UCHAR(report.subslotBytes);
    alternate.bitResolution = UCHAR(report.bitResolution);
    if (report.rates) {
        // A continuous range arrives as exactly two rates, min then max. A continuous flag with
        // any other count of rates is treated as a discrete list.
        if (report.continuousRates && report.rates->size() == 2) {
            alternate.continuousRates = sim::audio::RateRange{(*report.rates)[0], (*report.rates)[1], 0};
        } else {
            alternate.rates.assign(report.rates->begin(), report.rates->end());
        }
    }
    // Whether the driver sends the rate at all follows the file's class-specific endpoint
    // descriptor; the model takes what it is sent.
    alternate.samplingFrequencyControl = true;
    // Without a data endpoint in the report, the address keeps only the direction bit: 0x80 for
    // capture, 0x00 for playback.
    alternate.endpoint = capture ? 0x80 : 0x00;
    if (report.dataEndpoint) {
        alternate.endpoint = UCHAR(report.dataEndpoint->address);
        alternate.sync = SyncOf(report.dataEndpoint->sync);
        alternate.implicitFeedbackData = report.dataEndpoint->usage == "ImplicitFeedbackData";
        alternate.maxPacketSize = USHORT(report.dataEndpoint->maxPacketSize);
        alternate.interval = UCHAR(report.dataEndpoint->interval);
    }
    if (report.feedbackEndpoint) {
        alternate.feedback = sim::audio::FeedbackEndpoint{UCHAR(report.feedbackEndpoint->address),
                                                          UCHAR(report.feedbackEndpoint->interval), 0};
    }
    return alternate;
}

}  // namespace

std::variant<RunDevice, std::string> RunDeviceFromFile(const std::string& name, const std::vector<UCHAR>& blob,
                                                        const InspectOptions& options) {
    BlobInspection inspection = InspectBlob(blob, options);
    if (const std::string* problem = std::get_if<std::string>(&inspection)) return *problem;
    const DeviceReport& report = std::get<DeviceReport>(inspection);
    if (!report.Accepted()) return "the driver refuses the device: " + report.reason;
    const AudioModelReport& audio = *report.audio;
    RunDevice device;
    device.name = name;
    device.descriptorFile = blob;
    sim::audio::AudioProfile& profile = device.profile;
    profile.release = audio.release2 ? sim::audio::ClassRelease::V2 : sim::audio::ClassRelease::V1;
    profile.speed = report.highSpeed ? sim::usb::Speed::High : sim::usb::Speed::Full;
    profile.vendorId = USHORT(report.idVendor);
    profile.productId = USHORT(report.idProduct);
    profile.entities = Entities(audio, options.clockRates);
    // Each pair is (file number, model number): the control interface first, then one per stream
    // in report order. A stream's model number is StreamingInterfaceNumber of its position.
    device.interfaceNumbers.push_back({UCHAR(audio.audioControlInterface), sim::audio::kControlInterfaceNumber});
    for (size_t i = 0; i < audio.streams.size(); ++i) {
        const StreamReport& stream = audio.streams[i];
        sim::audio::StreamingInterface model;
        model.terminalLink = UCHAR(stream.terminalId);
        // Alternates keep the report's order within their stream.
        for (const AlternateReport& alternate : stream.alternates) model.alternates.push_back(Alternate(alternate, stream.capture));
        profile.streams.push_back(model);
        device.interfaceNumbers.push_back({UCHAR(stream.interfaceNumber), sim::audio::StreamingInterfaceNumber(i)});
    }
    return device;
}

// A file number with no pair comes back unchanged, unlike Renumber, which maps it to 0xFF.
UCHAR ModelInterface(const RunDevice& device, UCHAR fileInterface) {
    for (const auto& [file, model] : device.interfaceNumbers) {
        if (file == fileInterface) return model;
    }
    return fileInterface;
}

UCHAR InterfaceRenumbering::Renumber(UCHAR fileInterface) const {
    for (const auto& [file, model] : m_numbers) {
        if (file == fileInterface) return model;
    }
    // An interface the model does not know (HID, MIDI ...): a number none of its interfaces has.
    return 0xFF;
}

sim::usb::ControlResult InterfaceRenumbering::ControlRequest(const sim::usb::SetupPacket& setup,
                                                             std::vector<UCHAR>& data) {
    sim::usb::SetupPacket renumbered = setup;
    // Only class requests to an interface carry an interface number to change. The low byte of
    // wIndex is the interface; the high byte, the entity ID, is kept. For example, wIndex 0x0A03,
    // with file interface 3 mapped to 1, becomes 0x0A01. All other requests pass through
    // unchanged.
    if (setup.Type() == kClassRequest && setup.Recipient() == kRecipientInterface) {
        renumbered.wIndex = USHORT((setup.wIndex & 0xFF00) | Renumber(UCHAR(setup.wIndex & 0xFF)));
    }
    return m_model->ControlRequest(renumbered, data);
}

// SET_INTERFACE from the driver names the file's interface. The model sees its own number, or 0xFF
// for an interface it does not have.
void InterfaceRenumbering::InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) {
    m_model->InterfaceSet(Renumber(interfaceNumber), alternateSetting);
}

}  // namespace brk7sim
