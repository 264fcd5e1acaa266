/*
 * Times serialising and parsing an analysis in memory, with no disk access. Both benchmarks share
 * one static analysis of three parts with five maps each, built on first use and outside the timed
 * loops. The float data alone is 3 * 5 * 51680 * 88 * 4 bytes, about 273 MB.
 */
#include "pipeline/analysis_file.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Ten minutes of C11 maps: 600 s × 22 050 Hz / 256 ≈ 51 680 frames per part.
constexpr int kFrames = 51680;

nuvra::Analysis tenMinutes() {
    nuvra::Analysis a;
    a.seconds = 600.0;
    a.model = 1;
    std::uint32_t state = 1;
    const std::size_t n = static_cast<std::size_t>(kFrames) * nuvra::kKeys;
    for (int p = 0; p < 3; ++p) {
        auto& part = a.parts[p];
        part.id = static_cast<nuvra::PartId>(p);
        part.rms = -18.0f;
        part.maps.frames = kFrames;
        part.maps.samples = 600 * 22050;
        for (auto* v : {&part.maps.attack, &part.maps.held, &part.maps.end, &part.maps.offset, &part.maps.attackLogit}) {
            v->resize(n);
            for (float& x : *v) {
                // Unsigned arithmetic wraps modulo 2^32, so the same sequence comes out on each
                // run.
                state = state * 1664525u + 1013904223u;
                // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1,
                // which a float holds exactly.
                x = static_cast<float>(state >> 8) / 16777216.0f;
            }
        }
    }
    return a;
}

const nuvra::Analysis& analysis() {
    static const nuvra::Analysis a = tenMinutes();
    return a;
}

void serialiseTenMinutes(benchmark::State& state) {
    const auto& a = analysis();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = nuvra::serialiseAnalysis(a);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void parseTenMinutes(benchmark::State& state) {
    // Serialised once before the loop, so only parsing is timed.
    const auto file = nuvra::serialiseAnalysis(analysis());
    for (auto _ : state) {
        auto a = nuvra::parseAnalysis(file.data(), file.size());
        benchmark::DoNotOptimize(a.parts[2].maps.attackLogit.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

BENCHMARK(serialiseTenMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(parseTenMinutes)->Unit(benchmark::kMillisecond);

} // namespace
