// Octave decisions of the lead pass: retrace, ascend, direction and leader,
// with the map windows and column statistics their features use.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine1/acoustic/forest.h"
#include "engine1/acoustic/pairing.h"
#include "engine1/convert/quantile.h"
#include "engine1/passes/conflict.h"
#include "engine1/passes/lead_detail.h"

namespace nuvra::engine1 {

namespace {

// Times become frames as seconds times this rate over 256, so one frame lasts about 11.6 ms.
constexpr double kFrameRate = 22050.0;
constexpr double kFrameScale = 0.00390625;  // 1 / 256, a hop of 256 samples
// Frames of hand-built times are clamped here, far off any map, so that
// every window of the evidence stays in int range.
constexpr double kFrameLimit = 268435456.0;

// Rounds to the nearest frame instead of truncating: 1.0 s gives 22050 / 256 = 86.13, hence frame
// 86. The result is always within plus or minus kFrameLimit, which lets noteEvidence add its small
// offsets without leaving int.
int frameOf(double t) {
    const double f = std::rint(t * kFrameRate * kFrameScale);  // (t * 22050) * (1 / 256)
    // The negated test is what catches NaN. Written as f < -kFrameLimit it would let NaN reach the
    // int cast, which is undefined behaviour.
    if (!(f >= -kFrameLimit)) return static_cast<int>(-kFrameLimit);  // also NaN
    if (f > kFrameLimit) return static_cast<int>(kFrameLimit);
    return static_cast<int>(f);
}

// First extreme met.
double largest(const std::vector<double>& v) {
    // Needs a non-empty list, which mapWindow guarantees by returning one 0.0 for an empty window.
    // A NaN in front stays the answer because no comparison with it is true, while a later NaN is
    // passed over.
    double best = v.front();
    for (const double x : v) {
        if (x > best) best = x;
    }
    return best;
}
double least(const std::vector<double>& v) {
    double best = v.front();
    for (const double x : v) {
        if (x < best) best = x;
    }
    return best;
}
double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}
// Ties keep the earliest position, so {0.2, 0.7, 0.7} gives 1. The index is returned as a double
// because it goes straight into a feature row.
double firstLargestAt(const std::vector<double>& v) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] > v[at]) at = i;
    }
    return static_cast<double>(at);
}

} // namespace

// Reads one key's column over the half-open frame range from first to last. The map is laid out
// frame by frame with kKeys values each, so neighbouring frames of a key lie kKeys apart. A range
// that sticks out is clipped, not padded: first -4 and last 5 give the five frames 0 to 4, and
// callers that need positions must allow for the shorter list.
std::vector<double> mapWindow(const C11Maps& maps, Note note, const std::vector<float>& map, int first, int last) {
    const std::int64_t column = static_cast<std::int64_t>(note.pitch) - kLowestPitch;
    // The vector index error of a read off the keyboard or past the map.
    if (column < 0 || column >= kKeys) throw std::out_of_range("vector");
    const std::int64_t lo = std::max(first, 0);
    const std::int64_t hi = std::min<std::int64_t>(last, maps.frames);
    // A window wholly off the map yields a single zero, not an empty list, so that the extremes
    // and means taken of it stay defined.
    if (lo >= hi) return {0.0};
    // The index grows with the frame, so testing the last cell covers the whole read.
    if (static_cast<std::uint64_t>((hi - 1) * kKeys + column) >= map.size()) throw std::out_of_range("vector");
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(hi - lo));
    for (std::int64_t f = lo; f < hi; ++f) out.push_back(static_cast<double>(map[static_cast<std::size_t>(f * kKeys + column)]));
    return out;
}

// Gives twelve numbers in a fixed order. directionPhase reads positions 0 and 4 by index and
// addFeatures copies the whole row to the forest, so reordering the entries would change both.
std::vector<double> noteEvidence(const C11Maps& maps, Note note) {
    const int b = frameOf(note.start);
    // A note that ends in its starting frame, or before it, still gets one frame of body.
    const int e = std::max(frameOf(note.end), b + 1);
    const auto attack = [&](int first, int last) { return mapWindow(maps, note, maps.attack, first, last); };
    const auto held = [&](int first, int last) { return mapWindow(maps, note, maps.held, first, last); };
    const auto onset = attack(b - 4, b + 5);
    const auto opening = held(b, b + 5);
    const auto body = held(b, std::min(b + 40, e));
    return {largest(onset),
            mean(onset),
            firstLargestAt(onset) - static_cast<double>(std::min(b, 4)),
            mean(held(b - 8, b - 2)),
            largest(opening),
            mean(opening),
            mean(body),
            least(body),
            largest(mapWindow(maps, note, maps.end, e - 5, e + 6)),
            mean(held(e, e + 6)),
            largest(attack(b - 18, b - 4)),
            largest(attack(b + 5, b + 19))};
}

// Results are grouped by statistic, not by column: all means, then all population deviations, then
// the 0.1 and the 0.9 quantiles. With width 4, column 1 has its four values at 1, 5, 9 and 13.
std::vector<double> columnStats(const std::vector<std::vector<double>>& rows, unsigned width) {
    std::vector<double> out(4 * static_cast<std::size_t>(width), 0.0);
    // No rows still give the full length in zeros, which keeps later features at their fixed
    // positions.
    if (rows.empty()) return out;
    const double m = static_cast<double>(rows.size());
    std::vector<double> column(rows.size());
    for (unsigned c = 0; c < width; ++c) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // A row that is too short throws; values beyond width are ignored.
            if (rows[r].size() <= c) throw std::out_of_range("vector");
            column[r] = rows[r][c];
        }
        double sum = 0.0;
        for (const double v : column) sum += v;
        const double mu = sum / m;
        double squares = 0.0;
        for (const double v : column) squares += (v - mu) * (v - mu);
        std::vector<double> sorted = column;
        std::sort(sorted.begin(), sorted.end(), quantileBefore);
        out[c] = mu;
        out[width + c] = std::sqrt(squares / m);
        out[2 * static_cast<std::size_t>(width) + c] = sortedQuantile(sorted, 0.1);
        out[3 * static_cast<std::size_t>(width) + c] = sortedQuantile(sorted, 0.9);
    }
    return out;
}

namespace lead_detail {

namespace {

constexpr std::int32_t kLowPitch = 21;
constexpr std::int32_t kHighPitch = 108;
// The position in this table is also the position in an evidence row: shift number t has its four
// values from 4 * t and its flag at 20 + t. Five shifts make 20 values and 5 flags, the 25 of
// kEvidenceWidth.
constexpr std::array<std::int32_t, 5> kShifts = {0, 12, -12, 24, -24};  // the shift table
constexpr std::size_t kEvidenceWidth = 25;

constexpr std::int32_t kRetraceLowest = 72;
constexpr double kEarliest = 0.1;
// Slightly under 0.02, so a note of nominally 20 ms still passes when the subtraction of its times
// rounds down.
constexpr double kRetraceMinLength = 0.019999;

constexpr std::int64_t kFrontMatchMs = 50;
constexpr double kAscendShare = 0.1;
constexpr std::size_t kAscendMinNotes = 4;
constexpr std::size_t kAscendMinPairs = 3;
constexpr std::int32_t kAscendHighest = 96;

constexpr double kDirectionMinLength = 0.04;
constexpr double kDirectionFrom = 4.0;
constexpr double kQuietAttack = 0.002;
constexpr double kQuietHeld = 0.05;
constexpr double kOnsetWindow = 0.05;
constexpr double kSoundingBefore = 0.05;
constexpr double kSoundingAfter = 0.025;
// Stands for "no such note" in the distance features, and is larger than any distance between two
// keyboard pitches, so the first real one replaces it.
constexpr double kNone = 200.0;

constexpr std::size_t kLeaderMinNotes = 4;
constexpr double kLeaderMargin = 0.05;
constexpr double kClampLow = 1e-07;
constexpr double kClampHigh = 0.9999999;

bool onKeyboard(std::int64_t pitch) { return pitch >= kLowPitch && pitch <= kHighPitch; }

// The sum is formed in 64 bits, so an extreme pitch cannot wrap back onto the keyboard. An empty
// list fits every shift; leaderPhase therefore tests the sizes separately.
bool shiftFits(const std::vector<Note>& notes, std::int32_t s) {
    return std::all_of(notes.begin(), notes.end(),
                       [&](const Note& n) { return onKeyboard(static_cast<std::int64_t>(n.pitch) + s); });
}

// Gives 1 for 12 and 4 for -24. A shift not in the table gives 5, one past the end, so callers
// must pass table values only.
std::size_t shiftIndex(std::int32_t s) {
    return static_cast<std::size_t>(std::find(kShifts.begin(), kShifts.end(), s) - kShifts.begin());
}

// The two indexes coincide for an odd count and are the middle pair for an even one: for n = 4
// they are 2 and 1. The list must not be empty, since n - 1 would wrap.
double medianOfValues(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return (v[n / 2] + v[(n - 1) / 2]) * 0.5;
}

} // namespace

// Adds to the cadence notes those reference notes whose copy 12 higher is in link but not in raw.
// This runs only for one combination of shifts; otherwise cadence passes through unchanged.
void retracePhase(LeadState& state) {
    const LeaderInput& in = state.input;
    LeadResult& result = state.result;
    if (!(in.linkShift == 12 && in.baseShift == 12 && (in.homeShift == -12 || in.homeShift == 0))) {
        result.retrace = result.cadence;
        return;
    }
    // A NaN time equals nothing, so leaving such notes out of the set (whose
    // order they would break) changes no lookup.
    const auto ordered = [](const Note& n) { return !std::isnan(n.start) && !std::isnan(n.end); };
    // S ends up as link minus raw, matched on exact start, end and pitch.
    std::set<Note> S;
    for (const Note& n : in.link) {
        if (ordered(n)) S.insert(n);
    }
    for (const Note& n : in.raw) {
        if (ordered(n)) S.erase(n);
    }
    std::vector<Note> W = result.cadence;
    for (const Note& x : state.reference) {
        if (!ordered(x) || x.pitch < kRetraceLowest) continue;
        // Keeps the addition of 12 below from overflowing a 32-bit pitch.
        if (x.pitch > std::numeric_limits<std::int32_t>::max() - 12) continue;
        const auto it = S.find(Note{x.start, x.end, x.pitch + 12});
        if (it == S.end() || !(x.start >= kEarliest) || !(x.end - x.start >= kRetraceMinLength)) continue;
        // Each link note can back only one reference note, so a duplicate in the reference finds
        // nothing here. It is used up even if the conflict test then rejects the note.
        S.erase(it);
        // W grows during the loop, so a note added earlier can block a later one and the order of
        // the reference matters.
        if (!conflicts(x, W)) W.push_back(x);
    }
    result.retrace = sortedNotes(std::move(W));
}

// Raises retrace notes by 12 where the fronts support it. Fronts 0 and 1 must both pair the
// matching reference note at offset 12, and none of the four may pair it at offset -12. Every
// early exit leaves ascend equal to retrace.
void ascendPhase(LeadState& state) {
    const LeaderInput& in = state.input;
    LeadResult& result = state.result;
    const std::vector<Note>& ref = state.reference;
    const std::vector<Note>& retrace = result.retrace;
    if (!(state.off == 0 && ref.size() >= kAscendMinNotes && retrace.size() >= kAscendMinNotes &&
          in.home.size() > 3)) {
        result.ascend = retrace;
        return;
    }
    const std::size_t N = ref.size();
    const double T = kAscendShare * static_cast<double>(N);
    std::vector<int> up(N, 0);
    std::vector<char> down(N, 0);
    std::unordered_map<std::int32_t, std::vector<std::int64_t>> refMs;
    for (const Note& r : ref) {
        if (const auto ms = onsetMilliseconds(r)) refMs[r.pitch].push_back(*ms);
    }
    const auto count = [&](int need) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (up[i] == need && !down[i]) ++k;
        }
        return k;
    };
    // Both limits must hold. With 20 reference notes the share is only 2, so the minimum of 3
    // decides; with 50 the share asks for 5.
    const auto tooFew = [&](std::size_t k) { return k < kAscendMinPairs || static_cast<double>(k) < T; };

    for (unsigned long n = 0; n < 4; ++n) {
        std::vector<Note> F = state.frontProvider ? state.frontProvider(n) : in.front[n];
        // Front notes that agree with the reference at the same pitch are removed before pairing,
        // so they cannot be taken as octave evidence. The limit is inclusive: onsets of 1000 and
        // 1050 ms agree, 1000 and 1051 do not. A note without a millisecond onset stays in.
        std::erase_if(F, [&](const Note& f) {
            const auto ms = onsetMilliseconds(f);
            const auto it = refMs.find(f.pitch);
            if (!ms || it == refMs.end()) return false;
            return std::any_of(it->second.begin(), it->second.end(), [&](std::int64_t r) {
                const std::int64_t d = *ms - r;
                return d <= kFrontMatchMs && d >= -kFrontMatchMs;
            });
        });
        // Later fronts cannot add support, they can only veto through down.
        if (n < 2) {
            for (const auto& [i, j] : pairNotes(ref, F, 12)) ++up[static_cast<std::size_t>(i)];
        }
        for (const auto& [i, j] : pairNotes(ref, F, -12)) down[static_cast<std::size_t>(i)] = 1;
        // Without a provider every front is already at hand; with one, stop
        // before a re-analysis that could no longer change the outcome.
        if (state.frontProvider && n < 3 && tooFew(count(n == 0 ? 1 : 2))) {
            result.ascend = retrace;
            return;
        }
    }
    std::vector<char> inZ(N, 0);
    std::size_t zs = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (up[i] == 2 && !down[i]) {
            inZ[i] = 1;
            ++zs;
        }
    }
    if (tooFew(zs)) {
        result.ascend = retrace;
        return;
    }
    // Raised notes replace their originals at the same index, because the pairs refer to positions
    // in retrace. Sorting has to wait until the loop is over.
    std::vector<Note> R = retrace;
    for (const auto& [a, r] : pairNotes(retrace, ref, 0)) {
        if (!inZ[static_cast<std::size_t>(r)]) continue;
        const Note& x = retrace[static_cast<std::size_t>(a)];
        if (x.start < kEarliest || x.pitch > kAscendHighest) continue;
        const Note y{x.start, x.end, x.pitch + 12};
        // R holds the notes raised so far, while retrace still holds their old places, so a place
        // that was just vacated continues to count as taken.
        if (conflicts(y, R) || conflicts(y, retrace)) continue;
        R[static_cast<std::size_t>(a)] = y;
    }
    // With no note raised, retrace is returned in its own order, without a sort.
    result.ascend = notesEqual(R, retrace) ? retrace : sortedNotes(std::move(R));
}

// Describes x and a possible partner 12 above it in 46 values: ten from the stream, twelve each
// for ex and ey, and their twelve differences. Distances are measured from the partner's pitch,
// and x itself is counted when it is in the stream. A lone x of pitch 60 therefore gives one
// onset, nearest 12, and -12 for both lowest and highest.
std::vector<double> addFeatures(const std::vector<Note>& stream0, const Note& x, const std::vector<double>& ex,
                                const std::vector<double>& ey) {
    const std::int64_t yp = static_cast<std::int64_t>(x.pitch) + 12;
    double onsets = 0, sounding = 0, ofX = 0, ofY = 0, sameClass = 0;
    double nearest = kNone, lowest = kNone, highest = -kNone;
    for (const Note& s : stream0) {
        const std::int64_t d = static_cast<std::int64_t>(s.pitch) - yp;
        if (std::fabs(s.start - x.start) <= kOnsetWindow) {
            ++onsets;
            // The remainder of a negative multiple of 12 is also zero, so lower octaves count as
            // well.
            if ((static_cast<std::int64_t>(s.pitch) - x.pitch) % 12 == 0) ++sameClass;
            lowest = std::min(lowest, static_cast<double>(d));
            highest = std::max(highest, static_cast<double>(d));
        }
        if (s.start <= x.start + kSoundingBefore && s.end >= x.start - kSoundingAfter) {
            ++sounding;
            nearest = std::min(nearest, static_cast<double>(d < 0 ? -d : d));
        }
        if (s.pitch == x.pitch) ++ofX;
        if (s.pitch == yp) ++ofY;
    }
    std::vector<double> f{12.0, x.end - x.start, onsets, sounding, ofX, ofY, nearest, sameClass, lowest, highest};
    f.insert(f.end(), ex.begin(), ex.end());
    f.insert(f.end(), ey.begin(), ey.end());
    for (std::size_t k = 0; k < ex.size(); ++k) f.push_back(ey[k] - ex[k]);
    return f;
}

// Adds octave partners to the ascend notes; unlike ascendPhase it keeps the original note in
// place. Candidates come from stream 0 and are judged first, then added in order of score.
void directionPhase(LeadState& state) {
    LeadResult& result = state.result;
    const std::vector<Note>& ascend = result.ascend;
    if (state.off != 0) {
        result.direction = ascend;
        return;
    }
    const Forest forest(state.modelDir / "add.tree");
    const std::vector<Note>& stream0 = state.input.stream[0];
    struct Candidate {
        double p;
        std::size_t j;
        Note y;
    };
    std::vector<Candidate> candidates;
    for (std::size_t j = 0; j < stream0.size(); ++j) {
        const Note& x = stream0[j];
        if (x.start < kEarliest || x.end - x.start < kDirectionMinLength || x.pitch > kAscendHighest) continue;
        // Only an unchanged note qualifies, so one that ascendPhase raised, and whose old pitch is
        // gone, gets no partner here.
        if (std::find(ascend.begin(), ascend.end(), x) == ascend.end()) continue;
        const Note y{x.start, x.end, x.pitch + 12};
        if (conflicts(y, stream0)) continue;
        const std::vector<double> ex = noteEvidence(state.maps, x);
        const std::vector<double> ey = noteEvidence(state.maps, y);
        // Both the attack peak and the opening held peak must be low to skip the partner. A
        // skipped one leaves no entry in addScores.
        if (ey[0] < kQuietAttack && ey[4] < kQuietHeld) continue;
        const double p = forest.predict(addFeatures(stream0, x, ex, ey))[0];
        result.addScores.push_back(p);
        if (p > kDirectionFrom) candidates.push_back({p, j, y});
    }
    // Highest p first, then the earlier stream 0 position (positions differ).
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (-a.p < -b.p) return true;
        if (-b.p < -a.p) return false;
        return a.j < b.j;
    });
    std::vector<Note> D = ascend;
    // Acceptance is greedy: each partner is tested against those already added, so of two that
    // conflict the one with the higher score stays.
    for (const Candidate& c : candidates) {
        if (!conflicts(c.y, D)) D.push_back(c.y);
    }
    result.direction = D.size() > ascend.size() ? sortedNotes(std::move(D)) : ascend;
}

// Builds the 251 values for one trial shift: 5 for the whole list, 16 column statistics of the
// notes, and five blocks of 46, one for each entry of the shift table.
std::vector<double> tiedFeatures(const std::vector<Note>& reference,
                                 const std::vector<std::vector<double>>& octaveEvidence, std::int32_t shift) {
    const std::size_t N = reference.size();
    // A hand-built input may lack rows; reading them would be out of range.
    if (octaveEvidence.size() < N) throw std::out_of_range("vector");
    for (std::size_t k = 0; k < N; ++k) {
        if (octaveEvidence[k].size() < kEvidenceWidth) throw std::out_of_range("vector");
    }
    const double n = static_cast<double>(N);

    std::vector<double> pitches;
    for (const Note& r : reference) pitches.push_back(static_cast<double>(r.pitch));
    const double medPitch = N == 0 ? 0.0 : medianOfValues(pitches);

    std::vector<int> A(N, 0);
    std::vector<std::vector<double>> row4;
    for (std::size_t k = 0; k < N; ++k) {
        const Note& r = reference[k];
        // A[k] marks a note that already has a reference note at the trial pitch within 50 ms. The
        // count beside it includes the note itself.
        const std::int64_t wanted = static_cast<std::int64_t>(r.pitch) + shift;
        double cnt = 0;
        for (const Note& t : reference) {
            if (std::fabs(t.start - r.start) <= kOnsetWindow) {
                ++cnt;
                if (t.pitch == wanted) A[k] = 1;
            }
        }
        // The first note is its own predecessor, which makes its pitch step 0.
        const double prev = static_cast<double>(k == 0 ? r.pitch : reference[k - 1].pitch);
        row4.push_back({r.end - r.start, cnt, std::fabs(static_cast<double>(r.pitch) - medPitch),
                        std::fabs(static_cast<double>(r.pitch) - prev)});
    }
    double sumA = 0.0;
    for (const int a : A) sumA += a;

    std::vector<double> f;
    f.push_back(n);
    f.push_back(N == 0 ? 0.0 : reference.back().start - reference.front().start);
    f.push_back(static_cast<double>(std::set<double>(pitches.begin(), pitches.end()).size()));
    f.push_back(std::fabs(static_cast<double>(shift)));
    f.push_back(N == 0 ? 0.0 : sumA / n);
    const std::vector<double> stats4 = columnStats(row4, 4);
    f.insert(f.end(), stats4.begin(), stats4.end());

    // The other distance in the same direction: 12 pairs with 24 and -12 with -24. The loop below
    // thus visits every table entry once, but ordered relative to the trial shift: for -12 it is
    // 0, -12, 12, -24, 24.
    const std::int32_t other = shift == 12 ? 24 : shift == 24 ? 12 : shift == -12 ? -24 : -12;
    const auto logit = [](double v) {
        // Without the clamp a value of 0 or 1 would give an infinite logit. With it the result
        // stays within about 16.1 either way.
        const double c = std::clamp(v, kClampLow, kClampHigh);
        return std::log(c / (1.0 - c));
    };
    for (const std::int32_t v : {0, shift, -shift, other, -other}) {
        const std::size_t t = shiftIndex(v);
        std::vector<std::vector<double>> rows;
        double used = 0, usedWithoutA = 0;
        for (std::size_t k = 0; k < N; ++k) {
            const std::vector<double>& o = octaveEvidence[k];
            if (o[20 + t] == 0.0) continue;  // NaN counts as used
            ++used;
            if (A[k] == 0) ++usedWithoutA;
            const double* w = &o[4 * t];
            rows.push_back({w[0], w[1], w[2], w[3], logit(w[1]), logit(w[2]), w[0] - o[0], w[1] - o[1], w[2] - o[2],
                            w[3] - o[3], w[0] - w[3]});
        }
        // Both shares are taken of all notes, not of the used ones, so a sparsely covered shift
        // shows as a small number.
        f.push_back(N == 0 ? 0.0 : used / n);
        f.push_back(N == 0 ? 0.0 : usedWithoutA / n);
        const std::vector<double> stats = columnStats(rows, 11);
        f.insert(f.end(), stats.begin(), stats.end());
    }
    return f;
}

// Moves the entire direction list by one octave shift when the forest prefers that shift clearly.
// The score comes from the reference notes, but the shift must fit both lists.
void leaderPhase(LeadState& state) {
    const LeaderInput& in = state.input;
    LeadResult& result = state.result;
    const std::vector<Note>& direction = result.direction;
    const Forest forest(state.modelDir / "tied.tree");  // loaded even when nothing is evaluated
    const std::size_t N = state.reference.size();
    std::vector<std::pair<double, std::int32_t>> candidates;
    for (const std::int32_t s : {12, -12, 24, -24}) {
        if (N < kLeaderMinNotes || !shiftFits(state.reference, s)) continue;
        const double p = forest.predict(tiedFeatures(state.reference, in.octaveEvidence, s))[0];
        // Shifts that do not fit the reference leave no entry, so a position in tiedScores does
        // not by itself tell the shift.
        result.tiedScores.push_back(p);
        if (p > 0 && direction.size() >= kLeaderMinNotes && shiftFits(direction, s)) candidates.push_back({p, s});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second > b.second); });
    // Applies only if no shift was made before and the best score leads clearly: 0.30 against 0.27
    // is a lead of 0.03 and changes nothing. Two equal scores at the top fail for the same reason.
    bool apply = in.linkShift == 0 && in.baseShift == 0 && in.homeShift == 0 && direction.size() >= kLeaderMinNotes &&
                 !candidates.empty() &&
                 (candidates.size() == 1 || candidates[0].first - candidates[1].first >= kLeaderMargin);
    if (apply) {
        // The earliest note is searched for, so this does not depend on the order of direction.
        const Note* first = &direction.front();
        for (const Note& n : direction) {
            if (detail::notePrecedes(n, *first)) first = &n;
        }
        apply = first->start >= kEarliest;
    }
    result.leader = direction;
    if (apply) {
        for (Note& n : result.leader) n.pitch += candidates.front().second;
    }
}

} // namespace lead_detail
} // namespace nuvra::engine1
