// Evidence from reversed and time-scaled copies of the part: the lists the
// driver decodes for the risk pass, and the pure functions that map the
// altered transcriptions back and decide which re-analyses are worth running.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

inline constexpr double kPartRate = 22050.0;

// The evidence lists: forward decodes of "ema" at three onset cut-offs, the
// same decodes of the reversed part in forward time, the speed-pair
// evidence and the "risk4096" decode. All sorted by the Note order.
struct Modes {
    std::vector<Note> native;          // "ema" at 0.6, 0.5
    std::vector<Note> soft;            // "ema" at 0.2, 0.5
    std::vector<Note> floor;           // "ema" at 0.02, 0.5
    std::vector<Note> nativeRestored;  // reversed part, 0.6, 0.5
    std::vector<Note> softRestored;    // reversed part, 0.2, 0.5
    std::vector<Note> floorRestored;   // reversed part, 0.02, 0.5
    std::vector<Note> drypair;         // speed-pair evidence
    std::vector<Note> risk4096;        // "risk4096" head at 0.6, 0.5
};

// Notes found in the time-reversed part, in forward time (microsecond
// rounding; notes that vanish under it are dropped), sorted.
std::vector<Note> restoreReverse(const std::vector<Note>& notes, unsigned long sampleCount);

// Notes of the part resampled by a/b, mapped back: times * b / a, pitch +
// shift; only pitches 60..108 ending by the part's end + 25 ms. Sorted.
std::vector<Note> restoreSpeed(const Note* first, const Note* last, int a, int b, int shift,
                               unsigned long sampleCount);

// `base` plus the restored half-speed notes that a restored two-thirds-speed
// note confirms (same pitch, onsets within 50 ms) and that clash with
// nothing already there. Sorted.
std::vector<Note> speedPair(const std::vector<Note>& base, const std::vector<Note>& half,
                            const std::vector<Note>& twoThirds, unsigned long sampleCount);

// The speed-pair evidence for `notes`, running speed(2, 1) and speed(3, 2)
// (the driver's speed pass) only when they could change it; otherwise a
// copy of `notes`. Whatever `speed` throws passes through.
std::vector<Note> replacementEvidence(const std::vector<Note>& notes, const std::vector<Note>& other,
                                      unsigned long sampleCount,
                                      const std::function<std::vector<Note>(int, int)>& speed);

// True when a forward decode holds a note that `notes` lacks and that the
// "risk4096" decode confirms, so the reversed-audio pass is needed.
bool needsReverse(const std::vector<Note>& notes, const Modes& modes);

// The shift (0, +-12, +-24) that brings b onto a, when exactly one offset
// matches at least 80 % of a's notes with onsets within `tolerance`.
// Absent for fewer than 4 notes in a or an empty b.
std::optional<int> octaveOffset(const Note* aFirst, const Note* aLast, const Note* bFirst,
                                const Note* bLast, double tolerance);

inline std::optional<int> octaveOffset(const std::vector<Note>& a, const std::vector<Note>& b,
                                       double tolerance) {
    return octaveOffset(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(), tolerance);
}

// The one note of `list` an octave below c with its onset within 50 ms (on
// the millisecond grid) and overlapping c; none when there is no such note,
// when there are two, or when the first one starts before 0.1 s.
std::optional<std::size_t> octaveBelow(const Note& c, const std::vector<Note>& list);

} // namespace nuvra::engine1
