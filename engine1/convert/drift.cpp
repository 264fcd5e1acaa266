/*
 * Settles whether an extra octave shift is applied on top of the shifts already chosen. A head
 * proposes the shift; if it would cancel an upward register vote, stored prototypes must agree as
 * well. For that, block values at the notes' frames and the guide rows become four feature
 * vectors, which are standardised and compared with the prototypes, first at full width and then
 * projected. The mean targets of the most similar prototypes decide. The outcome is left in
 * state.extraShift.
 */
#include "engine1/convert/drift.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine1/convert/features.h"
#include "engine1/convert/pitch_range.h"
#include "engine1/convert/rebalance.h"
#include "engine1/convert/register_vote.h"

namespace nuvra::engine1::detail {

namespace {

// Tile grid of the observer's block features.
constexpr std::int64_t kTileStride = 517;
// Neighbouring tiles share 690 - 517 = 173 frames, the length of the cross-fade in blockRow.
constexpr std::int64_t kTileFrames = 690;
constexpr double kOverlapFrames = 173.0;
constexpr std::int64_t kCoarseFrames = 173;
constexpr std::size_t kGuideValues = 128;

// Byte offset of each model's first array; prototypeSlices derives the others from it.
constexpr std::array<std::uint64_t, 4> kPrototypeStarts = {0, 14448000, 28896000, 43344000};
constexpr std::size_t kRanked = 10;
constexpr double kClassOneLimit = -0.7;  // rejects at or above
constexpr double kClassTwoLimit = 0.1;   // rejects above
constexpr double kClamp = 5.0;
// Keeps an all-zero feature vector from dividing by zero; its similarities then come out as 0.
constexpr double kMinNorm = 1e-10;

std::size_t widthOf(int model) { return model == 3 ? kGuideFeatureValues : kBlockFeatureValues; }

// Turns a position in the full block array into one in the stored array. Compact storage keeps
// selected rows, so a row absent from the map is an error rather than a zero.
std::size_t rowOffset(const Observation& observation, std::size_t flat) {
    if (!observation.compactBlocks) return flat;
    const auto it = observation.blockRows.find(flat);
    // The map lookup error, worded as the system reports it.
    if (it == observation.blockRows.end()) throw std::out_of_range("map::at:  key not found");
    return it->second;
}

// Relies on appendColumnStats writing the means first; the remaining statistics are cut off.
std::vector<double> columnMeans(const std::vector<std::vector<double>>& rows, unsigned width) {
    std::vector<double> stats;
    appendColumnStats(stats, rows, width);
    stats.resize(width);
    return stats;
}

// Describes the notes by their own block rows and by how the rows an octave below and above differ
// from them. Own rows contribute full column statistics, the differences only their means, in the
// order base, minus, plus.
std::vector<double> blockFeatures(const Observation& observation, const std::vector<float>& B, std::int32_t frames,
                                  const std::vector<Note>& notes) {
    std::vector<std::vector<double>> base, minus, plus;
    for (const Note& n : notes) {
        const int k = n.pitch - kLowestPitch;
        // A note off the keyboard is skipped entirely, while a missing octave neighbour merely
        // adds nothing to its side.
        if (k < 0 || k >= kKeys) continue;
        const std::vector<double> row = blockRow(observation, B, frames, n.start, k);
        for (int o : {-12, 12}) {
            if (k + o < 0 || k + o >= kKeys) continue;
            std::vector<double> d = blockRow(observation, B, frames, n.start, k + o);
            for (std::size_t j = 0; j < kBlockRowValues; ++j) d[j] -= row[j];
            (o < 0 ? minus : plus).push_back(std::move(d));
        }
        base.push_back(row);
    }
    std::vector<double> out;
    out.reserve(kBlockFeatureValues);
    appendColumnStats(out, base, kBlockRowValues);
    for (const auto* rows : {&minus, &plus}) {
        const auto means = columnMeans(*rows, kBlockRowValues);
        out.insert(out.end(), means.begin(), means.end());
    }
    return out;
}

} // namespace

PrototypeSlices prototypeSlices(int model) {
    const std::uint64_t d = widthOf(model);
    std::uint64_t at = kPrototypeStarts[static_cast<std::size_t>(model)];
    // Each call advances the cursor, so the calls below must follow the storage order. Lengths are
    // in bytes at 8 per double: scales start 8 * d after means, and rows 16 * d after them.
    auto next = [&](std::uint64_t values) {
        const SelectorSlice s{at, values * 8};
        at += values * 8;
        return s;
    };
    PrototypeSlices s{};
    s.means = next(d);
    s.scales = next(d);
    s.rows = next(kPrototypes * d);
    s.projection = next(d * kProjectedValues);
    s.projected = next(kPrototypes * kProjectedValues);
    return s;
}

// Reads the block values for one key at one time, interpolating between coarse frames and
// cross-fading the tiles that cover the frame.
std::vector<double> blockRow(const Observation& observation, const std::vector<float>& B, std::int32_t frames,
                             double start, int key) {
    std::vector<double> row(kBlockRowValues, 0.0);
    const std::int64_t T = static_cast<std::int64_t>(observation.guide.size() / kGuideValues);
    // 0.00390625 is 1/256, so a start of 1.0 s gives 86.13 and rounds to frame 86. The cap keeps
    // late starts on the last frame; a negative frame matches no tile and yields a zero row.
    const std::int64_t f = std::min<std::int64_t>(static_cast<std::int64_t>(std::rint(start * 22050 * 0.00390625)),
                                                  static_cast<std::int64_t>(frames) - 1);
    const std::int64_t K = f / kTileStride;
    // Starts one tile early because the previous tile may still cover the frame: frame 600 has K =
    // 1, yet tile 0 reaches to frame 689.
    std::int64_t t = std::max<std::int64_t>(K, 1) - 1;
    double W = 0.0;
    if (std::max<std::int64_t>(K, 1) <= T && kTileStride * t <= f) {
        for (; kTileStride * t <= f && t < T; ++t) {
            const std::int64_t a = f - kTileStride * t;
            if (a >= kTileFrames) continue;
            double w = 1.0;
            // The first tile has no fade-in and the last no fade-out. With two tiles, frame 600
            // gets 90/173 from tile 0 and 84/173 from tile 1; these sum to 174/173, hence the
            // division by W at the end.
            if (t > 0) w = std::min(static_cast<double>(a + 1) / kOverlapFrames, 1.0);
            if (t + 1 < T) w = std::min(static_cast<double>(kTileFrames - a) / kOverlapFrames, w);
            // Four frames share a coarse frame, aligned by their centres: a = 83 gives 20.375, so
            // coarse frames 20 and 21 are mixed with frac = 0.375.
            const double x = (static_cast<double>(a) + 0.5) * 0.25 - 0.5;
            const double c = x < 0 ? 0.0 : std::min(x, static_cast<double>(kCoarseFrames - 1));
            const std::int64_t c0 = static_cast<std::int64_t>(c);
            const std::int64_t c1 = std::min<std::int64_t>(c0, kCoarseFrames - 2) + 1;
            const double frac = c - static_cast<double>(c0);
            // 64-bit flat positions: they pass 2^31 after about 49 minutes.
            auto flat = [&](std::int64_t coarse) {
                return ((static_cast<std::size_t>(kCoarseFrames * t + coarse) * kKeys + static_cast<std::size_t>(key)) *
                        kBlockRowValues);
            };
            const std::size_t P0 = rowOffset(observation, flat(c0));
            const std::size_t P1 = rowOffset(observation, flat(c1));
            // The vector index error, worded as the system reports it.
            if (P0 + kBlockRowValues > B.size() || P1 + kBlockRowValues > B.size()) throw std::out_of_range("vector");
            for (std::size_t j = 0; j < kBlockRowValues; ++j) {
                const float diff = B[P1 + j] - B[P0 + j];  // single precision, as trained
                row[j] += w * (static_cast<double>(B[P0 + j]) + frac * static_cast<double>(diff));
            }
            W += w;
        }
    }
    // No covering tile (an observation without guide rows) leaves the row at 0.
    if (W != 0.0)
        for (double& v : row) v /= W;
    return row;
}

// Features 0 to 2 sample three blocks at the notes; feature 3 covers the whole guide and does not
// depend on the notes. The order must match the model numbers used by prototypeSlices.
std::array<std::vector<double>, 4> prototypeFeatures(const Observation& observation, const std::vector<Note>& notes) {
    const std::int32_t frames = mapAt(observation.maps, "ema").frames;
    std::array<std::vector<double>, 4> out;
    out[0] = blockFeatures(observation, observation.block2, frames, notes);
    out[1] = blockFeatures(observation, observation.block6, frames, notes);
    out[2] = blockFeatures(observation, observation.block10, frames, notes);
    std::vector<std::vector<double>> guideRows;
    // The integer division ignores an incomplete last row.
    for (std::size_t t = 0; t + 1 <= observation.guide.size() / kGuideValues; ++t)
        guideRows.emplace_back(observation.guide.begin() + static_cast<std::ptrdiff_t>(t * kGuideValues),
                               observation.guide.begin() + static_cast<std::ptrdiff_t>((t + 1) * kGuideValues));
    appendColumnStats(out[3], guideRows, kGuideValues);
    return out;
}

// Sums the similarity to each prototype over the four models, then tests class 1 and, if asked,
// class 2. Every tested class must pass.
bool prototypePass(const std::filesystem::path& modelDir, const std::array<std::vector<double>, 4>& features,
                   const std::vector<std::uint8_t>& flags, const std::vector<double>& targets, bool projected,
                   bool classTwo) {
    std::vector<double> similarity(kPrototypes, 0.0);
    for (int m = 0; m < 4; ++m) {
        const PrototypeSlices slices = prototypeSlices(m);
        const std::size_t d = widthOf(m);
        const std::vector<double>& x = features[static_cast<std::size_t>(m)];
        std::vector<double> v(d);
        {
            const auto means = readSelectorDoubles(modelDir, slices.means.offset, slices.means.length);
            const auto scales = readSelectorDoubles(modelDir, slices.scales.offset, slices.scales.length);
            // Values are narrowed to single precision before scaling, and the clamp stops one
            // extreme column from dominating the dot product.
            for (std::size_t i = 0; i < d; ++i)
                v[i] = std::clamp((static_cast<double>(static_cast<float>(x[i])) - means[i]) / scales[i], -kClamp, kClamp);
        }
        std::size_t width = d;
        SelectorSlice rowsSlice = slices.rows;
        if (projected) {
            const auto M = readSelectorDoubles(modelDir, slices.projection.offset, slices.projection.length);
            std::vector<double> p(kProjectedValues, 0.0);
            // The projection is stored with one row per input value, so M[i * kProjectedValues +
            // j] weighs input i for output j.
            for (std::size_t j = 0; j < kProjectedValues; ++j)
                for (std::size_t i = 0; i < d; ++i) p[j] += v[i] * M[i * kProjectedValues + j];
            v = std::move(p);
            width = kProjectedValues;
            rowsSlice = slices.projected;
        }
        double norm = 0.0;
        for (double e : v) norm += e * e;
        norm = std::max(std::sqrt(norm), kMinNorm);
        const auto rows = readSelectorDoubles(modelDir, rowsSlice.offset, rowsSlice.length);
        for (std::size_t j = 0; j < kPrototypes; ++j) {
            double dot = 0.0;
            for (std::size_t i = 0; i < width; ++i) dot += v[i] * rows[j * width + i];
            // The factor 4 averages over the models. Only the feature vector is normalised here;
            // prototype rows are used as stored.
            similarity[j] += dot / (4 * norm);
        }
    }

    // Flags and targets hold three values per prototype, and c picks the column; column 0 is not
    // consulted.
    for (std::size_t c = 1; c <= (classTwo ? 2u : 1u); ++c) {
        std::vector<std::size_t> flagged;
        for (std::size_t j = 0; j < kPrototypes; ++j)
            if (flags[3 * j + c] != 0) flagged.push_back(j);
        // Highest first; NaN after every number, so the order stays total.
        std::stable_sort(flagged.begin(), flagged.end(), [&](std::size_t a, std::size_t b) {
            const double x = similarity[a], y = similarity[b];
            if (std::isnan(x)) return false;
            return std::isnan(y) || x > y;
        });
        // The vector index error, worded as the system reports it.
        if (flagged.size() < kRanked) throw std::out_of_range("vector");
        double sum = 0.0;
        for (std::size_t r = 0; r < kRanked; ++r) sum += targets[3 * flagged[r] + c];
        const double mean = sum / static_cast<double>(kRanked);
        // The limits treat equality differently: a mean of exactly -0.7 fails class 1, while
        // exactly 0.1 passes class 2.
        if (c == 1 ? mean >= kClassOneLimit : mean > kClassTwoLimit) return false;
    }
    return true;
}

// Both passes share the features, flags and targets, and the projected one runs only if the
// full-width one agreed.
bool prototypeVote(const std::filesystem::path& modelDir, const Observation& observation,
                   const std::vector<Note>& decode0) {
    const auto features = prototypeFeatures(observation, decode0);
    const auto flags = readSelectorBytes(modelDir, kPrototypeFlags.offset, kPrototypeFlags.length);
    const auto targets = readSelectorDoubles(modelDir, kPrototypeTargets.offset, kPrototypeTargets.length);
    // The bounds are 21 and 108, the piano's range, raised by 12, so they suit notes that are to
    // move down an octave.
    const bool classTwo = decode0.size() >= 4 && pitchesWithin(decode0, 0, 33, 120);
    return prototypePass(modelDir, features, flags, targets, false, classTwo) &&
           prototypePass(modelDir, features, flags, targets, true, classTwo);
}

// Uses the selected notes, evidence rows and register vote, so it must run after the phases that
// set them.
void checkDrift(ConvertState& state) {
    const std::vector<Note>& decode0 = state.candidates[0];
    std::int32_t drift = 0;
    if (state.selected.size() >= 4 && pitchesWithin(state.selected, 0, 33, 120))
        drift = headShift(state.modelDir, decode0, state.emaEvidenceRows, &state.result.octaveEvidence);
    // Only a downward drift that would undo the upward vote needs a second opinion; any other
    // result of headShift stands.
    if (drift == -12 && state.registerVote == 12) {
        // The note count and range are tested first, sparing the prototype reads when they already
        // rule the drift out. The range is the piano's lowered by 12, matching an upward shift.
        if (decode0.size() < 4 || !pitchesWithin(decode0, 0, 9, 96) ||
            !prototypeVote(state.modelDir, state.observation, decode0))
            drift = 0;
    }
    // Written even when 0, replacing any earlier extra shift.
    state.extraShift = drift;
    if (drift != 0) keepRestoresOnKeyboard(state);
}

} // namespace nuvra::engine1::detail
