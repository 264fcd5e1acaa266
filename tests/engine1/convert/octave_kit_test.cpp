// Conversion end to end on the octave kit: a melody played an octave low,
// whose "lower" and "raw" decodes hear it an octave up.
#include <cstdint>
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

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "convert_octave_kit";

// The played notes (pitch, onset s) of melody.s16, in time order.
std::vector<std::pair<int, double>> played(int shift) {
    std::vector<std::pair<int, double>> notes;
    for (int i = 0; i < 8; ++i) notes.emplace_back((i % 2 ? 60 : 48) + shift, 0.5 + 0.9 * i);
    return notes;
}

std::vector<short> melody() { return nuvra::engine1::test::readS16(kFixtures / "melody.s16"); }

// The notes as (pitch, onset) pairs, onsets checked to 50 ms of the played ones.
void expectNotes(const std::vector<Note>& notes, const std::vector<std::pair<int, double>>& expected, const char* what) {
    ASSERT_EQ(notes.size(), expected.size()) << what;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].pitch, expected[i].first) << what << " note " << i;
        EXPECT_NEAR(notes[i].start, expected[i].second, 0.05) << what << " note " << i;
    }
}

struct Converted {
    LeaderInput result;
    int cancelledCalls = 0;
};

Converted convertMelody(const fs::path& kit) {
    const std::vector<short> s = melody();
    EXPECT_FALSE(s.empty());
    Acoustic acoustic(kit, 2);
    const Observation o = acoustic.selected(s, {}, {});
    Converted run;
    run.result = nuvra::engine1::convert(s, o, kit, acoustic, [&] {
        ++run.cancelledCalls;
        return false;
    });
    return run;
}

TEST(OctaveKit, RegisterVoteMovesAMelodyWrittenAnOctaveLowUp) {
    const Converted run = convertMelody(kFixtures / "octave");
    const LeaderInput& r = run.result;
    expectNotes(r.stream[0], played(0), "ema");
    expectNotes(r.stream[3], played(12), "lower");
    expectNotes(r.stream[4], played(0), "upper");
    EXPECT_EQ(r.linkShift, 12);
    expectNotes(r.link, played(12), "link");
    // No register estimate was applied, so the home shift has nothing to test.
    EXPECT_EQ(r.homeShift, 0);
    EXPECT_EQ(run.cancelledCalls, 0);
}

TEST(OctaveKit, DefaultKitKeepsTheMelodyInPlace) {
    const Converted run = convertMelody(fs::path(NUVRA_KIT_DIR) / "engine1");
    expectNotes(run.result.stream[3], played(0), "lower");
    EXPECT_EQ(run.result.linkShift, 0);
    expectNotes(run.result.link, played(0), "link");
}

// The register forest confirms +12 below a mean site key: the estimate is
// applied, "raw" confirms the raised notes, and the home shift's re-analyses
// (+2 and +4, which raise the site keys) decide whether home takes it back.
TEST(OctaveKit, RegisterRaisingForestRunsTheReanalysesAndTheHomeShiftFollows) {
    struct Case {
        const char* forest;
        std::int32_t homeShift;
        int reanalyses;
        int homePitchShift;
    };
    // mean key: halves 33 and 33, upper half 39, list +2 35, list +4 37
    const Case cases[] = {{"reg-34", -12, 1, 0}, {"reg-36", -12, 2, 0}, {"reg-38", 0, 2, 12}, {"reg-40", 0, 0, 12}};
    for (const Case& c : cases) {
        const Converted run = convertMelody(kFixtures / c.forest);
        const LeaderInput& r = run.result;
        expectNotes(r.stream[0], played(0), c.forest);
        expectNotes(r.stream[1], played(12), c.forest);
        EXPECT_EQ(r.linkShift, 12) << c.forest;
        EXPECT_EQ(r.baseShift, 12) << c.forest;
        expectNotes(r.link, played(12), c.forest);
        expectNotes(r.raw, played(12), c.forest);
        EXPECT_EQ(r.homeShift, c.homeShift) << c.forest;
        EXPECT_EQ(run.cancelledCalls, 4 * c.reanalyses) << c.forest << ": 1 + 3 calls per re-analysis of the one tile";
        expectNotes(r.home, played(c.homePitchShift), c.forest);
    }
}

} // namespace
