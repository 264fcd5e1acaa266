// The observer on 60 s of audio with the kit directory. Counters: the
// share of the time spent in the front end (measured by running it alone
// over the same tiles) and the process's peak resident memory.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/acoustic_impl.h"
#include "models/c11_front.h"

namespace {

// Pitches climb from 48 to 71 and start again every 12 s; at 0.5 s, for example, the pitch is 49.
// The second harmonic at half strength keeps the sum under 6000 * 1.5 = 9000, well inside a short.
std::vector<short> minute() {
    std::vector<short> s(60 * 22050);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 22050.0;
        const int pitch = 48 + static_cast<int>(t * 2) % 24;  // a new note every half second
        const double f = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
        s[i] = static_cast<short>(6000.0 * (std::sin(2 * M_PI * f * t) + 0.5 * std::sin(4 * M_PI * f * t)));
    }
    return s;
}

// Cuts the audio into tiles and times the front end on each, including the cost of filling the
// window.
double frontSeconds(const std::vector<short>& s) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<short> window(nuvra::engine1::kTileSamples);
    std::vector<float> features; // kept across tiles, as the observer keeps it
    for (std::int64_t t = 0; t < nuvra::engine1::tileCount(s.size()); ++t) {
        // Cleared for each tile so that a last tile running past the audio ends in silence and not
        // in the previous tile's samples.
        std::fill(window.begin(), window.end(), short(0));
        const std::size_t begin = static_cast<std::size_t>(t) * nuvra::engine1::kTileAdvance;
        // Needs begin to be no greater than s.size() for each tile counted by tileCount; otherwise
        // the unsigned difference would wrap.
        std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(begin), std::min(s.size() - begin, window.size()), window.begin());
        nuvra::c11Front(window.data(), features);
        benchmark::DoNotOptimize(features.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The main chain's three model runs per tile alone, on the features of
// silence: what the models cost without the observer around them.
double chainSeconds(nuvra::engine1::Acoustic& a, std::int64_t tiles) {
    using namespace nuvra::engine1;
    // state() gives const access, while the model runs below need a mutable Impl.
    auto& impl = const_cast<Acoustic::Impl&>(a.state());
    std::vector<short> silence(kTileSamples, 0);
    std::vector<float> features = nuvra::c11Front(silence.data());
    std::vector<float> gain(kGainValues, 1.0f);
    // Each shape's product must agree with the value count passed beside it: block is 173 * 88 *
    // 288 = 4384512 values and fine is 690 * 88 * 96 = 5829120.
    const std::int64_t spec[] = {1, 27, 690, 264}, block[] = {1, 173, 88, 288}, fine[] = {1, 690, 88, 96},
                       gainShape[] = {kGainValues};
    const char* startIn[] = {"spec"};
    const char* startOut[] = {"x4", "fine", "block2"};
    const char* middleIn[] = {"x4", "gain"};
    const char* middleOut[] = {"x8", "block6"};
    const char* emaIn[] = {"x8", "fine", "gain"};
    const char* emaOut[] = {"attack_logit", "held_logit", "end_logit", "offset"};
    const auto begin = std::chrono::steady_clock::now();
    for (std::int64_t t = 0; t < tiles; ++t) {
        Ort::Value in = Ort::Value::CreateTensor<float>(impl.memory, features.data(), features.size(), spec, 4);
        auto s = impl.runModel("start", startIn, &in, 1, startOut, 3);
        // These tensors wrap the earlier outputs' memory without copying it, so `s` and `mid` must
        // stay alive until the runs that read them are done. Outputs are indexed in the order of
        // the name lists: s[0] is "x4", s[1] is "fine" and mid[0] is "x8".
        Ort::Value m[] = {Ort::Value::CreateTensor<float>(impl.memory, s[0].GetTensorMutableData<float>(), kBlockValues, block, 4),
                          Ort::Value::CreateTensor<float>(impl.memory, gain.data(), gain.size(), gainShape, 1)};
        auto mid = impl.runModel("middle", middleIn, m, 2, middleOut, 2);
        Ort::Value e[] = {Ort::Value::CreateTensor<float>(impl.memory, mid[0].GetTensorMutableData<float>(), kBlockValues, block, 4),
                          Ort::Value::CreateTensor<float>(impl.memory, s[1].GetTensorMutableData<float>(), kFineValues, fine, 4),
                          Ort::Value::CreateTensor<float>(impl.memory, gain.data(), gain.size(), gainShape, 1)};
        benchmark::DoNotOptimize(impl.runModel("ema", emaIn, e, 3, emaOut, 4));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Linux gives ru_maxrss in KiB, so 2000000 becomes 2.048 decimal GB. It is a high-water mark for
// the whole process and never falls, so earlier benchmarks in the same run count too.
double peakGigabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0 / 1e9;
}

// Times either `selected` or `analyse` on the same minute of audio. The clock is read by hand as
// well, because the share counters need the mean seconds per run as a plain number.
template <bool Selected>
void observe(benchmark::State& state) {
    const auto s = minute();
    nuvra::engine1::Acoustic a(std::filesystem::path(NUVRA_KIT_DIR) / "engine1", 1);
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto o = Selected ? a.selected(s, {}, {}) : a.analyse(s, false, false, {}, {});
        benchmark::DoNotOptimize(o);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double perRun = total / static_cast<double>(state.iterations());
    // The front end is run once more on its own after the timed loop, so its cost stays out of
    // `total`.
    state.counters["front_share"] = frontSeconds(s) / perRun;
    if (!Selected) state.counters["chain_share"] = chainSeconds(a, nuvra::engine1::tileCount(s.size())) / perRun;
    // Seconds of audio handled per second of work: a run of 12 s gives 5.
    state.counters["x_realtime"] = 60.0 / perRun;
    state.counters["peak_GB"] = peakGigabytes();
}

// The first two fields of statm are total and resident size in pages, so 250000 resident pages of
// 4096 bytes make 1.024 GB. Unlike the peak, this figure can fall. It is 0 if the file cannot be
// read.
double residentGigabytes() {
    std::ifstream status("/proc/self/statm");
    long pages = 0, resident = 0;
    status >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e9;
}

// analyse with sites, as conversion's re-analyses run it, on `minutes` of
// audio; run alone (--benchmark_filter) so that the peak is its own.
void analyseWithSites(benchmark::State& state) {
    const auto one = minute();
    std::vector<short> s;
    for (std::int64_t m = 0; m < state.range(0); ++m) s.insert(s.end(), one.begin(), one.end());
    nuvra::engine1::Acoustic a(std::filesystem::path(NUVRA_KIT_DIR) / "engine1", 1);
    // Taken with the audio and the Acoustic object already in place, so the difference reported
    // below leaves their resident memory out.
    const double before = residentGigabytes();
    std::size_t sites = 0;
    for (auto _ : state) {
        auto o = a.analyse(s, false, true, {}, {});
        sites = o.sites.size();
        benchmark::DoNotOptimize(o);
    }
    state.counters["sites"] = static_cast<double>(sites);
    state.counters["peak_GB"] = peakGigabytes();
    state.counters["peak_above_start_GB"] = peakGigabytes() - before;
}

// The 3-minute case is registered before the 10-minute one: the peak never falls, so the other
// order would give the short case the long one's figure.
BENCHMARK(analyseWithSites)->Name("analyse_sites_minutes")->Arg(3)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(observe<false>)->Name("analyse_60s")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(observe<true>)->Name("selected_60s")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
