// The first conversion phases on a painted 10-minute observation: a note
// about every 0.12 s with attack values spread over the cut-offs (about
// 5 000 notes in the 0.6 decode), a site with an embedding per onset.
// "ema", "raw", "lower", "upper" and "wide" are painted alike; the heads are
// deferred, as in the driver's observation. The kit's neutral models decide.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>

#include "engine1/convert/convert_detail.h"
#include "engine1/convert/features.h"

namespace {

using nuvra::C11Maps;
using nuvra::kKeys;
using namespace nuvra::engine1;

constexpr std::int32_t kFrames = 51681;  // 10 min at 22 050 Hz, 256 samples a frame
const std::filesystem::path kKit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";

const Observation& tenMinutes() {
    static const Observation o = [] {
        C11Maps m;
        m.frames = kFrames;
        m.samples = std::int64_t{kFrames} * 256;
        const std::size_t cells = std::size_t{kFrames} * kKeys;
        for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) v->assign(cells, 0.0f);
        Observation out;
        std::uint32_t s = 12345;
        for (std::int32_t f = 4; f + 12 < kFrames; f += 6) {
            s = s * 1664525u + 1013904223u;
            const int key = 27 + static_cast<int>(s >> 26);  // 64 keys from MIDI 48
            const float attack = 0.3f + 0.7f * static_cast<float>((s >> 8) & 0xff) / 255.0f;
            const std::size_t at = std::size_t(f) * kKeys + std::size_t(key);
            m.attack[at] = attack;
            m.attackLogit[at] = 2.0f + attack;
            for (int j = 1; j <= 8; ++j) m.held[at + std::size_t(j) * kKeys] = 0.9f;
            out.sites.push_back({f, key});
            for (int j = 0; j < 96; ++j) out.embeddings.push_back(0.01f * static_cast<float>(j) - attack);
        }
        for (const char* key : {"ema", "raw", "lower", "upper", "wide"}) out.maps[key] = m;
        out.deferredInputs.push_back({{0.0f}, {0.0f}});
        return out;
    }();
    return o;
}

const std::vector<short> kNoSamples;

detail::ConvertState stateAfter(int phases) {
    detail::ConvertState state(kNoSamples, tenMinutes(), kKit);
    if (phases >= 1) detail::decodeStreams(state);
    if (phases >= 2) detail::classifyOctave(state);
    return state;
}

void decodeStreams(benchmark::State& st) {
    tenMinutes();  // painted once, outside the timing
    for (auto _ : st) {
        detail::ConvertState state = stateAfter(0);
        detail::decodeStreams(state);
        benchmark::DoNotOptimize(state.candidates);
    }
    st.counters["notes"] = static_cast<double>(stateAfter(1).candidates[0].size());
}

void classifyOctave(benchmark::State& st) {
    detail::ConvertState state = stateAfter(1);
    for (auto _ : st) {
        detail::classifyOctave(state);
        benchmark::DoNotOptimize(state.registerEstimate);
    }
}

void chooseCandidate(benchmark::State& st) {
    detail::ConvertState state = stateAfter(2);
    for (auto _ : st) {
        detail::chooseCandidate(state);
        benchmark::DoNotOptimize(state.selected);
    }
}

void convertToCandidate(benchmark::State& st) {
    for (auto _ : st) {
        detail::ConvertState state = stateAfter(2);
        detail::chooseCandidate(state);
        benchmark::DoNotOptimize(state.selected);
    }
}

// compareOctave on one pitch for 10 minutes against every other one of its
// notes, the shifted pairing then finding nothing: 2 400 notes 250 ms apart,
// 20 000 notes 30 ms apart.
void compareEveryOther(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const double step = 600.0 / n;
    std::vector<Note> a, b;
    for (int i = 0; i < n; ++i) a.push_back({step * i, step * i + 0.8 * step, 48});
    for (int i = 0; i < n; i += 2) b.push_back(a[static_cast<std::size_t>(i)]);
    for (auto _ : st) benchmark::DoNotOptimize(compareOctave(a, b, 12));
}
BENCHMARK(compareEveryOther)->Arg(2400)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK(decodeStreams)->Unit(benchmark::kMillisecond);
BENCHMARK(classifyOctave)->Unit(benchmark::kMillisecond);
BENCHMARK(chooseCandidate)->Unit(benchmark::kMillisecond);
BENCHMARK(convertToCandidate)->Unit(benchmark::kMillisecond);

} // namespace
