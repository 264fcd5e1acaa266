// The lead pass on a dense, chordal 10-minute part: a hand-built leader input
// of about 4 800 home notes in 1 200 chords, twelve jittered streams
// (≈ 30 000 notes), half-precision maps of 51 681 frames and a front provider
// that returns at once. Head sessions one per pass (the pass's way) against
// one per call; and the cost of one head session on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <random>

#include "engine1/acoustic/heads.h"
#include "engine1/passes/lead.h"
#include "engine1/passes/lead_detail.h"

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kModels = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "bench_lead";
constexpr std::int32_t kFrames = 51681;  // 10 minutes at 22 050 Hz, hop 256

struct Part {
    LeaderInput input;
    C11Maps maps;
};

// Values on the half-precision grid of [0, 1).
float halfGridValue(std::mt19937& rng) {
    // A whole number up to 2047 needs at most 11 significant bits, which half precision holds, so
    // each value is exact there. The largest is 2047/2048, about 0.9995.
    return static_cast<float>(std::uniform_int_distribution<int>(0, 2047)(rng)) / 2048.0f;
}

// Built once and shared by the benchmarks. Everything is drawn from one generator in sequence, so
// adding, removing or moving a draw changes all the data after it.
const Part& densePart() {
    static const Part part = [] {
        Part p;
        std::mt19937 rng(13);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // Eight equally likely sizes, averaging 3.875 notes a chord; a repeated size is a more
        // frequent one.
        const int sizes[] = {2, 3, 3, 4, 4, 4, 5, 6};
        const int intervals[] = {0, 4, 7, 12, 16, 19, 3, 10};
        for (int c = 0; c < 1200; ++c) {
            const double t = 0.5 + 0.5 * c;
            const int k = sizes[rng() % 8];
            const int root = 45 + static_cast<int>(rng() % 26);
            // Holds last 0.3 to 0.45 s and onsets are at most 30 ms late, so a chord has ended by
            // t + 0.48, before the next one at t + 0.5.
            const double held = 0.3 + 0.15 * unit(rng);
            for (int i = 0; i < k; ++i) {
                const double s = std::round((t + 0.03 * unit(rng)) * 1000.0) / 1000.0;
                // A chord takes the first k intervals: three notes on root 60 are 60, 64 and 67.
                // Start and end are rounded to whole milliseconds.
                p.input.home.push_back({s, std::round((s + held) * 1000.0) / 1000.0, root + intervals[i]});
            }
        }
        LeaderInput& in = p.input;
        in.link = in.raw = in.home;
        // Stream 0 is most of home; the other streams see fewer of its notes,
        // a little off, and some fifths that home lacks.
        for (const Note& h : in.home) {
            if (unit(rng) < 0.9) in.stream[0].push_back(h);
        }
        for (std::size_t k = 1; k < 12; ++k) {
            for (const Note& h : in.home) {
                // One shift of -20 to 20 ms, in whole milliseconds, moves start and end alike, so
                // the length is kept: a draw of 0.75 gives +10 ms. The two tests below draw
                // separately, so a home note can yield itself, its fifth, both or neither.
                const double j = std::round(40.0 * (unit(rng) - 0.5)) / 1000.0;
                if (unit(rng) < 0.4) in.stream[k].push_back({h.start + j, h.end + j, h.pitch});
                if (unit(rng) < 0.1) in.stream[k].push_back({h.start + j, h.end + j, h.pitch + 7});
            }
        }
        for (std::size_t f = 0; f < 4; ++f) {
            for (const Note& s : in.stream[0]) {
                // Front notes are stream 0 notes an octave up that start 10 ms late and end at the
                // same time. Lists 0 and 1 keep about 60 % of them and lists 2 and 3 about 5 %,
                // giving two dense and two sparse fronts.
                if (unit(rng) < (f < 2 ? 0.6 : 0.05)) in.front[f].push_back({s.start + 0.01, s.end, s.pitch + 12});
            }
        }
        // Needs the finished stream 0, since there is one row of evidence for each of its notes.
        in.octaveEvidence.resize(in.stream[0].size());
        for (auto& row : in.octaveEvidence) {
            row.resize(25);
            for (double& v : row) v = unit(rng);
        }
        p.maps.frames = kFrames;
        for (auto* map : {&p.maps.attack, &p.maps.held, &p.maps.end}) {
            map->resize(static_cast<std::size_t>(kFrames) * kKeys);
            for (float& v : *map) v = halfGridValue(rng);
        }
        return p;
    }();
    return part;
}

// Both session modes run on the same input and models, so the difference between their times is
// the cost of opening sessions.
void leadPass(benchmark::State& state, const char* models, bool sessionPerCall) {
    const Part& p = densePart();
    // The lambda returns by value, so each request copies a prepared list; that small cost stands
    // in the measured time.
    const FrontProvider front = [&](unsigned long n) { return p.input.front[n]; };
    // Declared outside the loop because the counters below are read from the last result.
    LeadResult r;
    for (auto _ : state) {
        r = lead_detail::lead(p.input, p.maps, kModels / models, front, {.sessionPerCall = sessionPerCall});
        benchmark::DoNotOptimize(r.leader.data());
    }
    state.counters["home"] = static_cast<double>(p.input.home.size());
    // Calls are counted by the logits the result kept, masked-phrase and cadence-local together.
    state.counters["headCalls"] = static_cast<double>(r.maskedPhraseLogits.size() + r.cadenceLocalLogits.size());
    state.counters["maskedCalls"] = static_cast<double>(r.maskedPhraseLogits.size());
    state.counters["cadenceCalls"] = static_cast<double>(r.cadenceLocalLogits.size());
    state.counters["addScores"] = static_cast<double>(r.addScores.size());
    state.counters["leader"] = static_cast<double>(r.leader.size());
}
BENCHMARK_CAPTURE(leadPass, linear_sessionPerPass, "linear", false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(leadPass, linear_sessionPerCall, "linear", true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(leadPass, mlp_sessionPerPass, "mlp", false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(leadPass, mlp_sessionPerCall, "mlp", true)->Unit(benchmark::kMillisecond)->Iterations(1);

// Seconds per phase, one pass with sessions per pass.
void leadPhases(benchmark::State& state, const char* models) {
    const Part& p = densePart();
    const FrontProvider front = [&](unsigned long n) { return p.input.front[n]; };
    using Clock = std::chrono::steady_clock;
    std::array<double, 6> seconds{};
    for (auto _ : state) {
        // A new state for each iteration: the phases take it by mutable reference and pass their
        // work on through it, so they must run in the order listed.
        lead_detail::LeadState s(p.input, p.maps, kModels / models, front);
        const std::array<void (*)(lead_detail::LeadState&), 6> phases{
            lead_detail::maskPhase,  lead_detail::cadencePhase,   lead_detail::retracePhase,
            lead_detail::ascendPhase, lead_detail::directionPhase, lead_detail::leaderPhase};
        for (std::size_t i = 0; i < phases.size(); ++i) {
            const auto t0 = Clock::now();
            phases[i](s);
            // Assigned, not added up: each entry holds the last iteration's time, which with one
            // iteration is the whole measurement.
            seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        benchmark::DoNotOptimize(s.result.leader.data());
    }
    // Matched to phases by index, so a phase added or moved there needs the same change here.
    const char* names[] = {"masked_s", "cadence_s", "retrace_s", "ascend_s", "direction_s", "leader_s"};
    for (std::size_t i = 0; i < 6; ++i) state.counters[names[i]] = seconds[i];
}
BENCHMARK_CAPTURE(leadPhases, linear, "linear")->Unit(benchmark::kMillisecond)->Iterations(1);

// The ascend phase on its own, on two 10-minute inputs where pairing meets
// long runs of one pitch: an ostinato of one pitch every 250 ms (2 400 notes),
// and four-note chords of a repeating close-voiced progression every 120 ms
// (20 000 notes, about 1 700 per pitch). Fronts 0 and 1 double 60 % of the
// notes an octave up, 10 ms late; fronts 2 and 3 double a few.
LeaderInput ascendInput(bool chordal) {
    LeaderInput in;
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int progression[4][4] = {{48, 52, 55, 60}, {50, 53, 57, 62}, {47, 50, 55, 59}, {48, 52, 57, 60}};
    if (chordal) {
        for (int c = 0; c < 5000; ++c) {
            const double t = 0.12 * c;
            for (int k = 0; k < 4; ++k) in.home.push_back({t, t + 0.11, progression[(c / 8) % 4][k]});
        }
    } else {
        for (int i = 0; i < 2400; ++i) in.home.push_back({0.25 * i, 0.25 * i + 0.2, 48});
    }
    in.link = in.raw = in.stream[0] = in.home;
    for (std::size_t f = 0; f < 4; ++f) {
        for (const Note& s : in.home) {
            if (unit(rng) < (f < 2 ? 0.6 : 0.05)) in.front[f].push_back({s.start + 0.01, s.end, s.pitch + 12});
        }
    }
    in.octaveEvidence.assign(in.stream[0].size(), std::vector<double>(25, 0.5));
    return in;
}

void ascend(benchmark::State& state, bool chordal) {
    const LeaderInput in = ascendInput(chordal);
    C11Maps maps;
    const FrontProvider front = [&](unsigned long n) { return in.front[n]; };
    std::size_t raised = 0;
    for (auto _ : state) {
        lead_detail::LeadState s(in, maps, kModels / "linear", front);
        s.result.retrace = s.reference;
        lead_detail::ascendPhase(s);
        std::vector<Note> moved;
        std::set_difference(s.result.ascend.begin(), s.result.ascend.end(), s.reference.begin(),
                            s.reference.end(), std::back_inserter(moved));
        raised = moved.size();
        benchmark::DoNotOptimize(s.result.ascend.data());
    }
    state.counters["notes"] = static_cast<double>(in.home.size());
    state.counters["raised"] = static_cast<double>(raised);
}
BENCHMARK_CAPTURE(ascend, ostinato_2400, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(ascend, chords_20000, true)->Unit(benchmark::kMillisecond)->Iterations(1);

// One head call in a session of its own (what each call costs when sessions
// are not kept), and one call in a kept session.
void headCall(benchmark::State& state, const char* models, const char* name, std::int32_t width, bool fresh) {
    // Opened in both modes, before timing starts, so the kept variant measures calls alone.
    HeadSession kept(kModels / models, name);
    const std::vector<float> row(static_cast<std::size_t>(width), 0.2f);
    // An untimed first call, so that whatever a session sets up on first use stays out of the kept
    // figures.
    benchmark::DoNotOptimize(kept.logits(row, width, 1));
    for (auto _ : state) {
        if (fresh) {
            // The free function is given the model directory and name each time and has no session
            // to reuse, unlike the kept call below.
            benchmark::DoNotOptimize(logits(kModels / models, name, row, width, 1));
        } else {
            benchmark::DoNotOptimize(kept.logits(row, width, 1));
        }
    }
}
// No iteration count is set here: calls this short are repeated as often as the library needs for
// a stable time. The number is the row width passed to the head, 310 for masked-phrase and 384 for
// cadence-local.
BENCHMARK_CAPTURE(headCall, linear_masked_fresh, "linear", "masked-phrase", 310, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(headCall, linear_masked_kept, "linear", "masked-phrase", 310, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(headCall, mlp_masked_fresh, "mlp", "masked-phrase", 310, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(headCall, mlp_masked_kept, "mlp", "masked-phrase", 310, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(headCall, mlp_cadence_fresh, "mlp", "cadence-local", 384, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(headCall, mlp_cadence_kept, "mlp", "cadence-local", 384, false)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace nuvra::engine1
