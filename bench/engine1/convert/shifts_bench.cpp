// The home shift's two re-analyses on a 10-minute part (the kit's acoustic
// models), beside the part's own observation with sites. A register forest
// written here fails a note list whose mean attack logit at its own keys is
// at most -4 (no onset near its notes): the decode's high notes sit in the
// middle of tones and its low notes on onsets, so the halves pass, the upper
// half fails and both raised lists pass. Counters: re-analyses run, the
// resident memory the phase adds at its peak (sampled every 5 ms), and the
// spectral test's cost per note.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine1/acoustic/acoustic_impl.h"
#include "engine1/convert/shifts.h"

namespace {

namespace fs = std::filesystem;
using nuvra::engine1::Acoustic;
using nuvra::engine1::Note;
using nuvra::engine1::Observation;

const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";
constexpr double kSeconds = 600.0;

void put(std::ofstream& out, const void* data, std::size_t size) { out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)); }

// "VUZIRUD1": one averaged stump on feature 0 of 220 (x <= -4: not confirmed).
fs::path writeForest() {
    const fs::path dir = fs::temp_directory_path() / ("nuvra-shifts-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream out(dir / "frozen-reg.tree", std::ios::binary);
    out.write("VUZIRUD1", 8);
    const std::uint32_t header[] = {0, 220, 5, 1};
    put(out, header, sizeof header);
    const double base = 0.0;
    put(out, &base, sizeof base);
    const std::uint32_t nodes = 3;
    put(out, &nodes, sizeof nodes);
    auto node = [&](std::int32_t feature, std::uint32_t left, std::uint32_t right, double threshold,
                    std::vector<double> values) {
        const std::uint32_t links[] = {left, right, 1};
        put(out, &feature, sizeof feature);
        put(out, links, sizeof links);
        put(out, &threshold, sizeof threshold);
        put(out, values.data(), values.size() * sizeof(double));
    };
    node(0, 1, 2, -4.0, {0, 0, 0, 0, 0});
    node(-1, 0, 0, 0.0, {0.8, 0.2, 0, 0, 0});
    node(-1, 0, 0, 0.0, {0.2, 0.8, 0, 0, 0});
    return dir;
}

double residentBytes() {
    std::ifstream status("/proc/self/statm");
    long pages = 0, resident = 0;
    status >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A 0.5 s tone of pitch 60 every 0.9 s.
std::vector<short> tones() {
    std::vector<short> s(static_cast<std::size_t>(kSeconds * 22050), 0);
    const double f0 = 440.0 * std::pow(2.0, -9.0 / 12.0);
    for (double start = 0.5; start + 0.5 < kSeconds; start += 0.9)
        for (std::size_t i = static_cast<std::size_t>(start * 22050); i < static_cast<std::size_t>((start + 0.5) * 22050); ++i) {
            const double t = static_cast<double>(i) / 22050.0 - start;
            s[i] = static_cast<short>(std::lround(3000.0 * std::min(1.0, t / 0.005) * std::sin(2.0 * M_PI * f0 * t)));
        }
    return s;
}

void homeShiftReanalyses(benchmark::State& state) {
    const fs::path dir = writeForest();
    const std::vector<short> s = tones();
    Acoustic acoustic(kKit, 1);
    const Observation o = acoustic.analyse(s, false, true, {}, {});
    std::vector<Note> decode0;
    for (double start = 0.5; start + 0.5 < kSeconds; start += 0.9) {
        decode0.push_back({start, start + 0.25, 48});
        decode0.push_back({start + 0.3, start + 0.45, 84});
    }
    int calls = 0;
    std::int32_t shift = 1;
    double added = 0.0;
    for (auto _ : state) {
        nuvra::engine1::detail::ConvertState st(s, o, dir, &acoustic, [&] {
            ++calls;
            return false;
        });
        st.candidates[0] = decode0;
        st.appliedShift = 12;
        st.result.baseShift = 12;
        st.baseList = decode0;
        const double before = residentBytes();
        std::atomic<bool> done{false};
        double peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, residentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        nuvra::engine1::detail::shiftHome(st);
        done = true;
        sampler.join();
        added = peak - before;
        shift = st.result.homeShift;
    }
    fs::remove_all(dir);
    // A re-analysis of n samples tests cancellation 1 + 3 T(n) times.
    auto tests = [&](std::size_t up, std::size_t down) {
        return 1 + 3 * static_cast<int>(nuvra::engine1::tileCount((s.size() * up + down - 1) / down));
    };
    const int plus2 = tests(3103, 3483), plus4 = tests(2797, 3524);
    state.counters["reanalyses"] = calls == plus2 + plus4 ? 2 : calls == plus2 ? 1 : calls == 0 ? 0 : -1;
    state.counters["homeShift"] = shift;
    state.counters["added_MB"] = added / 1e6;
    state.counters["observation_MB"] = residentBytes() / 1e6;
}

// Spectral test over 1 000 usable up-evidence notes of 1 s.
void spectralAddition(benchmark::State& state) {
    std::vector<short> s(static_cast<std::size_t>(2100 * 22050), 0);
    std::vector<Note> stream0;
    std::set<int> up;
    for (int i = 0; i < 1000; ++i) {
        const double start = 2.0 * i, f0 = 440.0 * std::pow(2.0, (57 + i % 12 - 69) / 12.0);
        stream0.push_back({start, start + 1.0, 57 + i % 12});
        up.insert(i);
        for (std::size_t j = static_cast<std::size_t>(start * 22050); j < static_cast<std::size_t>((start + 1.0) * 22050); ++j) {
            const double t = static_cast<double>(j) / 22050.0;
            double v = 0.0;
            for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * h * f0 * t);
            s[j] = static_cast<short>(std::lround(2000.0 * v));
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::detail::spectralAddition(stream0, up, s));
    state.counters["notes_per_s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(homeShiftReanalyses)->Name("homeShift_10min_two_reanalyses")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(spectralAddition)->Unit(benchmark::kMillisecond);

} // namespace
