/*
 * Prepares the folder and input files of an end-to-end test and starts the worker through the
 * process runner. scratch() works only inside a running test, whose name it uses for the folder,
 * and each call empties that folder first.
 */
#include "tests/worker/e2e_support.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "audio/wav.h"

namespace nuvra::test {

std::filesystem::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" /
                                (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void writeWav(const std::filesystem::path& path, int rate, const std::vector<std::vector<float>>& channels) {
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    // The first channel sets the length, so the others must be at least as long.
    qx::wav::writeFloat(path, rate, pointers, channels.empty() ? 0 : channels[0].size());
}

std::vector<float> tone(int pitch, double seconds, int rate, float level) {
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        // Partials at or above half the sample rate are left out, as they would fold back to wrong
        // pitches. The weights add up to at most 1 + 1/2 + 1/3 + 1/4, about 2.08, hence the
        // halving below.
        for (int h = 1; h <= 4; ++h)
            if (f0 * h < rate / 2.0) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
        out[i] = static_cast<float>(level * v / 2.0);
    }
    return out;
}

Result runWorker(const std::vector<std::string>& args, const RunOptions& options) {
    return run(kWorker, args, options);
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace nuvra::test
