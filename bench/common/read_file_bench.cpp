// A stream read whole: a WAV file through a pipe (typical) and an endless
// pipe read to the WAV reader's cap (worst). Peak resident memory shows
// whether the buffer ever holds more than the bytes; run each size in a
// process of its own (--benchmark_filter), as the peak never falls.
#include "common/read_file.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <sys/resource.h>

namespace {

double peakGb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
}

void BM_readStream(benchmark::State& state) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!nuvra::readWholeFile("/dev/zero", out, {0, nullptr, bytes})) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
        out = {};
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_GB"] = peakGb();
}
// 10 minutes of 44.1 kHz stereo 16-bit; the WAV reader's cap of 2^32 + 2^20.
BENCHMARK(BM_readStream)
    ->Arg(105840058)
    ->Arg((std::int64_t{1} << 32) + (std::int64_t{1} << 20))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
