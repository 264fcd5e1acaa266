// The kit's note model on 60 s of a harmonic chord at 22 050 Hz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "models/note_model.h"

namespace {

constexpr double kRate = 22050.0;
constexpr double kSeconds = 60.0;

std::vector<float> chord() {
    std::vector<float> x(std::size_t(kSeconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / kRate;
        double v = 0.0;
        // Pitch 69 is 440 Hz, so 48 gives 440 * 2^(-21/12), about 130.8 Hz.
        for (int pitch : {48, 55, 64})
            for (int h = 1; h <= 8; ++h)
                v += std::sin(2.0 * std::numbers::pi * h * 440.0 * std::pow(2.0, (pitch - 69) / 12.0) * t) / h;
        // Eight partials with weights 1/h sum to at most 2.72 per pitch, so three pitches stay
        // below 0.82 after scaling.
        x[i] = float(0.1 * v);
    }
    return x;
}

void noteModel(benchmark::State& state) {
    // Built before the loop, so its construction is not timed.
    nuvra::NoteModel model(std::filesystem::path(NUVRA_KIT_DIR) / "notes", int(state.range(0)));
    const std::vector<float> x = chord();
    for (auto _ : state) {
        nuvra::Posteriors p = model.analyse(x.data(), x.size(), {}, {});
        benchmark::DoNotOptimize(p.note.data());
    }
    // Seconds of audio per second of wall time.
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Wall time is used because the calling thread's CPU time would leave out work done on other
// threads.
BENCHMARK(noteModel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
