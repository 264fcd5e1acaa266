// The pulse and octave phases on a dense painted 10-minute observation: a
// four-note chord every 10 frames (about 20 000 notes), "pulseall" marking
// every note so that a third of them are deleted and scored for restore.
// Each benchmark runs one phase on a state prepared up to it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>

#include "engine1/convert/convert_detail.h"
#include "engine1/convert/drift.h"
#include "engine1/convert/pulse.h"
#include "engine1/convert/rebalance.h"
#include "engine1/convert/register_vote.h"

namespace {

using nuvra::C11Maps;
using nuvra::kKeys;
using namespace nuvra::engine1;

// Ten minutes hold 13 230 000 samples, or about 51 679.7 hops of 256, so this grid covers slightly
// more than the full length.
constexpr std::int32_t kFrames = 51681;  // 10 min at 22 050 Hz, 256 samples a frame
const std::filesystem::path kDir = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "bench_convert_votes";

// Painted once, on the first call, then shared by const reference. The benchmarks reach it through
// stateThrough before their timed loops, so the painting is not measured.
const Observation& tenMinutes() {
    static const Observation o = [] {
        C11Maps m;
        m.frames = kFrames;
        m.samples = std::int64_t{kFrames} * 256;
        const std::size_t cells = std::size_t{kFrames} * kKeys;
        for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) v->assign(cells, 0.0f);
        std::uint32_t s = 12345;
        // The bound keeps the hold, written up to f + 8, inside the maps. The last chord starts at
        // frame 51 664, which makes 5 167 chords and 20 668 notes.
        for (std::int32_t f = 4; f + 12 < kFrames; f += 10) {
            for (int n = 0; n < 4; ++n) {
                // Unsigned overflow wraps modulo 2^32, so the fixed seed paints the same notes on
                // every run. The key comes from the top four bits because the low bits of such a
                // generator repeat quickly.
                s = s * 1664525u + 1013904223u;
                const int key = 27 + 16 * n + static_cast<int>(s >> 28);  // four distinct keys from MIDI 48
                const std::size_t at = std::size_t(f) * kKeys + std::size_t(key);
                m.attack[at] = 0.9f;
                m.attackLogit[at] = 2.5f;
                // A note attacked at frame 4 is held through frame 12 and the next chord starts at
                // 14, so a repeated key keeps an empty frame between its notes.
                for (int j = 1; j <= 8; ++j) m.held[at + std::size_t(j) * kKeys] = 0.9f;
            }
        }
        Observation out;
        // Five names get the same values, so a phase that compares two of these maps finds no
        // difference between them.
        for (const char* key : {"ema", "raw", "lower", "upper", "wide"}) out.maps[key] = m;
        out.deferredInputs.push_back({{0.0f}, {0.0f}});
        return out;
    }();
    return o;
}

const std::vector<short> kNoSamples;

// A state through phase `last` (4 pulse clean-up .. 7 rebalance); the pulse phases always run.
detail::ConvertState stateThrough(int last) {
    detail::ConvertState s(kNoSamples, tenMinutes(), kDir);
    detail::decodeStreams(s);
    s.selected = s.candidates[0];
    // The steps are cumulative and each works on the state the one before left: 5 runs the
    // clean-up and the vote, while 3 stops after decoding and selecting the first candidate.
    if (last >= 4) detail::cleanPulses(s);
    if (last >= 5) detail::voteRegister(s);
    if (last >= 6) detail::deletePulses(s);
    return s;
}

void cleanPulses(benchmark::State& st) {
    const detail::ConvertState base = stateThrough(3);
    for (auto _ : st) {
        // The phase changes the state it is given, so each iteration starts from a fresh copy of
        // base; the copy is part of the measured time.
        detail::ConvertState s = base;
        detail::cleanPulses(s);
        benchmark::DoNotOptimize(s.selected);
    }
    st.counters["notes"] = static_cast<double>(base.candidates[0].size());
}

void voteRegister(benchmark::State& st) {
    const detail::ConvertState base = stateThrough(4);
    for (auto _ : st) {
        detail::ConvertState s = base;
        detail::voteRegister(s);
        benchmark::DoNotOptimize(s.totalShift);
    }
}

void deletePulses(benchmark::State& st) {
    const detail::ConvertState base = stateThrough(5);
    std::size_t restored = 0;
    for (auto _ : st) {
        detail::ConvertState s = base;
        detail::deletePulses(s);
        restored = s.restoreList.size();
        benchmark::DoNotOptimize(s.selected);
    }
    // Runs the phases once more up to the deletion, outside the timed loop, because the loop's
    // states are gone by now. The subtraction is unsigned and relies on the selection being no
    // longer than the candidate list.
    st.counters["deleted"] = static_cast<double>(base.candidates[0].size() - stateThrough(6).selected.size());
    st.counters["restored"] = static_cast<double>(restored);
}

void rebalanceFeatures(benchmark::State& st) {
    // The timed call only reads from this const state, so one preparation serves all iterations
    // and no copy is timed.
    const detail::ConvertState s = stateThrough(5);
    const auto& maps = s.observation.maps;
    for (auto _ : st) {
        auto x = detail::rebalanceFeatures(s.result.stream[0], s.result.stream[3], s.lowerComparison, maps.at("ema"),
                                           maps.at("lower"));
        benchmark::DoNotOptimize(x);
    }
}

void driftHeads(benchmark::State& st) {
    const detail::ConvertState s = stateThrough(5);
    for (auto _ : st) {
        auto shift = headShift(kDir, s.candidates[0], s.emaEvidenceRows, &s.result.octaveEvidence);
        benchmark::DoNotOptimize(shift);
    }
}

void prototypeVote(benchmark::State& st) {
    // Stops before the pulse clean-up: the vote is given the first candidate as decoded.
    const detail::ConvertState s = stateThrough(3);
    for (auto _ : st) {
        bool accepted = detail::prototypeVote(kDir, s.observation, s.candidates[0]);
        benchmark::DoNotOptimize(accepted);
    }
}

// Fixed iteration counts stop the library from repeating these long phases until its minimum time
// is reached.
BENCHMARK(cleanPulses)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(voteRegister)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(deletePulses)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(rebalanceFeatures)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(driftHeads)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(prototypeVote)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
