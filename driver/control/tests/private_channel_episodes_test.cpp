// Whole episodes of a machine's life, seeded: random settings in the registry; one or two devices
// added and started in either order, and one arriving later; several private-channel handles
// sending every request code with random lengths and contents; rate and format changes;
// surprise removal, unplugging, query-remove with cancel or removal, D3 and back; then unload
// with the leak checks. A small model of who owns each device, its rate and the driver-wide
// format predicts what every request answers. A failure names the seed that replays it
// (BRK7_EPISODE_SEED=n); BRK7_EPISODE_SECONDS sets the time spent on new seeds.
#include "channel_fixture.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/pool_allocation.h"
#include "sim/pool_control.h"
#include "sim/portcls_control.h"

namespace channeltest {
namespace {

// Plug picks one of these profiles for each device it plugs, so an episode may use the same
// profile twice under different serials.
const char* const kProfiles[] = {"hs-implicit-data-2.0", "hs-async-dac-2.0", "fs-adaptive-1.0", "hs-multichannel-2.0",
                                 "hs-dsd-dac-2.0"};
// Rates with and without a filter name, supported by some devices and by none.
const ULONG kRates[] = {0, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000, 384000, 12345};
// HasName checks rates against this table. Only these rates get a filter registered under their
// own name; 16000, 22050 and 12345 from kRates are missing here and leave a started device with no
// filter.
const ULONG kNamedRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
// SendRandomRequest spreads codes over this span in steps of 4 and goes one step past it: (0x80 /
// 4 + 2) = 34 choices, so the highest code sent is 0x222084.
constexpr ULONG kFirstCode = 0x222000;
constexpr ULONG kLastCode = 0x222080;

// This is the subdevice name expected for a rate. Rate 0 gives the bare reference, and 44100 gives
// the reference with "_44100" appended. StartAdded and CheckRegistrations compare the registered
// list against exactly this one name.
std::string SubdeviceName(ULONG rate) {
    std::string name = "{13DE0778-6592-4DC4-8702-411E14605AD7}";
    return rate == 0 ? name : name + "_" + std::to_string(rate);
}

// Rate 0, a device without a fixed rate, counts as named because it registers the bare reference.
bool HasName(ULONG rate) {
    return rate == 0 || std::find(std::begin(kNamedRates), std::end(kNamedRates), rate) != std::end(kNamedRates);
}

// This is the model's view of one device. Both flags are needed because a cancelled query-remove
// sets removedFlag without unplugged.
struct DeviceModel {
    std::string profile;
    sim::pnp::DeviceNode* node = nullptr;
    sim::usb::VirtualDevice* usb = nullptr;
    std::u16string path;       // the control path while the interface is enabled
    bool started = false;
    bool removedFlag = false;  // query-remove, removal or surprise removal seen: no new opens
    bool unplugged = false;    // removal or surprise removal: handles only query and unwind
    bool gone = false;         // IRP_MN_REMOVE_DEVICE done
    ULONG rate = 0;            // in effect; 0 for a device without a fixed rate
    size_t registrations = 0;  // registration history length when the device went
};

// What the episodes got done, so that a run that never reached the interesting states shows.
struct Coverage {
    // One Coverage is shared by every episode of a run, so these are totals across seeds.
    unsigned opens = 0;
    unsigned acquires = 0;
    unsigned rateChanges = 0;
    unsigned formatChanges = 0;
    unsigned refusedAfterRemoval = 0;
    unsigned twoDeviceEpisodes = 0;
};

// `device` indexes Episode::m_devices. `acquired` is set only when the driver granted
// IOCTL_ASIO_ACQUIRE on this handle.
struct HandleModel {
    std::unique_ptr<sim::user::File> file;
    size_t device;
    bool acquired = false;
};

// An Episode owns its own bus, PnP manager and handles. m_bus is declared before m_pnp, so the
// manager, and with it the driver's stacks, is destroyed first.
class Episode {
public:
    Episode(unsigned seed, Coverage& coverage) : m_random(seed), m_coverage(coverage) {}

    // This cleanup matters when Run returns early on a failed ASSERT. Handles are closed before
    // any removal, and only devices not already removed are removed, so nothing is removed twice
    // before the unload and its leak checks.
    ~Episode() {
        m_handles.clear();
        for (DeviceModel& device : m_devices) {
            if (!device.gone && device.node->functionalDevice != nullptr) m_pnp.Remove(*device.node);
        }
        if (m_pnp.Loaded()) m_pnp.Unload();
    }

    // The registry is filled before LoadDriver, so DriverEntry reads these settings.
    void Run() {
        sim::registry::Clear();
        const std::string parameters = sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters";
        sim::registry::CreateKey(parameters);
        const ULONG waveFormats[] = {0, 1, 2, 3};
        if (const ULONG format = Pick(waveFormats)) sim::registry::SetDword(parameters, "WaveFormat", format);
        if (Chance(2)) {
            const std::string performance = "\\Registry\\Machine\\SOFTWARE\\Brennic\\KR-7 Driver Performance";
            sim::registry::CreateKey(performance);
            for (const char* name : {"param1", "param2", "param3", "param4"}) {
                if (Chance(2)) sim::registry::SetDword(performance, name, m_random() % 12);
            }
        }
        ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
        m_waveFormat = g_driver.settings->WaveFormat();
        ASSERT_TRUE(m_waveFormat == kSampleTypeIntegerPcm || m_waveFormat == kSampleTypeIeeeFloat);

        // Both devices are plugged and added before either one starts. When `reversed` is set, the
        // second device starts first.
        const size_t first = Plug();
        const size_t second = Chance(2) ? Plug() : first;
        if (second != first) ++m_coverage.twoDeviceEpisodes;
        ASSERT_EQ(m_pnp.AddDevice(*m_devices[first].node), STATUS_SUCCESS);
        if (second != first) {
            ASSERT_EQ(m_pnp.AddDevice(*m_devices[second].node), STATUS_SUCCESS);
        }
        const bool reversed = second != first && Chance(2);
        ASSERT_NO_FATAL_FAILURE(StartAdded(reversed ? second : first));
        if (second != first) {
            ASSERT_NO_FATAL_FAILURE(StartAdded(reversed ? first : second));
        }

        // The registrations are checked after every step, so a stray registration is caught at the
        // step that caused it.
        for (int step = 0; step < 80; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_NO_FATAL_FAILURE(RandomStep());
            ASSERT_NO_FATAL_FAILURE(CheckRegistrations());
        }
        // Handles close first so each Remove can finish. `gone` is then set on every device so
        // that the destructor does not remove any of them again.
        m_handles.clear();
        for (DeviceModel& device : m_devices) {
            if (!device.gone) {
                ASSERT_EQ(m_pnp.Remove(*device.node), STATUS_SUCCESS);
            }
            device.gone = true;
        }
        m_pnp.Unload();  // bug-checks on anything the driver left behind
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
    }

private:
    // The seeded generator makes each pick, so a seed replays the same choices.
    template <typename T, size_t N>
    T Pick(const T (&values)[N]) {
        return values[m_random() % N];
    }
    // This is true about once in `oneIn` calls; Chance(2) is a coin flip.
    bool Chance(unsigned oneIn) { return m_random() % oneIn == 0; }

    // Each device gets serial "EP" followed by its index digit, which is unique while the count
    // stays below ten; case 14 caps it at three. The instance id uses the same index, not the
    // profile's vendor and product.
    size_t Plug() {
        DeviceModel device;
        device.profile = Pick(kProfiles);
        sim::audio::AudioProfile profile = sim::audio::FindProfile(device.profile.c_str())->profile;
        profile.serial = u"EP" + std::u16string(1, char16_t(u'0' + m_devices.size()));
        sim::audio::PluggedAudioDevice plugged = sim::audio::PlugAudioDevice(m_bus, profile);
        m_audio.push_back(plugged.audio);
        device.usb = &plugged.usb;
        const std::string instance = "USB\\VID_1209&PID_7A00\\EP" + std::to_string(m_devices.size());
        device.node = &m_pnp.AdoptPhysicalDevice(m_bus.PhysicalDeviceObject(plugged.usb), instance);
        // Two devices in three get a stored SampleRate from kRates. That may be 0 or a rate no
        // device supports, so the rate in effect is read back from the adapter, not taken from
        // here.
        if (!Chance(3)) sim::registry::SetDword(device.node->hardwareKeyPath, "SampleRate", Pick(kRates));
        // The reply is capped at 2 + 12 + 5 = 19 bytes.
        if (Chance(4)) {
            // A device that answers its clocks' range requests short: the first subrange and part
            // of the second.
            plugged.usb.LimitControlIn(
                [](const sim::usb::SetupPacket& setup) { return setup.bmRequestType == 0xA1 && setup.bRequest == 2; },
                2 + 12 + 5);
        }
        // One device in four stalls the control requests matched by this setup-packet predicate.
        // StartAdded still asserts that the start succeeds.
        if (Chance(4)) {
            plugged.usb.StallControl([](const sim::usb::SetupPacket& setup) {
                return setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == 3 &&
                       (setup.wValue & 0xFF) != 0;
            });
        }
        // The index returned is the device's position in m_devices, which HandleModel::device and
        // QueryRemove rely on.
        m_devices.push_back(std::move(device));
        return m_devices.size() - 1;
    }

    // The rate starts at 1, which is in neither table, so the value recorded is the one the
    // adapter reported.
    void StartAdded(size_t index) {
        DeviceModel& device = m_devices[index];
        SCOPED_TRACE(device.profile);
        ASSERT_EQ(m_pnp.Start(*device.node), STATUS_SUCCESS);
        device.started = true;
        ULONG rate = 1;
        IAudioAdapter* adapter = DeviceExtensionOf(device.node->functionalDevice)->adapter;
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
        device.rate = rate;
        const std::vector<std::string> registered = sim::portcls::RegisteredSubdevices(device.node->functionalDevice);
        // A device whose rate has no name keeps an empty path, so OpenHandle never opens it.
        if (!HasName(rate)) {
            ASSERT_TRUE(registered.empty()) << rate;
            return;  // no filter, so no path for the private channel
        }
        ASSERT_EQ(registered, std::vector<std::string>{SubdeviceName(rate)});
        device.path = FindControlPath(*device.node);
        ASSERT_FALSE(device.path.empty());
    }

    // This matches AsioControlPath without the service check. It lowercases only ASCII A–Z before
    // searching for the reference and returns empty when no interface of the instance has it.
    static std::u16string FindControlPath(const sim::pnp::DeviceNode& node) {
        const std::u16string instanceId(node.instanceId.begin(), node.instanceId.end());
        for (const sim::user::DeviceInterfaceInfo& info : sim::user::PresentInterfaces(KSCATEGORY_AUDIO)) {
            if (info.instanceId != instanceId) continue;
            std::u16string lower = info.path;
            for (char16_t& c : lower) c = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
            const size_t cut = lower.find(kFilterReference);
            if (cut != std::u16string::npos) return lower.substr(0, cut) + u"\\asio";
        }
        return u"";
    }

    // The device's registrations follow its rate while it is there, and stop when it goes.
    void CheckRegistrations() {
        // An unplugged device's history length must stay at the snapshot MarkUnplugged took. A
        // present device must have exactly the one registration named after its current rate.
        for (const DeviceModel& device : m_devices) {
            if (!device.started || device.gone) continue;
            const PDEVICE_OBJECT fdo = device.node->functionalDevice;
            if (device.unplugged) {
                EXPECT_EQ(sim::portcls::RegistrationHistory(fdo).size(), device.registrations)
                    << device.profile << ": registered again after it went";
                continue;
            }
            const std::vector<std::string> registered = sim::portcls::RegisteredSubdevices(fdo);
            if (HasName(device.rate)) {
                ASSERT_EQ(registered, std::vector<std::string>{SubdeviceName(device.rate)}) << device.profile;
            } else {
                ASSERT_TRUE(registered.empty()) << device.profile;
            }
        }
    }

    // The step weights are out of 16. Opens, acquires, rate sets, random requests and rate queries
    // get 2 each (the queries through the default case, value 15). Each other action gets 1.
    // Plugging does nothing once three devices exist.
    void RandomStep() {
        switch (m_random() % 16) {
        case 0:
        case 1:
            return OpenHandle();
        case 2:
            return CloseHandle();
        case 3:
        case 4:
            return SendOnRandomHandle(IOCTL_ASIO_ACQUIRE, {});
        case 5:
            return SendOnRandomHandle(IOCTL_ASIO_RELEASE, {});
        case 6:
        case 7:
            return SendOnRandomHandle(IOCTL_ASIO_SET_SAMPLE_RATE, Value(Pick(kRates)));
        case 8:
            return SendOnRandomHandle(IOCTL_ASIO_SET_WAVE_FORMAT, Value(m_random() % 5));
        case 9:
        case 10:
            return SendRandomRequest();
        case 11:
            return SurpriseRemove();
        case 12:
            return QueryRemove();
        case 13:
            return PowerCycle();
        case 14:
            if (m_devices.size() < 3) {
                const size_t index = Plug();
                ASSERT_EQ(m_pnp.AddDevice(*m_devices[index].node), STATUS_SUCCESS);
                return StartAdded(index);
            }
            return;
        default:
            return SendOnRandomHandle(IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4);
        }
    }

    // Any device can be picked, including removed ones. Opens that fail are not tracked. A
    // cancelled query-remove also leaves removedFlag set, so later opens of that device expect
    // STATUS_DELETE_PENDING.
    void OpenHandle() {
        const size_t index = m_random() % m_devices.size();
        DeviceModel& device = m_devices[index];
        if (device.path.empty() || !device.started) return;
        std::unique_ptr<sim::user::File> file;
        const NTSTATUS status = sim::user::OpenFile(device.path, &file);
        if (device.gone || device.unplugged) {
            EXPECT_NE(status, STATUS_SUCCESS) << "an open of a device that went";
        } else if (device.removedFlag) {
            EXPECT_EQ(status, STATUS_DELETE_PENDING);
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS) << device.profile;
        }
        if (NT_SUCCESS(status)) {
            ++m_coverage.opens;
            m_handles.push_back({std::move(file), index, false});
        }
    }

    // Erasing the entry destroys the File and so closes the handle. Any ownership it held
    // disappears from the model with it.
    void CloseHandle() {
        if (m_handles.empty()) return;
        m_handles.erase(m_handles.begin() + m_random() % m_handles.size());
    }

    HandleModel* RandomHandle() {
        return m_handles.empty() ? nullptr : &m_handles[m_random() % m_handles.size()];
    }

    // Ownership comes only from the handles still open, so closing or erasing the owner frees the
    // device in the model.
    bool DeviceOwned(size_t device) const {
        for (const HandleModel& handle : m_handles) {
            if (handle.device == device && handle.acquired) return true;
        }
        return false;
    }

    // A format change is refused while a device still on the driver's list has an ASIO client.
    bool AnyListedDeviceOwned() const {
        // Devices with removedFlag are skipped, so an owner on a removed device does not block a
        // format change.
        for (size_t i = 0; i < m_devices.size(); ++i) {
            if (!m_devices[i].removedFlag && DeviceOwned(i)) return true;
        }
        return false;
    }

    void SendOnRandomHandle(ULONG code, const Bytes& in, ULONG outLength = 0) {
        if (HandleModel* handle = RandomHandle()) Send(*handle, code, in, outLength);
    }

    void SendRandomRequest() {
        HandleModel* handle = RandomHandle();
        if (handle == nullptr) return;
        // For example, a draw of 33 gives 0x222000 + 132 = 0x222084.
        const ULONG code = kFirstCode + (m_random() % ((kLastCode - kFirstCode) / 4 + 2)) * 4;
        // The input is 0–39 random bytes, and the output buffer is also 0–39 bytes.
        Bytes in(m_random() % 40);
        for (UCHAR& byte : in) byte = UCHAR(m_random());
        Send(*handle, code, in, m_random() % 40);
    }

    // Sends the request and checks its answer against the model, then moves the model on.
    void Send(HandleModel& handle, ULONG code, const Bytes& in, ULONG outLength) {
        // The history length is taken before the request so that a refused rate change can be
        // shown to have left the registrations alone.
        DeviceModel& device = m_devices[handle.device];
        // A value is read only from an input of at least 4 bytes; shorter inputs model as 0.
        const ULONG value = in.size() >= 4 ? ValueAt(in, 0) : 0;
        SCOPED_TRACE(testing::Message() << device.profile << ", code 0x" << std::hex << code << std::dec
                                        << ", in " << in.size() << ", value " << value << ", out " << outLength);
        const size_t history = sim::portcls::RegistrationHistory(device.node->functionalDevice).size();
        const Reply reply = ControlRequest(*handle.file, code, in, outLength);
        const NTSTATUS status = reply.status;
        // No request may report more bytes than the output buffer holds.
        ASSERT_LE(reply.information, outLength);
        switch (code) {
        // The checks run in this order: an unplugged device refuses first, then a second acquire
        // on the same handle, then another handle's ownership.
        case IOCTL_ASIO_ACQUIRE:
            if (device.unplugged) {
                EXPECT_EQ(status, STATUS_DELETE_PENDING);
            } else if (handle.acquired) {
                EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            } else if (DeviceOwned(handle.device)) {
                EXPECT_EQ(status, STATUS_DEVICE_BUSY) << "a second owner";
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                handle.acquired = true;
                ++m_coverage.acquires;
            }
            break;
        case IOCTL_ASIO_RELEASE:
            // The model drops `acquired` whatever the answer, because a refused release means the
            // handle held nothing.
            EXPECT_EQ(status, handle.acquired ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            handle.acquired = false;
            break;
        case IOCTL_ASIO_SET_SAMPLE_RATE:
            // A short input is refused as a parameter error, unless the device is unplugged, which
            // takes precedence.
            if (in.size() < 4) {
                EXPECT_EQ(status, device.unplugged ? STATUS_DELETE_PENDING : STATUS_INVALID_PARAMETER);
            } else if (device.unplugged) {
                EXPECT_EQ(status, STATUS_DELETE_PENDING);
            } else if (NT_SUCCESS(status) && device.rate != 0) {
                EXPECT_TRUE(HasName(value) && value != 0) << "a rate without a filter name was accepted";
                if (value != device.rate) ++m_coverage.rateChanges;
                device.rate = value;
            } else if (!NT_SUCCESS(status)) {
                EXPECT_EQ(sim::portcls::RegistrationHistory(device.node->functionalDevice).size(), history)
                    << "a refused change touched the registration";
            }
            // The stored SampleRate must equal the rate in effect after every request on a present
            // fixed-rate device.
            if (device.rate != 0 && !device.unplugged) {
                EXPECT_EQ(sim::registry::GetDword(device.node->hardwareKeyPath, "SampleRate"), device.rate)
                    << "the stored rate follows the rate in effect";
            }
            break;
        case IOCTL_ASIO_SET_WAVE_FORMAT:
            if (device.unplugged) {
                EXPECT_EQ(status, STATUS_DELETE_PENDING);
            } else if (in.size() < 4 || (value != kSampleTypeIntegerPcm && value != kSampleTypeIeeeFloat)) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            } else if (value == m_waveFormat) {
                EXPECT_EQ(status, STATUS_SUCCESS);
            } else if (AnyListedDeviceOwned()) {
                EXPECT_EQ(status, STATUS_DEVICE_BUSY);
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                m_waveFormat = value;
                ++m_coverage.formatChanges;
            }
            // The driver-wide setting must match the model after every format request, whether it
            // was refused or accepted.
            EXPECT_EQ(g_driver.settings->WaveFormat(), m_waveFormat);
            break;
        case IOCTL_ASIO_GET_SAMPLE_RATE:
            // The status is checked even for an unplugged device, since its handles may still
            // query. Short buffers are not checked.
            if (outLength >= 4) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(ValueAt(reply.bytes, 0), device.rate);
            }
            break;
        case IOCTL_ASIO_GET_WAVE_FORMAT:
            // Only the value is checked here, not the status.
            if (outLength >= 4) {
                EXPECT_EQ(ValueAt(reply.bytes, 0), m_waveFormat);
            }
            break;
        case IOCTL_ASIO_INJECT_CAPTURE_ERROR:
        case IOCTL_ASIO_INJECT_PLAYBACK_ERROR:
        case IOCTL_ASIO_SET_LATENCY_FRAMES:
        case IOCTL_ASIO_SET_FIFO_PREFILL:
            // For these codes the model predicts only the refusal after removal.
            if (device.unplugged) {
                EXPECT_EQ(status, STATUS_DELETE_PENDING);
            }
            break;
        default:
            break;
        }
        // A failed request must leave the reported length at 0.
        if (NT_ERROR(status)) {
            EXPECT_EQ(reply.information, 0u);
        }
        if (device.unplugged && status == STATUS_DELETE_PENDING) ++m_coverage.refusedAfterRemoval;
    }

    // This picks a device at random and may return null even while another device is present; the
    // step then does nothing.
    DeviceModel* RandomPresentDevice() {
        DeviceModel& device = m_devices[m_random() % m_devices.size()];
        return device.started && !device.gone ? &device : nullptr;
    }

    // The history snapshot is taken only the first time, so a Remove after a surprise removal
    // keeps the count from when the device first went.
    void MarkUnplugged(DeviceModel& device) {
        device.removedFlag = true;
        if (!device.unplugged) {
            device.unplugged = true;
            device.registrations = sim::portcls::RegistrationHistory(device.node->functionalDevice).size();
        }
    }

    // Unplugged, then surprise removal; the removal itself follows once its handles are closed.
    void SurpriseRemove() {
        // The USB device is disconnected before the PnP surprise removal. Handles stay open and
        // later get STATUS_DELETE_PENDING; the final Remove happens in QueryRemove or at the end
        // of Run.
        DeviceModel* device = RandomPresentDevice();
        if (device == nullptr || device->unplugged) return;
        device->usb->Disconnect();
        ASSERT_EQ(m_pnp.SurpriseRemove(*device->node), STATUS_SUCCESS);
        MarkUnplugged(*device);
    }

    // The user is asked to let the device go: either they cancel, or the applications close
    // their handles and the device is removed.
    void QueryRemove() {
        // This may return null; then the step does nothing.
        DeviceModel* device = RandomPresentDevice();
        if (device == nullptr) return;
        // The index is needed to find this device's handles.
        const size_t index = size_t(device - m_devices.data());
        // An unplugged device always takes the removal branch, with no query-remove of its own.
        if (device->unplugged || Chance(2)) {
            // Every handle of the device is closed first so that the Remove can complete.
            for (auto handle = m_handles.begin(); handle != m_handles.end();) {
                handle = handle->device == index ? m_handles.erase(handle) : handle + 1;
            }
            if (!device->unplugged) {
                ASSERT_EQ(m_pnp.QueryRemove(*device->node), STATUS_SUCCESS);
            }
            MarkUnplugged(*device);
            ASSERT_EQ(m_pnp.Remove(*device->node), STATUS_SUCCESS);
            device->gone = true;
            return;
        }
        // Cancel branch: removedFlag stays set afterwards, so the model keeps refusing opens.
        ASSERT_EQ(m_pnp.QueryRemove(*device->node), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.CancelRemove(*device->node), STATUS_SUCCESS);
        device->removedFlag = true;
    }

    // The model does not change across D3 and back, so later steps expect the same rate, owners
    // and registrations.
    void PowerCycle() {
        DeviceModel* device = RandomPresentDevice();
        if (device == nullptr || device->unplugged) return;
        ASSERT_EQ(m_pnp.SetDevicePower(*device->node, PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.SetDevicePower(*device->node, PowerDeviceD0), STATUS_SUCCESS);
    }

    // This generator is seeded from the episode seed.
    std::mt19937 m_random;
    Coverage& m_coverage;
    sim::usb::Bus m_bus;  // outlives the driver's device stacks
    sim::pnp::Manager m_pnp{kService};
    // These keep the plugged audio devices alive for the episode.
    std::vector<std::shared_ptr<sim::audio::AudioDevice>> m_audio;
    std::vector<DeviceModel> m_devices;
    std::vector<HandleModel> m_handles;
    // This is the driver-wide format as the model predicts it. Run seeds it from the settings
    // after load.
    ULONG m_waveFormat = 0;
};

// Text that is not a number gives 0 from strtoul.
unsigned EnvironmentValue(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? unsigned(std::strtoul(text, nullptr, 10)) : fallback;
}

// With BRK7_EPISODE_SEED set, only that seed runs. No coverage is checked then, since one episode
// need not reach every state.
TEST(PrivateChannelEpisodes, EveryAnswerMatchesTheModelOfOwnersRatesAndFormat) {
    Coverage coverage;
    if (const char* replay = std::getenv("BRK7_EPISODE_SEED")) {
        const unsigned seed = unsigned(std::strtoul(replay, nullptr, 10));
        SCOPED_TRACE("seed " + std::to_string(seed));
        Episode(seed, coverage).Run();
        return;
    }
    using Clock = std::chrono::steady_clock;
    // The time budget defaults to 10 seconds.
    const auto budget = std::chrono::seconds(EnvironmentValue("BRK7_EPISODE_SECONDS", 10));
    const auto start = Clock::now();
    unsigned episodes = 0;
    // Seeds run in order from 1. At least 20 episodes run, then more until the time budget is
    // spent.
    for (unsigned seed = 1; episodes < 20 || Clock::now() - start < budget; ++seed, ++episodes) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with BRK7_EPISODE_SEED=" + std::to_string(seed) + ")");
        ASSERT_NO_FATAL_FAILURE(Episode(seed, coverage).Run());
        // The run stops at the first failing seed so that the trace names the seed that replays
        // it.
        if (HasFailure()) return;
    }
    printf("%u episodes: %u opens, %u acquires, %u rate changes, %u format changes, %u requests refused after "
           "removal, %u with two devices at start\n",
           episodes, coverage.opens, coverage.acquires, coverage.rateChanges, coverage.formatChanges,
           coverage.refusedAfterRemoval, coverage.twoDeviceEpisodes);
    // The episodes reached the states the model is about.
    EXPECT_GT(coverage.acquires, 0u);
    // A run where no rate ever changed would have left the registration-following checks
    // unexercised.
    EXPECT_GT(coverage.rateChanges, 0u);
    // This shows a format change was accepted at least once.
    EXPECT_GT(coverage.formatChanges, 0u);
    // This shows that requests arrived on handles of a device after it went.
    EXPECT_GT(coverage.refusedAfterRemoval, 0u);
    // This shows that at least one episode started with two devices.
    EXPECT_GT(coverage.twoDeviceEpisodes, 0u);
}

}  // namespace
}  // namespace channeltest
