// `alone` on 10-minute parts: dense synthetic tones and white noise, both
// with a dense note list (four notes a second). Counters: records, and the
// process's peak resident memory so far (MB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>

#include "engine1/passes/alone.h"
#include "engine1/passes/echo_detail.h"
#include "engine1/passes/octave_down_detail.h"

namespace {

using namespace nuvra::engine1;

constexpr double kRate = 22050.0;
constexpr double kSeconds = 600.0;
// Onsets every 0.25 s with notes of 0.2 s leave 50 ms of silence between listed notes.
constexpr double kStep = 0.25;

struct Part {
    std::vector<std::int16_t> samples;
    std::vector<Note> notes;
};

// Tones and noise both call this, and the fixed seed gives them the same list within one build, so
// the two parts differ only in their audio. Starts run from 0.5 to 599.5 s, 2 397 notes in all.
std::vector<Note> denseNotes() {
    std::mt19937 rng(11);
    const int scale[] = {57, 60, 62, 64, 65, 67, 69, 71, 72, 74, 76};
    // Both ends are inclusive and must match the eleven entries of scale.
    std::uniform_int_distribution<int> pick(0, 10);
    std::vector<Note> notes;
    for (double t = 0.5; t + 0.4 < kSeconds; t += kStep) notes.push_back({t, t + 0.2, scale[pick(rng)]});
    return notes;
}

const Part& tones() {
    static const Part part = [] {
        Part p{std::vector<std::int16_t>(static_cast<std::size_t>(kSeconds * kRate)), denseNotes()};
        // Summed in float because neighbouring tones overlap; rounding to 16 bits happens once,
        // after the last tone is added.
        std::vector<float> mix(p.samples.size(), 0.0f);
        for (const Note& n : p.notes) {
            // Equal temperament around pitch 69 at 440 Hz: pitch 57 gives 220 Hz. The highest, 76,
            // is about 659 Hz, so its fifth partial, near 3 300 Hz, stays well below half the
            // sample rate.
            const double f0 = 440.0 * std::pow(2.0, (n.pitch - 69) / 12.0);
            const auto first = static_cast<std::size_t>(n.start * kRate);
            // Each tone rings for 0.4 s, past its listed end at 0.2 s and into the next onset at
            // 0.25 s, so at most two tones sound together.
            for (std::size_t i = 0; i < static_cast<std::size_t>(0.4 * kRate) && first + i < mix.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                double v = 0.0;
                for (int k = 1; k <= 5; ++k) v += std::sin(2.0 * std::numbers::pi * f0 * k * t) / k;
                // Five partials at 1/k add up to at most 2.283, so a tone stays below 13 700. The
                // previous one has decayed to about 4 % when the next begins, which keeps the sum
                // under 14 400 and within 16 bits.
                mix[first + i] += static_cast<float>(6000.0 * std::exp(-t / 0.08) * v);
            }
        }
        for (std::size_t i = 0; i < mix.size(); ++i) p.samples[i] = static_cast<std::int16_t>(std::lround(mix[i]));
        return p;
    }();
    return part;
}

const Part& noise() {
    static const Part part = [] {
        Part p{std::vector<std::int16_t>(static_cast<std::size_t>(kSeconds * kRate)), denseNotes()};
        std::uint32_t s = 5;
        for (auto& v : p.samples) {
            s = s * 1664525u + 1013904223u;
            // The upper half of s is 0 to 65 535; subtracting 32 768 spreads it over the full
            // 16-bit range, from -32 768 to 32 767.
            v = static_cast<std::int16_t>(static_cast<std::int32_t>(s >> 16) - 32768);
        }
        return p;
    }();
    return part;
}

const Part& partOf(const benchmark::State& state) { return state.range(0) == 0 ? tones() : noise(); }

// This is a high-water mark for the whole process and does not fall between benchmarks, so a value
// also reflects the parts and runs that came earlier.
double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
}

void wholeAlone(benchmark::State& state) {
    const Part& part = partOf(state);
    const std::filesystem::path kit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";
    std::size_t notes = 0;
    for (auto _ : state) {
        const AloneResult r = alone(part.samples, part.notes, kit);
        notes = r.notes.size();
    }
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["peakMB"] = peakMegabytes();
}

void echoSearch(benchmark::State& state) {
    const Part& part = partOf(state);
    std::vector<detail::EchoRecord> records = detail::echoRecords(part.samples, detail::spectralFlux(part.samples));
    // Records and notes are prepared before the loop so that only the candidate search is timed;
    // the returned firstMs is an argument of that search.
    const double firstMs = detail::attachNotes(records, part.notes);
    for (auto _ : state) benchmark::DoNotOptimize(detail::echoCandidates(records, firstMs));
    state.counters["records"] = static_cast<double>(records.size());
}

void echoRecordsOnly(benchmark::State& state) {
    const Part& part = partOf(state);
    std::size_t records = 0;
    // The spectral flux is computed inside the loop, so its cost belongs to this figure.
    for (auto _ : state) records = detail::echoRecords(part.samples, detail::spectralFlux(part.samples)).size();
    state.counters["records"] = static_cast<double>(records);
}

void octaveSpectra(benchmark::State& state) {
    const Part& part = partOf(state);
    for (auto _ : state) {
        // Counts are rebuilt each time because buildTemplates works on the t it is handed; both
        // steps are timed.
        detail::PitchTemplates t = detail::pitchCounts(part.notes);
        detail::buildTemplates(t, part.samples, part.notes);
        benchmark::DoNotOptimize(t.separated.data());
    }
}

// Arg 0: synthetic tones; 1: white noise.
BENCHMARK(wholeAlone)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(echoSearch)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(echoRecordsOnly)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(octaveSpectra)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
