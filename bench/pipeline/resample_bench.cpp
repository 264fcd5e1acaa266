/*
 * Times the resampler on one minute of mono audio at two rate pairs. The input is generated at the
 * source rate before the timed loop, and throughput is counted in input samples, so the two
 * results relate to what is read and not to what is written.
 */
#include "pipeline/resample.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// 60 s of mono: a few tones and a little deterministic noise.
std::vector<float> minute(double rate) {
    const auto n = static_cast<std::size_t>(60 * rate);
    std::vector<float> x(n);
    unsigned state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        // The 24-bit value lies in 0 to 1, so after centring and scaling the noise stays within
        // 0.01 either side of zero.
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  0.2 * std::sin(2 * std::numbers::pi * 3150 * t) + noise);
    }
    return x;
}

void resampleMinute(benchmark::State& state, double source, double target) {
    const auto input = minute(source);
    for (auto _ : state) {
        auto out = nuvra::resample(input.data(), input.size(), source, target);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

BENCHMARK_CAPTURE(resampleMinute, 48000_to_44100, 48000.0, 44100.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resampleMinute, 44100_to_22050, 44100.0, 22050.0)->Unit(benchmark::kMillisecond);

} // namespace
