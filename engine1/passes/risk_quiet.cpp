// Quiet-note additions of the risk pass: proposals from the lower onset
// cut-offs, described from both audio directions and scored by the "both"
// heads.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include "engine1/acoustic/heads.h"
#include "engine1/acoustic/selectors.h"
#include "engine1/passes/risk_detail.h"

namespace nuvra::engine1 {
namespace {

using detail::PitchLookup;

// Seconds; gatherProposals skips source notes that start earlier than this.
constexpr double kOpening = 0.1;

// Spans are half-open, so touching notes do not overlap: 1.0 to 1.5 and 1.5 to 2.0 fail because
// 1.5 < 1.5 is false.
bool overlaps(const Note& a, const Note& b) { return a.start < b.end && b.start < a.end; }

// True when `index` holds a note of pitch p starting within `tolerance` of
// m or overlapping it.
bool holdsNearOrOver(const PitchLookup& index, std::int32_t p, const Note& m, double tolerance) {
    bool found = false;
    index.pitch(p).nearOrOverlapping(m.start, tolerance, m.start, m.end, [&](std::size_t i) {
        const Note& x = index.list()[i];
        // The exact condition is tested again on each visited note, so the answer does not rest on
        // how tightly the index selects.
        found = found || std::fabs(x.start - m.start) <= tolerance || overlaps(x, m);
    });
    return found;
}

// The best note of `list` at pitch q for the span (s, e): 8 values.
void appendMatch(std::vector<double>& out, const PitchLookup& index, std::int32_t q, double s, double e) {
    const std::vector<Note>& list = index.list();
    const Note* best = nullptr;
    double bestIou = 0.0, bestOv = 0.0, bestDs = 0.0, bestDe = 0.0;
    for (std::size_t i : index.inOrder(q)) {
        const Note& x = list[i];
        // Skips empty spans and NaN times, which keeps the division by the note's own length below
        // well defined.
        if (!(x.start < x.end)) continue;
        const double ov = std::max(0.0, std::min(x.end, e) - std::max(x.start, s));
        const double dS = std::fabs(x.start - s);
        const double dE = std::fabs(x.end - e);
        // A note without overlap stays a candidate when its start or its end lies within 0.25 s of
        // the span's; it then scores an IoU of 0.
        if (ov == 0.0 && std::min(dS, dE) > 0.25) continue;
        // The divisor is the whole stretch covered by both spans. For 1.0 to 1.5 against 1.25 to
        // 1.75 that is 0.25 / 0.75, or one third.
        const double iou = ov / (std::max(e, x.end) - std::min(s, x.start));
        // Higher IoU wins, then the smaller sum of start and end distances, each capped at 2 s.
        // The comparisons are strict, so a full tie keeps the note visited first.
        const bool better = best == nullptr || iou > bestIou ||
                            (iou == bestIou && std::min(dS, 2.0) + std::min(dE, 2.0) <
                                                   std::min(bestDs, 2.0) + std::min(bestDe, 2.0));
        if (better) {
            best = &x;
            bestIou = iou;
            bestOv = ov;
            bestDs = dS;
            bestDe = dE;
        }
    }
    if (best == nullptr) {
        // Without a match the distances take their cap of 2.0 and the rest is zero, so the row
        // keeps its width.
        out.insert(out.end(), {0.0, 0.0, 0.0, 0.0, 2.0, 2.0, 0.0, 0.0});
        return;
    }
    const Note& x = *best;
    // Needs s < e, which gatherProposals ensures by skipping notes with start >= end.
    out.push_back(bestOv / (e - s));
    out.push_back(bestOv / (x.end - x.start));
    out.push_back(bestOv / std::max(e - s, x.end - x.start));
    out.push_back(bestIou);
    out.push_back(std::min(bestDs, 2.0));
    out.push_back(std::min(bestDe, 2.0));
    // The last two flags tell whether the match already sounds 0.05 s into the span and still
    // sounds 0.05 s before its end.
    out.push_back(x.start <= s + 0.05 && s + 0.05 < x.end ? 1.0 : 0.0);
    out.push_back(x.start < e - 0.05 && e - 0.05 <= x.end ? 1.0 : 0.0);
}

// The six values that compare a proposal with native's notes.
void appendNative(std::vector<double>& out, const PitchLookup& native, std::int32_t g, double s, double e) {
    const std::vector<Note>& list = native.list();
    // Serves as both the default and the cap: with no same-pitch start within 3 s the value is
    // 3.0.
    double sameNearest = 3.0;
    std::size_t sameFar = 0;
    for (std::size_t i : native.inOrder(g)) {
        const double dS = std::fabs(list[i].start - s);
        sameFar += dS > 0.100000001;
        sameNearest = std::min(sameNearest, dS);
    }
    // Starts counted below are at most 0.05 s away, so 0.25 can only mean that no other pitch
    // starts with the proposal. The end distance is capped at 1 s.
    double otherStart = 0.25, otherEnd = 1.0;
    std::size_t endsNear = 0, octaves = 0;
    native.all().near(s, 0.050000001, [&](std::size_t i) {
        const Note& n = list[i];
        const double dS = std::fabs(n.start - s);
        // The negated comparison also turns away a NaN distance.
        if (n.pitch == g || !(dS <= 0.050000001)) return;
        const double dE = std::fabs(n.end - e);
        otherStart = std::min(otherStart, dS);
        otherEnd = std::min(otherEnd, dE);
        endsNear += dE <= 0.080000001;
        octaves += (n.pitch - g) % 12 == 0;
    });
    out.push_back(otherStart);
    out.push_back(otherEnd);
    out.push_back(static_cast<double>(endsNear));
    out.push_back(static_cast<double>(octaves));
    out.push_back(static_cast<double>(sameFar));
    out.push_back(sameNearest);
}

} // namespace

namespace detail {

// Source notes lie u semitones below the control list's frame. Comparisons with control therefore
// use p, those with native use m.pitch, and each proposal carries both pitches.
std::vector<QuietProposal> gatherProposals(const Modes& modes, const std::vector<Note>& control, int u) {
    const PitchLookup controlIndex(control);
    const PitchLookup nativeIndex(modes.native);
    std::array<std::vector<QuietProposal>, 5> byCategory;
    const std::vector<Note>* sources[3] = {&modes.native, &modes.soft, &modes.floor};
    for (int source = 0; source < 3; ++source) {
        for (const Note& m : *sources[source]) {
            const std::int32_t p = m.pitch + u;
            if (m.start < kOpening || m.start >= m.end || p < 21 || p > 108) continue;
            // Control already has this note, either starting within 0.1 s or sounding over the
            // same time.
            if (holdsNearOrOver(controlIndex, p, m, 0.100000001)) continue;
            bool near = false;
            controlIndex.all().near(m.start, 0.065000001, [&](std::size_t i) {
                const Note& c = control[i];
                // A control note of whatever pitch counts when it starts within 0.065 s and lasts
                // more than 0.05 s past the proposal's start.
                near = near || (std::fabs(c.start - m.start) <= 0.065000001 && c.end > m.start + 0.05);
            });
            int category;
            if (source == 0 || holdsNearOrOver(nativeIndex, m.pitch, m, 0.100000001)) {
                category = 4;
            } else if (near || m.pitch >= 72) {
                // Source is 1 (soft) or 2 (floor) here. A 0.2 s soft note at pitch 75 gets
                // category 0, the same note from floor gets 1, and a 0.05 s note from either gets
                // 2.
                category = m.end - m.start < 0.079999999 ? 2 : source - 1;
            } else {
                category = 3;
            }
            byCategory[static_cast<std::size_t>(category)].push_back({{m.start, m.end, p}, m.pitch, category});
        }
    }
    std::vector<QuietProposal> out;
    // Lists are read in category order, so of two proposals with the same start and pitch the
    // lower category stays, even when their ends differ.
    std::set<std::pair<double, std::int32_t>> taken;
    for (const auto& list : byCategory) {
        for (const QuietProposal& proposal : list) {
            if (taken.emplace(proposal.note.start, proposal.note.pitch).second) out.push_back(proposal);
        }
    }
    return out;
}

} // namespace detail

std::vector<Note> quietProposals(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                 const std::vector<Note>& control, int u, const std::filesystem::path& modelDir,
                                 std::vector<float>& bothLogits) {
    return detail::quietProposals(plan, samples, modes, control, u, modelDir, bothLogits, nullptr);
}

namespace detail {

std::vector<std::vector<double>> proposalRows(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                              const std::vector<Note>& control,
                                              const std::vector<QuietProposal>& proposals, QuietStats* stats) {
    // The backward cache keeps a pointer to this copy, so it must live as long as the cache.
    const std::vector<short> reversed(samples.rbegin(), samples.rend());
    const double total = static_cast<double>(samples.size()) / kPartRate;
    const PitchLookup native(modes.native), soft(modes.soft), floor(modes.floor);
    const PitchLookup nativeRestored(modes.nativeRestored), softRestored(modes.softRestored),
        floorRestored(modes.floorRestored);
    const PitchLookup controlIndex(control);
    // Each direction needs its own cache, because spectra are keyed by centre sample alone and one
    // centre means different audio in each.
    CentreSpectra forward(plan, samples);
    CentreSpectra backward(plan, reversed);

    // Rows are independent; building them in onset order lets neighbouring
    // proposals share spectra.
    std::vector<std::size_t> order(proposals.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return proposals[a].note.start < proposals[b].note.start;
    });
    std::vector<std::vector<double>> rows(proposals.size());
    for (std::size_t i : order) {
        const QuietProposal& pr = proposals[i];
        const double s = pr.note.start, e = pr.note.end;
        const std::int32_t g = pr.g;
        std::vector<double>& row = rows[i];
        // The parts below must add up to this width: two contexts of 23, six native values, eight
        // matches of 8, three harmonic blocks of 52 and five category flags give 46 + 6 + 64 + 156
        // + 5 = 277. The bank sees only positions, so their order matters too.
        row.reserve(detail::kQuietWidth);
        appendContext(row, {s, e, g}, native);
        appendNative(row, native, g, s, e);
        appendMatch(row, soft, g, s, e);
        appendMatch(row, floor, g, s, e);
        appendHarmonic(row, forward, {s, e, g});
        appendMatch(row, nativeRestored, g, s, e);
        appendMatch(row, softRestored, g, s, e);
        appendMatch(row, floorRestored, g, s, e);
        appendMatch(row, softRestored, g - 12, s, e);
        appendMatch(row, softRestored, g + 12, s, e);
        // Reversal swaps start and end: in 10 s of audio, 2.0 to 2.5 becomes 7.5 to 8.0. The clamp
        // covers an end that lies past the audio.
        appendHarmonic(row, backward, {std::max(total - e, 0.0), total - s, g});
        appendContext(row, pr.note, controlIndex);
        for (int k = 0; k < 5; ++k) row.push_back(k == pr.category ? 1.0 : 0.0);
        appendMatch(row, native, g, s, e);
        // Same onset with a fixed length of 0.4 s, whatever end was proposed.
        appendHarmonic(row, forward, {s, s + 0.4, g});
    }
    if (stats != nullptr) stats->spectra = forward.computed() + backward.computed();
    return rows;
}

// Scores the proposals with four heads, then adds the accepted ones strongest first, so a strong
// proposal can block a weaker one of the same pitch but not the reverse.
std::vector<Note> quietProposals(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                 const std::vector<Note>& control, int u, const std::filesystem::path& modelDir,
                                 std::vector<float>& bothLogits, QuietStats* stats) {
    const std::vector<QuietProposal> proposals = gatherProposals(modes, control, u);
    if (stats != nullptr) *stats = {proposals.size(), 0};
    bothLogits.clear();
    // Leaves before the model bank is used, with bothLogits empty.
    if (proposals.empty()) return control;
    std::vector<std::vector<double>> rows = proposalRows(plan, samples, modes, control, proposals, stats);
    bothLogits = bankLogits(modelDir, "both", rows, 1, kBothSlices, false);
    rows.clear();
    const std::size_t n = proposals.size();
    std::vector<std::pair<double, std::size_t>> records;
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        int positive = 0;
        for (std::size_t h = 0; h < 4; ++h) {
            // Outputs are grouped by head: all n proposals of head 0, then those of head 1, and so
            // on.
            const double v = bothLogits[h * n + i];
            sum += v;
            positive += v > 0.0;
        }
        const double mean = sum / 4.0;
        // Logits 0.5, 0.3, 0.2 and -0.4 pass with three positives and a mean of 0.15; with -0.6 in
        // last place the mean is 0.1 and the proposal fails. The mean is negated so that an
        // ascending sort puts the strongest first, with ties going to the lower index.
        if (positive >= 3 && mean >= 0.12) records.emplace_back(-mean, i);
    }
    std::sort(records.begin(), records.end());

    std::vector<Note> out = control;
    // Holds control's notes and the additions accepted so far, so both can block a later proposal.
    std::unordered_map<std::int32_t, std::vector<Note>> byPitch;
    for (const Note& c : control) byPitch[c.pitch].push_back(c);
    bool added = false;
    for (const auto& [key, i] : records) {
        const Note& x = proposals[i].note;
        std::vector<Note>& same = byPitch[x.pitch];
        const bool blocked = std::any_of(same.begin(), same.end(), [&](const Note& y) {
            return std::fabs(y.start - x.start) <= 0.100000001 || overlaps(y, x);
        });
        if (blocked) continue;
        same.push_back(x);
        out.push_back(x);
        added = true;
    }
    if (added) sortNotes(out);
    return out;
}

} // namespace detail
} // namespace nuvra::engine1
