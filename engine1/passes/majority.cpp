/*
 * Decides from a note list and three witness lists whether to move all notes by whole octaves and
 * which single notes to drop. A shuffle step picks a shift from model logits, a guard step drops
 * notes, and a noisy step lets four forests vote on 12 up or down. Each step reads the original
 * notes, not the result of the one before, and they meet only in the final assembly, where a
 * shuffle shift overrides the other two. The feature builders in detail fix the column order that
 * the models read.
 */
#include "engine1/passes/majority.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "engine1/acoustic/heads.h"
#include "engine1/acoustic/selectors.h"
#include "engine1/convert/quantile.h"
#include "engine1/passes/majority_detail.h"
#include "engine1/passes/note_index.h"

namespace nuvra::engine1 {
namespace {

constexpr double kOpening = 0.1;
constexpr double kMatch = 0.05;   // onsets that agree

// An empty series gives 0, which keeps features defined when, for example, no gap was collected.
double mean(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Population standard deviation; 0 for an empty series.
double deviation(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    const double m = mean(v);
    double sum = 0.0;
    for (double x : v) sum += (x - m) * (x - m);
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// Mean, deviation and the 0.1, 0.5, 0.9 quantiles.
void appendFive(std::vector<double>& out, std::vector<double> v) {
    out.push_back(mean(v));
    out.push_back(deviation(v));
    // The mean and deviation are already taken, so only the quantiles see the sorted order.
    std::sort(v.begin(), v.end(), quantileBefore);
    for (double q : {0.1, 0.5, 0.9}) out.push_back(sortedQuantile(v, q));
}

void appendQuantiles(std::vector<double>& out, std::vector<double> v, std::initializer_list<double> qs) {
    std::sort(v.begin(), v.end(), quantileBefore);
    for (double q : qs) out.push_back(sortedQuantile(v, q));
}

// True for an empty list, so callers that need notes test the size as well.
bool pitchesWithin(const std::vector<Note>& notes, std::int32_t low, std::int32_t high) {
    return std::all_of(notes.begin(), notes.end(),
                       [&](const Note& n) { return n.pitch >= low && n.pitch <= high; });
}

// An empty list does not count as late, which makes every gate built on this fail for it.
bool opensLate(const std::vector<Note>& notes) {
    return !notes.empty() && std::min_element(notes.begin(), notes.end())->start >= kOpening;
}

// Does not check the range; majority tests the pitches before it applies a shift to its output.
std::vector<Note> shifted(std::vector<Note> notes, std::int32_t shift) {
    for (Note& n : notes) n.pitch += shift;
    return notes;
}

// Notes of `notes` that `w` matches: equal pitch + offset, onset within 50 ms.
std::size_t matched(const std::vector<Note>& notes, const detail::PitchLookup& w, std::int32_t offset) {
    // Counts notes, not pairs: one witness note may match several notes that start close together.
    std::size_t count = 0;
    for (const Note& x : notes) {
        bool m = false;
        w.pitch(x.pitch + offset).near(x.start, kMatch, [&](std::size_t i) {
            m = m || std::fabs(w.list()[i].start - x.start) <= kMatch;
        });
        count += m;
    }
    return count;
}

// The list must be in Note order for the binary search. majority uses the count to tell a unique
// note from a duplicate.
std::size_t countEqual(const std::vector<Note>& sorted, const Note& x) {
    const auto range = std::equal_range(sorted.begin(), sorted.end(), x);
    // Equivalence under the Note order is equality for finite times; keep
    // the written test for the rest.
    return static_cast<std::size_t>(std::count(range.first, range.second, x));
}

} // namespace

namespace detail {

// A missing or short row throws here, so the builders below can index it freely up to
// kEvidenceWidth.
const std::vector<double>& evidenceRow(const std::vector<std::vector<double>>& evidence, std::size_t i) {
    if (i >= evidence.size() || evidence[i].size() < kEvidenceWidth) throw std::out_of_range("vector");
    return evidence[i];
}

// Builds one row describing witness 0, how witnesses 1 and 2 agree with it, and its octave
// evidence. Shares are divided by the number of witness 0 notes, so that list must not be empty;
// majority asks for at least four.
std::vector<double> shuffleRow(const std::array<std::vector<Note>, 3>& witnesses,
                               const std::vector<std::vector<double>>& evidence) {
    const std::vector<Note>& w0 = witnesses[0];
    const std::size_t n = w0.size();
    const double count = static_cast<double>(n);
    std::vector<double> pitches, durations, gaps, steps;
    std::set<std::int32_t> distinct;
    double totalDuration = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        pitches.push_back(w0[k].pitch);
        durations.push_back(w0[k].end - w0[k].start);
        totalDuration += w0[k].end - w0[k].start;
        distinct.insert(w0[k].pitch);
        if (k > 0) {
            gaps.push_back(w0[k].start - w0[k - 1].start);
            steps.push_back(std::fabs(static_cast<double>(w0[k].pitch - w0[k - 1].pitch)));
        }
    }
    std::vector<double> row;
    row.reserve(kShuffleWidth);
    row.push_back(count);
    row.push_back(n == 0 ? 0.0 : w0.back().start - w0.front().start);
    row.push_back(static_cast<double>(distinct.size()));
    // Share of steps between neighbours that are nearly simultaneous. Starts at 0, 0.03 and 0.5
    // give gaps of 0.03 and 0.47, so one of two is close and the value is 0.5.
    const auto close = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 0.06; });
    row.push_back(n > 1 ? static_cast<double>(close) / static_cast<double>(n - 1) : 0.0);
    for (const std::vector<double>* series : {&pitches, &durations, &gaps, &steps}) {
        appendQuantiles(row, *series, {0.1, 0.5, 0.9});
    }

    for (std::size_t w = 1; w <= 2; ++w) {
        const detail::PitchLookup index(witnesses[w]);
        row.push_back(static_cast<double>(witnesses[w].size()) / count);
        // First agreement in onset alone, whatever the pitch; the loop below then asks for each
        // octave shift separately.
        std::size_t any = 0;
        for (const Note& x : w0) {
            bool m = false;
            index.all().near(x.start, kMatch, [&](std::size_t i) {
                m = m || std::fabs(witnesses[w][i].start - x.start) <= kMatch;
            });
            any += m;
        }
        row.push_back(static_cast<double>(any) / count);
        for (std::int32_t o : detail::kOctaveShifts) {
            std::size_t hits = 0;
            double covered = 0.0;
            for (const Note& x : w0) {
                bool m = false;
                index.pitch(x.pitch + o).near(x.start, kMatch, [&](std::size_t i) {
                    m = m || std::fabs(witnesses[w][i].start - x.start) <= kMatch;
                });
                if (m) {
                    ++hits;
                    covered += x.end - x.start;
                }
            }
            row.push_back(static_cast<double>(hits) / count);
            // Weighs matches by length, where the value before it weighs notes equally. If of four
            // notes lasting 1, 1, 1 and 5 s only the last matches, the pair is 0.25 and 5 / 8 =
            // 0.625.
            row.push_back(covered / totalDuration);
        }
    }

    for (std::size_t g = 0; g < detail::kOctaveShifts.size(); ++g) {
        // The unshifted group has no difference columns, since they would be its own values minus
        // themselves. It therefore adds 17 values to the row and each other group 33.
        const std::size_t columns = g == 0 ? 4 : 8;
        std::vector<std::vector<double>> values(columns);
        std::size_t rows = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<double>& r = evidenceRow(evidence, i);
            // Only rows whose flag is set enter the statistics, while the share below is still
            // taken of all notes.
            if (r[20 + g] == 0.0) continue;  // a NaN flag counts as set
            ++rows;
            for (std::size_t j = 0; j < 4; ++j) values[j].push_back(r[4 * g + j]);
            if (g > 0) {
                for (std::size_t j = 0; j < 4; ++j) values[4 + j].push_back(r[4 * g + j] - r[j]);
            }
        }
        row.push_back(static_cast<double>(rows) / count);
        // Grouped by statistic across the columns, so all means come before the first deviation.
        for (const auto& c : values) row.push_back(mean(c));
        for (const auto& c : values) row.push_back(deviation(c));
        for (const auto& c : values) row.push_back(quantile(c, 0.1));
        for (const auto& c : values) row.push_back(quantile(c, 0.9));
    }
    return row;
}

// Gives one row per witness 0 note: its own 31 values, their means over all notes, and their means
// over the notes of the same pitch, 93 in total. This lets a note be seen against its
// surroundings.
std::vector<std::vector<double>> guardRows(const std::vector<Note>& witness0,
                                           const std::vector<std::vector<double>>& evidence) {
    const std::size_t n = witness0.size();
    // Must equal kEvidenceWidth plus the six values pushed below, because the sums index every own
    // row up to this count.
    constexpr std::size_t kOwn = 31;
    const detail::PitchLookup index(witness0);
    std::vector<std::vector<double>> own(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Note& x = witness0[i];
        const double t = x.start;
        const std::vector<double>& r = evidenceRow(evidence, i);
        std::vector<double>& o = own[i];
        o.assign(r.begin(), r.begin() + kEvidenceWidth);
        std::size_t sounding = 0, onsets = 0;
        std::int32_t low = 0, high = 0;
        index.all().overlapping(t - 0.05, t + 0.04, [&](std::size_t j) {
            const Note& y = witness0[j];
            // The lookup only proposes notes; this test decides. A note that ended exactly 50 ms
            // before the start no longer counts as sounding.
            if (!(y.start <= t + 0.04 && y.end > t - 0.05)) return;
            low = sounding == 0 ? y.pitch : std::min(low, y.pitch);
            high = sounding == 0 ? y.pitch : std::max(high, y.pitch);
            ++sounding;
        });
        index.all().near(t, 0.05, [&](std::size_t j) { onsets += std::fabs(witness0[j].start - t) <= 0.05; });
        o.push_back(x.pitch);
        o.push_back(x.end - x.start);
        o.push_back(static_cast<double>(sounding));
        o.push_back(static_cast<double>(onsets));
        // Distance down to the lowest sounding note, then up to the highest; both are 0 when
        // nothing sounds.
        o.push_back(sounding == 0 ? 0.0 : static_cast<double>(x.pitch - low));
        o.push_back(sounding == 0 ? 0.0 : static_cast<double>(high - x.pitch));
    }
    // Column sums in witness order, over all rows and per pitch.
    std::vector<double> all(kOwn, 0.0);
    std::unordered_map<std::int32_t, std::pair<std::vector<double>, std::size_t>> byPitch;
    for (std::size_t i = 0; i < n; ++i) {
        auto& [sums, count] = byPitch[witness0[i].pitch];
        // The first note of a pitch creates an empty entry, which needs its zeros before anything
        // is added.
        if (sums.empty()) sums.assign(kOwn, 0.0);
        for (std::size_t c = 0; c < kOwn; ++c) {
            all[c] += own[i][c];
            sums[c] += own[i][c];
        }
        ++count;
    }
    // With no notes this divides zero by zero, but then there is no row to carry the result.
    for (double& v : all) v /= static_cast<double>(n);
    std::vector<std::vector<double>> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [sums, count] = byPitch[witness0[i].pitch];
        rows[i] = own[i];
        rows[i].insert(rows[i].end(), all.begin(), all.end());
        // For a pitch that occurs once these means repeat the note's own values.
        for (double s : sums) rows[i].push_back(s / static_cast<double>(count));
    }
    return rows;
}

// Describes a list by its pitches, lengths, density and steps, working on a sorted copy so the
// order of the input does not matter. Fewer than four notes give a row of zeros in the full width.
std::vector<double> noisyFeatures(const std::vector<Note>& sample) {
    std::vector<Note> list = sample;
    sortNotes(list);
    const std::size_t n = list.size();
    if (n < 4) return std::vector<double>(kNoisyWidth, 0.0);
    const double count = static_cast<double>(n);
    const detail::PitchLookup index(list);
    std::vector<double> pitches, durations, c1, c2, range, gaps, steps;
    std::set<std::int32_t> distinct, classes;
    for (std::size_t i = 0; i < n; ++i) {
        const Note& x = list[i];
        pitches.push_back(x.pitch);
        durations.push_back(x.end - x.start);
        distinct.insert(x.pitch);
        // The second remainder brings negative pitches into 0 to 11: -1 gives -1, then 11.
        classes.insert(((x.pitch % 12) + 12) % 12);
        std::size_t near = 0;
        std::int32_t low = 0, high = 0;
        index.all().near(x.start, 0.05, [&](std::size_t j) {
            const Note& y = list[j];
            if (!(std::fabs(y.start - x.start) <= 0.05)) return;
            low = near == 0 ? y.pitch : std::min(low, y.pitch);
            high = near == 0 ? y.pitch : std::max(high, y.pitch);
            ++near;
        });
        std::size_t held = 0;
        // Counts notes that sound at some moment of the 50 ms after the start, including ones
        // begun much earlier, whereas near counts only starts on either side.
        index.all().overlapping(x.start, x.start + 0.05, [&](std::size_t j) {
            held += list[j].start <= x.start + 0.05 && list[j].end > x.start;
        });
        c1.push_back(static_cast<double>(near));
        c2.push_back(static_cast<double>(held));
        range.push_back(static_cast<double>(high - low));
        if (i > 0) {
            const double gap = x.start - list[i - 1].start;
            // Gaps inside a chord are left out, but the pitch step is kept for every neighbouring
            // pair, so the two series can differ in length.
            if (gap > 0.05) gaps.push_back(gap);
            steps.push_back(std::fabs(static_cast<double>(x.pitch - list[i - 1].pitch)));
        }
    }
    std::vector<double> f;
    f.reserve(kNoisyWidth);
    // These seven pitch quantiles must stay first: noisyVote transposes the row by changing
    // exactly these positions.
    appendQuantiles(f, pitches, {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0});
    f.push_back(static_cast<double>(distinct.size()) / count);
    f.push_back(static_cast<double>(classes.size()));
    f.push_back(static_cast<double>(std::count_if(c1.begin(), c1.end(), [](double v) { return v > 1; })) / count);
    f.push_back(static_cast<double>(std::count_if(c2.begin(), c2.end(), [](double v) { return v > 1; })) / count);
    for (const std::vector<double>* series : {&durations, &c1, &c2, &range, &gaps, &steps}) {
        appendFive(f, *series);
    }
    return f;
}

// Combines four heads into one octave shift, or 0 if they are not sure enough. Each head has ten
// logits, of which the first five are read, one per shift.
std::int32_t shuffleChoice(const std::vector<float>& logits, const std::vector<Note>& witness0) {
    // Each range is 21 to 108 moved back by the shift: 9 to 96 leaves room for 12 up and 33 to 120
    // for 12 down. No shift is always allowed.
    const std::array<bool, 5> allowed{true, pitchesWithin(witness0, 9, 96), pitchesWithin(witness0, 33, 120),
                                      pitchesWithin(witness0, -3, 84), pitchesWithin(witness0, 45, 132)};
    std::array<double, 5> average{};
    std::array<int, 5> votes{};
    for (std::size_t h = 0; h < 4; ++h) {
        std::array<double, 5> z{};
        // A barred shift gets a value so low that its exponential vanishes, so it gets practically
        // no share of the average.
        for (std::size_t k = 0; k < 5; ++k) z[k] = allowed[k] ? static_cast<double>(logits[h * 10 + k]) : -1e9;
        const std::size_t best = static_cast<std::size_t>(std::max_element(z.begin(), z.end()) - z.begin());
        ++votes[best];
        double sum = 0.0;
        // Subtracting the best value keeps every exponent at or below zero, so large logits cannot
        // overflow.
        for (std::size_t k = 0; k < 5; ++k) sum += std::exp(z[k] - z[best]);
        for (std::size_t k = 0; k < 5; ++k) average[k] += 0.25 * (std::exp(z[k] - z[best]) / sum);
    }
    const std::size_t chosen =
        static_cast<std::size_t>(std::max_element(average.begin(), average.end()) - average.begin());
    // Both tests are needed. Shares of 0.9, 0.9, 0.9 and 0.4 for one shift average 0.775 and pass
    // if three heads also rank it first; with 0.2 in place of 0.4 the average is 0.725 and the
    // answer is 0.
    return average[chosen] >= 0.75 && votes[chosen] >= 3 ? detail::kOctaveShifts[chosen] : 0;
}

} // namespace detail

// Returns 12 or -12 if exactly one of them passes, otherwise 0. The features come from sample,
// while size, opening and range are tested on gate, so a caller can vary the sample and keep the
// conditions fixed. Each call appends eight scores.
int noisyVote(const std::vector<Forest>& forests, std::vector<double>& scores, const std::vector<Note>& gate,
              const std::vector<Note>& sample) {
    std::vector<double> features = detail::noisyFeatures(sample);
    int passing = 0, vote = 0;
    for (int s : {12, -12}) {
        if (s == -12 && sample.size() >= 4) {
            // Turns the row into that of the list moved 12 down without rebuilding it: only the
            // pitch quantiles change, while pitch classes, steps, lengths and counts are the same
            // an octave lower. The zero row of a short sample is left alone.
            for (std::size_t i = 0; i < 7; ++i) features[i] -= 12.0;
        }
        std::array<double, 4> p{};
        for (std::size_t k = 0; k < 4; ++k) {
            const double y = forests.at(k).predict(features)[0];
            scores.push_back(y);
            // For -12 a low output speaks in favour, so 0.04 counts as 0.96.
            p[k] = s > 0 ? y : 1.0 - y;
        }
        const double average = (p[0] + p[1] + p[2] + p[3]) / 4.0;
        const auto sure = std::count_if(p.begin(), p.end(), [](double v) { return v >= 0.9; });
        // Outputs of 0.99, 0.95, 0.92 and 0.80 pass, with an average of 0.915 and three of them
        // sure. The gate's pitches must also stay within 21 to 108 after the shift.
        const bool passes = gate.size() >= 4 && opensLate(gate) && pitchesWithin(gate, 21 - s, 108 - s) &&
                            average >= 0.9 && sure >= 3;
        if (passes) {
            ++passing;
            vote = s;
        }
    }
    return passing == 1 ? vote : 0;
}

MajorityResult majority(const std::vector<Note>& notes, const std::array<std::vector<Note>, 3>& witnesses,
                        const std::vector<std::vector<double>>& octaveEvidence, bool skipShuffle,
                        const std::filesystem::path& modelDir) {
    MajorityResult out;
    const std::vector<Note>& w0 = witnesses[0];

    // Shuffle step.
    std::int32_t shuffle = 0;
    if (!skipShuffle && opensLate(notes) && w0.size() >= 4 &&
        (pitchesWithin(w0, 9, 96) || pitchesWithin(w0, 33, 120))) {
        out.shuffleLogits = bankLogits(modelDir, "shuffle", {detail::shuffleRow(witnesses, octaveEvidence)}, 10,
                                       kShuffleSlices, true);
        shuffle = detail::shuffleChoice(out.shuffleLogits, w0);
        if (shuffle != 0) {
            const detail::PitchLookup index(w0);
            // The shift was chosen from witness 0, so it is used on notes only if the two lists
            // largely agree: of ten notes at least nine must match at their present pitch.
            const bool agreed = notes.size() >= 4 && static_cast<double>(matched(notes, index, 0)) >=
                                                         0.9 * static_cast<double>(notes.size());
            if (!agreed || !pitchesWithin(notes, 21 - shuffle, 108 - shuffle)) shuffle = 0;
        }
    }
    out.shuffled = shifted(notes, shuffle);

    // Guard step.
    out.guardLogits = bankLogits(modelDir, "guard", detail::guardRows(w0, octaveEvidence), 5, kGuardSlices, false);
    const std::size_t rows = w0.size();
    std::vector<Note> sortedNotes = notes;
    sortNotes(sortedNotes);
    bool dropped = false;
    for (const Note& x : notes) {
        bool drop = false;
        // Only a note that occurs exactly once in notes, and below exactly once in witness 0, may
        // be dropped; with duplicates it would be unclear which one a row describes.
        if (!skipShuffle && x.start >= kOpening && countEqual(sortedNotes, x) == 1) {
            // The binary search needs witness 0 in Note order. The position found also selects the
            // note's guard row.
            const auto range = std::equal_range(w0.begin(), w0.end(), x);
            if (range.second - range.first == 1 && *range.first == x) {
                const std::size_t j = static_cast<std::size_t>(range.first - w0.begin());
                double sum = 0.0;
                int positive = 0;
                for (std::size_t h = 0; h < 4; ++h) {
                    // Values are laid out by head, then note, then five columns, of which the last
                    // is read. With 100 rows, head 2 and note 7 this is 1000 + 35 + 4 = 1039.
                    const double v = out.guardLogits[h * rows * 5 + j * 5 + 4];
                    sum += v;
                    positive += v > 0.0;
                }
                // One strong head is not enough: three of four must be positive and the average
                // must reach 0.14.
                drop = sum / 4.0 >= 0.14 && positive >= 3;
            }
        }
        if (drop) {
            dropped = true;
        } else {
            out.drop.push_back(x);
        }
    }
    // Without a drop the list keeps the order of notes.
    if (dropped) sortNotes(out.drop);

    // Noisy step.
    std::vector<Forest> forests;
    for (int k = 0; k < 4; ++k) forests.emplace_back(modelDir / ("noisy-" + std::to_string(k) + ".tree"));
    std::vector<double>& scores = out.noisyScores;
    const int z = noisyVote(forests, scores, notes, notes);
    int pitchVotes = 0;
    // The sample moves by one or two semitones while the gate stays the original list, so only the
    // forests' answer is put to the test. Three of the four must repeat z.
    for (int d : {-2, -1, 1, 2}) pitchVotes += noisyVote(forests, scores, notes, shifted(notes, d)) == z;
    int timeVotes = 0;
    // Playing 10 percent faster or slower must not change the vote; both have to agree.
    for (double f : {0.9, 1.1}) {
        std::vector<Note> scaled = notes;
        for (Note& n : scaled) {
            n.start *= f;
            n.end *= f;
        }
        timeVotes += noisyVote(forests, scores, notes, scaled) == z;
    }
    int agreeing = 0;
    // Each witness votes on its own list and counts only if it also matches at least 80 percent of
    // the notes at their present pitch. Two of the three must support z.
    for (const std::vector<Note>& w : witnesses) {
        const int vote = noisyVote(forests, scores, w, w);
        const detail::PitchLookup index(w);
        agreeing += vote == z && w.size() >= 4 &&
                    static_cast<double>(matched(notes, index, 0)) >= 0.8 * static_cast<double>(notes.size());
    }
    // Two semitones narrower at each end than the 21 to 108 used elsewhere, both before and after
    // the shift by z.
    const bool inRange = pitchesWithin(notes, 23, 106) && pitchesWithin(notes, 23 - z, 106 - z);
    const std::int32_t noisy = z != 0 && pitchVotes >= 3 && inRange && timeVotes == 2 && agreeing >= 2 ? z : 0;

    // Assembly.
    if (shuffle != 0) {
        out.base = out.shuffled;
        out.guard = out.shuffled;
    } else {
        out.base = shifted(notes, noisy);
        out.guard = shifted(out.drop, noisy);
    }
    return out;
}

} // namespace nuvra::engine1
