// WAV files through libsndfile: a writer that streams frames to disk as they come, and a reader
// for a signal to play. Samples are container values as the device model records them (each
// sample its container's bytes, sign-extended), left-justified to 32 bits on the way to the file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

#include "km/types.h"

namespace brk7sim {

struct SndfileCloser {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using UniqueSndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

class WavWriter {
public:
    // PCM at the smallest of 16, 24 or 32 bits that holds `bitResolution`; `error` says why
    // when the file cannot be created (then Valid() is false).
    WavWriter(const std::string& path, ULONG rate, ULONG channels, ULONG bitResolution, std::string* error);

    bool Valid() const { return m_file != nullptr; }
    // `frames` interleaved frames of container values of `containerBytes` bytes; false once
    // the disk refused a write.
    bool Write(const LONG* samples, ULONG frames, ULONG containerBytes);
    // Completes the header; later writes are refused.
    void Close() { m_file.reset(); }

private:
    UniqueSndfile m_file;
    ULONG m_channels;
    std::vector<int> m_buffer;
};

struct WavInfo {
    ULONG rate = 0;
    ULONG channels = 0;
    unsigned long long frames = 0;
};

class WavReader {
public:
    // Opens `path`; `error` says why a file is not a readable WAV (then Valid() is false).
    WavReader(const std::string& path, std::string* error);

    bool Valid() const { return m_file != nullptr; }
    const WavInfo& Info() const { return m_info; }
    // Up to `frames` interleaved frames in [-1, 1]; from the start again at the end of the file.
    void ReadLooped(double* samples, ULONG frames);

private:
    UniqueSndfile m_file;
    WavInfo m_info;
};

}  // namespace brk7sim
