// One magnitude spectrum per call for the plan sizes in use; items = calls.
#include <benchmark/benchmark.h>

#include "engine1/acoustic/spectrum.h"

namespace {

void magnitudesPlan(benchmark::State& state) {
    const auto l = static_cast<std::int32_t>(state.range(0));
    const auto n = static_cast<std::int32_t>(state.range(1));
    std::vector<std::int16_t> x(22050 * 4);
    std::uint32_t s = 99;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        // A shift by 17 leaves 15 bits, so samples run from 0 to 32767 and none is negative.
        v = static_cast<std::int16_t>(s >> 17);
    }
    nuvra::engine1::FftPlan plan(l, n);
    std::int32_t centre = 20000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nuvra::engine1::magnitudes(plan, x, centre, 0, n / 2 + 1));
        // Steps from 20000 to 60131 and back to the start, so even 8192 samples either side of the
        // centre stay inside the 88200 available.
        centre = centre < 60000 ? centre + 441 : 20000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(magnitudesPlan)->Args({2048, 8192})->Args({3072, 16384})->Args({512, 512})->Args({1536, 2048});

} // namespace
