/*
 * Turns note lists and the maps of an observation into fixed-width feature rows for trained
 * forests, and supplies list tests for conversion. A note's time becomes a frame through frameOf,
 * the window helpers read the maps around it, and the per-note rows are reduced by
 * appendColumnStats to a width that does not depend on the note count. Separate routines score
 * rows, pick the best scores and compare two decodes through pairNotes. The order in which values
 * are appended is the layout a model reads, so it must not change.
 */
#include "engine1/convert/features.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine1/acoustic/forest.h"
#include "engine1/acoustic/pairing.h"
#include "engine1/convert/quantile.h"

namespace nuvra::engine1 {

namespace {

constexpr double kSampleRate = 22050.0;
constexpr double kFramesPerSample = 0.00390625;  // 1 / 256
constexpr double kNeighbourWindow = 0.04;         // strict <
// Limits the attack values in mapRow; its negative also marks a shifted key that is off the
// keyboard, which then reads like the weakest attack.
constexpr double kLogitClamp = 30.0;
// 5 attack maxima, 5 held means and 4 attack differences.
constexpr std::size_t kMapRowWidth = 14;
constexpr std::size_t kEmbeddingWidth = 96;
// Four values for each of the 5 shifts, then 5 on-keyboard marks.
constexpr std::size_t kEvidenceWidth = 25;
// The frexp exponent of 2^-14; below that the step stays at 2^(-13 - 11) = 2^-24.
constexpr int kHalfMinExponent = -13;
constexpr int kHalfBits = 11;

std::int64_t rowsOf(const std::vector<float>& map) {
    return static_cast<std::int64_t>(map.size() / kKeys);
}

// Unchecked: callers must keep frame and key inside the map, since a negative frame would wrap to
// a huge index.
float cell(const std::vector<float>& map, std::int64_t frame, int key) {
    return map[static_cast<std::size_t>(frame) * kKeys + static_cast<std::size_t>(key)];
}

// Largest value at key over frames [from, to) clipped to the map; 0 when empty.
double windowMax(const std::vector<float>& map, std::int64_t from, std::int64_t to, int key) {
    // Near an edge the window shrinks instead of failing: f = 1 asks for frames -1 to 3 and gets 0
    // to 3.
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, rowsOf(map));
    if (from >= to) return 0.0;
    // Seeded from the first cell rather than 0, which would win over a window of negative logits.
    double best = cell(map, from, key);
    for (std::int64_t f = from + 1; f < to; ++f) best = std::max(best, static_cast<double>(cell(map, f, key)));
    return best;
}

// Mean over the same kind of window, summed in double and rounded to float.
double windowMean(const std::vector<float>& map, std::int64_t from, std::int64_t to, int key) {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, rowsOf(map));
    if (from >= to) return 0.0;
    double sum = 0.0;
    for (std::int64_t f = from; f < to; ++f) sum += cell(map, f, key);
    // Divides by the clipped length, so a window cut at the map's end averages just the frames it
    // has.
    return static_cast<float>(sum / static_cast<double>(to - from));
}

// An empty list would give 0 / 0; callers deal with that case first.
double meanOf(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Two-pass: the square root of the mean squared deviation.
double populationDeviation(const std::vector<double>& v, double mean) {
    double sum = 0.0;
    for (double x : v) {
        const double d = x - mean;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// Appends mean, deviation, 0.1 quantile, median and 0.9 quantile. An empty list gives five zeros
// so that later values keep their positions. The list is taken by value because it is sorted here.
void appendSeriesStats(std::vector<double>& out, std::vector<double> v) {
    if (v.empty()) {
        out.insert(out.end(), 5, 0.0);
        return;
    }
    // Summed in the original order, before the sort, because another order could change the last
    // bits.
    const double mean = meanOf(v);
    out.push_back(mean);
    out.push_back(populationDeviation(v, mean));
    std::sort(v.begin(), v.end(), quantileBefore);
    out.push_back(sortedQuantile(v, 0.1));
    out.push_back(sortedMedian(v));
    out.push_back(sortedQuantile(v, 0.9));
}

// Layout: 0 to 4 hold the clamped attack maxima by shift, 5 to 9 the held means, 10 to 13 the
// attack differences from shift 0.
std::vector<double> mapRow(const C11Maps& ema, const Note& note) {
    std::vector<double> row(kMapRowWidth, 0.0);
    const std::int64_t f = frameOf(ema, note.start);
    for (std::size_t s = 0; s < kShiftTable.size(); ++s) {
        // Computed in 64 bits so that an extreme pitch cannot overflow when shifted.
        const std::int64_t k = std::int64_t{note.pitch} + kShiftTable[s] - kLowestPitch;
        if (k < 0 || k >= kKeys) {
            row[s] = -kLogitClamp;
            continue;
        }
        const int key = static_cast<int>(k);
        // Five frames centred on the start, about 11.6 ms each, so an attack two frames early or
        // late still counts. The held mean looks forward over 12 frames, about 139 ms.
        row[s] = std::clamp(windowMax(ema.attackLogit, f - 2, f + 3, key), -kLogitClamp, kLogitClamp);
        row[5 + s] = windowMean(ema.held, f, f + 12, key);
    }
    // With row[0] = 2 and row[1] = 5, row[10] is 3. An off-keyboard shift gives -30 - row[0].
    for (std::size_t s = 1; s < kShiftTable.size(); ++s) row[9 + s] = static_cast<float>(row[s] - row[0]);
    return row;
}

// Position in sites of the note's site, or -1: same pitch class, frames
// f - 2 .. f + 2, largest "ema" attack, the earlier on a tie.
std::ptrdiff_t siteOf(const Observation& observation, const C11Maps& ema, const Note& note) {
    const auto& sites = observation.sites;
    const std::int64_t f = frameOf(ema, note.start);
    // The bisection needs sites in ascending frame order, as does the loop's stop after f + 2.
    auto it = std::lower_bound(sites.begin(), sites.end(), f - 2,
                               [](const auto& site, std::int64_t frame) { return site.first < frame; });
    std::ptrdiff_t best = -1;
    float bestAttack = 0.0f;
    for (; it != sites.end() && it->first <= f + 2; ++it) {
        // Comparing the remainder with 0 also works for negative differences, such as -12.
        if ((std::int64_t{it->second} + kLowestPitch - note.pitch) % 12 != 0) continue;
        if (it->first < 0 || it->first >= rowsOf(ema.attack) || it->second < 0 || it->second >= kKeys)
            throw std::invalid_argument("site outside the maps");
        const float a = cell(ema.attack, it->first, it->second);
        // The best < 0 test admits the first site even when its attack is not above 0.
        if (best < 0 || a > bestAttack) {
            best = it - sites.begin();
            bestAttack = a;
        }
    }
    return best;
}

// Row number site of the embeddings belongs to sites[site]. The caller must filter out siteOf's
// -1, which would wrap when cast.
std::vector<double> embeddingRow(const Observation& observation, std::ptrdiff_t site) {
    const std::size_t first = static_cast<std::size_t>(site) * kEmbeddingWidth;
    // The vector index error, worded as the system reports it on every library.
    if (first + kEmbeddingWidth > observation.embeddings.size()) throw std::out_of_range("vector");
    // Each value is rounded before any statistics are taken; rounding the column means instead
    // would give other features.
    std::vector<double> row(kEmbeddingWidth);
    for (std::size_t i = 0; i < kEmbeddingWidth; ++i) row[i] = roundToHalfGrid(observation.embeddings[first + i]);
    return row;
}

} // namespace

PitchStarts::PitchStarts(const std::vector<Note>& notes) {
    // A NaN would break the ordering that the sort and the bisection in near depend on.
    for (const Note& n : notes)
        if (!std::isnan(n.start)) starts_[n.pitch].push_back(n.start);
    for (auto& [pitch, v] : starts_) std::sort(v.begin(), v.end());
}

// A pitch without starts gives false, and so does a NaN start, whose comparisons all fail.
bool PitchStarts::near(std::int32_t pitch, double start) const {
    const auto found = starts_.find(pitch);
    if (found == starts_.end()) return false;
    const std::vector<double>& v = found->second;
    // |x - start| is monotone on each side of start, so the nearest start
    // on either side decides.
    const auto it = std::lower_bound(v.begin(), v.end(), start);
    if (it != v.end() && std::fabs(*it - start) <= kStartWindow) return true;
    // Reached when the right neighbour is absent or too far: for start 1.00 among 0.96 and 1.20,
    // the right is 0.20 away and the left, at 0.04, decides.
    return it != v.begin() && std::fabs(*(it - 1) - start) <= kStartWindow;
}

// The reference points into maps, so it is valid only while that map keeps the entry.
const C11Maps& mapAt(const std::map<std::string, C11Maps>& maps, const std::string& key) {
    const auto it = maps.find(key);
    // The standard library's map::at wording, two blanks included.
    if (it == maps.end()) throw std::out_of_range("map::at:  key not found");
    return it->second;
}

std::int64_t frameOf(const C11Maps& maps, double t) {
    if (!std::isfinite(t)) throw std::invalid_argument("note time not finite");
    double f = std::rint(t * kSampleRate * kFramesPerSample);
    // Only the upper end is cut to the map: with 100 frames, t = 2.0 gives 172 and becomes 99.
    // Negative frames pass through, and with no frames the result is at most -1, so direct reads
    // need their own check.
    f = std::min(f, static_cast<double>(maps.frames) - 1.0);
    f = std::max(f, -1e15);  // keeps the conversion defined; any such frame is off the maps
    return static_cast<std::int64_t>(f);
}

// Limits precision, not range: 100000 becomes 99968 rather than infinity.
double roundToHalfGrid(double v) {
    if (v == 0.0 || !std::isfinite(v)) return v;
    int e = 0;
    std::frexp(v, &e);
    // frexp leaves a mantissa in [0.5, 1), so a step of 2^(e - 11) keeps 11 bits. For 0.1, e = -3
    // and the step is 2^-14: 1638.4 rounds to 1638, giving about 0.099976.
    const int q = std::max(e, kHalfMinExponent) - kHalfBits;
    // Scaling by a power of two is exact, so only rint rounds.
    return std::ldexp(std::rint(std::ldexp(v, -q)), q);
}

namespace detail {

std::vector<double> onsetNeighbourCounts(const std::vector<Note>& notes) {
    std::vector<double> sorted;
    sorted.reserve(notes.size());
    for (const Note& n : notes)
        if (!std::isnan(n.start)) sorted.push_back(n.start);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> counts;
    counts.reserve(notes.size());
    for (const Note& n : notes) {
        const double s = n.start;
        // Tests the difference itself; comparing x with s - 0.04 could round differently at the
        // edge.
        const auto close = [s](double x) { return std::fabs(s - x) < kNeighbourWindow; };
        // |s - x| < 0.04 holds on one interval of the sorted starts around s.
        const auto pos = std::lower_bound(sorted.begin(), sorted.end(), s);
        // Left of pos the starts approach s, so the test turns from far to close once; right of
        // pos it turns back once.
        const auto lo = std::partition_point(sorted.begin(), pos, [&](double x) { return !close(x); });
        const auto hi = std::partition_point(pos, sorted.end(), close);
        // Starts 1.00, 1.03 and 1.06 give 2, 3 and 2. A NaN start gives 0, not even counting
        // itself.
        counts.push_back(static_cast<double>(hi - lo));
    }
    return counts;
}

} // namespace detail

std::vector<double> noteSetFeatures(const Observation& observation, const std::vector<Note>& notes,
                                    const std::vector<Note>* alternatives) {
    // With alternatives the layout is 25 series values, 3 totals, 4 relative sizes, 28 map
    // statistics and 192 embedding statistics, 252 in all. Without them the first 32 are left out.
    const C11Maps& ema = mapAt(observation.maps, "ema");
    const std::size_t n = notes.size();
    std::vector<double> pitch, duration, gap, step;
    std::set<std::int32_t> pitches, classes;
    std::vector<std::vector<double>> mapRows, embeddingRows;
    for (std::size_t i = 0; i < n; ++i) {
        const Note& note = notes[i];
        pitch.push_back(static_cast<double>(note.pitch));
        duration.push_back(note.end - note.start);
        // Differences follow list order, as nothing is sorted here. A single note leaves both
        // series empty, which later become zeros.
        if (i >= 1) {
            gap.push_back(note.start - notes[i - 1].start);
            step.push_back(std::fabs(static_cast<double>(note.pitch) - static_cast<double>(notes[i - 1].pitch)));
        }
        pitches.insert(note.pitch);
        classes.insert(note.pitch - 12 * (note.pitch / 12));
        mapRows.push_back(mapRow(ema, note));
        const std::ptrdiff_t site = siteOf(observation, ema, note);
        // Notes without a site add no row, so the embedding statistics describe matched notes only
        // and are 192 zeros when there are none.
        if (site >= 0) embeddingRows.push_back(embeddingRow(observation, site));
    }

    std::vector<double> out;
    out.reserve(alternatives ? 252 : 220);
    if (alternatives) {
        appendSeriesStats(out, std::move(pitch));
        appendSeriesStats(out, std::move(duration));
        appendSeriesStats(out, std::move(gap));
        appendSeriesStats(out, std::move(step));
        appendSeriesStats(out, detail::onsetNeighbourCounts(notes));
        out.push_back(static_cast<double>(pitches.size()));
        out.push_back(static_cast<double>(classes.size()));
        // Notes per second: 50 notes over 220500 samples give 5.
        out.push_back(static_cast<double>(n) * kSampleRate / static_cast<double>(ema.samples));
        // Each of the four lists is measured relative to this one: 12 notes against 10 give 0.2.
        // The divisor of at least 1 covers an empty list.
        const double count = static_cast<double>(n);
        for (int k = 0; k < 4; ++k)
            out.push_back((static_cast<double>(alternatives[k].size()) - count) / std::max(count, 1.0));
    }
    appendColumnStats(out, mapRows, kMapRowWidth);
    appendColumnStats(out, embeddingRows, kEmbeddingWidth);
    // Narrowed last, so the statistics themselves are computed in double.
    for (double& v : out) v = static_cast<float>(v);
    return out;
}

std::vector<std::vector<double>> octaveEvidenceRows(const C11Maps& maps, std::vector<Note>::const_iterator first,
                                                    std::vector<Note>::const_iterator last) {
    if (maps.frames < 1) throw std::invalid_argument("maps without frames");
    std::vector<std::vector<double>> rows;
    rows.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
        const std::int64_t f = frameOf(maps, it->start);
        const std::int64_t e = frameOf(maps, it->end);
        std::vector<double> row(kEvidenceWidth, 0.0);
        for (std::size_t s = 0; s < kShiftTable.size(); ++s) {
            const std::int64_t k = std::int64_t{it->pitch} + kShiftTable[s] - kLowestPitch;
            // Skipped before the frame check, so a note with no shifted key on the keyboard yields
            // 25 zeros, not an exception.
            if (k < 0 || k >= kKeys) continue;
            const int key = static_cast<int>(k);
            // The direct read at f below is not clipped as the windows are, so f must be checked.
            // The end frame is only used in a window.
            if (f < 0 || f >= rowsOf(maps.attackLogit)) throw std::invalid_argument("note outside the maps");
            row[4 * s] = windowMax(maps.attackLogit, f - 2, f + 3, key);
            row[4 * s + 1] = windowMean(maps.held, f, f + 12, key);
            row[4 * s + 2] = windowMax(maps.end, e - 2, e + 3, key);
            row[4 * s + 3] = cell(maps.attackLogit, f, key);
            // Separates a measured zero from a shift that was skipped.
            row[20 + s] = 1.0;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void appendColumnStats(std::vector<double>& out, const std::vector<std::vector<double>>& rows, unsigned width) {
    // Checked before anything is appended, so this exception leaves out unchanged.
    for (const auto& row : rows)
        if (row.size() < width) throw std::out_of_range("vector");
    if (rows.empty()) {
        out.insert(out.end(), 2 * std::size_t{width}, 0.0);
        return;
    }
    // Kept for the second pass, because all means come before all deviations: column c ends up at
    // c and width + c of the appended block.
    std::vector<double> means(width);
    std::vector<double> column(rows.size());
    for (unsigned c = 0; c < width; ++c) {
        for (std::size_t r = 0; r < rows.size(); ++r) column[r] = rows[r][c];
        means[c] = meanOf(column);
    }
    out.insert(out.end(), means.begin(), means.end());
    for (unsigned c = 0; c < width; ++c) {
        for (std::size_t r = 0; r < rows.size(); ++r) column[r] = rows[r][c];
        out.push_back(populationDeviation(column, means[c]));
    }
}

std::set<int> selectTopFraction(const std::vector<double>& scores, int k, double threshold) {
    if (k <= 0) throw std::invalid_argument("fraction divisor not positive");
    std::set<int> out;
    const std::size_t n = scores.size();
    if (n < static_cast<std::size_t>(k)) return out;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Highest first, NaN last, so the order stays a strict weak one.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        const double a = scores[static_cast<std::size_t>(x)], b = scores[static_cast<std::size_t>(y)];
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
    // Integer division: 10 scores with k = 4 examine 2. Ties keep the lower index first, which can
    // decide who makes the cut. A NaN that gets this far fails the threshold test.
    const std::size_t examined = n / static_cast<std::size_t>(k);
    for (std::size_t i = 0; i < examined; ++i)
        if (scores[static_cast<std::size_t>(order[i])] >= threshold) out.insert(order[i]);
    return out;
}

std::vector<double> scoreRows(const std::filesystem::path& modelDir, const std::string& name,
                              const std::vector<std::vector<double>>& rows) {
    // Constructed anew on each call, so rows for one model are best passed together.
    const Forest forest(modelDir / (name + ".tree"));
    std::vector<double> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(forest.predict(row)[0]);
    return out;
}

OctaveComparison compareOctave(const std::vector<Note>& a, const std::vector<Note>& b, int shift) {
    OctaveComparison out;
    out.pairs = pairNotes(a, b, 0);
    std::set<int> paired;
    // The first index of a pair refers to a, the second to b.
    for (const auto& [i, j] : out.pairs) paired.insert(j);
    const PitchStarts aStarts(a);
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (paired.count(static_cast<int>(j))) continue;
        // A note left unpaired still counts as explained when a has the same pitch starting within
        // the window.
        if (aStarts.near(b[j].pitch, b[j].start)) continue;
        out.missing.push_back(b[j]);
    }
    // The second indices here refer to out.missing, not to b.
    out.shiftedPairs = pairNotes(a, out.missing, shift);
    const PitchStarts bStarts(b);
    for (const auto& [i, j] : out.shiftedPairs) {
        out.shifted.insert(i);
        const Note& note = a[static_cast<std::size_t>(i)];
        if (!out.pairs.count(i) && !bStarts.near(note.pitch, note.start)) out.shiftedOnly.insert(i);
    }
    return out;
}

bool flaggedInBothHalves(const std::vector<Note>& notes, const std::set<int>& flagged, bool byPitch) {
    if (notes.empty()) return false;
    std::set<std::int32_t> distinct;
    double earliest = notes[0].start, latest = notes[0].start;
    for (const Note& n : notes) {
        distinct.insert(n.pitch);
        earliest = std::min(earliest, n.start);
        latest = std::max(latest, n.start);
    }
    // The split ignores repeated notes: pitches 60, 62, 64 and 65 give index 2, so 64 and 65 form
    // the upper half.
    const std::int32_t d = *std::next(distinct.begin(), static_cast<std::ptrdiff_t>(distinct.size() / 2));
    const double c = (earliest + latest) * 0.5;
    double count[2] = {0.0, 0.0}, marked[2] = {0.0, 0.0};  // lower, upper
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const bool lower = byPitch ? notes[i].pitch < d : notes[i].start < c;
        const int half = lower ? 0 : 1;
        count[half] += 1.0;
        if (flagged.count(static_cast<int>(i))) marked[half] += 1.0;
    }
    // A half of 10 notes needs 2.5, so 3 flagged. The floor of 1 makes an empty half fail, as when
    // all notes share one pitch and none lies below d.
    return marked[1] >= std::max(1.0, 0.25 * count[1]) && marked[0] >= std::max(1.0, 0.25 * count[0]);
}

std::set<int> matchedIndices(const std::vector<Note>& a, const std::vector<Note>& b, int shift) {
    std::set<int> out;
    for (const auto& [i, j] : pairNotes(a, b, shift)) out.insert(i);
    return out;
}

} // namespace nuvra::engine1
