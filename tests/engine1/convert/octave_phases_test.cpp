// The pulse and octave phases in their order after the candidate choice, on
// the kit's melody and on painted observations.
#include <gtest/gtest.h>

#include <fstream>

#include "engine1/convert/drift.h"
#include "engine1/convert/pulse.h"
#include "engine1/convert/rebalance.h"
#include "engine1/convert/register_vote.h"
#include "tests/engine1/convert/convert_test_util.h"
#include "tests/engine1/convert/votes_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

// Phases 1 to 3 as conversion runs them, then 4 to 8 with their conditions;
// forceClass makes the pulse phases run on any note set.
void runThroughDrift(detail::ConvertState& s, bool forceClass) {
    detail::decodeStreams(s);
    detail::classifyOctave(s);
    detail::chooseCandidate(s);
    // Set only after chooseCandidate, so that nothing in the first three phases can overwrite the
    // forced class. An empty selection still keeps cleanPulses from running.
    if (forceClass) s.noteSetClass = 3;
    if (s.noteSetClass == 3 && !s.selected.empty()) detail::cleanPulses(s);
    detail::voteRegister(s);
    // The condition is the rows that cleanPulses leaves behind, not the class. Deletion comes
    // after the register vote because it rebuilds the selection from the candidate notes and has
    // to add the voted shift again.
    if (!s.pulseRows.empty()) detail::deletePulses(s);
    // Both remaining conditions read totalShift: the rebalance vote wants 0 and no register
    // estimate, the drift check wants exactly 12. At -12 neither runs.
    if (s.registerEstimate == 0 && s.totalShift == 0) detail::voteRebalance(s);
    if (s.totalShift == 12) detail::checkDrift(s);
}

std::vector<short> kitMelody() { return test::readS16(std::filesystem::path(NUVRA_FIXTURE_ROOT) / "convert_convert" / "melody.s16"); }

TEST(OctavePhases, KitMelodyWithNeutralDataChangesNothing) {
    const std::filesystem::path kit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";
    const std::vector<short> samples = kitMelody();
    ASSERT_FALSE(samples.empty());
    Acoustic acoustic(kit, 1);
    const Observation o = acoustic.selected(samples, {}, {});
    detail::ConvertState s(samples, o, kit, &acoustic);
    // Forcing the class takes the melody through the pulse phases too, so the checks below show
    // that they ran and still removed, restored and moved nothing.
    runThroughDrift(s, true);
    ASSERT_FALSE(s.candidates[0].empty());
    EXPECT_EQ(s.pulseRows.size(), s.candidates[0].size());
    EXPECT_EQ(s.selected, s.candidates[0]);
    EXPECT_TRUE(s.restoreList.empty());
    EXPECT_EQ(s.registerVote, 0);
    EXPECT_EQ(s.literalHeadShift, 0);
    EXPECT_EQ(s.totalShift, 0);
    EXPECT_EQ(s.extraShift, 0);
    EXPECT_EQ(s.result.octaveEvidence.size(), s.candidates[0].size());
}

// A melody painted into every decoded map; "lower" holds it an octave up
// when the melody was written an octave low.
Observation paintedMelody(bool octaveLow) {
    nuvra::test::PaintedMaps plain{800}, shifted{800};
    for (int i = 0; i < 8; ++i) {
        // For i = 5 this gives frame 430 and key 27 + 2 = 29, which is pitch 50. Onsets 80 frames
        // apart are about 0.93 s apart, well clear of the 39 held frames.
        const int f = 30 + 80 * i, k = 27 + (i % 4) * 2;  // pitches 48..54
        for (auto* m : {&plain, &shifted}) {
            const int key = m == &shifted ? k + 12 : k;
            m->onset(f, key, 0.9f, 2.0f);
            m->held(key, f + 1, f + 40, 0.9f);
        }
    }
    Observation o;
    for (const char* key : {"ema", "raw", "upper", "wide"}) o.maps[key] = plain.maps;
    o.maps["lower"] = octaveLow ? shifted.maps : plain.maps;
    o.deferredInputs.push_back({});
    return o;
}

TEST(OctavePhases, RegisterVoteMovesAMelodyWrittenAnOctaveLow) {
    struct Case { const char* what; bool octaveLow; std::int32_t shift; };
    const std::vector<Case> cases{{"lower agrees an octave up", true, 12}, {"lower agrees in place", false, 0}};
    for (const Case& c : cases) {
        // No audio and no Acoustic are needed here, since every map the phases read is painted
        // beforehand.
        const std::vector<short> samples;
        const Observation o = paintedMelody(c.octaveLow);
        detail::ConvertState s(samples, o, test::fixture("neutral"));
        runThroughDrift(s, false);
        ASSERT_EQ(s.candidates[0].size(), 8u) << c.what;
        EXPECT_EQ(s.registerVote, c.shift) << c.what;
        EXPECT_EQ(s.totalShift, c.shift) << c.what;
        EXPECT_EQ(s.extraShift, 0) << c.what << ": uniform drift heads";
        // The candidate list keeps its decoded pitches while the selection carries the shift, so
        // the expected pitches are the candidates' plus 12 or 0.
        std::vector<int> expected = test::pitchesOf(s.candidates[0]);
        for (int& p : expected) p += c.shift;
        EXPECT_EQ(test::pitchesOf(s.selected), expected) << c.what;
    }
}

} // namespace
} // namespace nuvra::engine1
