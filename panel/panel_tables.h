// The entries of the panel's three lists: their texts, leading blanks included, and
// the values they stand for.
#pragma once

#include <windows.h>

#include <cstddef>
#include <iterator>

namespace brk7::panel {

struct BufferSizeEntry {
    const wchar_t* text;
    DWORD storedIndex;  // the "buffer_size_index" form: size / 32, 16 samples stored as 0
};
inline constexpr BufferSizeEntry kBufferSizes[] = {
    {L"  16 samples", 0},   {L"  32 samples", 1},   {L"  64 samples", 2},    {L"  128 samples", 4},
    {L"  256 samples", 8},  {L"  512 samples", 16}, {L"  1024 samples", 32}, {L"  2048 samples", 64},
};

struct RateEntry {
    DWORD hertz;
    const wchar_t* text;
};
// Ascending; the ones a device's range selects are offered for choosing.
inline constexpr RateEntry kPcmRates[] = {
    {32000, L"  32 kHz"},     {44100, L"  44.1 kHz"},   {48000, L"  48 kHz"},   {88200, L"  88.2 kHz"},
    {96000, L"  96 kHz"},     {176400, L"  176.4 kHz"}, {192000, L"  192 kHz"}, {352800, L"  352.8 kHz"},
    {384000, L"  384 kHz"},   {705600, L" 705.6 kHz"},  {768000, L" 768 kHz"},
};
// Shown only while a host runs at one of them; never offered for choosing.
inline constexpr RateEntry kDsdRates[] = {
    {2822400, L"2.8224MHz"},   {3072000, L"3.0720MHz"},   {5644800, L"5.6448MHz"},   {6144000, L"6.1440MHz"},
    {11289600, L"11.2896MHz"}, {12288000, L"12.2880MHz"}, {22579200, L"22.5792MHz"}, {24576000, L"24.5760MHz"},
};
inline constexpr size_t kMaxRateItems = std::size(kPcmRates) + std::size(kDsdRates);

struct FormatEntry {
    const wchar_t* text;
    DWORD sampleType;  // BRK7_SAMPLE_TYPE_*
};
inline constexpr FormatEntry kFormats[] = {{L"  32-bit Float", 3}, {L"  24-bit", 1}};

bool IsDsdRate(DWORD hertz) noexcept;
// The list index of a stored buffer-size index; -1 when it is not in the table.
int BufferSizeEntryOf(DWORD storedIndex) noexcept;
// The list index of a driver sample type; -1 for none.
int FormatEntryOf(DWORD sampleType) noexcept;

// The largest "buffer_size_index" the panel keeps: 128 (4096 samples); larger values have no
// buffer size for the ASIO driver and are written back as 128.
inline constexpr DWORD kMaxBufferSizeIndex = 128;

}  // namespace brk7::panel
