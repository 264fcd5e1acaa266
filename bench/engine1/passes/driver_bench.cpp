// Where an Engine 1.0 job's time goes: `analyse` without a recorder on the
// kit, on synthetic music (kit-timbre tones, a new note every half second,
// the pitch walk of bench/jobs.sh), 60 s and 10 minutes at 22 050 Hz.
//
// Counters, in seconds: the main observation (start to 0.6) and conversion
// (timed on its own, on a second observation of the part); every
// re-analysis the passes ask for, from the rate of its progress values (the
// observer reports after each model step, so the step rate gives the whole
// run); lead + majority (0.6 to 0.65 less conversion and the harmonic
// re-analyses), replacement evidence less its speed passes, risk less the
// reversed-audio pass, alone. "outside_observer" is the job less every
// observation: the share that runs neither models nor the front end.
// "head_sessions" counts the head-model sessions the job opened, and
// "heads:<name>" each model's share (the observer's own sessions and the
// octave-down pass's interval models are not head sessions).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <numbers>
#include <vector>

#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/heads.h"
#include "engine1/convert/convert.h"
#include "engine1/passes/driver.h"

namespace {

using namespace nuvra::engine1;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 22050.0;
const std::filesystem::path kKit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";

// A note every half second, pitch 48 + 5k mod 30, 0.45 s long, four
// partials at 1/m with a 5 ms attack (the kit's tones hear such onsets).
std::vector<short> music(double seconds) {
    std::vector<double> mix(static_cast<std::size_t>(seconds * kRate), 0.0);
    for (int k = 0; 0.5 * k + 0.45 < seconds; ++k) {
        const double f0 = 440.0 * std::pow(2.0, (48 + (k * 5) % 30 - 69) / 12.0);
        const auto first = static_cast<std::size_t>(0.5 * k * kRate);
        const auto length = static_cast<std::size_t>(0.45 * kRate);
        for (std::size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0.0;
            for (int m = 1; m <= 4; ++m) v += std::sin(2.0 * std::numbers::pi * f0 * m * t) / m;
            const double envelope = std::min(1.0, t / 0.005) * std::exp(-t / 1.5) * std::min(1.0, (0.45 - t) / 0.02);
            mix[first + i] += 6000.0 * envelope * v;
        }
    }
    std::vector<short> out(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<short>(std::lround(mix[i]));
    return out;
}

struct Report {
    double at; // seconds since the start of the job
    float p;
};

// Seconds of the stage (a, b], extrapolated from its reports' rate; 0 when
// it reported fewer than two values.
double stageSeconds(const std::vector<Report>& reports, float a, float b) {
    const Report* first = nullptr;
    const Report* last = nullptr;
    for (const Report& r : reports) {
        if (!(r.p > a && r.p < b + 1e-6f)) continue;
        if (!first) first = &r;
        last = &r;
    }
    if (!first || first == last) return 0.0;
    const double fraction = static_cast<double>(last->p - first->p) / static_cast<double>(b - a);
    return (last->at - first->at) / fraction;
}

double timeOf(const std::vector<Report>& reports, float p) {
    for (const Report& r : reports)
        if (r.p == p) return r.at;
    return 0.0;
}

double peakMegabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_EngineJob(benchmark::State& state) {
    const std::vector<short> samples = music(static_cast<double>(state.range(0)));
    Acoustic acoustic(kKit, 1);
    double conversion = 0.0;
    {
        const Observation o = acoustic.selected(samples, {}, {});
        const auto start = Clock::now();
        benchmark::DoNotOptimize(convert(samples, o, kKit, acoustic, {}));
        conversion = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::vector<Report> reports;
    std::size_t notes = 0;
    std::map<std::string, std::uint64_t> sessions;
    for (auto _ : state) {
        reports.clear();
        sessions = headSessionsOpened();
        const auto start = Clock::now();
        const Transcription t = analyse(acoustic, samples, kKit, {}, {}, [&](float p) {
            reports.push_back({std::chrono::duration<double>(Clock::now() - start).count(), p});
        });
        notes = t.notes.size();
        for (const auto& [name, count] : headSessionsOpened()) {
            const std::uint64_t before = sessions.count(name) ? sessions[name] : 0;
            sessions[name] = count - before;
        }
    }
    const double total = reports.back().at;
    const double observation = timeOf(reports, 0.6f) - timeOf(reports, 0.01f);
    double harmonic = 0.0;
    for (int n = 0; n < 4; ++n) harmonic += stageSeconds(reports, 0.6f + 0.01f * n, 0.61f + 0.01f * n);
    const double half = stageSeconds(reports, 0.65f, 0.81f);
    const double twoThirds = stageSeconds(reports, 0.81f, 0.9f);
    const double reverse = stageSeconds(reports, 0.9f, 0.965f);
    state.counters["job"] = total;
    state.counters["observation"] = observation;
    state.counters["conversion"] = conversion;
    state.counters["harmonic"] = harmonic;
    state.counters["lead_majority"] = timeOf(reports, 0.65f) - timeOf(reports, 0.6f) - conversion - harmonic;
    state.counters["half_speed"] = half;
    state.counters["two_thirds"] = twoThirds;
    state.counters["evidence_rest"] = timeOf(reports, 0.9f) - timeOf(reports, 0.65f) - half - twoThirds;
    state.counters["reverse"] = reverse;
    state.counters["risk_rest"] = timeOf(reports, 0.97f) - timeOf(reports, 0.9f) - reverse;
    state.counters["alone"] = timeOf(reports, 1.0f) - timeOf(reports, 0.97f);
    state.counters["outside_observer"] = total - observation - harmonic - half - twoThirds - reverse;
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["peak_MB"] = peakMegabytes();
    double opened = 0.0;
    for (const auto& [name, count] : sessions) {
        if (count == 0) continue;
        opened += static_cast<double>(count);
        state.counters["heads:" + name] = static_cast<double>(count);
    }
    state.counters["head_sessions"] = opened;
}

BENCHMARK(BM_EngineJob)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
