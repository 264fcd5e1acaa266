// Forest::predict on a 500-tree forest of depth 8 (items = rows), and the
// load of its 8 MB file (items = files).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine1/acoustic/forest.h"

namespace {

// Writes the value's bytes in host order. Callers name T where a literal's own type would have the
// wrong width.
template <class T>
void put(std::ofstream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Complete binary trees of depth 8 over 64 features, kind 0, one output.
std::filesystem::path writeForest() {
    const auto path = std::filesystem::temp_directory_path() / "acoustic_forest_bench.tree";
    std::ofstream out(path, std::ios::binary);
    out.write("VUZIRUD1", 8);
    const std::uint32_t trees = 500, width = 64, depth = 8;
    put<std::uint32_t>(out, 0);
    put(out, width);
    put<std::uint32_t>(out, 1);
    put(out, trees);
    put<double>(out, 0.0);
    std::uint32_t s = 7;
    // 511 nodes, of which the first 255 are internal; at 32 bytes a node, 500 trees make about 8
    // MB.
    const std::uint32_t nodes = (1u << (depth + 1)) - 1, internal = (1u << depth) - 1;
    for (std::uint32_t t = 0; t < trees; ++t) {
        put(out, nodes);
        for (std::uint32_t d = 0; d < nodes; ++d) {
            s = s * 1664525u + 1013904223u;
            const bool leaf = d >= internal;
            put<std::int32_t>(out, leaf ? -1 : static_cast<std::int32_t>(s % width));
            // Children in heap order: the last internal node, 254, points to 509 and 510, the last
            // two leaves.
            put<std::uint32_t>(out, leaf ? 0 : 2 * d + 1);
            put<std::uint32_t>(out, leaf ? 0 : 2 * d + 2);
            put<std::uint32_t>(out, s >> 31);
            // The top 24 bits scaled to -0.5 up to just under 0.5, the range predictRows also
            // draws its features from, so comparisons can go either way.
            put<double>(out, static_cast<double>(s >> 8) / 16777216.0 - 0.5);
            put<double>(out, static_cast<double>(s % 1000) / 1000.0);
        }
    }
    return path;
}

void predictRows(benchmark::State& state) {
    const auto path = writeForest();
    const nuvra::engine1::Forest forest(path);
    // The constructor has read the file by now, so the timed loop leaves no file behind.
    std::filesystem::remove(path);
    std::vector<std::vector<double>> rows(256, std::vector<double>(64));
    std::uint32_t s = 3;
    for (auto& row : rows) {
        for (auto& v : row) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
        }
    }
    std::size_t r = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(forest.predict(rows[r]));
        // Cycling through 256 rows keeps the loop from timing a single path through the trees.
        r = (r + 1) % rows.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(predictRows);

void loadForest(benchmark::State& state) {
    const auto path = writeForest();
    // Each pass builds and destroys a Forest, so both are timed; the file must stay until the loop
    // ends.
    for (auto _ : state) benchmark::DoNotOptimize(nuvra::engine1::Forest(path).trees.size());
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(loadForest)->Unit(benchmark::kMillisecond);

} // namespace
