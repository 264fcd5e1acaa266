/*
 * Supplies the shared parts of the lead pass and runs its phases in their fixed order. Source
 * streams are merged into seven groups in the register of the home notes, and votes for a pitch
 * near an onset are drawn from those groups. Feature rows built from chord clusters go to the head
 * models, whose raw outputs are logged as they are turned into probabilities. LeadState carries
 * the inputs, groups, vote index, model sessions and growing result through all the phases, so
 * their order of calls also fixes the order of the logs.
 */
#include "engine1/passes/lead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine1/passes/lead_detail.h"

namespace nuvra::engine1 {

namespace {

constexpr std::int32_t kLowPitch = 21;
constexpr std::int32_t kHighPitch = 108;
constexpr double kVoteWindow = 0.08;
constexpr std::size_t kWideWidth = 310;
constexpr std::size_t kNarrowWidth = 384;
constexpr std::size_t kBlock = 62;
// Offset 0 must stay first: block 0 is taken to be the cluster itself, both where the asked pitch
// is skipped and where a narrow row uses a single block.
constexpr std::array<int, 5> kNeighbourOffsets = {0, -1, 1, -2, 2};

// Every test must hold as a positive comparison, so a note with a NaN time never votes.
bool countsAsVote(const Note& n, double onset, double minDuration) {
    return n.pitch >= kLowPitch && n.pitch <= kHighPitch && std::fabs(n.start - onset) <= kVoteWindow &&
           n.end - n.start >= minDuration;
}

// One group's closest counting note per pitch.
class GroupVotes {
public:
    void offer(const Note& n, double onset) {
        const double d = std::fabs(n.start - onset);
        // try_emplace leaves an already held note alone, so at equal distance the note offered
        // first stays. The result therefore depends on the order of the offers.
        auto [it, fresh] = kept_.try_emplace(n.pitch, n, d);
        if (!fresh && d < it->second.second) it->second = {n, d};
    }
    void appendTo(std::map<int, std::vector<Note>>& out) const {
        for (const auto& [pitch, kept] : kept_) out[pitch].push_back(kept.first);
    }

private:
    std::map<int, std::pair<Note, double>> kept_;
};

// A pitch moved by a hand-built shift that leaves int32 reads as off the
// keyboard, so it never votes and never overflows.
std::int32_t shiftedPitch(std::int32_t pitch, std::int64_t by) {
    const std::int64_t p = static_cast<std::int64_t>(pitch) + by;
    if (p < std::numeric_limits<std::int32_t>::min() || p > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(p);
}

} // namespace

std::map<int, std::vector<Note>> sourceVotes(const SourceGroups& groups, double onset, double minDuration) {
    std::map<int, std::vector<Note>> out;
    for (const std::vector<Note>& group : groups) {
        // A fresh collector per group limits each group to one note per pitch, so the length of a
        // pitch's list is the number of groups that back it.
        GroupVotes kept;
        for (const Note& n : group) {
            if (countsAsVote(n, onset, minDuration)) kept.offer(n, onset);
        }
        kept.appendTo(out);
    }
    return out;
}

std::vector<float> headFeatures(const std::vector<std::vector<Note>>& clusters, int cluster, int pitch,
                                bool neighbours) {
    // Each block of 62 holds 49 slots for intervals -24..24, 12 for pitch classes relative to the
    // asked pitch, and one for the number of pitches. Five blocks make 310. A narrow row fills one
    // block plus slots 62 and 63, and the rest up to 384 stays zero.
    std::vector<float> x(neighbours ? kWideWidth : kNarrowWidth, 0.0f);
    const std::size_t blocks = neighbours ? kNeighbourOffsets.size() : 1;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::int64_t c = static_cast<std::int64_t>(cluster) + kNeighbourOffsets[k];
        // A neighbour beyond either end of the list leaves its block at zero.
        if (c < 0 || c >= static_cast<std::int64_t>(clusters.size())) continue;
        std::vector<std::int32_t> pitches;
        for (const Note& n : clusters[static_cast<std::size_t>(c)]) pitches.push_back(n.pitch);
        std::sort(pitches.begin(), pitches.end());
        pitches.erase(std::unique(pitches.begin(), pitches.end()), pitches.end());
        const std::size_t b = kBlock * k;
        for (const std::int32_t r : pitches) {
            // The asked pitch is hidden only in its own cluster, so the row does not give away
            // whether it is there; in neighbouring clusters it is marked like any other.
            if (k == 0 && r == pitch) continue;
            const std::int64_t d = static_cast<std::int64_t>(r) - pitch;
            if (d >= -24 && d <= 24) x[b + static_cast<std::size_t>(24 + d)] = 1.0f;
            // The remainder of a negative interval is negative in C++, hence the second step: for
            // d = -3, -3 + 12 gives 9 and slot b + 58, while the interval slot above is b + 21.
            x[b + 49 + static_cast<std::size_t>(((d % 12) + 12) % 12)] = 1.0f;
            x[b + 61] += 0.2f;  // a single-precision running sum
            // Counts pitches above the asked one in slot 62 and those below it in slot 63; d
            // cannot be 0 here, because a narrow row has only block 0.
            if (!neighbours) x[d > 0 ? 62 : 63] += 0.2f;
        }
    }
    if (!neighbours) {
        for (std::size_t i = 61; i <= 63; ++i) {
            // Brings the sums back to the nearest fifth, removing the drift of repeated
            // single-precision additions. Wide rows keep their sums as they are.
            x[i] = static_cast<float>(std::rint(5.0 * static_cast<double>(x[i])) / 5.0);
        }
    }
    return x;
}

namespace {
double probabilityOf(float y, std::vector<double>& log) {
    log.push_back(static_cast<double>(y));
    return static_cast<double>(1.0f / (1.0f + std::exp(-y)));  // single precision
}
} // namespace

double headProbability(const std::filesystem::path& modelDir, const std::string& name, std::vector<float> features,
                       std::vector<double>& log) {
    // The width is read before the call because the vector is moved away inside it.
    const auto width = static_cast<std::int32_t>(features.size());
    return probabilityOf(logits(modelDir, name, std::move(features), width, 1)[0], log);
}

double headProbability(HeadSession& head, std::vector<float> features, std::vector<double>& log) {
    const auto width = static_cast<std::int32_t>(features.size());
    return probabilityOf(head.logits(std::move(features), width, 1)[0], log);
}

std::vector<Note> sortedNotes(std::vector<Note> notes) {
    sortNotes(notes);
    return notes;
}

bool notesEqual(const std::vector<Note>& a, const std::vector<Note>& b) {
    // The size test must come first, as std::equal would otherwise read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

namespace lead_detail {

// Only a reference to the groups is kept, so they must outlive the index and stay unchanged.
VoteIndex::VoteIndex(const SourceGroups& groups) : groups_(groups) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::size_t>& order = byStart_[g];
        for (std::size_t i = 0; i < groups[g].size(); ++i) {
            // A NaN start would break the ordering the sort relies on, and an infinite one can
            // never lie within the vote window.
            if (std::isfinite(groups[g][i].start)) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return groups[g][a].start < groups[g][b].start; });
    }
}

std::map<int, std::vector<Note>> VoteIndex::votes(double onset, double minDuration) const {
    std::map<int, std::vector<Note>> out;
    if (std::isnan(onset)) return out;  // no start is near a NaN onset
    // A slightly wider window than the vote test's, so rounding in the
    // subtraction never drops a note that the test itself would keep.
    const double lo = onset - 2.0 * kVoteWindow;
    const double hi = onset + 2.0 * kVoteWindow;
    std::vector<std::size_t> near;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const std::vector<Note>& group = groups_[g];
        const std::vector<std::size_t>& order = byStart_[g];
        auto first = std::lower_bound(order.begin(), order.end(), lo,
                                      [&](std::size_t i, double t) { return group[i].start < t; });
        near.clear();
        for (auto it = first; it != order.end() && !(group[*it].start > hi); ++it) near.push_back(*it);
        // At equal distance the note offered first wins, so start order could pick a different
        // note than sourceVotes does.
        std::sort(near.begin(), near.end());  // back to the group's own order
        GroupVotes kept;
        for (const std::size_t i : near) {
            if (countsAsVote(group[i], onset, minDuration)) kept.offer(group[i], onset);
        }
        kept.appendTo(out);
    }
    return out;
}

namespace {
SourceGroups sourceGroups(const LeaderInput& input, std::int64_t off) {
    SourceGroups groups;
    for (std::size_t k = 0; k < input.stream.size(); ++k) {
        // Streams that share a group are joined in stream order. Streams 0, 2, 3 and 4 all feed
        // group 0 and so cast at most one vote per pitch between them.
        std::vector<Note>& group = groups[kStreamGroup[k]];
        for (const Note& n : input.stream[k]) group.push_back({n.start, n.end, shiftedPitch(n.pitch, off)});
    }
    return groups;
}
} // namespace

// Members are initialised in their declared order, which this relies on: off is needed for groups,
// and groups for votes. The input, maps and provider are held by reference and must outlive the
// state.
LeadState::LeadState(const LeaderInput& in, const C11Maps& m, const std::filesystem::path& dir,
                     const FrontProvider& provider, LeadOptions opts)
    : input(in),
      maps(m),
      modelDir(dir),
      frontProvider(provider),
      options(opts),
      off(static_cast<std::int64_t>(in.baseShift) + in.homeShift),
      reference(sortedNotes(in.stream[0])),
      groups(sourceGroups(in, off)),
      votes(groups),
      maskedHead(dir, "masked-phrase"),
      cadenceHead(dir, "cadence-local") {}

double LeadState::maskedProbability(std::vector<float> features) {
    // Both ways append to the same log; they differ only in whether a session is opened for each
    // call.
    if (options.sessionPerCall) {
        return headProbability(modelDir, "masked-phrase", std::move(features), result.maskedPhraseLogits);
    }
    return headProbability(maskedHead, std::move(features), result.maskedPhraseLogits);
}

double LeadState::cadenceProbability(std::vector<float> features) {
    if (options.sessionPerCall) {
        return headProbability(modelDir, "cadence-local", std::move(features), result.cadenceLocalLogits);
    }
    return headProbability(cadenceHead, std::move(features), result.cadenceLocalLogits);
}

LeadResult lead(const LeaderInput& input, const C11Maps& maps, const std::filesystem::path& modelDir,
                const FrontProvider& frontProvider, LeadOptions options) {
    LeadState state(input, maps, modelDir, frontProvider, options);
    // cadencePhase reads the masked list, so masking has to come first.
    maskPhase(state);
    cadencePhase(state);
    retracePhase(state);
    ascendPhase(state);
    directionPhase(state);
    leaderPhase(state);
    // A member is not moved implicitly on return, so without std::move all the lists would be
    // copied.
    return std::move(state.result);
}

} // namespace lead_detail

LeadResult lead(const LeaderInput& input, const C11Maps& maps, const std::filesystem::path& modelDir,
                const FrontProvider& frontProvider) {
    return lead_detail::lead(input, maps, modelDir, frontProvider, {});
}

} // namespace nuvra::engine1
