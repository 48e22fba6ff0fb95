/*
 * Implements the host-facing ASIO calls of the driver object and the device and settings work
 * beneath them. The object moves from kLoaded through init to kInitialized, and createBuffers
 * takes it to kPrepared once CHostBuffers has made the host's halves and prepareDevice has made
 * the kernel's rings; disposeBuffers and the destructor walk back down. The settings mirror
 * (selected device, buffer size index, stored and current rate) is handled under the driver mutex
 * and is refreshed by selectDevice, both at init and when the settings watcher reports a change
 * while no host buffers exist. In DSD format every host rate and sample count is 32 times the
 * device's, and each rate request passes checkRate before setDeviceRate touches the device.
 */
#include "itf_asio_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "common/driver_mutex.h"
#include "common/host_end_rate.h"
#include "common/mutex_lock.h"
#include "control_panel_launch.h"

namespace brk7 {

namespace {

// init copies these into m_errorMessage, where getErrorMessage reads them.
constexpr char kMsgInitializedBefore[] = "ASIO driver was initialized before this time.\n";
constexpr char kMsgNoDevice[] = "No device\n";
constexpr char kMsgNoChannel[] = "No channel\n";
constexpr char kMsgUnsupportedBits[] = "Unsupported bits per sample.\n";

// Capacities of the host's name and message buffers; CopyTerminated keeps at most one byte less
// than each, so a name is cut to 31 characters and a message to 123.
constexpr size_t kDriverNameBytes = 32;
constexpr size_t kErrorMessageBytes = 124;
constexpr long kDriverVersion = 1;
// waitForDevice polls every 100 ms, so a 3000 ms wait makes 31 power checks with 30 sleeps between
// them.
constexpr DWORD kDeviceWaitMs = 3000;
constexpr DWORD kPowerPollMs = 100;

// The host's buffer sizes: index 0 is 16 samples, index n (1 to 128) 32 x n.
constexpr ULONG kLargestSizeIndex = 128;
// Index 0 gives 16 frames and index 128 gives 32 x 128 = 4096, the two ends that prepareDevice
// scales its safety value between.
constexpr ULONG kSmallestFrames = 16;
constexpr ULONG kLargestFrames = 4096;
// One 32-bit host word carries 32 one-bit DSD samples, so DSD rates and buffer sizes are divided
// by this on the way to the device and multiplied on the way back.
constexpr ULONG kDsdBitsPerWord = 32;
// Fill byte for DSD host buffers; PCM buffers are filled with 0.
constexpr BYTE kDsdSilence = 0x96;

constexpr ULONG kPcmRates[] = {32000,  44100,  48000,  88200,  96000,   176400, 192000,
                               352800, 384000, 705600, 768000, 1411200, 1536000};
// Each entry divided by 32 lands on an entry of kPcmRates, e.g. 2822400 / 32 = 88200 and 49152000
// / 32 = 1536000, which checkRate then requires.
constexpr ULONG kDsdRates[] = {2822400, 5644800, 11289600, 22579200, 45158400,
                               3072000, 6144000, 12288000, 24576000, 49152000};

// CreateInstance checks and sets g_instance under this lock, and the destructor clears it, so a
// second object can be made only after the first is destroyed.
std::mutex g_instanceMutex;
CItfAsioDriver* g_instance = nullptr;  // guarded by g_instanceMutex

// Capacity must be at least 1. Example: capacity 32 and a 40-character source copy 31 characters
// and put the terminator at index 31.
void CopyTerminated(char* destination, size_t capacity, const char* source) {
    const size_t length = strnlen(source, capacity - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// Compares exact doubles, so a rate such as 44100.5 is never listed; a listed DSD rate divided by
// 32 gives an exact whole value.
template <size_t N>
bool IsListed(const ULONG (&rates)[N], double rate) {
    for (const ULONG listed : rates) {
        if (double(listed) == rate) return true;
    }
    return false;
}

// Examples: 0 -> 16, 8 -> 256, 128 -> 4096; any index above 128 gives 0, meaning no size is
// offered.
ULONG SizeOfIndex(ULONG index) { return index == 0 ? kSmallestFrames : index <= kLargestSizeIndex ? 32 * index : 0; }

// Whether buffer sizes are offered at a device rate at all.
bool RateAllowsSizes(double deviceRate) {
    // Examples: 32000 (below 44100), 88200 (2 x 44100) and 1411200 (32 x 44100) pass; 50000 fails,
    // so preferredSize reports 0 at that rate.
    return deviceRate < 44100.0 || std::fmod(deviceRate, 44100.0) == 0.0 || std::fmod(deviceRate, 48000.0) == 0.0;
}

}  // namespace

// Returns null both while another object lives and when the allocation fails; the lock spans the
// check and the set so two concurrent calls cannot both create.
INonDelegatingUnknown* CItfAsioDriver::CreateInstance(IUnknown* outer) noexcept {
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance != nullptr) {
        return nullptr;
    }
    g_instance = new (std::nothrow) CItfAsioDriver(outer);
    return g_instance;
}

// The object starts in PCM format; init sets PCM again once it succeeds.
CItfAsioDriver::CItfAsioDriver(IUnknown* outer) noexcept : CUnknown(L"ItfAsioDriver", outer) {
    InitializeCriticalSection(&m_streamLock);
    m_ioFormat.formatType = kASIOPCMFormat;
}

// Unwinds the state ladder from the top; the kPrepared check runs after stop, so it sees whatever
// state stop left. The host-end rate is applied while the driver mutex still exists, since
// releaseResources closes that mutex.
CItfAsioDriver::~CItfAsioDriver() {
    if (m_state != DriverState::kLoaded) {
        if (m_state == DriverState::kRunning || m_state == DriverState::kSuspended) stop();
        if (m_state == DriverState::kPrepared) disposeBuffers();
        {
            const MutexLock lock(m_driverMutex.get());
            ApplyHostEndRate(m_settings, HostEndRule::kDriver);
        }
        reapStreamThread();
        releaseResources();
        m_group.closeAll();
    }
    DeleteCriticalSection(&m_streamLock);
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_instance = nullptr;
}

// The class id doubles as the interface id here; a match hands out the IASIO view with a reference
// added, and anything else goes to CUnknown.
HRESULT CItfAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** out) {
    if (out != nullptr && IsEqualIID(iid, CLSID_Brk7AsioDriver)) {
        *out = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

// What init took, let go in reverse; used by a failed init and by destruction.
void CItfAsioDriver::releaseResources() {
    // The driver mutex handle goes last because the ownership thread and the settings watcher were
    // started with it.
    m_ownership.stop();
    m_stopEvent.reset();
    m_watcher.stop();
    m_settings.close();
    m_driverMutex.reset();
}

// ---- Device and settings ----

ULONG CItfAsioDriver::preferredSize() const {
    // In DSD the size rule is checked at the device rate and the result is scaled back to host
    // samples: DSD 2822400 with index 8 gives 88200 Hz, 256 frames, 8192 samples.
    const double deviceRate = isDsdFormat() ? m_currentRate / kDsdBitsPerWord : m_currentRate;
    const ULONG size = RateAllowsSizes(deviceRate) ? SizeOfIndex(m_bufferSizeIndex) : 0;
    return isDsdFormat() ? size * kDsdBitsPerWord : size;
}

// Writes deviceRate only on success. A DSD rate must be in kDsdRates and its quotient must also
// pass the PCM test, e.g. 2822400 needs 88200 to lie within the open device's range.
bool CItfAsioDriver::checkRate(double rate, ULONG* deviceRate) const {
    double candidate = rate;
    if (isDsdFormat()) {
        if (!IsListed(kDsdRates, rate)) return false;
        candidate = rate / kDsdBitsPerWord;
    }
    if (candidate < double(m_minRate) || candidate > double(m_maxRate) || !IsListed(kPcmRates, candidate)) return false;
    *deviceRate = ULONG(candidate);
    return true;
}

ASIOSampleType CItfAsioDriver::sampleTypeFor() const {
    // DSD needs 32-bit device samples; -1 marks an unsupported combination, which init and
    // kAsioSetIoFormat reject.
    if (isDsdFormat()) return m_bitsPerSample == 32 ? ASIOSampleType(ASIOSTDSDInt8MSB1) : ASIOSampleType(-1);
    if (m_ioFormat.formatType != kASIOPCMFormat) return -1;
    switch (m_bitsPerSample) {
        case 16: return ASIOSTInt16LSB;
        case 24: return ASIOSTInt24LSB;
        case 32: return m_isFloat ? ASIOSTFloat32LSB : ASIOSTInt32LSB;
        default: return -1;
    }
}

// m_samplesPerBuffer counts host samples and m_framesPerBuffer device frames: a DSD size of 8192
// gives 256 frames.
void CItfAsioDriver::recomputeBufferSizes() {
    m_bytesPerSample = m_bitsPerSample / 8;
    const ULONG size = preferredSize();
    m_samplesPerBuffer = size;
    m_framesPerBuffer = isDsdFormat() ? size / kDsdBitsPerWord : size;
    m_deviceBufferFrames = m_framesPerBuffer;
}

void CItfAsioDriver::selectDevice() {
    const MutexLock lock(m_driverMutex.get());
    m_settings.readSelected(m_selectedId);
    // The device list is enumerated again, so the selection is matched against the devices present
    // now.
    m_group.closeAll();
    m_devices.enumerate();
    if (m_devices.size() == 0) {
        // Defaults with no device: index 8 gives 256 frames.
        m_bufferSizeIndex = 8;
        m_numInputs = 0;
        m_numOutputs = 0;
        m_minRate = 0;
        m_selectedId[0] = 0;
        m_bitsPerSample = 32;
        m_isFloat = false;
    } else {
        m_bufferSizeIndex = m_settings.readBufferSizeIndex();
        m_storedRate = m_settings.readSamplingRate();
        m_currentRate = m_storedRate;
        // A stored id that no longer matches any device falls back to the first device, and the
        // choice is written back to the settings.
        if (m_devices.findByInstanceId(m_selectedId) >= m_devices.size()) {
            // wcsncpy leaves no terminator when it truncates, hence the explicit one.
            wcsncpy(m_selectedId, m_devices.at(0)->instanceId, kSelectedChars - 1);
            m_selectedId[kSelectedChars - 1] = 0;
            m_settings.writeSelected(m_selectedId);
        }
        openSelected();
    }
    recomputeBufferSizes();
}

// The wanted rate is clamped into the device's range before setRate: with a range of 44100 to
// 192000, a PCM current rate of 384000 becomes 192000, and 32000 becomes 44100. m_currentRate is
// then rewritten from what was set, times 32 for DSD.
bool CItfAsioDriver::openSelected() {
    const MutexLock lock(m_driverMutex.get());
    m_group.closeAll();
    // Any failure leaves the group closed and both channel counts at 0, which init reports as no
    // channel.
    const auto fail = [this] {
        m_group.closeAll();
        m_numInputs = 0;
        m_numOutputs = 0;
        return false;
    };
    const DEVICE_ENTRY* entry = m_devices.at(m_devices.findByInstanceId(m_selectedId));
    if (entry == nullptr || !m_group.open(*entry)) return fail();
    const std::pair<ULONG, ULONG> range = m_group.rateRange();
    if (range.first == 0 || range.second == 0) return fail();
    m_minRate = range.first;
    m_maxRate = range.second;
    ULONG divisor = 1;
    if (isDsdFormat()) {
        divisor = kDsdBitsPerWord;
        if (m_sampleType != ASIOSTDSDInt8MSB1) return fail();
    }
    const double wanted = m_currentRate / divisor;
    const ULONG rate = wanted < double(range.first) ? range.first : ULONG(std::min(wanted, double(range.second)));
    if (!m_group.setRate(rate)) return fail();
    m_currentRate = double(rate) * divisor;
    m_numInputs = m_group.inputCount();
    m_numOutputs = m_group.outputCount();
    m_bitsPerSample = m_group.bitsPerSample();
    m_isFloat = m_group.isFloat();
    return true;
}

// The ULONG cast truncates any fraction; checkRate only passes whole listed rates.
bool CItfAsioDriver::setDeviceRate(double rate) {
    if (isDsdFormat()) {
        if (m_sampleType != ASIOSTDSDInt8MSB1) return false;
        rate /= kDsdBitsPerWord;
    }
    return ensureOpen() && m_group.setRate(ULONG(rate));
}

// The device is reopened only while no host buffers exist; once they do, a lost device leads to a
// reset request and failure instead.
bool CItfAsioDriver::ensureOpen() {
    if (m_state == DriverState::kLoaded) return false;
    if (m_group.ping()) return true;
    if (m_state == DriverState::kInitialized) return openSelected();
    requestReset(1);
    return false;
}

bool CItfAsioDriver::waitForDevice(DWORD milliseconds) {
    // A failed power query ends the wait at once; otherwise the device is checked again every 100
    // ms until the time is used up.
    for (DWORD waited = 0;; waited += kPowerPollMs) {
        bool on = false;
        if (!m_group.poweredOn(&on)) return false;
        if (on) return true;
        if (waited >= milliseconds) return false;
        Sleep(kPowerPollMs);
    }
}

// The settings watcher's reaction, with the driver mutex held.
void CItfAsioDriver::reactToSettings(const SettingsSnapshot& snapshot) {
    // Runs with the driver mutex held and compares the snapshot with the mirror.
    const bool indexChanged = snapshot.bufferSizeIndex != m_bufferSizeIndex;
    const bool rateChanged = double(snapshot.samplingRate) != m_currentRate;
    const bool selectionChanged = wcsncmp(snapshot.selected, m_selectedId, kSelectedChars) != 0;
    if (!indexChanged && !rateChanged && !selectionChanged) return;
    // While host buffers exist, the device is not reopened under them: only the new index and
    // stored rate are recorded, and the host is asked for a reset. With no buffers, selectDevice
    // rereads everything.
    if (m_callbacks != nullptr) {
        if (indexChanged) m_bufferSizeIndex = snapshot.bufferSizeIndex;
        if (rateChanged) m_storedRate = snapshot.samplingRate;
        requestReset(rateChanged ? 1 : 0);
        return;
    }
    selectDevice();
}

// ---- IASIO ----

ASIOBool CItfAsioDriver::init(void* /*sysHandle*/) {
    // init succeeds once; a second call only sets the message.
    if (m_state != DriverState::kLoaded) {
        CopyTerminated(m_errorMessage, sizeof m_errorMessage, kMsgInitializedBefore);
        return ASIOFalse;
    }
    m_pendingRate = 0;
    m_driverMutex = CreateDriverMutex();
    if (!m_driverMutex) {
        CopyTerminated(m_errorMessage, sizeof m_errorMessage, kMsgNoResources);
        return ASIOFalse;
    }
    // A null message keeps the message already set. The state stays kLoaded, so a later init may
    // try again.
    const auto fail = [this](const char* message) {
        if (message != nullptr) CopyTerminated(m_errorMessage, sizeof m_errorMessage, message);
        releaseResources();
        m_group.closeAll();
        return ASIOFalse;
    };
    // start returns a message on failure and null on success.
    if (const char* error = m_ownership.start(m_driverMutex.get(), &CItfAsioDriver::windowProc, this)) return fail(error);
    if (!m_settings.create()) return fail(kMsgNoResources);
    selectDevice();
    if (m_devices.size() == 0) return fail(kMsgNoDevice);
    if (m_numInputs == 0 && m_numOutputs == 0) return fail(kMsgNoChannel);
    // The format is still PCM here, because future rejects every call before init succeeds.
    m_sampleType = sampleTypeFor();
    if (m_sampleType < 0) return fail(kMsgUnsupportedBits);
    // A manual-reset event that starts unsignalled.
    m_stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_stopEvent ||
        !m_watcher.start(m_settings, m_driverMutex.get(), [this](const SettingsSnapshot& s) { reactToSettings(s); }))
        return fail(nullptr);
    m_state = DriverState::kInitialized;
    m_ioFormat.formatType = kASIOPCMFormat;
    // DSD capability is read once, here; kAsioCanDoIoFormat and kAsioSetIoFormat consult it
    // without asking the device.
    m_dsdCapable = m_group.dsdSupported();
    return ASIOTrue;
}

void CItfAsioDriver::getDriverName(char* name) {
    if (name != nullptr) CopyTerminated(name, kDriverNameBytes, kDriverName);
}

long CItfAsioDriver::getDriverVersion() { return kDriverVersion; }

void CItfAsioDriver::getErrorMessage(char* text) {
    if (text != nullptr) CopyTerminated(text, kErrorMessageBytes, m_errorMessage);
}

// The counts are read from the open group rather than from the mirror.
ASIOError CItfAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (numInputChannels == nullptr || numOutputChannels == nullptr) return ASE_InvalidParameter;
    const MutexLock lock(m_driverMutex.get());
    *numInputChannels = long(m_group.inputCount());
    *numOutputChannels = long(m_group.outputCount());
    return *numInputChannels == 0 && *numOutputChannels == 0 ? ASE_NotPresent : ASE_OK;
}

ASIOError CItfAsioDriver::getLatencies(long* inputLatency, long* outputLatency) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (inputLatency == nullptr || outputLatency == nullptr) return ASE_InvalidParameter;
    const MutexLock lock(m_driverMutex.get());
    // Before buffers exist, latency is asked for the size that would be offered; afterwards, for
    // the frames the buffers were made with.
    const bool buffersExist = m_state != DriverState::kInitialized;
    const ULONG frames = buffersExist ? m_framesPerBuffer : preferredSize();
    ULONG input = 0;
    ULONG output = 0;
    if (!m_group.latencies(frames, &input, &output)) return ASE_NotPresent;
    *inputLatency = long(input);
    *outputLatency = long(output);
    return ASE_OK;
}

ASIOError CItfAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSizeOut, long* granularity) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (minSize == nullptr || maxSize == nullptr || preferredSizeOut == nullptr || granularity == nullptr)
        return ASE_InvalidParameter;
    const MutexLock lock(m_driverMutex.get());
    // Only one size is offered, so minimum, maximum and preferred match and granularity is 0; the
    // size is 0 at a rate RateAllowsSizes refuses.
    const long size = long(preferredSize());
    *minSize = size;
    *maxSize = size;
    *preferredSizeOut = size;
    *granularity = 0;
    return ASE_OK;
}

ASIOError CItfAsioDriver::canSampleRate(ASIOSampleRate sampleRate) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    const MutexLock lock(m_driverMutex.get());
    ULONG deviceRate = 0;
    // Only the lists and the device's range are checked; the device is not touched.
    return checkRate(sampleRate, &deviceRate) ? ASE_OK : ASE_NoClock;
}

ASIOError CItfAsioDriver::getSampleRate(ASIOSampleRate* sampleRate) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (sampleRate == nullptr) return ASE_InvalidParameter;
    const MutexLock lock(m_driverMutex.get());
    *sampleRate = m_pendingRate > 0 && m_pendingRate != m_currentRate ? m_pendingRate : m_currentRate;
    return ASE_OK;
}

ASIOError CItfAsioDriver::setSampleRate(ASIOSampleRate sampleRate) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (sampleRate == 0) return ASE_InvalidMode;
    // The wait happens before the driver mutex is taken, so the mutex is not held while polling.
    if (!waitForDevice(kDeviceWaitMs)) return ASE_NotPresent;
    const MutexLock lock(m_driverMutex.get());
    ULONG deviceRate = 0;
    if (!checkRate(sampleRate, &deviceRate)) return ASE_NoClock;
    // Nothing is done only when both the current and the stored rate already match: with current
    // 48000 and stored 44100, a request for 48000 still goes through.
    if (sampleRate == m_currentRate && m_currentRate == double(m_storedRate)) return ASE_OK;
    if (m_state == DriverState::kRunning) {
        // While streaming, the new rate is stored first; a failure below writes the old rate back
        // and asks for a reset.
        m_settings.writeSamplingRate(DWORD(sampleRate));
        m_storedRate = DWORD(sampleRate);
        m_pendingRate = sampleRate;
        stop();
        // The kernel's rings are made for the rate they were prepared at and start only at it:
        // they are made again for the new rate, for the host's buffers as they are (their size
        // is the host's, whatever the preferred size at the new rate).
        m_group.unprepare();
        if (!setDeviceRate(sampleRate) || !prepareDevice(sampleRate)) {
            requestReset(1);
            m_settings.writeSamplingRate(DWORD(m_currentRate));
            m_storedRate = DWORD(m_currentRate);
            m_pendingRate = 0;
            return ASE_NotPresent;
        }
        m_currentRate = sampleRate;
        noteRateInTimeInfo();
        return start();
    }
    // Without a running stream, the device rate is set directly; prepared buffers get a reset
    // request, since their rings were made for the old rate.
    if (!setDeviceRate(sampleRate)) return ASE_HWMalfunction;
    if (m_state == DriverState::kPrepared) requestReset(1);
    m_settings.writeSamplingRate(DWORD(sampleRate));
    m_storedRate = DWORD(sampleRate);
    m_currentRate = sampleRate;
    noteRateInTimeInfo();
    recomputeBufferSizes();
    return ASE_OK;
}

// With no stream running. A host that reads the rate from the time info sees the new one, and
// the first switch after the change tells it that the rate changed.
void CItfAsioDriver::noteRateInTimeInfo() {
    // The flag is set only in createBuffers when the host uses time info.
    if ((m_asioTime.timeInfo.flags & kSampleRateValid) == 0) return;  // no time info in use
    m_asioTime.timeInfo.sampleRate = m_currentRate;
    m_asioTime.timeInfo.flags |= kSampleRateChanged;
}

ASIOError CItfAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (clocks == nullptr || numSources == nullptr) return ASE_InvalidParameter;
    *clocks = ASIOClockSource{};
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    CopyTerminated(clocks->name, sizeof clocks->name, "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CItfAsioDriver::setClockSource(long reference) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    // Only the single internal source, index 0, exists.
    if (reference != 0) return ASE_NotPresent;
    m_asioTime.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

ASIOError CItfAsioDriver::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (samplePosition == nullptr || timeStamp == nullptr) return ASE_InvalidParameter;
    // Splits the double position into 32-bit halves, e.g. 5000000000 gives hi 1 and lo 705032704.
    // The fields are read without a lock.
    constexpr double kHalf = 4294967296.0;
    const double position = m_samplePosition;
    const double high = position >= kHalf ? std::floor(position / kHalf) : 0.0;
    samplePosition->hi = static_cast<unsigned long>(high);
    samplePosition->lo = static_cast<unsigned long>(position - high * kHalf);
    *timeStamp = m_systemTime;
    return ASE_OK;
}

ASIOError CItfAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (info == nullptr) return ASE_InvalidParameter;
    const MutexLock lock(m_driverMutex.get());
    const bool input = info->isInput != ASIOFalse;
    // Negative or too-large indices are rejected against the mirror's counts for the given
    // direction.
    if (info->channel < 0 || ULONG(info->channel) >= (input ? m_numInputs : m_numOutputs))
        return ASE_InvalidParameter;
    const ULONG channel = ULONG(info->channel);
    info->type = m_sampleType;
    info->channelGroup = 0;
    const bool used = input ? m_hostBuffers.inputUsed(channel) : m_hostBuffers.outputUsed(channel);
    // A channel counts as active only while host buffers exist and it was among those given to
    // createBuffers.
    info->isActive = m_state != DriverState::kInitialized && used ? ASIOTrue : ASIOFalse;
    if (!m_group.channelName(input ? Direction::kInput : Direction::kOutput, channel, info->name)) info->name[0] = 0;
    return ASE_OK;
}

ASIOError CItfAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                        ASIOCallbacks* callbacks) {
    // The order matters: the device wait comes before the driver mutex, the rate is applied before
    // the size is checked, and the host's halves come before the rings that use their sizes. A
    // pending reset reason refuses new buffers until disposeLocked clears it.
    if (m_state != DriverState::kInitialized) return ASE_NotPresent;
    if (!waitForDevice(kDeviceWaitMs)) return ASE_NotPresent;
    const MutexLock lock(m_driverMutex.get());
    if (!ensureOpen()) return ASE_NotPresent;
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels <= 0 ||
        ULONG(numChannels) > m_numInputs + m_numOutputs || m_resetReason != 0)
        return ASE_InvalidParameter;
    // A stored rate changed meanwhile (e.g. stored 48000, current 44100) goes through
    // setSampleRate, which writes the current rate back to the settings.
    if (m_currentRate == double(m_storedRate)) {
        if (!setDeviceRate(m_currentRate)) return ASE_NoClock;
    } else {
        const ASIOError applied = setSampleRate(m_currentRate);
        if (applied != ASE_OK) return applied;
    }
    if (bufferSize <= 0) return ASE_InvalidParameter;
    ULONG frames = ULONG(bufferSize);
    if (isDsdFormat()) {
        // In DSD the host size must be whole 32-sample words: 8192 gives 256 frames, while 8200 is
        // refused.
        if (frames % kDsdBitsPerWord != 0) return ASE_InvalidParameter;  // invalid buffer size
        frames /= kDsdBitsPerWord;
    }
    m_framesPerBuffer = frames;
    m_samplesPerBuffer = ULONG(bufferSize);
    m_deviceBufferFrames = frames;
    m_pendingRate = 0;

    const BYTE silence = isDsdFormat() ? kDsdSilence : 0;
    // Each half holds frames x bytes per sample, e.g. 256 x 4 = 1024 bytes.
    switch (m_hostBuffers.make(bufferInfos, numChannels, m_numInputs, m_numOutputs, frames * m_bytesPerSample, silence,
                               m_group)) {
        case CHostBuffers::kBadChannel: return ASE_InvalidParameter;
        case CHostBuffers::kNoMemory: return ASE_NoMemory;
        case CHostBuffers::kMade: break;
    }
    // Failed rings free the host's halves, leaving the state at kInitialized.
    if (!prepareDevice(m_currentRate)) {
        m_hostBuffers.free();
        return ASE_HWMalfunction;
    }
    m_callbacks = callbacks;
    // Hosts answering an engine version below 2 have m_outputReadySeen cleared; any other host
    // leaves it as it was.
    if (callbacks->asioMessage != nullptr && callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2)
        m_outputReadySeen = false;
    // Time info is used only when the host both says it supports it and supplies the callback.
    m_timeInfoMode = callbacks->asioMessage != nullptr &&
                     callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0 &&
                     callbacks->bufferSwitchTimeInfo != nullptr;
    if (m_timeInfoMode) {
        m_asioTime = ASIOTime{};
        m_asioTime.timeInfo.speed = 1.0;
        m_asioTime.timeInfo.sampleRate = m_currentRate;
        m_asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        m_asioTime.timeCode.speed = 1.0;
        m_asioTime.timeCode.flags = kTcValid | kTcRunning;
    }
    m_state = DriverState::kPrepared;
    return ASE_OK;
}

// The kernel's rings for the host's buffers at `rate`, with enough staging buffers to cover at
// least 2 ms.
bool CItfAsioDriver::prepareDevice(double rate) {
    const ULONG frames = m_framesPerBuffer;
    const ULONG deviceRate = ULONG(rate);
    // Ceiling of 2 ms of frames over the buffer size, with at least 2 slots: 44100 Hz at 16 frames
    // gives ceil(88200 / 16000) = 6, and 48000 Hz at 256 frames gives 2.
    m_ringSlots = std::max<ULONG>(2, (1000 * frames + 2 * deviceRate - 1) / (1000 * frames));
    const bool floatSamples = m_sampleType == ASIOSTFloat32LSB;
    // Scales linearly from 0 at 16 frames to 100 at 4096: 256 frames give 240 x 100 / 4080 = 5.
    const ULONG safety = frames > kSmallestFrames ? (frames - kSmallestFrames) * 100 / (kLargestFrames - kSmallestFrames) : 0;
    return m_group.prepare(m_ringSlots, m_deviceBufferFrames, m_bytesPerSample, m_numInputs != 0, m_numOutputs != 0,
                           safety, isDsdFormat(), USHORT(floatSamples ? 3 : 1));
}

// Expects the driver mutex held. Clearing m_resetReason lets the next createBuffers pass its
// check.
void CItfAsioDriver::disposeLocked() {
    m_callbacks = nullptr;
    m_hostBuffers.free();
    m_timeInfoMode = false;
    m_asioTime = ASIOTime{};
    m_resetReason = 0;
    m_group.unprepare();
    m_state = DriverState::kInitialized;
}

ASIOError CItfAsioDriver::disposeBuffers() {
    if (m_state != DriverState::kPrepared) return ASE_NotPresent;
    // The streaming thread is reaped before the driver mutex is taken, keeping to the lock order
    // in the class header.
    reapStreamThread();
    const MutexLock lock(m_driverMutex.get());
    disposeLocked();
    return ASE_OK;
}

ASIOError CItfAsioDriver::controlPanel() {
    // The host learns nothing from a failed start: the answer is the same either way.
    LaunchControlPanel();
    return ASE_OK;
}

ASIOError CItfAsioDriver::future(long selector, void* opt) {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    switch (selector) {
        // Toggles only the flag; the selector needs no lock.
        case kAsioEnableTimeCodeRead: m_timeCodeRead = true; return ASE_SUCCESS;
        case kAsioDisableTimeCodeRead: m_timeCodeRead = false; return ASE_SUCCESS;
        case kAsioSetInputMonitor:
        case kAsioCanInputMonitor: return ASE_NotPresent;
        case kAsioCanTimeInfo:
        case kAsioCanTimeCode: return ASE_SUCCESS;
        case kAsioGetIoFormat: {
            if (opt == nullptr) return ASE_InvalidParameter;
            const MutexLock lock(m_driverMutex.get());
            memcpy(opt, &m_ioFormat, sizeof m_ioFormat);
            return ASE_SUCCESS;
        }
        case kAsioCanDoIoFormat: {
            if (opt == nullptr) return ASE_InvalidParameter;
            // Reads m_dsdCapable without the lock; init sets it once.
            const long type = static_cast<const ASIOIoFormat*>(opt)->formatType;
            return type == kASIOPCMFormat || (type == kASIODSDFormat && m_dsdCapable != 0) ? ASE_SUCCESS
                                                                                             : ASE_InvalidParameter;
        }
        case kAsioSetIoFormat: {
            if (opt == nullptr) return ASE_InvalidParameter;
            const MutexLock lock(m_driverMutex.get());
            const ASIOIoFormat* format = static_cast<const ASIOIoFormat*>(opt);
            if ((format->formatType != kASIOPCMFormat && format->formatType != kASIODSDFormat) ||
                (format->formatType == kASIODSDFormat && m_dsdCapable == 0))
                return ASE_InvalidParameter;
            // The previous type is kept so that a reset is asked for only when the type itself
            // changed.
            const long previous = m_ioFormat.formatType;
            memcpy(&m_ioFormat, format, sizeof m_ioFormat);
            m_sampleType = sampleTypeFor();
            if (m_sampleType < 0) return ASE_InvalidParameter;
            // Once the host's buffers exist, the per-buffer sizes stay those they were made with:
            // the buffer switch copies that many frames into and out of them. A new format type
            // takes effect when the host makes its buffers again, which the reset asks for.
            const bool buffersExist = m_state == DriverState::kPrepared || m_state == DriverState::kRunning ||
                                      m_state == DriverState::kSuspended;
            if (!buffersExist) recomputeBufferSizes();
            if (buffersExist && previous != m_ioFormat.formatType) requestReset(1);
            return ASE_SUCCESS;
        }
        // Any selector not listed above is refused.
        default: return ASE_InvalidParameter;
    }
}

}  // namespace brk7
