#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "engine1/convert/convert.h"
#include "tests/engine1/convert/convert_test_util.h"

namespace {

namespace fs = std::filesystem;
using nuvra::engine1::Acoustic;
using nuvra::engine1::LeaderInput;
using nuvra::engine1::Note;
using nuvra::engine1::Observation;

const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";
const std::vector<std::pair<int, double>> kPlayed{{60, 0.5}, {64, 1.5}, {67, 2.5}, {72, 3.5}, {55, 5.6}};

std::vector<short> melody() {
    std::ifstream in(fs::path(NUVRA_FIXTURE_ROOT) / "convert_convert" / "melody.s16", std::ios::binary);
    std::vector<short> samples;
    for (char b[2]; in.read(b, 2);)
        samples.push_back(static_cast<short>(static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8)));
    return samples;
}

TEST(ConvertWhole, NeutralKitKeepsTheMelody) {
    const std::vector<short> s = melody();
    ASSERT_FALSE(s.empty());
    Acoustic acoustic(kKit, 2);
    const Observation o = acoustic.selected(s, {}, {});
    int calls = 0;
    const LeaderInput r = nuvra::engine1::convert(s, o, kKit, acoustic, [&] {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 0);  // no re-analysis
    EXPECT_EQ(r.linkShift, 0);
    EXPECT_EQ(r.baseShift, 0);
    EXPECT_EQ(r.homeShift, 0);
    // Nothing trimmed or shifted: link is candidate decode 0, every note of it
    // confirmed by the 0.99 "ema", "lower" and "upper" decodes, and the
    // dense decode adds nothing that fits the melody's onset pattern.
    std::vector<Note> decode0 = r.stream[0];
    nuvra::sortNotes(decode0);
    EXPECT_EQ(r.link, decode0);
    EXPECT_EQ(r.raw, r.link);
    EXPECT_EQ(r.home, r.raw);
    for (const auto& [pitch, start] : kPlayed) {
        bool found = false;
        for (const Note& n : r.home) found |= n.pitch == pitch && std::fabs(n.start - start) <= 0.05;
        EXPECT_TRUE(found) << pitch << " at " << start;
    }
}

} // namespace
