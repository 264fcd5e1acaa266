// The lead pass's building blocks and working state, for tests and the
// benchmark: source votes, head rows, map windows, column statistics and
// one function per phase in the order they run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/acoustic/heads.h"
#include "engine1/convert/convert.h"
#include "engine1/passes/lead.h"

namespace nuvra::engine1 {

// One candidate edit of the cadence phase.
struct CadenceProposal {
    double score;
    std::int32_t cluster;
    std::int32_t pitch;
    std::vector<Note> removes;
    std::vector<Note> adds;
};

using SourceGroups = std::array<std::vector<Note>, 7>;

// For each pitch, the notes that vote for it near `onset` (at most one per
// group, in group order): pitch 21..108, |start - onset| <= 0.08 and
// end - start >= minDuration; the closest note of a group and pitch, a
// later one replacing it only when strictly closer.
std::map<int, std::vector<Note>> sourceVotes(const SourceGroups& groups, double onset, double minDuration);

// A head's input row: 310 values (wide, with the neighbouring clusters) or
// 384 (narrow, the cluster alone).
std::vector<float> headFeatures(const std::vector<std::vector<Note>>& clusters, int cluster, int pitch,
                                bool neighbours);

// The head's logit is appended to `log`; the result is its sigmoid (single
// precision). The first form opens the model for this call only.
double headProbability(const std::filesystem::path& modelDir, const std::string& name, std::vector<float> features,
                       std::vector<double>& log);
double headProbability(HeadSession& head, std::vector<float> features, std::vector<double>& log);

// Twelve values of a note's attack, held and end evidence around its frames.
std::vector<double> noteEvidence(const C11Maps& maps, Note note);

// Values of `map` at the note's key over frames max(first, 0) up to but
// excluding min(last, frames); {0} when that range is empty. A key off the
// keyboard or a position beyond the vector throws std::out_of_range "vector".
std::vector<double> mapWindow(const C11Maps& maps, Note note, const std::vector<float>& map, int first, int last);

// Per column: means, then population deviations, then quantiles 0.1, then
// 0.9; zeros without rows. A short row throws std::out_of_range "vector".
std::vector<double> columnStats(const std::vector<std::vector<double>>& rows, unsigned width);

std::vector<Note> sortedNotes(std::vector<Note> notes);
bool notesEqual(const std::vector<Note>& a, const std::vector<Note>& b);

namespace lead_detail {

// The source group of each stream.
inline constexpr std::array<std::size_t, 12> kStreamGroup = {0, 1, 0, 0, 0, 2, 3, 4, 4, 4, 5, 6};

// Start-sorted views of the source groups: the same votes as sourceVotes,
// found by bisection and then walked in each group's own order (which the
// strictly-closer rule depends on).
class VoteIndex {
public:
    explicit VoteIndex(const SourceGroups& groups);
    std::map<int, std::vector<Note>> votes(double onset, double minDuration) const;

private:
    const SourceGroups& groups_;
    std::array<std::vector<std::size_t>, 7> byStart_;  // finite starts only
};

// Where the pass's head models come from: one session per pass (the
// default), or one per call as a plain `logits` call would make.
struct LeadOptions {
    bool sessionPerCall = false;
};

struct LeadState {
    LeadState(const LeaderInput& input, const C11Maps& maps, const std::filesystem::path& modelDir,
              const FrontProvider& frontProvider, LeadOptions options = {});
    // The vote index points into `groups`.
    LeadState(const LeadState&) = delete;
    LeadState& operator=(const LeadState&) = delete;

    const LeaderInput& input;
    const C11Maps& maps;
    std::filesystem::path modelDir;
    const FrontProvider& frontProvider;
    LeadOptions options;

    std::int64_t off;              // register of home against the streams
    std::vector<Note> reference;   // stream 0 in the note order
    SourceGroups groups;
    VoteIndex votes;
    HeadSession maskedHead;
    HeadSession cadenceHead;
    LeadResult result;

    double maskedProbability(std::vector<float> features);
    double cadenceProbability(std::vector<float> features);
};

// The median of the values of `sorted` (ascending) without one copy of
// `own`, one of them: mean of the two middle values.
double medianWithout(const std::vector<double>& sorted, double own);

// The cadence phase's acceptance of proposals (in score order) on `current`,
// before the final sort.
std::vector<Note> applyProposals(std::vector<Note> current, const std::vector<CadenceProposal>& proposals);

void maskPhase(LeadState& state);
void cadencePhase(LeadState& state);
void retracePhase(LeadState& state);
void ascendPhase(LeadState& state);
void directionPhase(LeadState& state);
void leaderPhase(LeadState& state);

// The whole pass with a choice of head sessions.
LeadResult lead(const LeaderInput& input, const C11Maps& maps, const std::filesystem::path& modelDir,
                const FrontProvider& frontProvider, LeadOptions options);

// Feature rows of the forests, exposed for their tests.
// x: a stream 0 note; ex, ey: the evidence of x and of x an octave up.
std::vector<double> addFeatures(const std::vector<Note>& stream0, const Note& x, const std::vector<double>& ex,
                                const std::vector<double>& ey);
std::vector<double> tiedFeatures(const std::vector<Note>& reference,
                                 const std::vector<std::vector<double>>& octaveEvidence, std::int32_t shift);

} // namespace lead_detail
} // namespace nuvra::engine1
