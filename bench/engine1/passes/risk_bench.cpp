// The risk pass and its quiet additions on 10 minutes of a dense part and of
// a noise-like part: decoded lists made up on the decoder's frame grid, so
// onsets share frames as real decodes do. One run each (seconds of work).
// Counters: proposals, spectra computed, peak resident memory (MB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <random>

#include "engine1/passes/risk.h"
#include "engine1/passes/risk_detail.h"

namespace {

using nuvra::engine1::Modes;
using nuvra::engine1::Note;

constexpr std::size_t kSamples = 600 * 22050;
constexpr double kFrame = 256.0 / 22050.0;

std::vector<short> noiseSamples() {
    std::vector<short> x(kSamples);
    std::uint32_t s = 7;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<short>(static_cast<std::int32_t>(s >> 16) - 32768);
    }
    return x;
}

// count notes on the frame grid, pitches low..high, lasting 2..maxFrames frames.
std::vector<Note> gridNotes(std::mt19937& rng, std::size_t count, int low, int high, int maxFrames) {
    std::uniform_int_distribution<int> frame(9, static_cast<int>(590.0 / kFrame));
    std::uniform_int_distribution<int> pitch(low, high);
    std::uniform_int_distribution<int> length(2, maxFrames);
    std::vector<Note> out;
    for (std::size_t i = 0; i < count; ++i) {
        const int f = frame(rng);
        out.push_back({f * kFrame, (f + length(rng)) * kFrame, pitch(rng)});
    }
    nuvra::sortNotes(out);
    return out;
}

std::vector<Note> joined(std::vector<Note> a, const std::vector<Note>& b) {
    a.insert(a.end(), b.begin(), b.end());
    nuvra::sortNotes(a);
    return a;
}

struct Part {
    Modes modes;
    std::vector<Note> control;
};

// Dense: 5 000 native notes, 8 000 soft, 20 000 floor. Noise: 2 000 native,
// 20 000 soft, 60 000 floor over the whole keyboard, short.
Part makePart(bool noise) {
    std::mt19937 rng(noise ? 11 : 5);
    Part p;
    Modes& m = p.modes;
    if (noise) {
        m.native = gridNotes(rng, 2000, 21, 108, 8);
        m.soft = joined(m.native, gridNotes(rng, 18000, 21, 108, 8));
        m.floor = joined(m.soft, gridNotes(rng, 40000, 21, 108, 8));
    } else {
        m.native = gridNotes(rng, 5000, 48, 84, 40);
        m.soft = joined(m.native, gridNotes(rng, 3000, 48, 84, 40));
        m.floor = joined(m.soft, gridNotes(rng, 12000, 48, 84, 40));
    }
    m.nativeRestored = m.native;
    m.softRestored = m.soft;
    m.floorRestored = m.floor;
    m.drypair = m.native;
    m.risk4096 = m.soft;
    p.control = m.native;
    return p;
}

double peakMegabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const std::filesystem::path kKit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";

void quietProposalsBench(benchmark::State& state) {
    const std::vector<short> samples = noiseSamples();
    const Part part = makePart(state.range(0) != 0);
    nuvra::engine1::detail::QuietStats stats;
    for (auto _ : state) {
        nuvra::engine1::FftPlan plan(2048, 8192);
        std::vector<float> logits;
        benchmark::DoNotOptimize(nuvra::engine1::detail::quietProposals(plan, samples, part.modes, part.control, 0,
                                                                        kKit, logits, &stats));
    }
    state.counters["proposals"] = static_cast<double>(stats.proposals);
    state.counters["spectra"] = static_cast<double>(stats.spectra);
    state.counters["peakMB"] = peakMegabytes();
}
BENCHMARK(quietProposalsBench)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->ArgName("noise");

void riskBench(benchmark::State& state) {
    const std::vector<short> samples = noiseSamples();
    Part part = makePart(state.range(0) != 0);
    const std::array<std::vector<Note>, 3> witnesses{part.control, part.control, part.control};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nuvra::engine1::risk(samples, part.control, part.control, witnesses, part.modes, kKit, {}));
    }
    state.counters["peakMB"] = peakMegabytes();
}
BENCHMARK(riskBench)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->ArgName("noise");

} // namespace
