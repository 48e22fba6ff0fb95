/*
 * Reads the driver's parsed model of a USB audio device into plain report records. ReadAudioModel
 * walks the entity list and the chain of streaming interfaces, and hands each entity and each
 * alternate setting from 1 up to the helpers in the anonymous namespace. Those helpers turn
 * descriptor bytes into names, rates and endpoint facts. Release 1.0 and 2.0 differ in how formats
 * and rates are coded, so the release flag is read once and passed down to every helper.
 * CandidateRates works alone from the same model: it gathers the rates a stream can run at, from
 * the descriptors or from the clock's list.
 */
#include "audio_model_reader.h"

#include <algorithm>
#include <string_view>

#include "audio/audio_terminal.h"
#include "audio/streaming_descriptors.h"
#include "shared/sample_rates.h"
#include "usb/endpoint_attributes.h"

namespace brk7sim {
namespace {

// GetName's kind prefix for each entity class of the driver.
struct EntityKindRow {
    // Compared with the part of GetName's text before the first '('.
    std::string_view driverName;
    const char* kind;
};
// A name with no matching row is reported as "unknown".
constexpr EntityKindRow kEntityKinds[] = {
    {"ClockSource", "clockSource"},   {"ClockSelector", "clockSelector"}, {"IT", "inputTerminal"},
    {"OT", "outputTerminal"},         {"Feature", "featureUnit"},         {"Processing", "processingUnit"},
    {"Dummy", "placeholder"},
};

struct FormatNameRow {
    ULONG code;  // release 1.0 wFormatTag, release 2.0 bmFormats bit
    const char* name;
};
constexpr FormatNameRow kRelease1Formats[] = {
    {1, "PCM"}, {2, "PCM8"}, {3, "IEEE_FLOAT"}, {4, "ALAW"}, {5, "MULAW"},
};
constexpr FormatNameRow kRelease2Formats[] = {
    {1u << 0, "PCM"}, {1u << 1, "PCM8"}, {1u << 2, "IEEE_FLOAT"}, {1u << 3, "ALAW"}, {1u << 4, "MULAW"},
};

std::vector<std::string> FormatNames(ULONG code, bool release2) {
    std::vector<std::string> names;
    if (release2) {
        for (const FormatNameRow& row : kRelease2Formats) {
            if ((code & row.code) != 0) names.push_back(row.name);
        }
    } else {
        for (const FormatNameRow& row : kRelease1Formats) {
            if (code == row.code) names.push_back(row.name);
        }
    }
    return names;
}

std::optional<EndpointReport> ReadEndpoint(const USB_ENDPOINT_DESCRIPTOR* endpoint) {
    // A missing endpoint leaves the report's optional empty instead of filling it with zero
    // fields.
    if (endpoint == nullptr) return std::nullopt;
    EndpointReport report;
    report.address = endpoint->bEndpointAddress;
    report.maxPacketSize = endpoint->wMaxPacketSize;
    report.interval = endpoint->bInterval;
    report.sync = EndpointSyncTypeName(endpoint->bmAttributes);
    report.usage = EndpointUsageTypeName(endpoint->bmAttributes);
    return report;
}

// Release 1.0 type I: the discrete list, or the two limits of a continuous range.
std::vector<ULONG> Release1Rates(const UCHAR* formatType) {
    // A frequency type of 0 marks a continuous range, stored as two values, lower then upper. Any
    // other value is the count of discrete rates, so type 3 reads three entries.
    const ULONG entries = SampleFrequencyType(formatType) == 0 ? 2 : SampleFrequencyType(formatType);
    std::vector<ULONG> rates;
    for (ULONG i = 0; i < entries; ++i) rates.push_back(SampleFrequency(formatType, i));
    return rates;
}

bool HasRelease1Rates(const AlternateSetting& setting, bool release2) {
    return !release2 && setting.formatType != nullptr && setting.formatType[3] == kFormatTypeI;
}

AlternateReport ReadAlternate(const AlternateSetting& setting, ULONG index, bool release2) {
    AlternateReport report;
    report.alternateSetting = index;
    AlternateFormat format;
    // When the format cannot be read, the format fields keep their defaults and the endpoints are
    // still reported.
    if (ReadAlternateFormat(setting, release2, &format)) {
        report.formatType = format.formatType;
        report.descriptorFormatType = format.descriptorFormatType;
        report.typeI = CarriesFormatTypeI(format);
        report.formatCode = format.formats;
        report.formats = FormatNames(format.formats, release2);
        report.channels = format.channels;
        // Container bits to bytes: a 24-bit container gives 3.
        report.subslotBytes = format.containerBits / 8;
        report.bitResolution = format.resolution;
    }
    if (HasRelease1Rates(setting, release2)) {
        const std::vector<ULONG> rates = Release1Rates(setting.formatType);
        report.rates = std::vector<uint32_t>(rates.begin(), rates.end());
        // Marks whether `rates` holds a lower and upper limit rather than a list.
        report.continuousRates = SampleFrequencyType(setting.formatType) == 0;
    }
    report.dataEndpoint = ReadEndpoint(setting.dataEndpoint);
    report.feedbackEndpoint = ReadEndpoint(setting.feedbackEndpoint);
    return report;
}

EntityReport ReadEntity(CUSBAudioEntity& entity, bool release2) {
    EntityReport report;
    report.id = entity.GetId();
    report.kind = EntityKind(entity);
    report.subtype = entity.Subtype();
    if (CUSBAudioTerminal* terminal = entity.AsTerminal()) {
        report.terminalType = terminal->GetTerminalType();
        // Only release 2.0 terminals name a clock source.
        if (release2) report.clockId = terminal->GetClockSourceId();
    }
    // Entity descriptors hold at most 255 bytes, so no entity names more sources.
    for (ULONG index = 0; index < 256; ++index) {
        // Source ids are read one index at a time until kNoSourceId ends the list.
        const ULONG source = entity.GetSourceId(index);
        if (source == kNoSourceId) break;
        report.sourceIds.push_back(source);
    }
    return report;
}

// Playback plays from the capture stream's packets, reads a feedback endpoint, or has neither.
std::string FeedbackMode(const CUSBAudioCL& audio) {
    // Implicit feedback is reported ahead of any feedback endpoint.
    if (audio.UsesImplicitFeedback()) return "implicit";
    const StreamingInterface* playback = audio.PlaybackStream();
    if (playback != nullptr) {
        // Setting 0 is skipped, as ReadAudioModel also does. Any later setting with a feedback
        // endpoint makes the mode explicit.
        for (ULONG index = 1; index < playback->alternateCount; ++index) {
            if (playback->alternates[index].feedbackEndpoint != nullptr) return "explicit";
        }
    }
    return "none";
}

}  // namespace

std::string EntityKind(const CUSBAudioEntity& entity) {
    char name[64];
    // The name goes into a 64-byte buffer.
    entity.GetName(name, sizeof name);
    const std::string_view full(name);
    // With no '(' in the name, find returns npos and the whole name is used. "IT(3)" becomes "IT",
    // which maps to "inputTerminal".
    const std::string_view prefix = full.substr(0, full.find('('));
    for (const EntityKindRow& row : kEntityKinds) {
        if (row.driverName == prefix) return row.kind;
    }
    return "unknown";
}

AudioModelReport ReadAudioModel(CUSBAudioCL& audio) {
    AudioModelReport model;
    const bool release2 = audio.IsRelease2();
    model.release2 = release2;
    model.audioControlInterface = audio.AudioControlInterface()->bInterfaceNumber;
    for (CUSBAudioEntity* entity = audio.Entities().First(); entity != nullptr; entity = entity->Next()) {
        model.entities.push_back(ReadEntity(*entity, release2));
    }
    // Each record becomes one StreamReport, whose alternates are listed from setting 1 up.
    for (const StreamingInterface* record = audio.StreamingInterfaces(); record != nullptr; record = record->next) {
        StreamReport stream;
        stream.interfaceNumber = record->interfaceNumber;
        stream.capture = record->IsCapture();
        stream.terminalId = record->terminal->GetId();
        for (ULONG index = 1; index < record->alternateCount; ++index) {
            stream.alternates.push_back(ReadAlternate(record->alternates[index], index, release2));
        }
        model.streams.push_back(std::move(stream));
    }
    // The playback and capture interface fields are set only when the model has that stream.
    if (audio.PlaybackStream() != nullptr) model.playbackInterface = audio.PlaybackStream()->interfaceNumber;
    if (audio.CaptureStream() != nullptr) model.captureInterface = audio.CaptureStream()->interfaceNumber;
    model.feedbackMode = FeedbackMode(audio);
    model.unusableFeedback = audio.HasUnusableFeedback();
    model.implicitFeedback = audio.HasImplicitFeedback();
    return model;
}

std::vector<ULONG> CandidateRates(const CUSBAudioCL& audio, const StreamingInterface& stream,
                                  const std::vector<ULONG>& clockRates) {
    std::vector<ULONG> rates;
    if (audio.IsRelease2()) {
        rates = clockRates;
    } else {
        for (ULONG index = 1; index < stream.alternateCount; ++index) {
            const AlternateSetting& setting = stream.alternates[index];
            if (!HasRelease1Rates(setting, false)) continue;
            const std::vector<ULONG> listed = Release1Rates(setting.formatType);
            if (SampleFrequencyType(setting.formatType) != 0) {
                rates.insert(rates.end(), listed.begin(), listed.end());
                continue;
            }
            for (const Brk7SampleRate& standard : kBrk7SampleRates) {
                if (standard.dsd == 0 && standard.hertz >= listed[0] && standard.hertz <= listed[1]) {
                    rates.push_back(standard.hertz);
                }
            }
        }
    }
    // Sorting and removing duplicates merges rates listed by more than one setting. Two settings
    // that both offer 48000 give it once.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

}  // namespace brk7sim
