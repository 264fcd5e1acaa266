#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/decode.h"

namespace nuvra::engine1 {
namespace {

// A 1 s tone at E4 from 1 s on, at the given amplitude.
std::vector<short> toneAt(double amplitude) {
    std::vector<short> s(3 * 22050, 0);
    const double f = 440.0 * std::pow(2.0, (64 - 69) / 12.0);
    for (std::size_t i = 22050; i < 2 * 22050; ++i) {
        s[i] = static_cast<short>(amplitude * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 22050.0));
    }
    return s;
}

// The kit's "risk4096" gives ema's onsets at a lower threshold: every
// native onset is there too, at the same time, and quieter ones besides.
TEST(KitRisk4096, HearsOnsetsTooQuietForNative) {
    Acoustic acoustic(std::filesystem::path(NUVRA_KIT_DIR) / "engine1", 1);
    const Observation o = acoustic.selected(toneAt(500.0), {}, {});
    const std::vector<Note> native = decode(o.maps.at("ema"), 0.6, 0.5, false);
    const std::vector<Note> risk = decode(o.maps.at("risk4096"), 0.6, 0.5, false);
    ASSERT_FALSE(native.empty());
    EXPECT_GT(risk.size(), native.size());
    for (const Note& n : native) {
        const bool heard = std::any_of(risk.begin(), risk.end(), [&](const Note& r) {
            return r.pitch == n.pitch && r.start == n.start;
        });
        EXPECT_TRUE(heard) << n.start << " " << n.pitch;
    }
}

} // namespace
} // namespace nuvra::engine1
