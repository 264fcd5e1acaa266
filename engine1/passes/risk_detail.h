// The risk pass's steps and feature functions, shared by its two source
// files and open to tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/spectrum.h"
#include "engine1/passes/evidence.h"
#include "engine1/passes/note_index.h"

namespace nuvra::engine1 {
namespace detail {
inline constexpr std::size_t kContextWidth = 23;
inline constexpr std::size_t kHarmonicWidth = 52;
inline constexpr std::size_t kReplaceWidth = kContextWidth + kHarmonicWidth;
inline constexpr std::size_t kQuietWidth = 277;
} // namespace detail

// b minus a (multisets, sorted copies); std::runtime_error "lost attacks"
// when some note of a is missing from b.
std::vector<Note> attackDifference(const Note* aFirst, const Note* aLast, const std::vector<Note>& b);

inline std::vector<Note> attackDifference(const std::vector<Note>& a, const std::vector<Note>& b) {
    return attackDifference(a.data(), a.data() + a.size(), b);
}

// 23 values: c's duration, what sounds and starts around its onset in
// `list`, and the nearest notes one to three octaves below and one above.
std::vector<double> contextFeatures(Note c, const std::vector<Note>& list);

// 52 values: harmonic levels of c's pitch before, at and after its onset.
std::vector<double> harmonicFeatures(FftPlan& plan, const std::vector<short>& samples, Note c);

// The quiet additions: `control` plus the accepted proposals (`all`);
// `bothLogits` receives the "both" bank's outputs.
std::vector<Note> quietProposals(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                 const std::vector<Note>& control, int u, const std::filesystem::path& modelDir,
                                 std::vector<float>& bothLogits);

namespace detail {

// Spectra of one part by centre sample. `magnitudes` is deterministic, so a
// cached spectrum is the one a new call would give; the few most recent are
// kept, which catches the sharing between calls made in onset order.
class CentreSpectra {
public:
    CentreSpectra(FftPlan& plan, const std::vector<short>& samples, std::size_t capacity = 64)
        : plan_(&plan), samples_(&samples), capacity_(capacity) {}
    const std::vector<double>& spectrum(std::int32_t centre);
    std::size_t computed() const { return computed_; }

private:
    FftPlan* plan_;
    const std::vector<short>* samples_;
    std::size_t capacity_;
    std::unordered_map<std::int32_t, std::vector<double>> spectra_;
    std::deque<std::int32_t> age_;
    std::size_t computed_ = 0;
};

void appendHarmonic(std::vector<double>& out, CentreSpectra& cache, const Note& c);
void appendContext(std::vector<double>& out, const Note& c, const PitchLookup& list);

// Pairing: base notes kept, dropped notes restored when the witnesses agree.
std::vector<Note> pairing(const std::vector<Note>& notes, const std::vector<Note>& guard,
                          const std::array<std::vector<Note>, 3>& witnesses);

// The control list from the replaced list and the restored notes, with
// touching repeats merged where the witnesses hold the pitch.
std::vector<Note> controlList(const std::vector<Note>& replace, const std::vector<Note>& guard,
                              const std::vector<Note>& paired, const std::array<std::vector<Note>, 3>& witnesses);

// riskReverse: control plus the additions of `all` that "risk4096" and the
// reversed audio's soft decode confirm.
std::vector<Note> confirmedAdditions(const std::vector<Note>& control, const std::vector<Note>& all,
                                     const Modes& modes, int u);

// A quiet proposal: (s, e, P) in the control list's frame, g = P - u.
struct QuietProposal {
    Note note;
    std::int32_t g;
    int category;
};

// The proposals, in the order they are scored.
std::vector<QuietProposal> gatherProposals(const Modes& modes, const std::vector<Note>& control, int u);

struct QuietStats;

// One 277-value row per proposal.
std::vector<std::vector<double>> proposalRows(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                              const std::vector<Note>& control,
                                              const std::vector<QuietProposal>& proposals, QuietStats* stats);

// What a quietProposals call did, for benchmarks.
struct QuietStats {
    std::size_t proposals = 0;
    std::size_t spectra = 0;  // computed, not taken from the cache
};

// quietProposals, counting into `stats` when it is given.
std::vector<Note> quietProposals(FftPlan& plan, const std::vector<short>& samples, const Modes& modes,
                                 const std::vector<Note>& control, int u, const std::filesystem::path& modelDir,
                                 std::vector<float>& bothLogits, QuietStats* stats);

} // namespace detail
} // namespace nuvra::engine1
