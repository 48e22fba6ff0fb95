// Tells which source frame each frame a device played is, by comparing it with what the source
// produced (the device plays the driver's packets, not a marked test signal). The expected next
// frame is tried first; any other non-silent frame starts a search of the kept source frames,
// nearest first, confirmed by the frames that follow it. Silence where the source had none is
// silence the device inserted; a frame found nowhere is not the signal.
//
// Only what the source makes unique can be located: the run's sine and sweep never repeat a
// frame within the search window; in a WAV file, a drop inside silence or repeated material
// cannot be told from the material itself.
#pragma once

#include <vector>

#include "source_history.h"

namespace brk7sim {

class PlayedFrameMatcher {
public:
    enum class Kind { Signal, Silence, Unknown };
    struct Identity {
        Kind kind;
        ULONGLONG sourceFrame;  // Signal only
    };

    // `searchBackFrames`: how far before the expected frame a repeated frame is looked for.
    PlayedFrameMatcher(const SourceHistory& history, ULONG searchBackFrames);

    // Identifies the frames of `played` (interleaved, the source's channels) from the front and
    // appends one identity each. Unless `final`, the last frames wait for the frames that would
    // confirm a search; returns how many were identified.
    size_t Identify(const LONG* played, size_t frames, bool final, std::vector<Identity>& out);

private:
    // Consecutive frames from `played` that equal the source from `first` on (stopping at
    // silence, at the end of `available` or of what was produced).
    size_t Agreement(const SourceHistory::Frames& source, const LONG* played, size_t available,
                     ULONGLONG first) const;
    bool Equal(const LONG* a, const LONG* b) const;
    bool Silent(const LONG* frame) const;

    const SourceHistory& m_history;
    const ULONG m_channels;
    const ULONG m_searchBack;
    bool m_locked = false;
    ULONGLONG m_expected = 0;
};

}  // namespace brk7sim
