/*
 * Decides which proposed notes join or replace the notes of a guarded list, using model scores,
 * measured spectra and agreement between several decodes. risk first pairs the input with the
 * guard, then scores candidates that may replace a note an octave below them, and controlList
 * merges the two outcomes into the control list. From that list come the quiet proposals, and
 * confirmedAdditions lets through just those that two further decodes support. The reverse
 * callback may fill modes in between, so the steps after it must stay after it. The feature
 * builders share one FFT plan and a small cache of spectra keyed by centre sample.
 */
#include "engine1/passes/risk.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "engine1/acoustic/heads.h"
#include "engine1/acoustic/selectors.h"
#include "engine1/passes/conflict.h"
#include "engine1/passes/risk_detail.h"

namespace nuvra::engine1 {
namespace {

// Seconds at the start in which the note set is protected: pairing and confirmedAdditions throw on
// a change there, while the replacement loop in risk just skips the candidate.
constexpr double kOpening = 0.1;
constexpr std::array<double, 13> kMultiples{0.125, 0.25, 0.5, 0.75, 1, 1.5, 2, 2.5, 3, 4, 5, 6, 7};
// Factors of up to 2 percent either way, about a third of a semitone, so that a slightly mistuned
// partial is still caught.
constexpr std::array<double, 9> kSpread{0.98, 0.985, 0.99, 0.995, 1, 1.005, 1.01, 1.015, 1.02};
constexpr double kLevelFloor = 0.032768;

// Strict on both sides, so notes that merely touch (one ends at 1.0, the next starts at 1.0) do
// not overlap.
bool overlaps(const Note& a, const Note& b) { return a.start < b.end && b.start < a.end; }

std::int32_t centreSample(double t) {
    const double c = std::rint(t * kPartRate);
    // Out-of-range centres only arise from absurd times; both ends read silence.
    return static_cast<std::int32_t>(std::clamp(c, -2.0e9, 2.0e9));
}

// key is the negated score, so an ascending sort puts the strongest candidate first. index points
// into the native list, not into the guard or the list being edited.
struct Record {
    double key;
    Note candidate;
    std::int32_t index;
};

} // namespace

// The notes of b left over once those of a are taken out. Both sides are sorted as copies, so
// callers may pass any order. The sizes must add up: with 3 notes in a and 5 in b, exactly 2 must
// remain. A note of a that b lacks breaks the sum and throws.
std::vector<Note> attackDifference(const Note* aFirst, const Note* aLast, const std::vector<Note>& b) {
    std::vector<Note> a(aFirst, aLast);
    std::vector<Note> sortedB = b;
    sortNotes(a);
    sortNotes(sortedB);
    std::vector<Note> out;
    appendDifference(sortedB, a, out);
    if (a.size() + out.size() != b.size()) throw std::runtime_error("lost attacks");
    return out;
}

namespace detail {

// Returns a cached spectrum or computes it, dropping the oldest entry first when full. Age is
// insertion order; a hit does not renew it. The returned reference is good only until its entry is
// dropped, which any later miss may do. capacity_ must be at least 1, or there is no oldest entry
// to drop.
const std::vector<double>& CentreSpectra::spectrum(std::int32_t centre) {
    auto it = spectra_.find(centre);
    if (it != spectra_.end()) return it->second;
    if (spectra_.size() >= capacity_) {
        spectra_.erase(age_.front());
        age_.pop_front();
    }
    ++computed_;
    age_.push_back(centre);
    return spectra_.emplace(centre, magnitudes(*plan_, *samples_, centre, 0, 4097)).first->second;
}

// Adds 52 values: 13 multiples of the fundamental, each as onset level, sustain level, onset minus
// pre, and sustain minus onset, in decibels. The sustain centre lies at 80 percent of the note but
// at most 0.14 s in, so a 0.1 s note is read 0.08 s after its start and a 1 s note 0.14 s after
// it.
void appendHarmonic(std::vector<double>& out, CentreSpectra& cache, const Note& c) {
    const std::int32_t centres[3] = {centreSample(c.start - 0.06), centreSample(c.start + 0.045),
                                     centreSample(c.start + std::min(0.8 * (c.end - c.start), 0.14))};
    // Copies: the cache may drop a spectrum while the next is computed.
    const std::vector<double> pre = cache.spectrum(centres[0]);
    const std::vector<double> onset = cache.spectrum(centres[1]);
    // A reference is enough here because no further lookup follows that could drop the entry.
    const std::vector<double>& sustain = cache.spectrum(centres[2]);
    const double onsetPeak = *std::max_element(onset.begin(), onset.end());
    const double sustainPeak = *std::max_element(sustain.begin(), sustain.end());
    // The pre spectrum is left out of the reference, so a loud sound before the note can read
    // above 0 dB, which is why the clamp below goes up to 20. The floor keeps the ratio finite: in
    // complete silence it is floor over floor, giving 0 dB.
    const double ref = std::max(std::max(onsetPeak, 0.0), sustainPeak) + kLevelFloor;
    const double f0 = 440.0 * std::pow(2.0, static_cast<double>(c.pitch - 69) / 12.0);

    std::array<std::array<double, 13>, 3> value{};
    const std::vector<double>* spectra[3] = {&pre, &onset, &sustain};
    for (std::size_t m = 0; m < kMultiples.size(); ++m) {
        const double f = kMultiples[m] * f0;
        for (std::size_t s = 0; s < 3; ++s) {
            double level = 0.0;
            // A multiple outside this range keeps level 0 and so reads as the floor; its column is
            // still written, which keeps the row width fixed. For pitch 57 (220 Hz) the 0.125
            // multiple is 27.5 Hz and falls out.
            if (f >= 30.0 && f <= 9000.0) {
                for (double g : kSpread) {
                    // For 440 Hz the nine factors reach bins 160 to 167, and the strongest one
                    // counts. The constants tie this to an 8192-point transform at 22 050 Hz.
                    const double bin = std::clamp(std::rint(f * g * 8192.0 / 22050.0), 1.0, 4096.0);
                    level = std::max(level, std::max((*spectra[s])[static_cast<std::size_t>(bin)], 0.0));
                }
            }
            value[s][m] = std::clamp(20.0 * std::log10((level + kLevelFloor) / ref), -60.0, 20.0);
        }
    }
    // The push order is the column layout the model receives, so it cannot change without changing
    // the model's input.
    for (std::size_t m = 0; m < 13; ++m) out.push_back(value[1][m]);
    for (std::size_t m = 0; m < 13; ++m) out.push_back(value[2][m]);
    for (std::size_t m = 0; m < 13; ++m) out.push_back(value[1][m] - value[0][m]);
    for (std::size_t m = 0; m < 13; ++m) out.push_back(value[2][m] - value[1][m]);
}

// Adds 23 values: seven about the surroundings of c, then four for each of four octave-related
// pitches. Lookups go through the index, and the exact time tests are repeated on what it visits.
void appendContext(std::vector<double>& out, const Note& c, const PitchLookup& index) {
    const std::vector<Note>& list = index.list();
    std::size_t sounding = 0, soundingSame = 0, onsets = 0;
    std::int32_t low = 0, high = 0;
    index.all().overlapping(c.start - 0.025, c.start + 0.04, [&](std::size_t i) {
        const Note& y = list[i];
        if (!(y.start <= c.start + 0.04 && y.end > c.start - 0.025)) return;
        // The first hit sets both bounds, so sounding must be raised after these two lines.
        low = sounding == 0 ? y.pitch : std::min(low, y.pitch);
        high = sounding == 0 ? y.pitch : std::max(high, y.pitch);
        ++sounding;
        soundingSame += y.pitch == c.pitch;
    });
    index.all().near(c.start, 0.05, [&](std::size_t i) { onsets += std::fabs(list[i].start - c.start) <= 0.05; });
    out.push_back(c.end - c.start);
    out.push_back(static_cast<double>(sounding));
    out.push_back(static_cast<double>(onsets));
    // Signed distances to the lowest and highest sounding notes: with 48 and 67 sounding, a
    // candidate at 60 gives 12 and -7.
    out.push_back(sounding == 0 ? 0.0 : static_cast<double>(c.pitch - low));
    out.push_back(sounding == 0 ? 0.0 : static_cast<double>(c.pitch - high));
    out.push_back(static_cast<double>(index.inOrder(c.pitch).size()));
    out.push_back(static_cast<double>(soundingSame));
    // The partner is the note with the nearest onset anywhere in the list; ties go to the shorter
    // note, then to the smaller overlap. Without a partner the distance is 2.0, the same as the
    // cap for a distant one.
    for (std::int32_t d : {-36, -24, -12, 12}) {
        const Note* best = nullptr;
        std::tuple<double, double, double> bestKey;
        double bestOverlap = 0.0;
        for (std::size_t i : index.inOrder(c.pitch + d)) {
            const Note& y = list[i];
            const double overlap = std::max(0.0, std::min(y.end, c.end) - std::max(y.start, c.start));
            const std::tuple<double, double, double> key{std::fabs(y.start - c.start), y.end - y.start, overlap};
            if (best == nullptr || key < bestKey) {
                best = &y;
                bestKey = key;
                bestOverlap = overlap;
            }
        }
        if (best == nullptr) {
            out.insert(out.end(), {2.0, 0.0, 0.0, 0.0});
            continue;
        }
        const double duration = best->end - best->start;
        out.push_back(std::min(std::get<0>(bestKey), 2.0));
        out.push_back(std::min(duration, 2.0));
        // Overlap as a share of c, then of the partner. For c from 1.0 to 1.5 and a partner from
        // 1.1 to 2.1 the overlap is 0.4, giving 0.8 and 0.4. c must have a positive length, as
        // only the partner's is floored.
        out.push_back(bestOverlap / (c.end - c.start));
        out.push_back(bestOverlap / std::max(duration, 0.001));
    }
}

// Keeps, in input order, the notes that guard also holds, plus extra notes that pass every test
// below. Each guard note must turn up in notes, otherwise it throws; controlList relies on this
// when it subtracts guard from the result.
std::vector<Note> pairing(const std::vector<Note>& notes, const std::vector<Note>& guard,
                          const std::array<std::vector<Note>, 3>& witnesses) {
    // guard as a multiset: a note that occurs twice is kept twice.
    std::vector<Note> remaining = guard;
    sortNotes(remaining);
    // Marks spent entries by position in the sorted copy, which therefore must not be changed
    // during the loop.
    std::vector<bool> used(remaining.size(), false);
    std::size_t left = remaining.size();
    const PitchLookup guardIndex(guard);
    const PitchLookup notesIndex(notes);
    std::vector<PitchLookup> witnessIndex;
    for (const auto& w : witnesses) witnessIndex.emplace_back(w);

    auto holdsNear = [](const PitchLookup& index, std::int32_t pitch, double t, double tolerance) {
        bool found = false;
        index.pitch(pitch).near(t, tolerance, [&](std::size_t i) {
            found = found || std::fabs(index.list()[i].start - t) <= tolerance;
        });
        return found;
    };

    std::vector<Note> kept;
    for (const Note& x : notes) {
        // Each match spends one guard entry. If guard holds a note twice and notes three times,
        // the third copy goes on to the tests for extras and is dropped there, since guard has
        // that pitch at that time.
        auto [first, last] = std::equal_range(remaining.begin(), remaining.end(), x);
        bool found = false;
        for (auto it = first; it != last; ++it) {
            const std::size_t i = static_cast<std::size_t>(it - remaining.begin());
            if (!used[i] && *it == x) {
                used[i] = true;
                --left;
                found = true;
                break;
            }
        }
        if (found) {
            kept.push_back(x);
            continue;
        }
        if (x.start < kOpening) throw std::runtime_error("removed opening");
        if (holdsNear(guardIndex, x.pitch, x.start, 0.1)) continue;
        // An extra is accepted only at a pitch that guard uses somewhere.
        if (guardIndex.inOrder(x.pitch).empty()) continue;
        std::size_t samePitch = 0;
        notesIndex.pitch(x.pitch).near(x.start, 0.1, [&](std::size_t i) {
            samePitch += std::fabs(notes[i].start - x.start) <= 0.1;
        });
        // The count includes x itself, so 1 means no other note of that pitch starts within 0.1 s.
        if (samePitch != 1) continue;
        bool octave = false;
        notesIndex.all().near(x.start, 0.05, [&](std::size_t i) {
            const Note& y = notes[i];
            const std::int32_t d = y.pitch - x.pitch;
            octave = octave || (d != 0 && d % 12 == 0 && std::fabs(y.start - x.start) <= 0.05);
        });
        if (octave) continue;
        // At least two of the three witnesses must have an onset of the same pitch within 0.05 s.
        int agreeing = 0;
        for (const PitchLookup& w : witnessIndex) agreeing += holdsNear(w, x.pitch, x.start, 0.05);
        if (agreeing >= 2) kept.push_back(x);
    }
    if (left != 0) throw std::runtime_error("guard contains unknown attack");
    return kept;
}

// Builds the control list in two stages: join the replacements with the extras from pairing, then
// fuse repeated notes that the witnesses hear as one held note.
std::vector<Note> controlList(const std::vector<Note>& replace, const std::vector<Note>& guard,
                              const std::vector<Note>& paired, const std::array<std::vector<Note>, 3>& witnesses) {
    std::vector<Note> first;
    if (replace == guard) {
        first = paired;
    } else {
        first = replace;
        // Accepted extras join first at once, so they can block later ones. An extra is refused
        // near an onset of the same pitch class in any octave, or when it overlaps a note of its
        // own pitch.
        for (const Note& d : attackDifference(guard, paired)) {
            const bool blocked = std::any_of(first.begin(), first.end(), [&](const Note& y) {
                return ((y.pitch - d.pitch) % 12 == 0 && std::fabs(y.start - d.start) <= 0.1) ||
                       (y.pitch == d.pitch && overlaps(y, d));
            });
            if (!blocked) first.push_back(d);
        }
        sortNotes(first);
    }
    const std::optional<int> k = octaveOffset(first, witnesses[0], 0.05);
    if (!k) return first;

    std::vector<Note> sorted = first;
    sortNotes(sorted);
    // Notes starting at or before t0 are never fused, which leaves the opening chord as it is.
    const double t0 = std::max(sorted.front().start + 0.15, 0.1);
    std::vector<PitchLookup> witnessIndex;
    for (const auto& w : witnesses) witnessIndex.emplace_back(w);
    // True when w sounds through t at pitch q without a new onset there. The first loop must
    // finish before the second starts, because one onset near t overrules a held note found
    // elsewhere in the list.
    auto holdsAcross = [](const PitchLookup& w, std::int32_t q, double t) {
        const std::vector<Note>& list = w.list();
        for (std::size_t i : w.inOrder(q)) {
            if (std::fabs(list[i].start - t) <= 0.05) return false;
        }
        for (std::size_t i : w.inOrder(q)) {
            if (list[i].start + 0.05 < t && t < list[i].end - 0.05) return true;
        }
        return false;
    };
    std::vector<Note> merged;
    std::unordered_map<std::int32_t, std::size_t> last;
    bool any = false;
    for (const Note& x : sorted) {
        auto it = last.find(x.pitch);
        if (it != last.end()) {
            Note& p = merged[it->second];
            // Example: 2.0 to 2.5 followed by 2.52 to 3.0 becomes 2.0 to 3.0 if two witnesses hold
            // the pitch, shifted by the octave offset, across 2.52. At least one of the two pieces
            // must last 0.125 s, so fast repeats of short notes stay apart.
            if (x.start > t0 && p.start > t0 && std::fabs(x.start - p.end) <= 0.05 &&
                std::max(p.end - p.start, x.end - x.start) >= 0.125) {
                int holding = 0;
                for (const PitchLookup& w : witnessIndex) holding += holdsAcross(w, x.pitch - *k, x.start);
                if (holding >= 2) {
                    // last still points at the extended note, so a third piece can be fused onto
                    // it as well.
                    p.end = std::max(p.end, x.end);
                    any = true;
                    continue;
                }
            }
        }
        last[x.pitch] = merged.size();
        merged.push_back(x);
    }
    // If nothing was fused, the list goes back in the order it had, not the sorted copy.
    return any ? merged : first;
}

// Returns control plus those notes of all that have an onset in risk4096 and a matching note in
// softRestored, both looked up u semitones lower. control must be contained in all, or
// attackDifference throws.
std::vector<Note> confirmedAdditions(const std::vector<Note>& control, const std::vector<Note>& all,
                                     const Modes& modes, int u) {
    std::vector<Note> out = control;
    const std::vector<Note> extra = attackDifference(control, all);
    if (extra.empty()) return out;
    const PitchLookup risk(modes.risk4096);
    const PitchLookup restored(modes.softRestored);
    const double opening = std::min_element(control.begin(), control.end())->start;
    bool grew = false;
    for (const Note& x : extra) {
        const std::int32_t q = x.pitch - u;
        if (x.start < kOpening || q < 21 || q > 108) throw std::runtime_error("illegal quiet proposal");
        bool heard = false;
        // The tiny excess in these tolerances lets a difference of exactly 0.05 pass even when
        // rounding pushes it slightly over.
        risk.pitch(q).near(x.start, 0.050000001, [&](std::size_t i) {
            heard = heard || std::fabs(modes.risk4096[i].start - x.start) <= 0.050000001;
        });
        if (!heard) continue;
        bool confirmed = false;
        for (std::size_t i : restored.inOrder(q)) {
            const Note& r = modes.softRestored[i];
            if (!(r.end > r.start)) continue;
            const double ov = std::min(r.end, x.end) - std::max(r.start, x.start);
            // Onset, end and length must all agree. A proposal from 1.0 to 1.5 and a restored note
            // from 1.05 to 1.6 overlap by 0.45, above 60 percent of the longer (0.33), and their
            // edges differ by 0.05 and 0.1, so it is confirmed.
            if (ov >= 0.099999999 && ov >= 0.6 * std::max(x.end - x.start, r.end - r.start) - 0.000000001 &&
                std::fabs(r.start - x.start) <= 0.100000001 && std::fabs(r.end - x.end) <= 0.150000001) {
                confirmed = true;
                break;
            }
        }
        if (!confirmed) continue;
        // An addition at or before the first control note is declined, not
        // fatal: completing an opening chord is ordinary music.
        if (x.start <= opening) continue;
        out.push_back(x);
        grew = true;
    }
    if (grew) sortNotes(out);
    return out;
}

} // namespace detail

std::vector<double> contextFeatures(Note c, const std::vector<Note>& list) {
    std::vector<double> out;
    out.reserve(detail::kContextWidth);
    detail::appendContext(out, c, detail::PitchLookup(list));
    return out;
}

// Capacity 3 covers the three centres of a single note, so nothing is dropped within the call.
std::vector<double> harmonicFeatures(FftPlan& plan, const std::vector<short>& samples, Note c) {
    detail::CentreSpectra cache(plan, samples, 3);
    std::vector<double> out;
    out.reserve(detail::kHarmonicWidth);
    detail::appendHarmonic(out, cache, c);
    return out;
}

// Runs the whole pass and keeps every intermediate list in the result. The exceptions thrown by
// the helpers are not caught here, so an inconsistent guard ends the pass.
RiskResult risk(const std::vector<short>& samples, const std::vector<Note>& notes, const std::vector<Note>& guard,
                const std::array<std::vector<Note>, 3>& witnesses, Modes& modes,
                const std::filesystem::path& modelDir, const std::function<void(Modes&)>& reverse) {
    RiskResult out;
    // The 8192 has to agree with the bin formula and the 4097 bins used for the harmonic features.
    FftPlan plan(2048, 8192);
    out.paired = detail::pairing(notes, guard, witnesses);

    // Replacement candidates: speed-pair notes the forward decode lacks.
    const std::vector<Note>& native = modes.native;
    const std::vector<Note> candidates = attackDifference(native, modes.drypair);
    std::vector<Record> records;
    if (!candidates.empty()) {
        const detail::PitchLookup nativeIndex(native);
        // Shared by all candidates, so those with the same centre samples reuse a spectrum.
        detail::CentreSpectra cache(plan, samples, 8);
        std::vector<std::vector<double>> rows;
        for (const Note& c : candidates) {
            std::vector<double> row;
            row.reserve(detail::kReplaceWidth);
            detail::appendContext(row, c, nativeIndex);
            detail::appendHarmonic(row, cache, c);
            rows.push_back(std::move(row));
        }
        out.replaceLogits = bankLogits(modelDir, "replace", rows, 2, kReplaceSlices, false);
        const std::size_t n = candidates.size();
        for (std::size_t j = 0; j < n; ++j) {
            const Note& c = candidates[j];
            const auto iN = octaveBelow(c, native);
            const auto iG = octaveBelow(c, guard);
            double sum = 0.0;
            int positive = 0;
            for (std::size_t h = 0; h < 4; ++h) {
                // The logits lie model by model, then row by row, two per row, and the second is
                // read. With 10 candidates, model 2 and row 3 it is 40 + 6 + 1 = 47.
                const double v = out.replaceLogits[h * 2 * n + 2 * j + 1];
                sum += v;
                positive += v > 0.0;
            }
            const double mean = sum / 4.0;
            // Zero means rejected. Logits 0.4, 0.3, 0.2 and -0.1 pass with mean 0.2; 0.9, 0.9,
            // -0.1 and -0.1 fail despite a mean of 0.4, since only two are positive.
            const double score = positive >= 3 && mean >= 0.12 ? mean : 0.0;
            if (iN && iG && native[*iN] == guard[*iG] && score != 0.0) {
                records.push_back({-score, c, static_cast<std::int32_t>(*iN)});
            }
        }
        // The later keys settle equal scores, so the order of the replacements does not depend on
        // how std::sort treats ties.
        std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
            if (a.key != b.key) return a.key < b.key;
            if (a.candidate < b.candidate) return true;
            if (b.candidate < a.candidate) return false;
            return a.index < b.index;
        });
    }

    std::vector<Note> replaced = guard;
    // Strongest first, each seeing the effect of those before it. The octave note is looked up
    // again because positions shift, and it must still be the one the record was scored against; a
    // second candidate for a note already replaced is skipped.
    for (const Record& record : records) {
        if (replaced.empty()) continue;
        const Note& c = record.candidate;
        const auto i = octaveBelow(c, replaced);
        if (!i || !(replaced[*i] == native[static_cast<std::size_t>(record.index)])) continue;
        // Edits a copy so that a refused candidate leaves the list intact. The lower note is
        // removed before the conflict test, so it cannot clash with its own replacement.
        std::vector<Note> next = replaced;
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(*i));
        if (c.pitch >= 60 && c.start >= kOpening && !conflicts(c, next)) {
            next.push_back(c);
            sortNotes(next);
            replaced = std::move(next);
        }
    }
    out.replace = std::move(replaced);
    out.control = detail::controlList(out.replace, guard, out.paired, witnesses);

    if (reverse) {
        if (!needsReverse(out.control, modes)) {
            out.all = out.control;
            out.riskReverse = out.control;
            return out;
        }
        // May change modes, including the list that native refers to, so the replacement stage has
        // to be finished by now.
        reverse(modes);
    }
    const std::optional<int> u = octaveOffset(out.control, modes.native, 0.050000001);
    out.all = u ? quietProposals(plan, samples, modes, out.control, *u, modelDir, out.bothLogits) : out.control;
    // Without an offset, all equals control and there are no extras, so the substitute 0 is never
    // applied to a pitch.
    out.riskReverse = detail::confirmedAdditions(out.control, out.all, modes, u.value_or(0));
    return out;
}

} // namespace nuvra::engine1
