// The home list on a dense 10-minute part: a base list of a 4 s pattern
// with 10 % dropouts and a pool of candidates spread at random, every one
// with a stream vote, so that the context matching dominates. Arguments:
// base notes per second, pool size.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine1/convert/home.h"

namespace {

using nuvra::engine1::Note;
using nuvra::engine1::Observation;

// Both lists are sorted by densePart before they are used.
struct Part {
    std::vector<Note> base, pool;
};

// Repeats one random 4 s motif 150 times to fill 600 s, dropping each note with a chance of 10 %.
// At 5 notes per second the motif has 20 notes, so the base list comes to about 20 * 150 * 0.9 =
// 2700. The fixed seed makes every run build the same part.
Part densePart(int perSecond, int poolSize) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> where(0.0, 4.0), when(0.0, 600.0);
    std::uniform_int_distribution<int> pitch(48, 72), percent(0, 99);
    std::vector<std::pair<double, int>> motif;
    for (int k = 0; k < 4 * perSecond; ++k) motif.emplace_back(where(random), pitch(random));
    Part p;
    for (int r = 0; r < 150; ++r)
        for (const auto& [offset, key] : motif)
            if (percent(random) >= 10) p.base.push_back({4.0 * r + offset, 4.0 * r + offset + 0.1, key});
    // The motif's offsets were drawn in no order, so the notes need sorting by time.
    nuvra::sortNotes(p.base);
    for (int i = 0; i < poolSize; ++i) {
        const double s = when(random);
        p.pool.push_back({s, s + 0.1, pitch(random)});
    }
    nuvra::sortNotes(p.pool);
    return p;
}

void buildHome(benchmark::State& state) {
    const Part part = densePart(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Observation o;
    // A tiny all-zero map of 10 frames by 88 keys, just enough for an "ema" entry to exist.
    nuvra::C11Maps ema;
    ema.frames = 10;
    for (auto* v : {&ema.attack, &ema.held, &ema.end, &ema.offset, &ema.attackLogit}) v->assign(10 * 88, 0.0f);
    o.maps["ema"] = ema;
    const std::vector<short> samples;
    std::size_t added = 0;
    for (auto _ : state) {
        // Built afresh in each iteration, since buildHome leaves its list in the state's result.
        nuvra::engine1::detail::ConvertState s(samples, o, {});
        s.baseList = part.base;
        s.candidates[0] = part.pool;
        // The pool also serves as a stream, so each candidate finds itself there.
        s.result.stream[3] = part.pool;
        nuvra::engine1::detail::buildHome(s);
        added = s.result.home.size() - part.base.size();
    }
    state.counters["base"] = static_cast<double>(part.base.size());
    state.counters["added"] = static_cast<double>(added);
}

// The same matching with and without the pitch-difference bound.
template <bool Bound>
void contextMatching(benchmark::State& state) {
    const Part part = densePart(5, 3000);
    // Computed once outside the timed loop, so only the pool's own contexts and the matching are
    // measured.
    const auto contexts = nuvra::engine1::detail::baseContexts(part.base);
    long matches = 0;
    for (auto _ : state) {
        // Reset for each pass so that the counter reports one pass, however many are run.
        matches = 0;
        for (const Note& n : part.pool) {
            const auto context = nuvra::engine1::detail::onsetContext(part.base, n.start, n.pitch);
            // Notes with fewer than four context entries are skipped and add nothing to the count.
            if (context.size() >= 4)
                matches += nuvra::engine1::detail::contextMatches(part.base, contexts, n.start, n.pitch, context, Bound);
        }
    }
    state.counters["matches"] = static_cast<double>(matches);
}

BENCHMARK(buildHome)->Args({5, 3000})->Args({10, 6000})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(contextMatching<true>)->Name("contextMatches_bound_5ps_3000")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(contextMatching<false>)->Name("contextMatches_plain_5ps_3000")->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
