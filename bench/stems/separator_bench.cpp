// Separation of a 4-minute song: the whole call with the kit model, and the
// same chunking and transforms with fixed masks in place of the model run.
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "stems/chunk_stft.h"
#include "stems/demix.h"
#include "stems/separator.h"

namespace {

using namespace qx::stems;

constexpr std::size_t kSeconds = 240;
constexpr std::size_t kFrames = kSeconds * 44100;

// Holds 240 * 44100 = 10,584,000 samples per channel, about 85 MB for the two.
struct Song {
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    Song() {
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = double(i) / 44100.0;
            const double tone = 0.3 * std::sin(2.0 * std::numbers::pi * 55.0 * t) + 0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
            // The tones peak below 0.5. The right channel gets them at 0.8 of the level and draws
            // its own noise, so the channels are related but not equal.
            left[i] = float(tone) + noise(rng);
            right[i] = float(0.8 * tone) + noise(rng);
        }
    }
};

const Song& song() {
    // Built on the first call and then shared by both benchmarks; they call it before their timed
    // loops.
    static const Song s;
    return s;
}

void report(benchmark::State& state) {
    state.counters["realtime"] =
        benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SeparateKitModel(benchmark::State& state) {
    const Song& s = song();
    // The separator is built outside the loop, so only the separation itself is timed.
    Separator separator(Options{std::string(NUVRA_KIT_DIR) + "/stems.onnx", 1});
    for (auto _ : state) {
        Stems stems = separator.separate(s.left.data(), s.right.data(), kFrames, {}, {});
        benchmark::DoNotOptimize(stems.audio[0][0].data());
    }
    report(state);
}
// One iteration per repetition fixes the work at one song; the three repetitions let the library
// report mean, median and deviation.
BENCHMARK(BM_SeparateKitModel)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

// Everything that separation does outside the model run: padding, chunking,
// both transforms and the joins.
void BM_SeparateOutsideModel(benchmark::State& state) {
    const Song& s = song();
    detail::ChunkStft stft;
    std::vector<float> spectrum(4 * detail::ChunkStft::kPlane), masks(16 * detail::ChunkStft::kPlane, 0.25f);
    // Takes the place of the model run. It captures the transform and both work buffers by
    // reference, so it must not outlive them, and since each call overwrites the one spectrum
    // buffer, calls must not overlap.
    const detail::InferChunk infer = [&](const detail::ChunkInput& in, const detail::ChunkOutput& out) {
        stft.forward(in, spectrum.data());
        // Makes the compiler treat the spectrum as visible from outside, so the forward pass
        // cannot be optimised away.
        benchmark::ClobberMemory();
        stft.inverse(spectrum.data(), masks.data(), out);
    };
    for (auto _ : state) {
        detail::StemAudio stems = detail::demix(s.left.data(), s.right.data(), kFrames, infer, {}, {});
        benchmark::DoNotOptimize(stems[0][0].data());
    }
    report(state);
}
BENCHMARK(BM_SeparateOutsideModel)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

} // namespace
