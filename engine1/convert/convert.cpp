/*
 * Runs the conversion phases in a fixed order over one ConvertState, which carries each phase's
 * findings to the next, and returns the leader input built in it. Decoding comes first because it
 * resets that result and fills the streams and candidate decodes. Some later phases run only when
 * values in the state call for them.
 */
#include "engine1/convert/convert.h"

#include "engine1/acoustic/decode.h"
#include "engine1/convert/convert_detail.h"
#include "engine1/convert/features.h"
#include "engine1/convert/drift.h"
#include "engine1/convert/pulse.h"
#include "engine1/convert/rebalance.h"
#include "engine1/convert/register_vote.h"
#include "engine1/convert/home.h"
#include "engine1/convert/lists.h"
#include "engine1/convert/shifts.h"

namespace nuvra::engine1 {

namespace detail {

namespace {

struct StreamDecode {
    const char* key;
    double onset;
    double held;
    bool keepOrder;
    bool head;  // empty while the observation defers its head models
};

// Row i fills result.stream[i], so the order is part of the interface; one map may appear in
// several rows with different cut-offs.
constexpr std::array<StreamDecode, 12> kStreams = {{
    {"ema", 0.6, 0.5, true, false},
    {"raw", 0.6, 0.5, true, false},
    {"ema", 0.99, 0.8, true, false},
    {"lower", 0.6, 0.5, false, false},
    {"upper", 0.6, 0.5, false, false},
    {"focus", 0.6, 0.5, true, true},
    {"joint", 0.6, 0.5, true, true},
    {"wide", 0.6, 0.5, true, false},
    {"wide", 0.99, 0.8, true, false},
    {"wide", 0.25, 0.5, true, false},
    {"rl", 0.6, 0.5, true, true},
    {"supervised", 0.6, 0.5, true, true},
}};

constexpr std::array<const char*, 4> kFronts = {"sub", "even", "second", "odd"};

} // namespace

void decodeStreams(ConvertState& state) {
    const auto& maps = state.observation.maps;
    const C11Maps& ema = mapAt(maps, "ema");
    state.result = LeaderInput{};
    const bool deferred = !state.observation.deferredInputs.empty();
    for (std::size_t i = 0; i < kStreams.size(); ++i) {
        const StreamDecode& d = kStreams[i];
        // A skipped stream stays empty but keeps its slot, so the other indices do not move.
        if (deferred && d.head) continue;
        state.result.stream[i] = decode(mapAt(maps, d.key), d.onset, d.held, d.keepOrder);
    }
    // The first key stands for all four: without it every front stays empty.
    if (maps.count(kFronts[0]))
        for (std::size_t j = 0; j < kFronts.size(); ++j)
            state.result.front[j] = decode(mapAt(maps, kFronts[j]), 0.6, 0.5, false);
    // Candidate decode 0 shares stream 0's cut-offs: sorting a copy gives the
    // same list, since equivalent notes are identical.
    state.candidates[0] = state.result.stream[0];
    sortNotes(state.candidates[0]);
    for (std::size_t c = 1; c < kCandidateOnsets.size(); ++c)
        state.candidates[c] = decode(ema, kCandidateOnsets[c], kCandidateHeld, false);
}

} // namespace detail

LeaderInput convert(const std::vector<short>& samples, const Observation& observation,
                    const std::filesystem::path& modelDir, Acoustic& acoustic,
                    const std::function<bool()>& cancelled) {
    detail::ConvertState state(samples, observation, modelDir, &acoustic, cancelled);
    detail::decodeStreams(state);
    detail::classifyOctave(state);
    detail::chooseCandidate(state);
    // Pulse rows are empty unless this clean-up ran, which is what later gates deletePulses.
    if (state.noteSetClass == 3 && !state.selected.empty()) detail::cleanPulses(state);
    detail::voteRegister(state);
    if (!state.pulseRows.empty()) detail::deletePulses(state);
    // A zero estimate is not enough: a register vote of +12 can still make the total shift 12,
    // which leads to checkDrift instead.
    if (state.registerEstimate == 0 && state.totalShift == 0) detail::voteRebalance(state);
    if (state.totalShift == 12) detail::checkDrift(state);
    detail::buildLinkRaw(state);
    detail::shiftBase(state);
    detail::shiftHome(state);
    detail::buildHome(state);
    // The result is a member of a local object, so without the move it would be copied.
    return std::move(state.result);
}

} // namespace nuvra::engine1
