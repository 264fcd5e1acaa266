/*
 * Turns per-frame, per-key model maps into notes. Onset peaks are picked from the attack map and
 * thinned per key, strongest first; the held and end maps then decide where each note stops. A
 * second step may move a note one octave down or up where the attack evidence clearly favours that
 * key. Both public functions share this path, which checks the map sizes first because the later
 * lookups index without bounds checks. They differ in their result: one gives times in seconds,
 * the other rounds to milliseconds and keeps the frame and key of the original onset.
 */
#include "models/c11_decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/errors.h"

namespace nuvra {

namespace {

constexpr double kSampleRate = 22050.0;
// Samples per frame, so one frame lasts 256 / 22050 s, about 11.6 ms.
constexpr int kHop = 256;
constexpr int kSuppressFrames = 3;    // accepted onsets of one key are > 3 frames apart
constexpr int kMinSamples = 512;      // shortest note in samples
constexpr float kEndPeak = 0.5f;
constexpr float kStillHeld = 0.65f;   // 0.64999998 in float
// An end peak this many frames or fewer after the onset can be overruled by the held map.
constexpr int kHeldExceptionFrames = 6;
// In logits: how far an octave candidate's peak may lie below the note's own.
constexpr float kOctaveMargin = 1.5f;
constexpr double kOctaveRatio = 3.0;
// Keeps the required sum above zero, so a key whose attack sum is zero can never be chosen as an
// octave target.
constexpr double kOctaveFloor = 1e-9;

std::size_t cell(std::int64_t frame, int key) {
    return static_cast<std::size_t>(frame) * kKeys + static_cast<std::size_t>(key);
}

struct Peak {
    float logit;
    std::int32_t frame;
    std::int32_t key;
};

// Start, then pitch, then end; an unordered pair falls through to the next key.
bool decodedBefore(const detail::DecodedNote& a, const detail::DecodedNote& b) {
    if (a.start < b.start) return true;
    if (b.start < a.start) return false;
    if (a.pitch < b.pitch) return true;
    if (b.pitch < a.pitch) return false;
    return a.end < b.end;
}

// Compares the end before the pitch, unlike decodedBefore. Rounded times tie more often, so onset
// frame and key settle what is left and the order stays deterministic.
bool siteBefore(const C11Site& a, const C11Site& b) {
    if (a.start < b.start) return true;
    if (b.start < a.start) return false;
    if (a.end < b.end) return true;
    if (b.end < a.end) return false;
    if (a.pitch < b.pitch) return true;
    if (b.pitch < a.pitch) return false;
    if (a.onsetFrame < b.onsetFrame) return true;
    if (b.onsetFrame < a.onsetFrame) return false;
    return a.keyIndex < b.keyIndex;
}

std::vector<detail::DecodedNote> decodeChecked(const C11Maps& maps, double onsetCutoff,
                                               double heldCutoff) {
    detail::checkMaps(maps);
    if (maps.frames == 0) return {};
    return detail::octaveCheck(detail::decodeNotes(maps, onsetCutoff, heldCutoff), maps);
}

// Per pitch: the notes sorted by start with a running maximum of their ends,
// so "does any note of this pitch overlap [start, end)" is one binary search.
class OverlapIndex {
public:
    explicit OverlapIndex(const std::vector<detail::DecodedNote>& notes) {
        for (const auto& n : notes) {
            // Pitches off the keyboard are left out here, but overlaps() indexes without a check,
            // so its callers must pass a pitch on the keyboard.
            if (n.pitch >= kLowestPitch && n.pitch < kLowestPitch + kKeys)
                byPitch_[static_cast<std::size_t>(n.pitch - kLowestPitch)].push_back({n.start, n.end});
        }
        for (auto& list : byPitch_) {
            std::sort(list.begin(), list.end(),
                      [](const Span& a, const Span& b) { return a.start < b.start; });
            double running = -std::numeric_limits<double>::infinity();
            for (auto& s : list) {
                running = std::max(running, s.end);
                // With spans 0 to 5 and 1 to 2 both entries hold 5, so the long first note is not
                // hidden behind the short second one.
                s.maxEnd = running;
            }
        }
    }

    // Some note of `pitch` has start < end and end > start.
    bool overlaps(int pitch, double start, double end) const {
        const auto& list = byPitch_[static_cast<std::size_t>(pitch - kLowestPitch)];
        // Every span before this position starts before `end`, and the last one's maxEnd covers
        // them all. For the spans 0 to 5 and 1 to 2, a query of 3 to 4 reads 5 > 3 and reports an
        // overlap.
        auto it = std::lower_bound(list.begin(), list.end(), end,
                                   [](const Span& s, double v) { return s.start < v; });
        if (it == list.begin()) return false;
        return std::prev(it)->maxEnd > start;
    }

private:
    struct Span {
        double start;
        double end;
        double maxEnd = 0.0;
    };
    std::array<std::vector<Span>, kKeys> byPitch_;
};

} // namespace

namespace detail {

void checkMaps(const C11Maps& maps) {
    // A negative count must be refused before the cast below, which would turn it into a huge
    // unsigned number.
    bool ok = maps.frames >= 0;
    if (ok) {
        const std::size_t cells = static_cast<std::size_t>(maps.frames) * kKeys;
        ok = maps.attack.size() == cells && maps.held.size() == cells && maps.end.size() == cells &&
             maps.offset.size() == cells && maps.attackLogit.size() == cells;
    }
    if (!ok) throw Error("nuvra::c11Decode: map size does not match frames");
}

std::vector<DecodedNote> decodeNotes(const C11Maps& maps, double onsetCutoff, double heldCutoff) {
    const std::int32_t frames = maps.frames;
    // The maps hold floats, so the cut-offs are narrowed to match. Otherwise a map value of 0.7f,
    // slightly below the double 0.7, would fail a cut-off of 0.7.
    const float c = static_cast<float>(onsetCutoff);
    const float h = static_cast<float>(heldCutoff);
    const float minusInf = -std::numeric_limits<float>::infinity();
    const float* attack = maps.attack.data();
    const float* held = maps.held.data();
    const float* endMap = maps.end.data();

    // Onset peaks, visited frame by frame, key by key. A NaN fails every test.
    std::vector<Peak> peaks;
    for (std::int32_t i = 0; i < frames; ++i) {
        for (int k = 0; k < kKeys; ++k) {
            const float a = attack[cell(i, k)];
            if (!(a >= c)) continue;
            const float p = i > 0 ? attack[cell(i - 1, k)] : minusInf;
            const float n = i + 1 < frames ? attack[cell(i + 1, k)] : minusInf;
            // Strictly above the previous frame but only at least equal to the next, so a plateau
            // yields its first frame: 0.2, 0.8, 0.8, 0.3 peaks once, at the first 0.8. The
            // infinities let the first and last frames be peaks.
            if (a > p && a >= n) peaks.push_back({maps.attackLogit[cell(i, k)], i, k});
        }
    }

    // Strongest first; unordered logits (equal or NaN) fall back to frame, key.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) {
        if (x.logit > y.logit) return true;
        if (y.logit > x.logit) return false;
        if (x.frame != y.frame) return x.frame < y.frame;
        return x.key < y.key;
    });

    std::vector<std::uint8_t> accepted(static_cast<std::size_t>(frames) * kKeys, 0);
    // Only accepted onsets suppress others. With falling strength at frames 10, 13 and 16, the
    // peak at 13 is dropped for 10, and 16 is then free to stay.
    for (const Peak& pk : peaks) {
        const std::int32_t lo = std::max(0, pk.frame - kSuppressFrames);
        const std::int32_t hi = std::min(frames - 1, pk.frame + kSuppressFrames);
        bool near = false;
        for (std::int32_t f = lo; f <= hi && !near; ++f) near = accepted[cell(f, pk.key)] != 0;
        if (!near) accepted[cell(pk.frame, pk.key)] = 1;
    }

    std::array<std::vector<std::int32_t>, kKeys> onsets;
    // Walking the frames upwards leaves each key's list sorted, which the next-onset limit below
    // relies on.
    for (std::int32_t f = 0; f < frames; ++f)
        for (int k = 0; k < kKeys; ++k)
            if (accepted[cell(f, k)]) onsets[static_cast<std::size_t>(k)].push_back(f);

    std::vector<DecodedNote> notes;
    const double samples = static_cast<double>(maps.samples);
    for (int k = 0; k < kKeys; ++k) {
        const auto& keyOnsets = onsets[static_cast<std::size_t>(k)];
        for (std::size_t o = 0; o < keyOnsets.size(); ++o) {
            const std::int32_t s = keyOnsets[o];
            // A note can't run past the next onset of its own key.
            const std::int32_t limit = o + 1 < keyOnsets.size() ? keyOnsets[o + 1] : frames;

            // Stop where the held value falls below the cut-off for two frames
            // (or one frame right before the limit).
            std::int32_t stop = limit;
            for (std::int32_t j = s + 1; j < limit; ++j) {
                if (held[cell(j, k)] < h && (j + 1 >= limit || held[cell(j + 1, k)] < h)) {
                    stop = j;
                    break;
                }
            }

            std::int32_t endFrame = stop;
            for (std::int32_t x = s + 1; x < stop; ++x) {
                const float e = endMap[cell(x, k)];
                // Takes the first end peak that is at least as high as the frame before and
                // strictly above the one after, so a plateau ends the note at its last frame.
                // Negated tests make a NaN fail.
                if (!(e >= kEndPeak) || !(e >= endMap[cell(x - 1, k)])) continue;
                const float next = x + 1 < frames ? endMap[cell(x + 1, k)] : minusInf;
                if (!(e > next)) continue;
                // Early end peaks do not end a note that is still strongly held.
                if (x <= s + kHeldExceptionFrames && x + 2 < frames &&
                    held[cell(x + 1, k)] >= kStillHeld && held[cell(x + 2, k)] >= kStillHeld)
                    continue;
                endFrame = x;
                break;
            }

            // The offset is a fraction of a frame: onset frame 10 with offset 0.25 gives 10.25 *
            // 256 = 2624 samples, about 0.119 s.
            double u = (static_cast<double>(maps.offset[cell(s, k)]) + s) * kHop;
            if (!(u > 0.0)) u = 0.0; // also a NaN
            // Lengthens a short note to 512 samples, then cuts it at the end of the audio, so a
            // note there can still be shorter.
            const double v =
                std::min(std::max(static_cast<double>(endFrame) * kHop, u + kMinSamples), samples);
            // Drops a note whose start is not before the end of the audio.
            if (u < v) notes.push_back({k + kLowestPitch, s, k, u / kSampleRate, v / kSampleRate});
        }
    }
    std::sort(notes.begin(), notes.end(), decodedBefore);
    return notes;
}

// Sums and overlaps come from the incoming notes, not from moves already made, so the outcome for
// one note doesn't depend on the order of the loop.
std::vector<DecodedNote> octaveCheck(const std::vector<DecodedNote>& notes, const C11Maps& maps) {
    const std::int32_t frames = maps.frames;
    if (notes.empty() || frames <= 0) return notes;
    const float* attack = maps.attack.data();
    const float* logit = maps.attackLogit.data();

    std::vector<std::int32_t> frameOf(notes.size());
    std::array<double, kKeys> sums{};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // (start * 22050) * (1 / 256): the order is fixed.
        const double f = std::rint(notes[i].start * kSampleRate * 0.00390625);
        std::int32_t frame = 0;
        // Clamps before the cast, since converting a double that does not fit an int32 is
        // undefined.
        if (f >= static_cast<double>(frames - 1)) frame = frames - 1;
        else if (f > 0.0) frame = static_cast<std::int32_t>(f);
        frameOf[i] = frame;
        const int key = notes[i].pitch - kLowestPitch;
        // Adds up, per key, the attack values at the onsets of its notes. A key without notes
        // stays at zero.
        sums[static_cast<std::size_t>(key)] += static_cast<double>(attack[cell(frame, key)]);
    }

    const OverlapIndex index(notes);
    std::vector<DecodedNote> out = notes;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const DecodedNote& n = notes[i];
        const int pitch = n.pitch;
        const int key = pitch - kLowestPitch;
        const std::int32_t f = frameOf[i];
        // The window is the onset frame and one on each side, cut at the map's edges: frame 5
        // reads rows 4 to 6, frame 0 reads rows 0 and 1.
        const std::int32_t rowLo = std::max(f, 1) - 1;
        const std::int32_t rowHi = std::min(f + 2, frames);
        auto rowMax = [&](int k) {
            float m = logit[cell(rowLo, k)];
            for (std::int32_t r = rowLo + 1; r < rowHi; ++r) m = std::max(m, logit[cell(r, k)]);
            return m;
        };
        const float threshold = rowMax(key) - kOctaveMargin;
        const double own = kOctaveRatio * std::max(kOctaveFloor, sums[static_cast<std::size_t>(key)]);
        // A candidate needs a logit peak within the margin, at least three times the note's attack
        // sum and no note of its own at that time. Against a peak of 4.0 and a sum of 0.8, it must
        // reach 2.5 and 2.4.
        auto passes = [&](int candidate) {
            const int k = candidate - kLowestPitch;
            if (threshold > rowMax(k)) return false;
            if (own > sums[static_cast<std::size_t>(k)]) return false;
            return !index.overlaps(candidate, n.start, n.end);
        };

        int chosen = pitch;
        bool down = false;
        if (pitch - 12 >= kLowestPitch && passes(pitch - 12)) {
            chosen = pitch - 12;
            down = true;
        }
        if (pitch + 12 <= kLowestPitch + kKeys - 1 && passes(pitch + 12)) {
            // When both octaves pass, the larger sum wins and a tie stays with the lower one.
            if (!down || sums[static_cast<std::size_t>(key + 12)] > sums[static_cast<std::size_t>(key - 12)])
                chosen = pitch + 12;
        }
        // Only the pitch changes; onsetFrame and keyIndex still point to where the onset was
        // found.
        out[i].pitch = chosen;
    }
    // A changed pitch can break the order among notes with equal starts.
    std::sort(out.begin(), out.end(), decodedBefore);
    return out;
}

} // namespace detail

std::vector<Note> c11Decode(const C11Maps& maps, double onsetCutoff, double heldCutoff) {
    const auto decoded = decodeChecked(maps, onsetCutoff, heldCutoff);
    std::vector<Note> notes;
    notes.reserve(decoded.size());
    for (const auto& d : decoded) notes.push_back({d.start, d.end, d.pitch, kNoteVelocity});
    return notes;
}

std::vector<C11Site> c11Sites(const C11Maps& maps, double onsetCutoff, double heldCutoff) {
    const auto decoded = decodeChecked(maps, onsetCutoff, heldCutoff);
    std::vector<C11Site> sites;
    sites.reserve(decoded.size());
    for (const auto& d : decoded) {
        const double s = std::rint(1000.0 * d.start);
        double e = std::rint(1000.0 * d.end);
        // A note cut short by the end of the audio may round to nothing: 2.0001 to 2.0003 gives
        // 2000 twice, so the end becomes 2001 and the site lasts 1 ms.
        if (!(e > s + 1.0)) e = s + 1.0;
        sites.push_back({s / 1000.0, e / 1000.0, d.pitch, d.onsetFrame, d.keyIndex});
    }
    // Rounding can make different starts equal, so the decoded order no longer holds.
    std::sort(sites.begin(), sites.end(), siteBefore);
    return sites;
}

} // namespace nuvra
