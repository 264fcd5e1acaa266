// Pairing two lists of one pitch (the cubic case); items = pairNotes calls.
#include <benchmark/benchmark.h>

#include "engine1/acoustic/pairing.h"

namespace {

using nuvra::engine1::Note;

// layout 0, spread: one candidate or two per note; 1, clustered: groups of
// ten notes within 45 ms; 2, dense: every onset within 45 ms of every other.
std::vector<Note> onePitch(int n, int layout, std::uint32_t seed) {
    std::vector<Note> out;
    std::uint32_t s = seed;
    for (int i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double jitter = static_cast<double>(s >> 24) / 256.0 * 0.04;
        const double start = layout == 2   ? 0.001 * static_cast<double>(s % 46)
                             : layout == 1 ? 0.5 * (i / 10) + 0.0045 * (i % 10) + jitter * 0.1
                                           : 0.06 * i + jitter;
        out.push_back({start, start + 0.1, 60});
    }
    return out;
}

void pairOnePitch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int layout = static_cast<int>(state.range(1));
    const std::vector<Note> a = onePitch(n, layout, 1), b = onePitch(n, layout, 2);
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::pairNotes(a, b, 0));
    state.SetItemsProcessed(state.iterations());
}
// One pitch for 10 minutes against every other one of its notes: 2 400 notes
// 250 ms apart (an ostinato) and 20 000 notes 30 ms apart (a fast repeated
// note), the runs where the assignment as written is cubic.
void pairEveryOther(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const double step = 600.0 / n;
    std::vector<Note> a, b;
    for (int i = 0; i < n; ++i) a.push_back({step * i, step * i + 0.8 * step, 48});
    for (int i = 0; i < n; i += 2) b.push_back(a[static_cast<std::size_t>(i)]);
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::pairNotes(a, b, 0));
}
BENCHMARK(pairEveryOther)->Arg(2400)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK(pairOnePitch)->Args({300, 0})->Args({1000, 0})->Args({300, 1})->Args({1000, 1})
    ->Args({300, 2})->Args({1000, 2})
    ->Unit(benchmark::kMillisecond);

} // namespace
