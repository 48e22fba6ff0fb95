#include "itf_asio_driver.h"

#include "control_panel_launch.h"

#include <cstring>
#include <new>
#include <mutex>

namespace brk7 {

namespace {

// NOT YET BUILT: device access. Until the driver can reach a device, init refuses with
// "No device\n" and the object stays in its loaded state, where every operation that needs an
// initialised driver answers ASE_NotPresent. This is the one place that decides it.
constexpr char kMsgNoDevice[] = "No device\n";
constexpr ASIOError kNeedsInitializedDriver = ASE_NotPresent;

constexpr size_t kDriverNameBytes = 32;
constexpr size_t kErrorMessageBytes = 124;
constexpr long kDriverVersion = 1;

std::mutex g_instanceMutex;
CItfAsioDriver* g_instance = nullptr;  // guarded by g_instanceMutex

void CopyTerminated(char* destination, size_t capacity, const char* source) {
    const size_t length = strnlen(source, capacity - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

}  // namespace

INonDelegatingUnknown* CItfAsioDriver::CreateInstance(IUnknown* outer) noexcept {
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance != nullptr) {
        return nullptr;
    }
    g_instance = new (std::nothrow) CItfAsioDriver(outer);
    return g_instance;
}

CItfAsioDriver::CItfAsioDriver(IUnknown* outer) noexcept : CUnknown(L"ItfAsioDriver", outer) {}

CItfAsioDriver::~CItfAsioDriver() {
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_instance = nullptr;
}

HRESULT CItfAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** out) {
    if (out != nullptr && IsEqualIID(iid, CLSID_Brk7AsioDriver)) {
        *out = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

ASIOBool CItfAsioDriver::init(void* /*sysHandle*/) {
    CopyTerminated(m_errorMessage, sizeof(m_errorMessage), kMsgNoDevice);
    return ASIOFalse;
}

void CItfAsioDriver::getDriverName(char* name) {
    if (name != nullptr) {
        CopyTerminated(name, kDriverNameBytes, kDriverName);
    }
}

long CItfAsioDriver::getDriverVersion() {
    return kDriverVersion;
}

void CItfAsioDriver::getErrorMessage(char* text) {
    if (text != nullptr) {
        CopyTerminated(text, kErrorMessageBytes, m_errorMessage);
    }
}

ASIOError CItfAsioDriver::controlPanel() {
    // The host learns nothing from a failed start: the answer is the same either way.
    LaunchControlPanel();
    return ASE_OK;
}

ASIOError CItfAsioDriver::outputReady() {
    // Sends output early only while running; otherwise there is nothing to do.
    return ASE_OK;
}

ASIOError CItfAsioDriver::start() { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::stop() { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getChannels(long*, long*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getLatencies(long*, long*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getBufferSize(long*, long*, long*, long*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::canSampleRate(ASIOSampleRate) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getSampleRate(ASIOSampleRate*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::setSampleRate(ASIOSampleRate) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getClockSources(ASIOClockSource*, long*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::setClockSource(long) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::getChannelInfo(ASIOChannelInfo*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*) { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::disposeBuffers() { return kNeedsInitializedDriver; }
ASIOError CItfAsioDriver::future(long, void*) { return kNeedsInitializedDriver; }

}  // namespace brk7
