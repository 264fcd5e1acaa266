#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "engine1/convert/convert.h"
#include "engine1/convert/home.h"
#include "engine1/convert/lists.h"
#include "engine1/convert/shifts.h"
#include "tests/engine1/convert/convert_test_util.h"

namespace {

namespace fs = std::filesystem;
using nuvra::engine1::Acoustic;
using nuvra::engine1::LeaderInput;
using nuvra::engine1::Note;
using nuvra::engine1::Observation;

const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";
const std::vector<std::pair<int, double>> kPlayed{{60, 0.5}, {64, 1.5}, {67, 2.5}, {72, 3.5}, {55, 5.6}};

std::vector<short> melody() { return nuvra::engine1::test::readS16(fs::path(NUVRA_FIXTURE_ROOT) / "convert_convert" / "melody.s16"); }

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

// The late phases in their order after an applied +12 that stream 1 ("raw")
// confirms: link, raw and the base list carry the +12, the home shift's
// register tests (steered by onset time, as in the shift tests) decide
// whether home takes it back.
TEST(ConvertWhole, LatePhasesAfterAnAppliedOctaveUp) {
    std::vector<short> s(static_cast<std::size_t>(7.9 * 22050), 0);
    std::vector<Note> played;
    const double f0 = 440.0 * std::pow(2.0, -9.0 / 12.0);
    for (int i = 0; i < 8; ++i) {
        const double start = 0.5 + 0.9 * i;
        played.push_back({start, start + 0.5, i % 2 ? 60 : 48});
        for (std::size_t j = static_cast<std::size_t>(start * 22050); j < static_cast<std::size_t>((start + 0.5) * 22050); ++j) {
            const double t = static_cast<double>(j) / 22050.0 - start;
            s[j] = static_cast<short>(std::lround(3000.0 * std::min({1.0, t / 0.005, (0.5 - t) / 0.005}) * std::sin(2.0 * M_PI * f0 * t)));
        }
    }
    std::vector<Note> up = played;
    for (Note& n : up) n.pitch += 12;
    Acoustic acoustic(kKit, 2);
    const Observation o = acoustic.analyse(s, false, true, {}, {});
    struct Case {
        const char* forest;
        std::int32_t homeShift;
        const std::vector<Note>& home;
    };
    const Case cases[] = {{"time-upper", 0, up}, {"time-upper-plus4", -12, played}};
    for (const Case& c : cases) {
        int calls = 0;
        nuvra::engine1::detail::ConvertState state(s, o, fs::path(NUVRA_FIXTURE_ROOT) / "convert_shifts" / c.forest,
                                                   &acoustic, [&] {
                                                       ++calls;
                                                       return false;
                                                   });
        state.candidates[0] = played;
        state.result.stream[0] = played;
        state.result.stream[1] = up;
        state.appliedShift = 12;
        state.totalShift = 12;
        state.selected = up;
        nuvra::engine1::detail::buildLinkRaw(state);
        nuvra::engine1::detail::shiftBase(state);
        nuvra::engine1::detail::shiftHome(state);
        nuvra::engine1::detail::buildHome(state);
        const LeaderInput& r = state.result;
        EXPECT_EQ(r.link, up) << c.forest;
        EXPECT_EQ(r.raw, up) << c.forest;
        EXPECT_EQ(r.linkShift, 12);
        EXPECT_EQ(r.baseShift, 12);
        EXPECT_EQ(r.homeShift, c.homeShift) << c.forest;
        EXPECT_EQ(calls, 8) << c.forest;  // both re-analyses of the one-tile part
        EXPECT_EQ(r.home, c.home) << c.forest;
    }
}

} // namespace
