// Every sample rate the system knows, with its family and whether it is a DSD bit rate: one
// table for the kernel driver, the ASIO driver and the control panel.
#pragma once

#include <stdint.h>

enum Brk7RateFamily { kRateFamily32000 = 0, kRateFamily44100 = 1, kRateFamily48000 = 2 };

typedef struct Brk7SampleRate {
    uint32_t hertz;   // PCM: frames per second; DSD: bits per second and channel
    uint8_t family;   // Brk7RateFamily
    uint8_t dsd;      // 1 for a DSD bit rate: it travels as 32-bit frames at hertz / 32
} Brk7SampleRate;

static const Brk7SampleRate kBrk7SampleRates[] = {
    {32000, kRateFamily32000, 0},   {44100, kRateFamily44100, 0},   {48000, kRateFamily48000, 0},
    {88200, kRateFamily44100, 0},   {96000, kRateFamily48000, 0},   {176400, kRateFamily44100, 0},
    {192000, kRateFamily48000, 0},  {352800, kRateFamily44100, 0},  {384000, kRateFamily48000, 0},
    {705600, kRateFamily44100, 0},  {768000, kRateFamily48000, 0},  {2822400, kRateFamily44100, 1},
    {3072000, kRateFamily48000, 1}, {5644800, kRateFamily44100, 1}, {6144000, kRateFamily48000, 1},
    {11289600, kRateFamily44100, 1}, {12288000, kRateFamily48000, 1}, {22579200, kRateFamily44100, 1},
    {24576000, kRateFamily48000, 1},
};

// DSD bits per 32-bit device frame.
#define BRK7_DSD_BITS_PER_WORD 32
