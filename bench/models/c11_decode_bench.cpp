/*
 * Times c11Decode and c11Sites on synthetic evidence maps, so no model has to run. Both benchmarks
 * build the same maps from a fixed seed before their timed loop, which keeps setup out of the
 * result and makes runs comparable. The first uses cutoffs of 0.6 and 0.5; the second uses 0.05
 * for both, which lies inside the 0 to 0.08 noise.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>

#include "models/c11_decode.h"

namespace {

// Ten minutes of maps: low noise everywhere, and about 600 painted notes,
// each an attack peak with shoulders, a held run and an end peak.
nuvra::C11Maps tenMinutes() {
    constexpr std::int32_t frames = 51700;
    nuvra::C11Maps m;
    m.frames = frames;
    m.samples = std::int64_t{frames} * 256;
    const std::size_t cells = static_cast<std::size_t>(frames) * nuvra::kKeys;
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> noise(0.0f, 0.08f);
    std::uniform_real_distribution<float> offset(-0.5f, 0.5f);
    for (auto* map : {&m.attack, &m.held, &m.end, &m.attackLogit}) {
        map->resize(cells);
        for (auto& v : *map) v = noise(rng);
    }
    m.offset.resize(cells);
    for (auto& v : m.offset) v = offset(rng);
    // Moves the noise to the logit range: 0 becomes -6.0 and 0.08 becomes -5.2.
    for (auto& v : m.attackLogit) v = v * 10.0f - 6.0f;

    std::uniform_int_distribution<int> key(15, 70);
    std::uniform_int_distribution<int> length(8, 120);
    std::uniform_real_distribution<float> strength(0.55f, 1.0f);
    auto at = [](std::vector<float>& map, std::int32_t f, int k) -> float& {
        return map[static_cast<std::size_t>(f) * nuvra::kKeys + static_cast<std::size_t>(k)];
    };
    // Starting at 10 keeps f - 1 valid, and the margin of 130 covers the longest note, whose end
    // peak lies at f + 120.
    for (std::int32_t f = 10; f + 130 < frames; f += 85) {
        // Alternates one and two voices: f = 10 gives 10 / 85 = 0 and one voice, f = 95 gives 1
        // and two.
        for (int voice = 0; voice < 1 + (f / 85) % 2; ++voice) {
            const int k = key(rng);
            const float a = strength(rng);
            const int len = length(rng);
            at(m.attack, f - 1, k) = a * 0.5f;
            at(m.attack, f, k) = a;
            at(m.attack, f + 1, k) = a * 0.6f;
            // A strength of 0.55 gives a logit of 2.4 and 1.0 gives 6.0, well above the noise
            // floor.
            at(m.attackLogit, f, k) = a * 8.0f - 2.0f;
            for (int j = 1; j < len; ++j) at(m.held, f + j, k) = 0.8f;
            at(m.end, f + len, k) = 0.9f;
        }
    }
    return m;
}

void C11DecodeTenMinutes(benchmark::State& state) {
    const nuvra::C11Maps maps = tenMinutes();
    std::size_t notes = 0;
    for (auto _ : state) {
        auto out = nuvra::c11Decode(maps, 0.6, 0.5);
        notes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(maps.frames) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(C11DecodeTenMinutes)->Unit(benchmark::kMillisecond);

void C11SitesTenMinutesLowCutoff(benchmark::State& state) {
    const nuvra::C11Maps maps = tenMinutes();
    for (auto _ : state) {
        auto out = nuvra::c11Sites(maps, 0.05, 0.05);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(C11SitesTenMinutesLowCutoff)->Unit(benchmark::kMillisecond);

} // namespace
