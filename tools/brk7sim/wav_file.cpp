/*
 * Wraps libsndfile for the simulator's WAV output and input. The writer picks a PCM subtype wide
 * enough for the bit resolution and shifts each container value up to a full-scale 32-bit int.
 * libsndfile then scales it to the file's subtype. The reader accepts only WAV or WAVEX files that
 * hold frames and channels, and reads doubles, rewinding at the end.
 */
#include "wav_file.h"

namespace brk7sim {
namespace {

// For example, 20 bits gives PCM_24, and any value up to 16, including 0, gives PCM_16.
int PcmSubtype(ULONG bitResolution) {
    if (bitResolution <= 16) return SF_FORMAT_PCM_16;
    if (bitResolution <= 24) return SF_FORMAT_PCM_24;
    return SF_FORMAT_PCM_32;
}

}  // namespace

WavWriter::WavWriter(const std::string& path, ULONG rate, ULONG channels, ULONG bitResolution, std::string* error)
    : m_channels(channels) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | PcmSubtype(bitResolution);
    m_file.reset(sf_open(path.c_str(), SFM_WRITE, &info));
    // sf_strerror(nullptr) describes the most recent failure of an open without a file; `error`
    // must not be null here.
    if (m_file == nullptr) *error = path + ": " + sf_strerror(nullptr);
}

bool WavWriter::Write(const LONG* samples, ULONG frames, ULONG containerBytes) {
    if (m_file == nullptr) return false;
    // The shift left-justifies a container to 32 bits: 2 bytes shift by 16, 3 bytes by 8, 4 bytes
    // by 0.
    const unsigned shift = 32 - 8 * containerBytes;
    // The buffer is reused across calls and sized to frames times channels.
    m_buffer.resize(size_t(frames) * m_channels);
    // The shift is done on the unsigned value, so a negative sample's sign-extension bits are
    // shifted out rather than shifting a negative int.
    for (size_t i = 0; i < m_buffer.size(); ++i) m_buffer[i] = int(ULONG(samples[i]) << shift);
    // True only when libsndfile accepted every frame.
    return sf_writef_int(m_file.get(), m_buffer.data(), frames) == sf_count_t(frames);
}

WavReader::WavReader(const std::string& path, std::string* error) {
    SF_INFO info{};
    m_file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (m_file == nullptr) {
        *error = path + ": not a readable sound file (" + sf_strerror(nullptr) + ")";
        return;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAVEX) {
        *error = path + ": a sound file, but not a WAV file";
        m_file.reset();
        return;
    }
    // An empty file is rejected here, so ReadLooped never rewinds a file with nothing in it.
    if (info.frames <= 0 || info.channels <= 0) {
        *error = path + ": the WAV file holds no audio";
        m_file.reset();
        return;
    }
    m_info = {ULONG(info.samplerate), ULONG(info.channels), static_cast<unsigned long long>(info.frames)};
}

void WavReader::ReadLooped(double* samples, ULONG frames) {
    ULONG done = 0;
    bool rewound = false;
    while (done < frames) {
        // Each read lands after the frames already filled; libsndfile returns doubles normalised
        // to [-1, 1].
        const sf_count_t read = sf_readf_double(m_file.get(), samples + size_t(done) * m_info.channels, frames - done);
        if (read > 0) {
            done += ULONG(read);
            // Progress clears the flag, so every end of file allows one rewind.
            rewound = false;
            continue;
        }
        // At the end: from the start again; a file that gives nothing even then leaves silence.
        if (rewound || sf_seek(m_file.get(), 0, SEEK_SET) < 0) break;
        rewound = true;
    }
    // Zero-fills whatever was not read: for 512 stereo frames with 300 done, indices 600 to 1023
    // become 0.
    for (size_t i = size_t(done) * m_info.channels; i < size_t(frames) * m_info.channels; ++i) samples[i] = 0;
}

}  // namespace brk7sim
