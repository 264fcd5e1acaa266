// Cost of the C11 front end: one 8 s window of features (into a fresh
// vector, into a kept buffer, and per window of a stream), and the decimation of 8 s of 44 100 Hz audio.
#include "models/c11_front.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr double kWindowSeconds = 8.0;

std::vector<std::int16_t> noiseWindow() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<std::int16_t> w(nuvra::kC11WindowSamples);
    for (auto& x : w) x = std::int16_t(dist(rng));
    return w;
}

void BM_c11Front(benchmark::State& state) {
    const auto window = noiseWindow();
    nuvra::frontTables(); // the one-off table build is not part of a window's cost
    for (auto _ : state) {
        auto out = nuvra::c11Front(window.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Items are seconds of audio: items_per_second reads as times real time.
    state.SetItemsProcessed(std::int64_t(state.iterations() * kWindowSeconds));
}
BENCHMARK(BM_c11Front)->Unit(benchmark::kMillisecond);

// Into a buffer kept across windows, as the C11 model and the observer call
// it: no fresh 19.7 MB, no page faults.
void BM_c11FrontInto(benchmark::State& state) {
    const auto window = noiseWindow();
    nuvra::frontTables();
    std::vector<float> out(nuvra::kC11FeatureValues);
    for (auto _ : state) {
        nuvra::c11Front(window.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kWindowSeconds));
}
BENCHMARK(BM_c11FrontInto)->Unit(benchmark::kMillisecond);

// The windows of a 60 s part of noise, 132 352 samples apart, through one
// stream as the C11 model and the observer run them: the first window is
// computed whole, each later one takes a quarter of its frames over.
void BM_c11FrontStream(benchmark::State& state) {
    constexpr int kWindows = 10; // a 60 s part
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<std::int16_t> pcm((kWindows - 1) * nuvra::kC11StreamAdvance + nuvra::kC11WindowSamples);
    for (auto& x : pcm) x = std::int16_t(dist(rng));
    nuvra::frontTables();
    std::vector<float> out(nuvra::kC11FeatureValues);
    for (auto _ : state) {
        nuvra::C11FrontStream stream;
        for (int w = 0; w < kWindows; ++w) {
            stream.next(pcm.data() + std::size_t(w) * nuvra::kC11StreamAdvance, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    // Shown as the time of one window.
    state.counters["per_window"] = benchmark::Counter(
        kWindows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_c11FrontStream)->Unit(benchmark::kMillisecond);

void BM_c11Pcm(benchmark::State& state) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(std::size_t(44100 * kWindowSeconds));
    for (auto& v : x) v = dist(rng);
    for (auto _ : state) {
        auto y = nuvra::c11Pcm(x.data(), x.size());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kWindowSeconds));
}
BENCHMARK(BM_c11Pcm)->Unit(benchmark::kMillisecond);

void BM_buildFrontTables(benchmark::State& state) {
    for (auto _ : state) {
        auto t = nuvra::buildFrontTables();
        benchmark::DoNotOptimize(t.data());
    }
}
BENCHMARK(BM_buildFrontTables)->Unit(benchmark::kMillisecond);

} // namespace
