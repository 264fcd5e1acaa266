// Resampling 60 s of audio at the ratios Engine 1.0 uses; items = input samples.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine1/acoustic/resample.h"
#include "engine1/acoustic/waveform.h"

namespace {

// A fixed seed gives the same samples on every run; the unsigned product simply wraps at 2^32.
std::vector<std::int16_t> noise(std::size_t n) {
    std::vector<std::int16_t> x(n);
    std::uint32_t s = 12345;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        // The upper 16 bits are centred on zero, then divided by 4, giving values from -8192 to
        // 8191.
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(s >> 16) - 32768) / 4;
    }
    return x;
}

void resampleRatio(benchmark::State& state) {
    const auto up = static_cast<std::int32_t>(state.range(0));
    const auto down = static_cast<std::int32_t>(state.range(1));
    const double beta = static_cast<double>(state.range(2));
    const std::int64_t rate = state.range(3);
    // One minute at the input rate: 2880000 samples at 48000 Hz, 1323000 at 22050 Hz. Counting
    // these as items makes rates comparable between ratios, whatever the output length.
    const std::vector<std::int16_t> x = noise(static_cast<std::size_t>(60 * rate));
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::resample(x, up, down, beta));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}
// up, down, beta, input rate
BENCHMARK(resampleRatio)->Args({22050, 48000, 8, 48000})->Args({22050, 48000, 5, 48000})
    ->Args({3103, 3483, 8, 22050})->Args({2797, 3524, 8, 22050})
    ->Args({2, 1, 5, 22050})->Args({3, 2, 5, 22050})->Unit(benchmark::kMillisecond);

void waveform48000(benchmark::State& state) {
    std::vector<float> x(60 * 48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
    // Holds a pointer into x, so x must not be resized or destroyed while the loop runs.
    const std::vector<const float*> channels{x.data()};
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::waveform(channels, x.size(), 48000));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}
BENCHMARK(waveform48000)->Unit(benchmark::kMillisecond);

} // namespace
