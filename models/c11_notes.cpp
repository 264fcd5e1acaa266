/*
 * Turns a part's C11 maps into notes at two caller-chosen sensitivities, which first become
 * decoder cut-offs. Maps without evidence are decoded directly, rounded to milliseconds and
 * filtered by length. With evidence the accepted notes are the starting list: they are taken as
 * stored at the default cut-offs, and otherwise follow the differences between a default decode
 * and a decode at the caller's cut-offs. Notes from the opening maps are then merged in, and the
 * length filter runs last.
 */
#include "models/c11_notes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <utility>

#include "models/c11_decode.h"

namespace nuvra {

namespace {

constexpr double kDefaultOnsetCutoff = 0.6;
constexpr double kDefaultHeldCutoff = 0.5;
// A match score is the onset distance in seconds plus 0.0001 per semitone. At equal pitch an onset
// may differ by just under 51 ms; an octave off costs 0.0012, which leaves 49.8 ms.
constexpr double kMatchScoreLimit = 0.051;
constexpr double kPitchScoreWeight = 1e-4;
constexpr double kAdditionWindow = 0.05;
constexpr float kShortestMinMs = 20.0f;
constexpr int kHighestPitch = kLowestPitch + kKeys - 1;

// The opening maps were observed with 22 528 silent samples in front.
constexpr double kOpeningDelay = 1.0216780045351475;    // 22528 / 22050
constexpr double kOpeningEarliest = 0.9716780045351474; // 50 ms before the part
constexpr double kOpeningOnsetWindow = 0.1;
constexpr double kOpeningShortest = 0.02;
constexpr double kOpeningCover = 0.12;

// To 4 decimals, half away from zero, then into 0.02 .. 0.98.
double roundCutoff(double x) {
    const double scaled = 10000.0 * x;
    // The added constant is the largest double below 0.5. Adding 0.5 itself would lift a scaled
    // value just under one half to 1. A NaN fails both range tests below and comes back as NaN.
    double r = std::trunc(scaled + std::copysign(0.49999999999999994, scaled)) / 10000.0;
    if (r < 0.02) r = 0.02;
    if (r > 0.98) r = 0.98;
    return r;
}

// min(1, s) that keeps a NaN.
double atMostOne(float s) { return std::min(static_cast<double>(s), 1.0); }

using SiteKey = std::pair<std::int32_t, std::int32_t>; // (onsetFrame, keyIndex)

SiteKey keyOf(const C11Site& s) { return {s.onsetFrame, s.keyIndex}; }

// The sites in (onsetFrame, keyIndex) order; a key names at most one site.
std::vector<C11Site> byKey(std::vector<C11Site> sites) {
    std::sort(sites.begin(), sites.end(),
              [](const C11Site& a, const C11Site& b) { return keyOf(a) < keyOf(b); });
    return sites;
}

const C11Site* findKey(const std::vector<C11Site>& table, const SiteKey& key) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const C11Site& s, const SiteKey& k) { return keyOf(s) < k; });
    return it != table.end() && keyOf(*it) == key ? &*it : nullptr;
}

std::vector<Note> notesWithoutEvidence(const C11Maps& maps, double onsetCutoff, double heldCutoff,
                                       float minMs) {
    std::vector<Note> out;
    const double shortest = static_cast<double>(std::max(minMs, 0.0f)) / 1000.0 - 1e-9;
    for (const Note& n : c11Decode(maps, onsetCutoff, heldCutoff)) {
        // Both ends go to whole milliseconds, with at least 1 ms between them: 1.2341 to 1.2343
        // gives 1234 and 1234, so the end becomes 1235.
        const double s = std::rint(1000.0 * n.start);
        const double e = std::max(std::rint(1000.0 * n.end), s + 1.0);
        if (shortest > e / 1000.0 - s / 1000.0) continue;
        out.push_back({s / 1000.0, e / 1000.0, n.pitch, kNoteVelocity});
    }
    return out;
}

// Matches the accepted notes to the base decode's sites and follows the
// user decode: ends move with it, unmatched onsets drop at a stricter onset
// cut-off, and a looser one adds the sites that only it finds.
std::vector<Note> reconcile(const C11Maps& maps, const SingleEvidence& evidence,
                            double onsetCutoff, double heldCutoff) {
    const auto base = byKey(c11Sites(maps, kDefaultOnsetCutoff, kDefaultHeldCutoff));
    const auto user = byKey(c11Sites(maps, onsetCutoff, heldCutoff));
    const std::int32_t shift = evidence.registerShift;
    // A base site can serve one accepted note only; earlier accepted notes choose first.
    std::vector<bool> used(base.size(), false);
    std::vector<Note> working;

    for (Note a : evidence.accepted) {
        std::size_t best = base.size();
        double bestScore = kMatchScoreLimit;
        for (std::size_t i = 0; i < base.size(); ++i) {
            const C11Site& site = base[i];
            // Sites of another pitch class are out, but octaves may differ. With a shift of 12, a
            // site at 60 and a note at 72 add nothing to the score for pitch.
            if ((site.pitch - a.pitch) % 12 != 0) continue;
            const double score = std::abs(site.pitch - a.pitch + shift) * kPitchScoreWeight +
                                 std::fabs(site.start - a.start);
            // Strictly lower: the first site in key order wins a tie.
            if (score < bestScore && !used[i]) {
                bestScore = score;
                best = i;
            }
        }
        if (best == base.size()) {
            // No base site lies close enough, so there is no decode change to follow and the note
            // stays as accepted at any cut-offs.
            working.push_back(a);
            continue;
        }
        used[best] = true;
        if (const C11Site* match = findKey(user, keyOf(base[best]))) {
            // The end moves by the change between the two decodes, not to the user decode's end:
            // accepted 2.00, base 1.90 and user 2.10 give 2.20. The floor keeps the end at least 1
            // ms after the start.
            a.end = std::max(a.end + (match->end - base[best].end), a.start + 0.001);
            working.push_back(a);
        } else if (!(onsetCutoff > kDefaultOnsetCutoff)) {
            // At the default onset cut-off or a looser one, a note whose site is gone from the
            // user decode keeps its accepted times.
            working.push_back(a);
        }
    }

    if (onsetCutoff < kDefaultOnsetCutoff) {
        for (const C11Site& site : user) {
            // A site that the base decode also has stays out even if no accepted note claimed it;
            // a looser cut-off does not bring it back.
            if (findKey(base, keyOf(site))) continue;
            const std::int32_t q = site.pitch + shift;
            if (q < kLowestPitch || q > kHighestPitch) continue;
            const bool covered = std::any_of(working.begin(), working.end(), [&](const Note& n) {
                return n.pitch == q && std::fabs(n.start - site.start) < kAdditionWindow;
            });
            if (!covered) working.push_back({site.start, site.end, q, kNoteVelocity});
        }
    }
    sortNotes(working);
    return working;
}

} // namespace

// Three straight pieces run through 0 -> 0.98, 0.6 -> 0.6, 0.84 -> 0.25 and 1 -> 0.02. The final
// rounding matters: 0.6f is slightly above 0.6, and rounding brings the result to exactly
// kDefaultOnsetCutoff, which c11Notes compares with ==.
double c11OnsetCutoff(float sensitivity) {
    const double m = sensitivity < 0.0f ? 0.0 : atMostOne(sensitivity);
    double c;
    if (m <= 0.6) c = m * (-0.38) / 0.6 + 0.98;
    else if (m <= 0.84) c = (m - 0.6) * (-0.35) / 0.24 + 0.6;
    else c = (m - 0.84) * (-0.23) / 0.16 + 0.25; // also a NaN
    return roundCutoff(c);
}

double c11HeldCutoff(float sensitivity) {
    if (sensitivity < 0.0f) return 0.98;
    return roundCutoff(atMostOne(sensitivity) * (-0.96) + 0.98);
}

namespace detail {

std::vector<Note> singleOpeningNotes(const std::vector<Note>& opening,
                                     const std::vector<Note>& working, std::int64_t samples,
                                     std::int32_t registerShift) {
    const double length = static_cast<double>(samples) / 22050.0;
    std::vector<Note> produced;
    for (const Note& n : opening) {
        const std::int32_t q = n.pitch + registerShift;
        if (q < kLowestPitch || q > kHighestPitch) continue;
        if (n.start < kOpeningEarliest || n.end <= kOpeningDelay) continue;
        const double start = std::max(0.0, n.start - kOpeningDelay);
        double end = std::min(n.end - kOpeningDelay, length);
        if (start >= kOpeningOnsetWindow || end - start < kOpeningShortest) continue;

        // A same-pitch note starting before start + 0.12 s blocks this one, however early it
        // began. For a start of 0.03 a note at 0.14 blocks; one at 0.20 does not, but limits the
        // end to 0.20 below.
        auto coversOnset = [&](const Note& w) {
            return w.pitch == q && w.start < start + kOpeningCover;
        };
        if (std::any_of(working.begin(), working.end(), coversOnset) ||
            std::any_of(produced.begin(), produced.end(), coversOnset))
            continue;
        for (const Note& w : working)
            if (w.pitch == q) end = std::min(end, w.start);
        if (end - start < kOpeningShortest) continue;
        produced.push_back({start, end, q, kNoteVelocity});
    }
    return produced;
}

} // namespace detail

std::vector<Note> c11Notes(const C11Maps& maps, float onsetSensitivity, float heldSensitivity,
                           float minMs) {
    const double onsetCutoff = c11OnsetCutoff(onsetSensitivity);
    const double heldCutoff = c11HeldCutoff(heldSensitivity);
    if (!maps.evidence) return notesWithoutEvidence(maps, onsetCutoff, heldCutoff, minMs);

    const SingleEvidence& evidence = *maps.evidence;
    std::vector<Note> working;
    if (heldCutoff == kDefaultHeldCutoff && onsetCutoff == kDefaultOnsetCutoff)
        working = evidence.accepted; // stored order; the maps are not decoded
    else
        working = reconcile(maps, evidence, onsetCutoff, heldCutoff);

    if (evidence.opening.frames != 0) {
        std::vector<Note> opening;
        for (const C11Site& s : c11Sites(evidence.opening, onsetCutoff, heldCutoff))
            opening.push_back({s.start, s.end, s.pitch, kNoteVelocity});
        auto extra =
            detail::singleOpeningNotes(opening, working, maps.samples, evidence.registerShift);
        if (!extra.empty()) {
            working.insert(working.end(), extra.begin(), extra.end());
            sortNotes(working);
        }
    }

    std::vector<Note> out;
    out.reserve(working.size());
    for (Note n : working) {
        // On this path a minMs of 20 or less switches the filter off: a 5 ms note passes at 20 but
        // not at 30.
        if (minMs <= kShortestMinMs || (n.end - n.start) * 1000.0 + 1e-6 >= minMs) {
            n.velocity = kNoteVelocity;
            out.push_back(n);
        }
    }
    return out;
}

} // namespace nuvra
