// "interval.norm" from arbitrary bytes: the reader refuses a short file or
// takes exactly the first 352 bytes; normalised rows stay within +-6 or NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine1/passes/octave_down_detail.h"

namespace {

const std::filesystem::path& scratch() {
    // The process id keeps parallel fuzzing processes from overwriting each other's file; within
    // one process each input reuses the path.
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("passes_interval_norm_fuzz_" + std::to_string(getpid()) + ".norm");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvra::engine1::detail;
    {
        std::FILE* f = std::fopen(scratch().c_str(), "wb");
        if (f == nullptr) return 0;
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    IntervalNorm norm{};
    try {
        norm = readIntervalNorm(scratch());
    } catch (const std::runtime_error& e) {
        // A refusal is right only for fewer than 352 bytes and with exactly this message.
        if (size >= 352 || std::strcmp(e.what(), "interval normalization missing") != 0) __builtin_trap();
        return 0;
    }
    if (size < 352) __builtin_trap();
    for (std::size_t j = 0; j < kIntervalColumns; ++j) {
        float mean = 0.0f;
        float scale = 0.0f;
        std::memcpy(&mean, data + 4 * j, 4);  // the fuzzing hosts are little-endian
        // The means take the first 176 bytes and the scales the next 176.
        std::memcpy(&scale, data + 176 + 4 * j, 4);
        // Comparing bytes rather than values lets a NaN match itself and tells -0 from +0.
        if (std::memcmp(&mean, &norm.means[j], 4) != 0 || std::memcmp(&scale, &norm.scales[j], 4) != 0) __builtin_trap();
    }
    std::vector<float> rows(3 * kIntervalColumns);
    // Three rows of values cycling through -3 to 3, so both signs and zero meet the fuzzed means
    // and scales.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 7) - 3.0f;
    try {
        normaliseRows(rows, norm);
        for (float v : rows) {
            // Arbitrary means and scales can produce NaN, which is allowed; every other value must
            // be within the clamp.
            if (!std::isnan(v) && (v < -6.0f || v > 6.0f)) __builtin_trap();
        }
    } catch (const std::runtime_error& e) {
        if (std::strcmp(e.what(), "bad feature scale") != 0) __builtin_trap();
    }
    return 0;
}
