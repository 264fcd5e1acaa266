// Shared routines of conversion: the note-set features and per-note octave
// evidence that trained models read, and the list utilities of the phases
// (column statistics, top-fraction selection, forest scoring, octave
// comparison of two decodes, half balance, pairing indices).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/acoustic/acoustic.h"

namespace nuvra::engine1 {

// Shift index 0..4 in semitones.
inline constexpr std::array<std::int32_t, 5> kShiftTable = {0, 12, -12, 24, -24};

// Two starts are "within" this of each other when |difference| <= it.
inline constexpr double kStartWindow = 0.050000001;

struct OctaveComparison {
    std::vector<Note> missing;          // notes of b, in b's order, with no partner in a
    std::map<int, int> pairs;           // pairNotes(a, b, 0)
    std::map<int, int> shiftedPairs;    // pairNotes(a, missing, shift)
    std::set<int> shifted;              // keys of shiftedPairs
    std::set<int> shiftedOnly;          // keys of shiftedPairs that b does not explain unshifted
};

// Starts of a note list by pitch, for "some note of the list has pitch p
// and starts within kStartWindow of t" in log time.
class PitchStarts {
public:
    explicit PitchStarts(const std::vector<Note>& notes);
    bool near(std::int32_t pitch, double start) const;

private:
    std::map<std::int32_t, std::vector<double>> starts_;  // ascending, finite only
};

// maps.at(key) with the standard library's wording on a miss
// (std::out_of_range "map::at:  key not found").
const C11Maps& mapAt(const std::map<std::string, C11Maps>& maps, const std::string& key);

// Frame of a time t: rint(t * 22050 / 256), at most frames - 1 (may be
// negative for t < 0). Throws std::invalid_argument for a non-finite t.
std::int64_t frameOf(const C11Maps& maps, double t);

// A value on the half-precision grid (11 significant bits, multiples of
// 2^-24 below 2^-14), ties to even; zero, NaN and infinities unchanged.
double roundToHalfGrid(double v);

// 252 values with alternatives (four consecutive note lists), 220 without.
// Throws std::out_of_range "map::at:  key not found" without "ema" maps,
// "vector" for a site's embedding row beyond the embeddings, and
// std::invalid_argument for a site outside the "ema" maps.
std::vector<double> noteSetFeatures(const Observation& observation, const std::vector<Note>& notes,
                                    const std::vector<Note>* alternatives);

// One 25-value row per note of [first, last): per shift s, the attack-logit
// maximum, held mean, end maximum and attack logit at the start frame
// (values 4s..4s+3), and 1 at 20 + s when the shifted key is on the
// keyboard. Throws std::invalid_argument for maps without frames.
std::vector<std::vector<double>> octaveEvidenceRows(const C11Maps& maps, std::vector<Note>::const_iterator first,
                                                    std::vector<Note>::const_iterator last);
inline std::vector<std::vector<double>> octaveEvidenceRows(const C11Maps& maps, const std::vector<Note>& notes) {
    return octaveEvidenceRows(maps, notes.begin(), notes.end());
}

// Appends width column means, then width population standard deviations
// (2 * width zeros for no rows). A row shorter than width throws
// std::out_of_range "vector".
void appendColumnStats(std::vector<double>& out, const std::vector<std::vector<double>>& rows, unsigned width);

// Of the best n / k scores (stable, highest first) those >= threshold;
// empty when n < k. Throws std::invalid_argument for k <= 0.
std::set<int> selectTopFraction(const std::vector<double>& scores, int k, double threshold);

// Output 0 of modelDir / (name + ".tree") per row; the forest is loaded
// even for no rows.
std::vector<double> scoreRows(const std::filesystem::path& modelDir, const std::string& name,
                              const std::vector<std::vector<double>>& rows);

OctaveComparison compareOctave(const std::vector<Note>& a, const std::vector<Note>& b, int shift);

// Whether both halves of notes (split at the upper-middle distinct pitch,
// or at the midpoint of the onset span) hold max(1, a quarter of their
// notes) flagged indices.
bool flaggedInBothHalves(const std::vector<Note>& notes, const std::set<int>& flagged, bool byPitch);

// Indices of a that pairNotes(a, b, shift) pairs.
std::set<int> matchedIndices(const std::vector<Note>& a, const std::vector<Note>& b, int shift);

namespace detail {
// Per note, how many notes of the list (itself included) start less than
// 0.04 s from it: the count of the plain double loop, found by bisection.
std::vector<double> onsetNeighbourCounts(const std::vector<Note>& notes);
} // namespace detail

} // namespace nuvra::engine1
