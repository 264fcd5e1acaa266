// The pulse and octave phases on a dense painted 10-minute observation: a
// four-note chord every 10 frames (about 20 000 notes), "pulseall" marking
// every note so that a third of them are deleted and scored for restore.
// Each benchmark runs one phase on a state prepared up to it.
//
// The chord restore also runs on scattered deletions, as a per-note forest
// makes them: every third note is marked (its onset logit is raised above the
// "scattered" pulseall's cut), once with the spread voicings above and once
// with a close-voiced progression that repeats every four chords; and once
// with that progression and a third of its notes marked at random, so that
// the kept chords do not repeat in step with the progression.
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

enum class Voicing { spread, closeProgression };

enum class Marks { none, everyThird, randomThird };

// Four-note chords every 10 frames; marked notes (every third in note order,
// or each with chance 1/3) have onset logit 3.0 instead of 2.5.
Observation paint(Voicing voicing, Marks marks) {
    C11Maps m;
    m.frames = kFrames;
    m.samples = std::int64_t{kFrames} * 256;
    const std::size_t cells = std::size_t{kFrames} * kKeys;
    for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) v->assign(cells, 0.0f);
    // I-vi-IV-V around middle C, close position, as keys (MIDI - 21).
    constexpr int kProgression[4][4] = {{39, 43, 46, 51}, {36, 39, 43, 48}, {36, 39, 44, 48}, {34, 38, 41, 46}};
    std::uint32_t s = 12345;
    std::uint64_t painted = 0;
    int chord = 0;
    for (std::int32_t f = 4; f + 12 < kFrames; f += 10, ++chord) {
        for (int n = 0; n < 4; ++n) {
            s = s * 1664525u + 1013904223u;
            const int key = voicing == Voicing::spread ? 27 + 16 * n + static_cast<int>(s >> 28)  // distinct, from MIDI 48
                                                       : kProgression[chord % 4][n];
            const std::size_t at = std::size_t(f) * kKeys + std::size_t(key);
            m.attack[at] = 0.9f;
            const bool marked = marks == Marks::everyThird ? painted++ % 3 == 2
                                : marks == Marks::randomThird ? (s >> 8) % 3 == 0
                                                              : false;
            m.attackLogit[at] = marked ? 3.0f : 2.5f;
            for (int j = 1; j <= 8; ++j) m.held[at + std::size_t(j) * kKeys] = 0.9f;
        }
    }
    Observation out;
    for (const char* key : {"ema", "raw", "lower", "upper", "wide"}) out.maps[key] = m;
    out.deferredInputs.push_back({{0.0f}, {0.0f}});
    return out;
}

const Observation& tenMinutes() {
    static const Observation o = paint(Voicing::spread, Marks::none);
    return o;
}

const std::vector<short> kNoSamples;

// A state through phase `last` (4 pulse clean-up .. 7 rebalance); the pulse phases always run.
detail::ConvertState stateThrough(int last, const Observation& o = tenMinutes(),
                                  const std::filesystem::path& dir = kDir) {
    detail::ConvertState s(kNoSamples, o, dir);
    detail::decodeStreams(s);
    s.selected = s.candidates[0];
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

void runDeletion(benchmark::State& st, const Observation& o, const std::filesystem::path& dir) {
    const detail::ConvertState base = stateThrough(5, o, dir);
    std::size_t restored = 0;
    for (auto _ : st) {
        detail::ConvertState s = base;
        detail::deletePulses(s);
        restored = s.restoreList.size();
        benchmark::DoNotOptimize(s.selected);
    }
    st.counters["notes"] = static_cast<double>(base.candidates[0].size());
    st.counters["deleted"] = static_cast<double>(base.candidates[0].size() - stateThrough(6, o, dir).selected.size());
    st.counters["restored"] = static_cast<double>(restored);
}

// "pulseall" marks every note: the top third is one block of indices.
void deletePulses(benchmark::State& st) { runDeletion(st, tenMinutes(), kDir); }

void deleteScatteredSpread(benchmark::State& st) {
    static const Observation o = paint(Voicing::spread, Marks::everyThird);
    runDeletion(st, o, kDir / "scattered");
}

void deleteScatteredProgression(benchmark::State& st) {
    static const Observation o = paint(Voicing::closeProgression, Marks::everyThird);
    runDeletion(st, o, kDir / "scattered");
}

void deleteRandomProgression(benchmark::State& st) {
    static const Observation o = paint(Voicing::closeProgression, Marks::randomThird);
    runDeletion(st, o, kDir / "scattered");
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

BENCHMARK(cleanPulses)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(voteRegister)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(deletePulses)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(deleteScatteredSpread)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(deleteScatteredProgression)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(deleteRandomProgression)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(rebalanceFeatures)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(driftHeads)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(prototypeVote)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
