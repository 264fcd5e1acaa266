// The C11 model over 60 s of harmonic tones with the kit's model, and the
// front end alone over the same windows, to show its share of the cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "models/c11_front.h"
#include "models/c11_model.h"

namespace {

constexpr double kSeconds = 60.0;
constexpr double kRate = 22050.0;

// A tone of six partials every half second, a fifth apart in turn.
const std::vector<std::int16_t>& minute() {
    static const std::vector<std::int16_t> pcm = [] {
        const std::size_t n = std::size_t(kSeconds * kRate);
        std::vector<std::int16_t> out(n);
        const double pi = std::acos(-1.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / kRate;
            const int note = int(t * 2.0);
            const double f0 = 440.0 * std::pow(2.0, double((note * 7) % 24 - 12) / 12.0);
            const double local = t - note * 0.5;
            double x = 0.0;
            for (int m = 1; m <= 6; ++m) x += std::sin(2.0 * pi * m * f0 * t) / m;
            out[i] = std::int16_t(std::lrint(6000.0 * x * std::exp(-local * 3.0)));
        }
        return out;
    }();
    return pcm;
}

void BM_C11ModelAnalyse(benchmark::State& state) {
    const auto& pcm = minute();
    nuvra::C11Model model(std::filesystem::path(NUVRA_KIT_DIR) / "c11", int(state.range(0)),
                          nuvra::C11Device::cpu, 4);
    for (auto _ : state) {
        nuvra::C11Maps maps = model.analyse(pcm.data(), pcm.size(), {}, {});
        benchmark::DoNotOptimize(maps.held.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_C11ModelAnalyse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The windows analyse cuts from the same minute, features only.
void BM_C11FrontSameWindows(benchmark::State& state) {
    const auto& pcm = minute();
    const std::size_t n = pcm.size();
    const std::size_t windows = (std::max(n, nuvra::kC11WindowSamples) - 44049) / nuvra::kC11WindowAdvance + 1;
    std::vector<std::int16_t> padded(nuvra::kC11WindowSamples);
    std::vector<float> features(nuvra::kC11FeatureValues); // kept, as analyse keeps its batch
    for (auto _ : state) {
        nuvra::C11FrontStream stream;
        for (std::size_t w = 0; w < windows; ++w) {
            const std::size_t start = w * nuvra::kC11WindowAdvance;
            const std::int16_t* window = pcm.data() + start;
            if (n - start < nuvra::kC11WindowSamples) {
                std::fill(padded.begin(), padded.end(), std::int16_t{0});
                std::copy(pcm.begin() + std::ptrdiff_t(start), pcm.end(), padded.begin());
                window = padded.data();
            }
            if (state.range(0))
                stream.next(window, features.data());
            else
                nuvra::c11Front(window, features.data());
            benchmark::DoNotOptimize(features.data());
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
// Argument 0: each window on its own; 1: through one stream, as analyse runs them.
BENCHMARK(BM_C11FrontSameWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
