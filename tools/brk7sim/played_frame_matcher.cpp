/*
 * Identify walks the played frames in order inside m_history.Inspect, reading the source frames
 * through the view that Inspect gives it. While the matcher is locked, m_expected is the source
 * index the next played frame should equal. A match advances it and silence leaves it unchanged.
 * Any other frame starts a search, and Agreement must confirm each candidate. m_locked and
 * m_expected carry over between calls, so a run is fed chunk by chunk in playing order.
 */
#include "played_frame_matcher.h"

#include <algorithm>
#include <optional>

namespace brk7sim {
namespace {

// A search result is confirmed by this many frames when that many follow.
constexpr size_t kConfirmFrames = 8;

}  // namespace

PlayedFrameMatcher::PlayedFrameMatcher(const SourceHistory& history, ULONG searchBackFrames)
    : m_history(history), m_channels(history.Channels()), m_searchBack(searchBackFrames) {}

bool PlayedFrameMatcher::Equal(const LONG* a, const LONG* b) const { return std::equal(a, a + m_channels, b); }

bool PlayedFrameMatcher::Silent(const LONG* frame) const {
    return std::all_of(frame, frame + m_channels, [](LONG sample) { return sample == 0; });
}

size_t PlayedFrameMatcher::Agreement(const SourceHistory::Frames& source, const LONG* played, size_t available,
                                     ULONGLONG first) const {
    size_t agreed = 0;
    // One mismatch rejects the candidate with 0. Reaching silence after the first frame, the end
    // of `available`, or a source frame not yet produced stops the count early but keeps the
    // frames that agreed. For example, 3 available frames that all match give 3.
    for (; agreed < std::min(available, kConfirmFrames); ++agreed) {
        const LONG* expected = source.Frame(first + agreed);
        const LONG* frame = played + agreed * m_channels;
        if (expected == nullptr || (agreed != 0 && Silent(frame))) break;
        if (!Equal(frame, expected)) return 0;
    }
    return agreed;
}

size_t PlayedFrameMatcher::Identify(const LONG* played, size_t frames, bool final, std::vector<Identity>& out) {
    size_t done = 0;
    m_history.Inspect([&](const SourceHistory::Frames& source) {
        // Unless `final` is set, the last kConfirmFrames-1 frames are held back so a searched
        // frame has frames to confirm it. For example, 20 frames identify 13 now, and 8 or fewer
        // identify none.
        const size_t ready = final ? frames : (frames > kConfirmFrames ? frames - kConfirmFrames + 1 : 0);
        for (; done < ready; ++done) {
            const LONG* frame = played + done * m_channels;
            const size_t available = frames - done;
            const LONG* expected = m_locked ? source.Frame(m_expected) : nullptr;
            // The expected frame is tested before silence, so a silent source frame that is due
            // still counts as signal.
            if (expected != nullptr && Equal(frame, expected)) {
                out.push_back({Kind::Signal, m_expected++});
                continue;
            }
            // Silence that is not due leaves m_expected unchanged, so the signal is expected to
            // resume where it stopped.
            if (Silent(frame)) {
                out.push_back({Kind::Silence, 0});
                continue;
            }
            std::optional<ULONGLONG> found;
            const ULONGLONG produced = source.Produced();
            if (!m_locked) {
                // Before the first lock, the search covers the last m_searchBack produced frames,
                // oldest first. For example, with 1000 produced and a searchBack of 200, it covers
                // indices 800 to 999.
                const ULONGLONG oldest = produced > m_searchBack ? produced - m_searchBack : 0;
                for (ULONGLONG j = oldest; j < produced && !found; ++j) {
                    if (Agreement(source, frame, available, j) != 0) found = j;
                }
            } else {
                // Once locked, the search tries ahead of and behind the expected frame, nearest
                // first, with ahead winning at equal distance. Ahead reaches the larger of the
                // not-yet-expected produced count and m_searchBack. Behind reaches at most
                // m_searchBack and never goes below index 0.
                const ULONGLONG reach = std::max<ULONGLONG>(produced > m_expected ? produced - m_expected : 0,
                                                            m_searchBack);
                for (ULONGLONG distance = 1; distance <= reach && !found; ++distance) {
                    if (Agreement(source, frame, available, m_expected + distance) != 0) {
                        found = m_expected + distance;
                    } else if (distance <= m_searchBack && distance <= m_expected &&
                               Agreement(source, frame, available, m_expected - distance) != 0) {
                        found = m_expected - distance;
                    }
                }
            }
            // A found frame re-anchors m_expected just after it. A frame found nowhere while
            // locked still advances m_expected, so the next played frame is compared with the
            // following source frame.
            if (found) {
                m_locked = true;
                m_expected = *found + 1;
                out.push_back({Kind::Signal, *found});
            } else {
                out.push_back({Kind::Unknown, 0});
                if (m_locked) ++m_expected;
            }
        }
    });
    return done;
}

}  // namespace brk7sim
