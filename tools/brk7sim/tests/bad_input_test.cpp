// Broken descriptor files: each gets a clear message and a failing exit status, never a crash or
// a read outside the file (this suite also runs under AddressSanitizer). Files whose framing is
// sound reach the driver, which refuses what it cannot use, with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "command_line.h"
#include "device_inspection.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

namespace brk7sim {
namespace {

struct CorpusCase {
    const char* file;
    int exitCode;
    const char* message;  // in the error output, or in the report's reason for a refusal
};

// Every file of the fuzzer's regression corpus, named after what it breaks.
const CorpusCase kCorpusCases[] = {
    {"truncated-device-descriptor.bin", kExitBadInput, "truncated: 10 bytes, the device descriptor alone needs 18"},
    {"no-configuration.bin", kExitBadInput, "no configuration descriptor after the device descriptor"},
    {"truncated-configuration-header.bin", kExitBadInput, "has 5 of its 9 bytes"},
    {"total-length-beyond-file.bin", kExitBadInput, "wTotalLength 200 of the configuration at offset 18 claims more"},
    {"total-length-below-header.bin", kExitBadInput, "is shorter than its own descriptor"},
    {"zero-blength.bin", kExitBadInput, "zero bLength at offset 36"},
    {"blength-past-end.bin", kExitBadInput, "the descriptor at offset 45 (bLength 40) runs past the end"},
    {"audio-header-overruns-interface.bin", kExitRefused, "audio control header claims 200 bytes"},
};

TEST(BadInput, RegressionCorpus) {
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(BRK7SIM_CORPUS_DIR)) {
        ++files;
        const std::string name = item.path().filename().string();
        const CorpusCase* found = nullptr;
        for (const CorpusCase& row : kCorpusCases) {
            if (name == row.file) found = &row;
        }
        ASSERT_NE(found, nullptr) << name << " has no expected outcome";
        std::ostringstream out;
        std::ostringstream err;
        const int exitCode = RunCommand({"inspect", item.path().string()}, out, err);
        EXPECT_EQ(exitCode, found->exitCode) << name;
        const std::string& text = exitCode == kExitBadInput ? err.str() : out.str();
        EXPECT_NE(text.find(found->message), std::string::npos) << name << ": " << text;
    }
    EXPECT_EQ(files, std::size(kCorpusCases));
}

// A real device's file (the asynchronous DAC: device descriptor, then one configuration set),
// broken in one place each.
struct Damage {
    const char* what;
    std::function<void(std::vector<UCHAR>&)> apply;
    const char* message;
};

constexpr size_t kConfigurationOffset = 18;
// The audio control interface descriptor follows the configuration descriptor and, for
// release 2.0, the interface association descriptor (8 bytes).
constexpr size_t kControlInterfaceOffset = kConfigurationOffset + 9 + 8;

const Damage kDamages[] = {
    {"file cut inside the configuration set", [](std::vector<UCHAR>& b) { b.resize(b.size() - 7); },
     "claims more than the"},
    {"file cut inside the device descriptor", [](std::vector<UCHAR>& b) { b.resize(17); }, "truncated: 17 bytes"},
    {"wTotalLength larger than the file",
     [](std::vector<UCHAR>& b) { b[kConfigurationOffset + 3] = 0xFF; }, "wTotalLength"},
    {"zero bLength of the audio control interface",
     [](std::vector<UCHAR>& b) { b[kControlInterfaceOffset] = 0; }, "zero bLength at offset 35"},
    {"bLength 1 of the audio control interface",
     [](std::vector<UCHAR>& b) { b[kControlInterfaceOffset] = 1; }, "bLength 1 at offset 35"},
    {"last descriptor's bLength past the end", [](std::vector<UCHAR>& b) { b[b.size() - 7] = 0xFF; },
     "runs past the end of its configuration set"},
    {"first descriptor not a device descriptor", [](std::vector<UCHAR>& b) { b[1] = 2; },
     "no device descriptor at the start"},
    {"garbage after the configuration set", [](std::vector<UCHAR>& b) { b.insert(b.end(), {7, 5, 0x81}); },
     "has 3 of its 9 bytes"},
};

TEST(BadInput, DamagedDeviceFiles) {
    const std::vector<UCHAR> intact =
        sim::audio::SysfsDescriptors(sim::audio::FindProfile("hs-async-dac-2.0")->profile);
    ASSERT_TRUE(std::holds_alternative<DeviceReport>(InspectBlob(intact, {})));
    ASSERT_EQ(intact[kControlInterfaceOffset + 1], 4) << "the interface descriptor moved";
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        std::vector<UCHAR> blob = intact;
        damage.apply(blob);
        const BlobInspection inspection = InspectBlob(blob, {});
        const std::string* problem = std::get_if<std::string>(&inspection);
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(problem->find(damage.message), std::string::npos) << *problem;
    }
}

// Framing intact, audio descriptors broken: the driver refuses and says why; the report keeps
// the device's identity.
TEST(BadInput, DriverRefusalNamesStatusAndReason) {
    std::vector<UCHAR> blob = sim::audio::SysfsDescriptors(sim::audio::FindProfile("hs-async-dac-2.0")->profile);
    // The audio control header follows the interface descriptor; its bcdADC becomes 2.0 with a
    // header of release 1.0's length, too short for release 2.0's wTotalLength.
    const size_t header = kControlInterfaceOffset + 9;
    ASSERT_EQ(blob[header + 1], 0x24);
    ASSERT_EQ(blob[header + 2], 1);
    blob[header] = 7;
    blob.erase(blob.begin() + header + 7, blob.begin() + header + 9);
    const USHORT total = USHORT(blob[kConfigurationOffset + 2] | blob[kConfigurationOffset + 3] << 8) - 2;
    blob[kConfigurationOffset + 2] = UCHAR(total);
    blob[kConfigurationOffset + 3] = UCHAR(total >> 8);
    const BlobInspection inspection = InspectBlob(blob, {});
    const DeviceReport* report = std::get_if<DeviceReport>(&inspection);
    ASSERT_NE(report, nullptr) << std::get<std::string>(inspection);
    EXPECT_EQ(report->result, "STATUS_NOT_SUPPORTED");
    EXPECT_NE(report->reason.find("Initialize failed with STATUS_NOT_SUPPORTED"), std::string::npos)
        << report->reason;
    EXPECT_FALSE(report->audio.has_value());
    EXPECT_EQ(report->idVendor, 0x1209u);
    EXPECT_EQ(report->idProduct, 0x7A01u);
}

TEST(BadInput, UnreadableFiles) {
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {testing::TempDir() + "brk7sim-no-such-file.bin", "cannot open the file"},
        {testing::TempDir(), "cannot read the file"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunCommand({"inspect", c.path}, out, err), kExitBadInput) << c.path;
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_TRUE(out.str().empty());
    }
}

}  // namespace
}  // namespace brk7sim
