// The class-compliant profiles: what a standard USB audio device of each kind looks like.
#include "catalogue_parts.h"

namespace sim::audio::parts {

// Sets only identity fields; each caller fills in entities and streams.
AudioProfile HighSpeedDevice(USHORT productId, const char16_t* product) {
    AudioProfile profile;
    profile.release = ClassRelease::V2;
    profile.speed = usb::Speed::High;
    profile.vendorId = kTestVendor;
    profile.productId = productId;
    profile.manufacturer = u"Virtual Audio Devices";
    profile.product = product;
    profile.serial = u"VA0001";
    return profile;
}

// One playback interface whose three alternates share OUT endpoint 0x01 and feedback endpoint
// 0x81. The alternates differ only in subslot bytes and bit resolution: 2 and 16, 4 and 24, 4 and
// 32.
AudioProfile AsyncDac(USHORT productId, const char16_t* product) {
    AudioProfile profile = HighSpeedDevice(productId, product);
    OutputTerminal jack = Output(kJack, kHeadphones, kVolume, kClock);
    // Exposes the jack's connector control to the host as readable only.
    jack.connector = Access::Read;
    // The clock must stay first, because NeverValidClock and SlowLockClock take entities[0] as a
    // ClockSource, and std::get throws if it is anything else.
    profile.entities = {InternalClock(kClock, ConsumerRates()), Input(kStreamingIn, kUsbStreaming, kClock, 2),
                        VolumeUnit(kVolume, kStreamingIn, 2), jack};
    profile.streams = {{kStreamingIn, 1,
                        {WithFeedback(Pcm(0x01, 2, 2, 16), 0x81), WithFeedback(Pcm(0x01, 2, 4, 24), 0x81),
                         WithFeedback(Pcm(0x01, 2, 4, 32), 0x81)}}};
    return profile;
}

AudioProfile DuplexInterface(USHORT productId, const char16_t* product) {
    AudioProfile profile = HighSpeedDevice(productId, product);
    profile.entities = {InternalClock(kClock, DiscreteRates({44100, 48000, 88200, 96000})),
                        Input(kStreamingIn, kUsbStreaming, kClock, 2),
                        VolumeUnit(kVolume, kStreamingIn, 2),
                        Output(kJack, kLineConnector, kVolume, kClock),
                        Input(kLineIn, kLineConnector, kClock, 2),
                        Output(kStreamingOut, kUsbStreaming, kLineIn, kClock)};
    // Endpoint 0x01 is OUT, so the first interface plays back; 0x82 is IN, so AudioDevice makes
    // the second interface capture.
    profile.streams = {{kStreamingIn, 1, {Pcm(0x01, 2, 4, 24)}}, {kStreamingOut, 1, {Pcm(0x82, 2, 4, 24)}}};
    return profile;
}

namespace {

CatalogueEntry HighSpeedAsyncDac() {
    return {"hs-async-dac-2.0",
            "High-speed release 2.0 stereo DAC: asynchronous playback with an explicit feedback endpoint "
            "(16.16 every 8 microframes), 44.1 to 192 kHz, 16/24/32-bit alternate settings, master mute "
            "and volume, headphone jack with a connector control",
            AsyncDac(0x7A01, u"Async DAC")};
}

CatalogueEntry ImplicitFeedbackData() {
    AudioProfile profile = DuplexInterface(0x7A02, u"Duplex Interface");
    // streams[1] is the capture interface; its only alternate is flagged as implicit feedback
    // data, and the playback alternate keeps no feedback endpoint.
    profile.streams[1].alternates[0].implicitFeedbackData = true;
    return {"hs-implicit-data-2.0",
            "High-speed release 2.0 interface, capture and playback on one clock: the capture endpoint "
            "is declared as implicit feedback data, playback has no feedback endpoint",
            profile};
}

CatalogueEntry UnusableFeedback() {
    AudioProfile profile = DuplexInterface(0x7A03, u"Duplex Interface B");
    // bInterval 8: a feedback period of 128 microframes, which hosts do not poll.
    profile.streams[0].alternates[0] = WithFeedback(profile.streams[0].alternates[0], 0x81, 8);
    return {"hs-unusable-feedback-2.0",
            "High-speed release 2.0 interface, capture and playback on one clock; the playback feedback "
            "endpoint's bInterval 8 is beyond what hosts poll, so playback follows the capture stream",
            profile};
}

// Built field by field rather than from HighSpeedDevice, so no serial string is set.
CatalogueEntry FullSpeedAdaptive() {
    AudioProfile profile;
    profile.release = ClassRelease::V1;
    profile.speed = usb::Speed::Full;
    profile.vendorId = kTestVendor;
    profile.productId = 0x7A04;
    profile.manufacturer = u"Virtual Audio Devices";
    profile.product = u"Adaptive Speaker";
    OtherUnit upmix;  // up/down-mix processing
    upmix.kind = OtherUnit::Kind::Processing;
    upmix.id = 0x06;
    upmix.sources = {0x02};
    upmix.code = 0x0001;
    // A clock argument of 0 in every terminal, since release 1 has no clock entities. The signal
    // runs from streaming input 0x01 through volume 0x02 and upmix 0x06 to headphones 0x03, and
    // from microphone 0x04 to streaming output 0x05.
    profile.entities = {Input(0x01, kUsbStreaming, 0, 2), VolumeUnit(0x02, 0x01, 2), upmix,
                        Output(0x03, kHeadphones, 0x06, 0),
                        Input(0x04, kMicrophone, 0, 1, kMono), Output(0x05, kUsbStreaming, 0x04, 0)};
    // With release 1, RateOf reads the endpoint's rate, so these alternates take their rate from
    // the endpoint sampling frequency control.
    StreamAlternate sixteen = Pcm(0x01, 2, 2, 16, SyncType::Adaptive);
    sixteen.rates = {32000, 44100, 48000};
    sixteen.samplingFrequencyControl = true;
    StreamAlternate twentyFour = Pcm(0x01, 2, 3, 24, SyncType::Adaptive);
    twentyFour.continuousRates = RateRange{8000, 48000, 0};
    twentyFour.samplingFrequencyControl = true;
    // Capture lists its rates but offers no sampling frequency control: hosts ask it.
    StreamAlternate microphone = Pcm(0x82, 1, 2, 16, SyncType::Synchronous);
    microphone.rates = {16000, 32000, 44100, 48000};
    profile.streams = {{0x01, 1, {sixteen, twentyFour}}, {0x05, 1, {microphone}}};
    return {"fs-adaptive-1.0",
            "Full-speed release 1.0 speaker and microphone: volume and an up/down-mix processing unit, "
            "adaptive playback with a discrete rate list "
            "(16-bit) and a continuous range (24-bit in 3 bytes), endpoint sampling frequency control, "
            "synchronous mono capture without the control",
            profile};
}

CatalogueEntry DsdDac() {
    AudioProfile profile = HighSpeedDevice(0x7A05, u"DSD DAC");
    profile.entities = {InternalClock(kClock, DiscreteRates({44100, 48000, 88200, 96000, 176400, 192000, 352800,
                                                             384000, 705600, 768000})),
                        Input(kStreamingIn, kUsbStreaming, kClock, 2),
                        Output(kJack, kLineConnector, kStreamingIn, kClock)};
    StreamAlternate dsd = WithFeedback(Pcm(0x01, 2, 4, 32), 0x81);
    // Only the format differs from the first alternate; RawData is what marks this third alternate
    // as DSD.
    dsd.format = SampleFormat::RawData;
    profile.streams = {{kStreamingIn, 1,
                        {WithFeedback(Pcm(0x01, 2, 4, 32), 0x81), WithFeedback(Pcm(0x01, 2, 3, 24), 0x81), dsd}}};
    // Without this flag, StreamModeRequestLocked stalls every vendor stream-mode request.
    profile.streamModeRequest = true;
    return {"hs-dsd-dac-2.0",
            "High-speed release 2.0 output-only DAC, PCM up to 768 kHz and native DSD as 32-bit raw "
            "words at the DSD word rates (DSD64 to DSD512 over 32); answers the vendor stream-mode "
            "request, asynchronous with explicit feedback",
            profile};
}

CatalogueEntry Multichannel() {
    constexpr UCHAR kInternal = 0x28;
    constexpr UCHAR kSpdif = 0x29;
    constexpr UCHAR kSelector = 0x2A;
    constexpr UCHAR kInputDsp = 0x30;
    constexpr UCHAR kMonitorMix = 0x31;
    AudioProfile profile = HighSpeedDevice(0x7A06, u"Eight Channel Interface");
    ClockSource spdif;
    spdif.id = kSpdif;
    spdif.attributes = kExternalClock;
    spdif.frequency = Access::Read;
    spdif.rates = DiscreteRates({44100, 48000, 88200, 96000});
    ClockSelector selector;
    selector.id = kSelector;
    // Pin order follows this list: the internal clock first, then S/PDIF.
    selector.sources = {kInternal, kSpdif};
    OtherUnit dsp;
    dsp.kind = OtherUnit::Kind::Extension;
    dsp.id = kInputDsp;
    dsp.sources = {kLineIn};
    dsp.channels = 8;
    dsp.code = 0x0001;
    // Direct monitoring: the outputs hear the host's playback mixed with the inputs.
    OtherUnit monitor;
    monitor.kind = OtherUnit::Kind::Mixer;
    monitor.id = kMonitorMix;
    monitor.sources = {kVolume, kInputDsp};
    monitor.channels = 8;
    // Both streaming terminals take their clock from the selector, so under release 2 their rate
    // follows whichever pin is selected.
    profile.entities = {InternalClock(kInternal, ConsumerRates()),
                        spdif,
                        selector,
                        Input(kStreamingIn, kUsbStreaming, kSelector, 8, 0xFF),
                        VolumeUnit(kVolume, kStreamingIn, 8),
                        Input(kLineIn, kLineConnector, kSelector, 8, 0xFF),
                        dsp,
                        monitor,
                        Output(kJack, kLineConnector, kMonitorMix, kSelector),
                        Output(kStreamingOut, kUsbStreaming, kInputDsp, kSelector)};
    // The two interfaces mirror each other: 8 channels at 24 bits in 4 bytes, 8 channels at 16
    // bits in 2 bytes, then 2 channels at 24 bits.
    profile.streams = {
        {kStreamingIn, 1,
         {WithFeedback(Pcm(0x01, 8, 4, 24), 0x81), WithFeedback(Pcm(0x01, 8, 2, 16), 0x81),
          WithFeedback(Pcm(0x01, 2, 4, 24), 0x81)}},
        {kStreamingOut, 1, {Pcm(0x82, 8, 4, 24), Pcm(0x82, 8, 2, 16), Pcm(0x82, 2, 4, 24)}}};
    return {"hs-multichannel-2.0",
            "High-speed release 2.0 interface with 8 inputs and 8 outputs, alternate settings of 8 "
            "channels at 24 and 16 bits and of 2 channels; a clock selector between the internal clock "
            "and an S/PDIF input, an extension unit on the input path, a direct-monitoring mixer before "
            "the outputs, explicit playback feedback",
            profile};
}

CatalogueEntry NeverValidClock() {
    AudioProfile profile = AsyncDac(0x7A07, u"Unlocked DAC");
    // entities[0] is AsyncDac's internal clock; with a Never lock, ClockValid fails on every
    // packet, so streaming stays silent while rate requests still succeed.
    std::get<ClockSource>(profile.entities[0]).lock = {ClockLock::Kind::Never, 0};
    return {"hs-clock-never-valid-2.0",
            "The asynchronous DAC whose clock never reports valid (an external clock that is not "
            "connected): rates can be set, streaming stays silent",
            profile};
}

CatalogueEntry SlowLockClock() {
    AudioProfile profile = AsyncDac(0x7A08, u"Slow Lock DAC");
    // A lock after 50 ms keeps ClockValid false for that long after each rate change.
    std::get<ClockSource>(profile.entities[0]).lock = {ClockLock::Kind::AfterMilliseconds, 50};
    return {"hs-slow-lock-2.0",
            "The asynchronous DAC whose clock reports invalid for 50 ms after every rate change",
            profile};
}

}  // namespace

// This order is the catalogue's order, and FindProfile returns the first entry with a matching
// name.
std::vector<CatalogueEntry> ClassCompliantProfiles() {
    return {HighSpeedAsyncDac(), ImplicitFeedbackData(), UnusableFeedback(), FullSpeedAdaptive(),
            DsdDac(),            Multichannel(),         NeverValidClock(),  SlowLockClock()};
}

}  // namespace sim::audio::parts
