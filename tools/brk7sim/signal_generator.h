// The signals `run` plays, frame after frame, as samples in [-1, 1]:
//   sine   997 Hz at -6 dBFS, each channel a quarter period behind the one before. 997 is a
//          prime, so at every rate the phase repeats only after a whole second, and with two
//          channels in quadrature every frame within that second is unique: a played frame
//          tells which source frame it is.
//   sweep  a logarithmic sweep at -6 dBFS from 20 Hz to 20 kHz (or 45 % of the rate) over the
//          run, channels a quarter period apart as for the sine; it starts over at the end.
//   WAV    a file at the run's rate, looped: a mono file plays on every channel, otherwise
//          channel c plays the file's channel c and channels the file lacks stay silent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "km/types.h"
#include "wav_file.h"

namespace brk7sim {

enum class SignalKind { Sine, Sweep, Wav };

struct SignalChoice {
    SignalKind kind = SignalKind::Sine;
    std::string wavPath;  // for Wav
    std::string Name() const;
};

class SignalGenerator {
public:
    virtual ~SignalGenerator() = default;
    // The next `frames` frames, interleaved, `channels` samples each.
    virtual void Next(double* samples, ULONG frames) = 0;
};

// `seconds` is the sweep's length. Null with `error` set when the WAV cannot play.
std::unique_ptr<SignalGenerator> MakeSignal(const SignalChoice& choice, ULONG rate, ULONG channels, double seconds,
                                            std::string* error);

}  // namespace brk7sim
