// Cost of one chunk's forward and inverse transform.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "stems/chunk_stft.h"

namespace {

using qx::stems::detail::ChunkInput;
using qx::stems::detail::ChunkOutput;
using qx::stems::detail::ChunkStft;

// Buffers for one chunk in both directions, filled with seeded noise so that runs see the same
// data.
struct Chunk {
    std::vector<float> left = std::vector<float>(ChunkStft::kChunk), right = std::vector<float>(ChunkStft::kChunk);
    std::vector<float> spectrum = std::vector<float>(4 * ChunkStft::kPlane);
    std::vector<float> masks = std::vector<float>(16 * ChunkStft::kPlane);
    std::vector<float> stems = std::vector<float>(8 * ChunkStft::kChunk);
    ChunkOutput out;
    Chunk() {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto& v : left) v = u(rng);
        for (auto& v : right) v = u(rng);
        for (auto& v : masks) v = u(rng);
        // The stems share one buffer with two channels per stem, so stem 2, channel 1 starts at
        // block 2 * 2 + 1 = 5. The pointers refer to this object's own buffer: resizing stems
        // would leave them dangling, and a copied Chunk would still write into the original.
        for (std::size_t s = 0; s < 4; ++s)
            for (std::size_t c = 0; c < 2; ++c) out[s][c] = stems.data() + (2 * s + c) * ChunkStft::kChunk;
    }
};

void BM_Forward(benchmark::State& state) {
    // The transform object and buffers are made before the loop, so their setup is not part of the
    // timing.
    ChunkStft stft;
    Chunk chunk;
    for (auto _ : state) {
        stft.forward(ChunkInput{chunk.left.data(), chunk.right.data()}, chunk.spectrum.data());
        benchmark::DoNotOptimize(chunk.spectrum.data());
    }
    // Rate as seconds of audio per second.
    state.counters["realtime"] = benchmark::Counter(8.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Forward)->Unit(benchmark::kMillisecond);

void BM_Inverse(benchmark::State& state) {
    ChunkStft stft;
    Chunk chunk;
    // One untimed forward pass gives the inverse a spectrum that comes from real input.
    stft.forward(ChunkInput{chunk.left.data(), chunk.right.data()}, chunk.spectrum.data());
    for (auto _ : state) {
        stft.inverse(chunk.spectrum.data(), chunk.masks.data(), chunk.out);
        benchmark::DoNotOptimize(chunk.stems.data());
    }
    // A chunk counts as 8 seconds of audio.
    state.counters["realtime"] = benchmark::Counter(8.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Inverse)->Unit(benchmark::kMillisecond);

} // namespace
