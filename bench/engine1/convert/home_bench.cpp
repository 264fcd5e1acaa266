// The home list on 10-minute parts.
// - Typical: a base list of a 4 s pattern with 10 % dropouts and a pool of
//   candidates spread at random, every one with a stream vote, so that the
//   context matching dominates. Arguments: base notes per second, pool size.
// - Repetitive: "ema" maps painted with a strong onset on every beat (120 ms)
//   and a weak one midway between beats. Candidate decode 0 and the base list
//   are the beats; the dense decode adds the weak onsets, which stream 3 (a
//   decode at 0.2) votes for. One pitch: 60 on every beat, weak 60s midway.
//   Octave ostinato: 48 and 60 in turn, weak 48s midway. Gaps: one pitch,
//   every seventh beat weak and nothing midway, so the gaps are filled.
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine1/acoustic/decode.h"
#include "engine1/convert/home.h"

namespace {

using nuvra::kKeys;
using nuvra::kLowestPitch;
using nuvra::engine1::Note;
using nuvra::engine1::Observation;

constexpr std::int32_t kFrames = 51681;  // 10 min at 22 050 Hz, 256 samples a frame
constexpr double kFramesPerSecond = 22050.0 / 256.0;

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

Observation silent() {
    Observation o;
    nuvra::C11Maps ema;
    ema.frames = 10;
    for (auto* v : {&ema.attack, &ema.held, &ema.end, &ema.offset, &ema.attackLogit}) v->assign(10 * 88, 0.0f);
    o.maps["ema"] = ema;
    return o;
}

void buildHome(benchmark::State& state) {
    const Part part = densePart(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const Observation o = silent();
    const std::vector<short> samples;
    std::size_t added = 0;
    for (auto _ : state) {
        nuvra::engine1::detail::ConvertState s(samples, o, {});
        s.baseList = part.base;
        s.candidates[0] = part.pool;
        s.result.stream[3] = part.pool;
        nuvra::engine1::detail::buildHome(s);
        added = s.result.home.size() - part.base.size();
    }
    state.counters["base"] = static_cast<double>(part.base.size());
    state.counters["added"] = static_cast<double>(added);
}

// An onset at t seconds on one key, held for two frames.
void paint(nuvra::C11Maps& m, double t, int pitch, float attack) {
    const double at = t * kFramesPerSecond;
    const std::int32_t f = static_cast<std::int32_t>(std::floor(at));
    const std::size_t cell = std::size_t(f) * kKeys + std::size_t(pitch - kLowestPitch);
    m.attack[cell] = attack;
    m.attackLogit[cell] = 2.0f + attack;
    m.offset[cell] = static_cast<float>(at - f);
    for (int j = 1; j <= 2; ++j) m.held[cell + std::size_t(j) * kKeys] = 0.9f;
}

// Beats every 120 ms for 10 minutes: beat(k) gives beat k's pitch and
// attack; weakPitch > 0 adds a weak onset of that pitch midway.
template <typename Beat>
Observation repetitiveMaps(Beat beat, int weakPitch) {
    nuvra::C11Maps m;
    m.frames = kFrames;
    m.samples = std::int64_t{kFrames} * 256;
    for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit})
        v->assign(std::size_t{kFrames} * kKeys, 0.0f);
    for (int k = 0; k < 5000; ++k) {
        const auto [pitch, attack] = beat(k);
        paint(m, 0.12 * k, pitch, attack);
        if (weakPitch > 0) paint(m, 0.12 * k + 0.06, weakPitch, 0.3f);
    }
    Observation o;
    o.maps["ema"] = m;
    return o;
}

void repetitiveHome(benchmark::State& state, const Observation& o) {
    const std::vector<short> samples;
    const nuvra::C11Maps& ema = o.maps.at("ema");
    const std::vector<Note> beats = nuvra::engine1::decode(ema, 0.6, 0.5, false);
    const std::vector<Note> voters = nuvra::engine1::decode(ema, 0.2, 0.5, false);
    std::size_t added = 0, dense = 0;
    for (auto _ : state) {
        nuvra::engine1::detail::ConvertState s(samples, o, {});
        s.baseList = beats;
        s.candidates[0] = beats;
        s.result.stream[3] = voters;
        nuvra::engine1::detail::buildHome(s);
        added = s.result.home.size() - beats.size();
        dense = s.denseDecode.size();
    }
    state.counters["base"] = static_cast<double>(beats.size());
    state.counters["dense"] = static_cast<double>(dense);
    state.counters["added"] = static_cast<double>(added);
}

void onePitch(benchmark::State& state) {
    static const Observation o = repetitiveMaps([](int) { return std::pair{60, 0.9f}; }, 60);
    repetitiveHome(state, o);
}

void octaveOstinato(benchmark::State& state) {
    static const Observation o = repetitiveMaps([](int k) { return std::pair{k % 2 ? 60 : 48, 0.9f}; }, 48);
    repetitiveHome(state, o);
}

// Every seventh beat weak: the dense decode fills the gaps, their contexts
// pass the pair count against nearly every base note, and the base
// contexts repeat every seven beats.
void gappedBeats(benchmark::State& state) {
    static const Observation o = repetitiveMaps([](int k) { return std::pair{60, k % 7 == 3 ? 0.3f : 0.9f}; }, 0);
    repetitiveHome(state, o);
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
BENCHMARK(onePitch)->Name("buildHome_onePitch_120ms")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(octaveOstinato)->Name("buildHome_octaveOstinato_120ms")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(gappedBeats)->Name("buildHome_onePitch_120ms_every7thWeak")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(contextMatching<true>)->Name("contextMatches_bound_5ps_3000")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(contextMatching<false>)->Name("contextMatches_plain_5ps_3000")->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
