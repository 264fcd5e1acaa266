/*
 * Finds pitches whose notes seem to sound an octave lower than written and lowers their later
 * notes by 12. octaveDown counts the distinct pitches, pairs each with partners of other pitch
 * classes, and builds averaged onset spectra per pitch from the audio. Each pair becomes three
 * rows, one per assumed shift, which two ONNX models score; pitches with strong agreement among
 * their pairs go to moveDown. PitchTemplates is the shared state: pitchCounts must fill it before
 * intervalPairs, and buildTemplates before pairRows. Pairs hold indices into its ascending pitch
 * list, so that list must not change in between.
 */
#include "engine1/passes/octave_down.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <onnxruntime_cxx_api.h>

#include "engine1/acoustic/heads.h"
#include "engine1/passes/alone_detail.h"
#include "engine1/passes/merge.h"
#include "engine1/passes/octave_down_detail.h"

namespace nuvra::engine1 {

namespace detail {

namespace {

// An owner needs kMinimumPairs = 3 partners to become a candidate, so fewer than 3 + 1 distinct
// pitches can never move anything.
constexpr std::size_t kMinimumPitches = 4;
// Slightly over 50 ms, so two starts nominally 0.05 s apart still group when their difference
// rounds a hair upwards.
constexpr double kGroupSeconds = 0.050000001;
constexpr double kRidge = 0.25;
constexpr std::int32_t kWindow = 3072;
constexpr std::int32_t kTransform = 16384;
constexpr std::int32_t kSpectrumBins = kTransform / 2 + 1;  // bins 0 .. 8192
// About 170 ms after the onset at 22 050 Hz (3749 / 22050).
constexpr std::int32_t kLateOffset = 3749;
// Also bounds the shifts in correlation: 36, plus 12 for the hypothesis, plus 12 for the
// neighbouring octave, gives at most 60 semitones or 120 grid points, so at least 88 of the 208
// points overlap.
constexpr std::int32_t kMaxPartnerDistance = 36;
constexpr float kRowClamp = 6.0f;
constexpr std::size_t kNormBytes = 2 * kIntervalColumns * sizeof(float);  // 352
// Lowering 33 gives 21, the pitch of grid point 0; anything lower would put the fundamental below
// the feature grid.
constexpr std::int32_t kLowestMovable = 33;
constexpr std::size_t kMinimumPairs = 3;
constexpr float kMoveMean = 0.68f;
// One half per entry of kIntervalModels, so the summed softmax outputs still add up to 1. The
// weight and the list must change together.
constexpr float kModelWeight = 0.5f;
const char* const kIntervalModels[] = {"interval-full-0.onnx", "interval-full-1.onnx"};

// Spectrum position of grid point q (MIDI 21 + q/2): bin k and fraction f.
struct GridPoint {
    // Stays at or below 8069, so reading bin + 1 remains inside the 8193 spectrum values.
    std::int32_t bin;
    double fraction;
};

// Built once on first use and shared by later calls. For example q = 96 is MIDI 69: 440 · 16384 /
// 22050 = 326.94, so bin 326 with fraction 0.94.
const std::array<GridPoint, kBlockLength>& featureGrid() {
    static const std::array<GridPoint, kBlockLength> grid = [] {
        std::array<GridPoint, kBlockLength> g{};
        for (std::size_t q = 0; q < kBlockLength; ++q) {
            // Evaluated left to right as written; x stays within [20.4, 8069.6].
            const double x = std::pow(2.0, (0.5 * static_cast<double>(q) + 21.0 - 69.0) / 12.0) * 440.0 *
                             16384.0 / 22050.0;
            const auto k = static_cast<std::int32_t>(x);
            g[q] = {k, x - static_cast<double>(k)};
        }
        return g;
    }();
    return grid;
}

// Linear interpolation between two neighbouring bins; s must reach at least index g.bin + 1.
double at(const std::vector<double>& s, const GridPoint& g) {
    return (1.0 - g.fraction) * s[static_cast<std::size_t>(g.bin)] +
           g.fraction * s[static_cast<std::size_t>(g.bin) + 1];
}

// The second modulo keeps the result in 0..11 for negative input too, since C++ gives -5 % 12 =
// -5, which becomes 7 here. The result indexes a 12-element array.
std::int32_t pitchClass(std::int32_t p) { return ((p % 12) + 12) % 12; }

// Binary search, so pitches must be ascending. It does not check for a match: p has to be present,
// which holds when the list was made by pitchCounts from the same notes.
std::size_t indexOf(const std::vector<std::int32_t>& pitches, std::int32_t p) {
    return static_cast<std::size_t>(std::lower_bound(pitches.begin(), pitches.end(), p) - pitches.begin());
}

// Σ Tp[b][k] · Tq[b][k − 2d] over the k where both exist, in double.
double correlation(const double* tp, const double* tq, std::int32_t d) {
    // Two grid points per semitone. With owner 60 and partner 55, d = 5 gives a shift of 10, which
    // lines up the owner's fundamental at point 78 with the partner's at point 68.
    const std::int32_t shift = 2 * d;
    const std::int32_t length = static_cast<std::int32_t>(kBlockLength);
    double sum = 0.0;
    // The bounds handle both signs: d = 5 runs k over 10..207, d = -12 runs it over 0..183 and
    // reads tq at 24..207.
    for (std::int32_t k = std::max(0, shift); k < std::min(length, length + shift); ++k) {
        sum += tp[k] * tq[k - shift];
    }
    return sum;
}

// Appends 22 values: two counts, the co-occurrence, the distance, and 3 shifts times 6 blocks of
// correlations. Two calls, one per template family, make up a row of kIntervalColumns = 44, and
// the order must match the columns of IntervalNorm.
void appendHalf(std::vector<float>& row, const PitchTemplates& t, const std::vector<double>& family,
                std::size_t p, std::size_t q, std::int32_t o) {
    const std::size_t n = t.pitches.size();
    row.push_back(static_cast<float>(t.counts[p]));
    row.push_back(static_cast<float>(t.counts[q]));
    row.push_back(static_cast<float>(t.cooccurrence[p * n + q]));
    row.push_back(static_cast<float>(std::abs(o)));
    const double* tp = family.data() + p * kFeatureLength;
    const double* tq = family.data() + q * kFeatureLength;
    // The neighbouring octaves are measured as well, so a row shows whether shift o fits better
    // than the same interval an octave away.
    for (const std::int32_t d : {o, o - 12, o + 12}) {
        for (std::size_t b = 0; b < kFeatureBlocks; ++b) {
            row.push_back(static_cast<float>(correlation(tp + b * kBlockLength, tq + b * kBlockLength, d)));
        }
    }
}

// Built from shifts, so the result does not depend on the host's byte order. Each byte is widened
// to unsigned first; otherwise a top byte of 128 or more would be shifted as a signed int.
float littleEndianFloat(const unsigned char* p) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return std::bit_cast<float>(bits);
}

} // namespace

std::vector<double> splitFeatureBlocks(std::vector<double> v) {
    for (std::size_t b = 0; b < kFeatureBlocks; ++b) {
        double* block = v.data() + b * kBlockLength;
        double squares = 0.0;
        for (std::size_t k = 0; k < kBlockLength; ++k) {
            // Matters for the ridge solution, which can hold negative values. The argument order
            // also turns a NaN into 0, because the comparison with it is false.
            block[k] = std::max(0.0, block[k]);
            squares += block[k] * block[k];
        }
        // The floor keeps an all-zero block at zero instead of dividing 0 by 0.
        const double norm = std::max(std::sqrt(squares), 1e-8);
        for (std::size_t k = 0; k < kBlockLength; ++k) block[k] /= norm;
    }
    return v;
}

std::vector<double> onsetFeatures(FftPlan& plan, const std::vector<std::int16_t>& samples, double t) {
    // All three spectra are placed relative to this sample index; before and after are requested
    // half a window to either side of it.
    const auto c = static_cast<std::int32_t>(std::rint(22050.0 * t));
    const std::int32_t half = kWindow / 2;
    const std::vector<double> before = magnitudes(plan, samples, c - half, 0, kSpectrumBins);
    const std::vector<double> after = magnitudes(plan, samples, c + half, 0, kSpectrumBins);
    const std::vector<double> late = magnitudes(plan, samples, c + kLateOffset, 0, kSpectrumBins);
    std::vector<double> feature(kFeatureLength);
    const auto& grid = featureGrid();
    for (std::size_t q = 0; q < kBlockLength; ++q) {
        const double b = at(before, grid[q]);
        const double a = at(after, grid[q]);
        const double l = at(late, grid[q]);
        // Blocks 0 and 2 keep only what rose above the level before the onset, so notes that were
        // already ringing count less; block 1 keeps the full level.
        feature[q] = std::max(0.0, a - b);
        feature[kBlockLength + q] = a;
        feature[2 * kBlockLength + q] = std::max(0.0, l - b);
        for (std::size_t f = 0; f < 3; ++f) {
            // Blocks 3 to 5 are square roots of blocks 0 to 2, which lifts weak partials relative
            // to strong ones. Block f must already be written at this q.
            feature[(3 + f) * kBlockLength + q] = std::sqrt(feature[f * kBlockLength + q]);
        }
    }
    return feature;
}

PitchTemplates pitchCounts(const std::vector<Note>& notes) {
    // The ordered map yields distinct pitches in ascending order, which indexOf relies on.
    std::map<std::int32_t, std::int32_t> counts;
    for (const Note& n : notes) ++counts[n.pitch];
    PitchTemplates t;
    for (const auto& [pitch, count] : counts) {
        t.pitches.push_back(pitch);
        t.counts.push_back(count);
    }
    return t;
}

// Works on its own copies, so the caller's A and B stay unchanged. The ridge also makes dependent
// rows solvable: two pitches that always start together give A = [[1, 1], [1, 1]], which is
// singular, while with 0.25 added the pivots are 1.25 and 1.25 - 1 / 1.25 = 0.45.
std::vector<double> ridgeSolve(std::vector<double> a, std::vector<double> b, std::size_t n, std::size_t width) {
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] += kRidge;
    for (std::size_t p = 0; p < n; ++p) {
        // A + 0.25 I is positive definite: every pivot is at least 0.25.
        const double pivot = a[p * n + p];
        for (std::size_t k = 0; k < n; ++k) a[p * n + k] /= pivot;
        for (std::size_t k = 0; k < width; ++k) b[p * width + k] /= pivot;
        for (std::size_t r = 0; r < n; ++r) {
            if (r == p) continue;
            // Copied before the loop below, which overwrites this very element when k reaches p.
            // The pivot is copied for the same reason.
            const double factor = a[r * n + p];
            for (std::size_t k = 0; k < n; ++k) a[r * n + k] -= factor * a[p * n + k];
            for (std::size_t k = 0; k < width; ++k) b[r * width + k] -= factor * b[p * width + k];
        }
    }
    return b;
}

// Needs t from pitchCounts on the same notes. Each distinct start contributes one audio feature
// vector, credited to every pitch in its group; plain averages these vectors per pitch, while
// separated also discounts what pitches share because they start together.
void buildTemplates(PitchTemplates& t, const std::vector<std::int16_t>& samples, const std::vector<Note>& notes) {
    const std::size_t n = t.pitches.size();
    std::vector<std::pair<double, std::size_t>> onsets;  // (start, pitch index) by start
    onsets.reserve(notes.size());
    for (const Note& note : notes) onsets.emplace_back(note.start, indexOf(t.pitches, note.pitch));
    std::sort(onsets.begin(), onsets.end());

    // Onset groups: every pitch starting within 50 ms of each distinct start.
    std::vector<double> starts;
    std::vector<std::vector<std::size_t>> groups;
    // Number of groups holding each pitch, later its square root. A pitch is in the group of its
    // own start, so the count is at least 1 and the divisions below are defined.
    std::vector<double> occ(n, 0.0);
    std::size_t lo = 0;
    std::size_t hi = 0;
    // Groups overlap, because each distinct start opens its own window in both directions. Starts
    // 1.00, 1.03 and 1.07 give {1.00, 1.03}, {1.00, 1.03, 1.07} and {1.03, 1.07}. As starts
    // ascend, lo and hi only move forward.
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double s = onsets[i].first;
        // The notes of a chord share one start; using it once keeps that moment from being
        // weighted by its number of notes.
        if (!starts.empty() && starts.back() == s) continue;
        while (lo < onsets.size() && onsets[lo].first < s && std::fabs(onsets[lo].first - s) > kGroupSeconds) ++lo;
        hi = std::max(hi, lo);
        while (hi < onsets.size() && std::fabs(onsets[hi].first - s) <= kGroupSeconds) ++hi;
        std::vector<std::size_t> group;
        for (std::size_t k = lo; k < hi; ++k) group.push_back(onsets[k].second);
        std::sort(group.begin(), group.end());
        // A pitch repeated within the window counts once per group, so occ counts groups and not
        // notes.
        group.erase(std::unique(group.begin(), group.end()), group.end());
        for (const std::size_t g : group) occ[g] += 1.0;
        starts.push_back(s);
        groups.push_back(std::move(group));
    }
    for (double& o : occ) o = std::sqrt(o);

    // Each z_t is folded in at once; keeping them all would cost 10 KB each.
    std::vector<double> a(n * n, 0.0);
    std::vector<double> b(n * kFeatureLength, 0.0);
    FftPlan plan(kWindow, kTransform);
    for (std::size_t s = 0; s < starts.size(); ++s) {
        // Normalised per onset, so a loud moment does not outweigh a quiet one in the sums.
        const std::vector<double> z = splitFeatureBlocks(onsetFeatures(plan, samples, starts[s]));
        for (const std::size_t i : groups[s]) {
            // Scaled so the diagonal comes to about 1. Pitches found in 4 and 9 groups, 3 of them
            // shared, get 3 / (2 · 3) = 0.5.
            for (const std::size_t j : groups[s]) a[i * n + j] += 1.0 / (occ[i] * occ[j]);
        }
        for (const std::size_t i : groups[s]) {
            double* row = b.data() + i * kFeatureLength;
            for (std::size_t k = 0; k < kFeatureLength; ++k) row[k] += z[k] / occ[i];
        }
    }
    // Must come before a is moved away below. The solve adds its ridge to a copy, so the stored
    // co-occurrence does not contain the 0.25.
    const std::vector<double> x = ridgeSolve(a, b, n, kFeatureLength);

    t.cooccurrence = std::move(a);
    t.plain.assign(n * kFeatureLength, 0.0);
    t.separated.assign(n * kFeatureLength, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto from = static_cast<std::ptrdiff_t>(i * kFeatureLength);
        const auto to = from + static_cast<std::ptrdiff_t>(kFeatureLength);
        // Each pitch's row is normalised again, because a sum of unit blocks no longer has unit
        // length.
        const std::vector<double> tb = splitFeatureBlocks({b.begin() + from, b.begin() + to});
        const std::vector<double> tx = splitFeatureBlocks({x.begin() + from, x.begin() + to});
        std::copy(tb.begin(), tb.end(), t.plain.begin() + from);
        std::copy(tx.begin(), tx.end(), t.separated.begin() + from);
    }
}

// Gives an owner at most 11 partners and keeps its pairs next to each other, which
// octaveCandidates depends on. Owner 60 among 55, 60, 64, 67 and 72 gets 64 and then 55: 67 shares
// a pitch class with the nearer 55, and 72 is an octave.
std::vector<IntervalPair> intervalPairs(const PitchTemplates& t) {
    const std::size_t n = t.pitches.size();
    std::vector<IntervalPair> pairs;
    std::vector<std::size_t> order(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::int32_t pitch = t.pitches[p];
        for (std::size_t q = 0; q < n; ++q) order[q] = q;
        // Pitches are distinct, so the last comparison settles every tie between different entries
        // and the order is fully determined.
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            const std::int32_t dx = std::abs(t.pitches[x] - pitch);
            const std::int32_t dy = std::abs(t.pitches[y] - pitch);
            if (dx != dy) return dx < dy;
            if (t.counts[x] != t.counts[y]) return t.counts[x] > t.counts[y];
            return t.pitches[x] < t.pitches[y];
        });
        std::array<bool, 12> taken{};
        for (const std::size_t q : order) {
            const std::int32_t difference = pitch - t.pitches[q];
            // Skips the owner itself (difference 0) along with its octaves.
            if (difference % 12 == 0 || std::abs(difference) > kMaxPartnerDistance) continue;
            const std::int32_t cls = pitchClass(t.pitches[q]);
            if (taken[static_cast<std::size_t>(cls)]) continue;
            taken[static_cast<std::size_t>(cls)] = true;
            pairs.push_back({p, q});
        }
    }
    return pairs;
}

std::vector<float> pairRows(const PitchTemplates& t, const std::vector<IntervalPair>& pairs) {
    std::vector<float> rows;
    rows.reserve(pairs.size() * kRowsPerPair * kIntervalColumns);
    for (const IntervalPair& pair : pairs) {
        // This order fixes the meaning of the three probabilities per pair; octaveCandidates reads
        // index 0 as the shift by -12.
        for (const std::int32_t s : {-12, 0, 12}) {
            const std::int32_t o = t.pitches[pair.owner] + s - t.pitches[pair.partner];
            appendHalf(rows, t, t.plain, pair.owner, pair.partner, o);
            appendHalf(rows, t, t.separated, pair.owner, pair.partner, o);
        }
    }
    return rows;
}

// A file that cannot be opened and one that is too short end in the same exception, since used
// stays below kNormBytes in both cases.
IntervalNorm readIntervalNorm(const std::filesystem::path& file) {
    // A bounded read: a device or a huge file is never taken whole, and a
    // pipe without a writer does not hang the job.
    std::array<unsigned char, kNormBytes> bytes{};
    std::size_t used = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        while (used < bytes.size()) {
            // A read may return fewer bytes than asked for, so the loop continues at the offset
            // reached. An interrupted call is repeated; end of file or another error ends the
            // loop.
            const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        ::close(fd);
    }
    if (used < kNormBytes) throw std::runtime_error("interval normalization missing");
    IntervalNorm norm{};
    for (std::size_t j = 0; j < kIntervalColumns; ++j) {
        norm.means[j] = littleEndianFloat(bytes.data() + 4 * j);
        // The 44 means fill bytes 0 to 175, and the scales start at byte 176.
        norm.scales[j] = littleEndianFloat(bytes.data() + 4 * (kIntervalColumns + j));
    }
    return norm;
}

void normaliseRows(std::vector<float>& rows, const IntervalNorm& norm) {
    if (rows.empty()) return;
    // Every row holds every column, so each scale is used by the first row.
    for (const float scale : norm.scales) {
        // Written as a negation so that a NaN scale is rejected too.
        if (!(scale > 0.0f)) throw std::runtime_error("bad feature scale");
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t j = i % kIntervalColumns;
        rows[i] = std::clamp((rows[i] - norm.means[j]) / norm.scales[j], -kRowClamp, kRowClamp);
    }
}

// Averages the softmax of both models over each pair's three rows. The raw outputs are appended
// model after model, one value per row, before the softmax is checked, so they remain in
// intervalOutputs if a later step throws.
std::vector<float> intervalProbabilities(const std::filesystem::path& modelDir, std::vector<float> rows,
                                         std::vector<float>& intervalOutputs) {
    const std::size_t rowCount = rows.size() / kIntervalColumns;
    const std::size_t pairCount = rowCount / kRowsPerPair;
    std::vector<float> probabilities(pairCount * kRowsPerPair, 0.0f);
    if (pairCount == 0) return probabilities;

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "interval");  // C++ projection
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rowCount),
                                            static_cast<std::int64_t>(kIntervalColumns)};
    // The tensor refers to the memory of rows and does not copy it, so rows must stay alive and
    // unresized until the last Run.
    Ort::Value input =
        Ort::Value::CreateTensor<float>(memory, rows.data(), rows.size(), shape.data(), shape.size());
    const char* inputName = "x";
    const char* outputName = "y";

    for (const char* name : kIntervalModels) {
        const std::filesystem::path file = modelDir / name;
        requireModelFile(file);
        Ort::Session session(env, file.c_str(), options);
        std::vector<Ort::Value> result = session.Run(Ort::RunOptions{nullptr}, &inputName, &input, 1, &outputName, 1);
        // Only a float32 tensor may be read as floats: any other type is as
        // wrong as a wrong count.
        const Ort::Value& y = result.front();
        if (!y.IsTensor()) throw std::runtime_error("interval shape");
        const Ort::TensorTypeAndShapeInfo info = y.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != rowCount) {
            throw std::runtime_error("interval shape");
        }
        const float* logits = y.GetTensorData<float>();
        intervalOutputs.insert(intervalOutputs.end(), logits, logits + rowCount);
        for (std::size_t p = 0; p < pairCount; ++p) {
            const float* l = logits + kRowsPerPair * p;
            // Subtracting the largest value makes the largest exponential 1, so big finite outputs
            // cannot overflow. Outputs 2, 1, 0 give 1, 0.368, 0.135 with sum 1.503, and the first
            // hypothesis receives 0.5 · 0.665 = 0.333 from this model.
            const float m = std::max({l[0], l[1], l[2]});
            std::array<float, kRowsPerPair> e{};
            for (std::size_t k = 0; k < kRowsPerPair; ++k) e[k] = std::exp(l[k] - m);  // single precision
            const float sum = e[0] + e[1] + e[2];
            // Catches a NaN or +infinity among the three values: either makes a term NaN, and the
            // sum with it.
            if (!std::isfinite(sum)) throw std::runtime_error("nonfinite interval");
            for (std::size_t k = 0; k < kRowsPerPair; ++k) probabilities[kRowsPerPair * p + k] += e[k] * kModelWeight / sum;
        }
    }
    return probabilities;
}

// Expects pairs grouped by owner and three probabilities per pair in the same order. A pitch must
// pass both a mean and a vote, so a few very confident pairs cannot carry it alone.
std::vector<std::int32_t> octaveCandidates(const PitchTemplates& t, const std::vector<IntervalPair>& pairs,
                                           const std::vector<float>& probabilities) {
    std::vector<std::pair<float, std::int32_t>> candidates;  // (mean, pitch)
    for (std::size_t first = 0; first < pairs.size();) {
        std::size_t last = first;
        while (last < pairs.size() && pairs[last].owner == pairs[first].owner) ++last;
        const std::int32_t pitch = t.pitches[pairs[first].owner];
        const std::size_t count = last - first;
        if (count >= kMinimumPairs && pitch >= kLowestMovable) {
            float sum = 0.0f;  // single precision, in pair order
            std::size_t wins = 0;
            for (std::size_t i = first; i < last; ++i) {
                const float* p = probabilities.data() + kRowsPerPair * i;
                sum += p[0];
                // A tie counts in favour of the shift by -12.
                if (p[0] >= p[1] && p[0] >= p[2]) ++wins;
            }
            const float mean = sum / static_cast<float>(count);
            // At least two thirds of the pairs must vote for the shift, in integers to avoid
            // rounding: 3 pairs need 2 votes, 4 need 3. Values 0.9, 0.8 and 0.4 with two wins
            // pass, with a mean of 0.7 and 6 >= 6.
            if (mean >= kMoveMean && 3 * wins >= 2 * count) candidates.emplace_back(mean, pitch);
        }
        first = last;
    }
    // The order affects the result: moveDown handles stronger candidates first, and their accepted
    // copies can block later ones.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::int32_t> out;
    for (const auto& c : candidates) out.push_back(c.second);
    return out;
}

// Decides per pitch, all or nothing: one clashing copy leaves every note of that candidate where
// it was. Notes starting at or before tFirst keep their pitch and are not copied.
std::vector<Note> moveDown(const std::vector<Note>& notes, const std::vector<std::int32_t>& candidates,
                           double tFirst) {
    std::vector<Note> result = notes;
    std::vector<Note> accepted;
    bool moved = false;
    for (const std::int32_t c : candidates) {
        std::vector<Note> copies;
        for (const Note& n : notes) {
            if (n.pitch == c && n.start > tFirst) copies.push_back({n.start, n.end, c - 12});
        }
        // Input notes count at their input pitch, whatever moved before.
        const auto clashes = [&](const Note& copy) {
            const auto near = [&](const Note& m) { return nearSamePitch(m, copy); };
            // If 48 has already moved to 36, its input notes at 48 can still block 60 from coming
            // down to 48.
            return std::any_of(notes.begin(), notes.end(), near) || std::any_of(accepted.begin(), accepted.end(), near);
        };
        if (std::any_of(copies.begin(), copies.end(), clashes)) continue;
        accepted.insert(accepted.end(), copies.begin(), copies.end());
        // Chosen by input pitch, so a note lowered for c + 12 is not lowered again.
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (notes[i].pitch == c && notes[i].start > tFirst) {
                // result and notes share indices here, so sorting has to wait until all candidates
                // are done.
                result[i].pitch = c - 12;
                moved = true;
            }
        }
    }
    if (moved) sortNotes(result);
    return result;
}

} // namespace detail

std::vector<Note> octaveDown(const std::vector<std::int16_t>& samples, std::vector<Note> notes,
                             const std::filesystem::path& modelDir, std::vector<float>& intervalOutputs) {
    detail::PitchTemplates t = detail::pitchCounts(notes);
    // The early returns here and below leave intervalOutputs untouched and never use the audio.
    if (t.pitches.size() < detail::kMinimumPitches) return notes;
    // Needs just the pitches and counts, so it can run before the costly templates. It comes back
    // empty when all pitches share one pitch class or the others lie more than 36 semitones away.
    const std::vector<detail::IntervalPair> pairs = detail::intervalPairs(t);
    if (pairs.empty()) return notes;
    // Read before the spectra: a missing or broken file fails at once.
    const detail::IntervalNorm norm = detail::readIntervalNorm(modelDir / "interval.norm");
    detail::buildTemplates(t, samples, notes);
    std::vector<float> rows = detail::pairRows(t, pairs);
    detail::normaliseRows(rows, norm);
    const std::vector<float> probabilities = detail::intervalProbabilities(modelDir, std::move(rows), intervalOutputs);
    const std::vector<std::int32_t> candidates = detail::octaveCandidates(t, pairs, probabilities);
    // Both the bound and the moves use the same unmodified input list.
    return detail::moveDown(notes, candidates, firstMoveBound(notes));
}

} // namespace nuvra::engine1
