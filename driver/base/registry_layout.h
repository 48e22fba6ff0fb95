// Where the driver keeps its settings in the registry, and what an absent value stands for.
// Plain data without kernel types: the driver reads it, and the driver package's INF is
// generated from it, so the package writes exactly the keys and defaults the driver reads.
#pragma once

// Below the driver's service key. Driver entry fails when it cannot open this key.
#define BRK7_PARAMETERS_KEY "Parameters"
#define BRK7_WAVE_FORMAT_VALUE "WaveFormat"

// In each device's hardware key.
#define BRK7_FORCE_AMD_CHIPSET_VALUE "ForceAMDChipset"
#define BRK7_DSD_NATIVE_MODE_VALUE "DSDNativeModeSupported"
#define BRK7_DUMP_CAPTURE_VALUE "gDumpCapture"
#define BRK7_SAMPLE_RATE_VALUE "SampleRate"

// Machine-wide tuning of the transfer pipeline, below HKEY_LOCAL_MACHINE.
#define BRK7_PERFORMANCE_KEY "SOFTWARE\\Brennic\\KR-7 Driver Performance"
#define BRK7_PARAM1_VALUE "param1"
#define BRK7_PARAM2_VALUE "param2"
#define BRK7_PARAM3_VALUE "param3"
#define BRK7_PARAM4_VALUE "param4"

// What an absent value stands for. Two values have no default: without "DSDNativeModeSupported"
// the driver asks the device, and without "gDumpCapture" the driver-wide dump flag stays as an
// earlier device's value set it.
constexpr unsigned kDefaultWaveFormat = 3;  // IEEE float
constexpr unsigned kDefaultForceAmdChipset = 0;
constexpr unsigned kDefaultSampleRate = 44100;
constexpr unsigned kDefaultParam1 = 1;  // playback bus frames per transfer
constexpr unsigned kDefaultParam2 = 8;  // playback transfers in flight
constexpr unsigned kDefaultParam3 = 1;  // capture bus frames per transfer
constexpr unsigned kDefaultParam4 = 8;  // capture transfers in flight

enum class RegistryPlace { kServiceParameters, kDeviceHardwareKey, kPerformanceKey };

struct RegistryDwordDefault {
    RegistryPlace place;
    const char* name;
    unsigned value;
};

// Every REG_DWORD the driver reads that has a default, where it lives and the default.
constexpr RegistryDwordDefault kRegistryDwordDefaults[] = {
    {RegistryPlace::kServiceParameters, BRK7_WAVE_FORMAT_VALUE, kDefaultWaveFormat},
    {RegistryPlace::kDeviceHardwareKey, BRK7_FORCE_AMD_CHIPSET_VALUE, kDefaultForceAmdChipset},
    {RegistryPlace::kDeviceHardwareKey, BRK7_SAMPLE_RATE_VALUE, kDefaultSampleRate},
    {RegistryPlace::kPerformanceKey, BRK7_PARAM1_VALUE, kDefaultParam1},
    {RegistryPlace::kPerformanceKey, BRK7_PARAM2_VALUE, kDefaultParam2},
    {RegistryPlace::kPerformanceKey, BRK7_PARAM3_VALUE, kDefaultParam3},
    {RegistryPlace::kPerformanceKey, BRK7_PARAM4_VALUE, kDefaultParam4},
};
