/*
 * Checks how nuvra::c11Notes turns painted C11 maps and two user sensitivities into a list of
 * notes. Without evidence it expects a plain decode at the cut-offs that c11OnsetCutoff and
 * c11HeldCutoff give. With evidence the accepted notes come first: they are matched to sites
 * decoded at the base cut-offs 0.6 and 0.5, and a decode at the user's cut-offs then decides which
 * notes stay, go, change their end or are added. Opening maps can put further notes at the start.
 * The evidence tests share the sites painted by EvidenceMaps and change its evidence before they
 * ask for notes. Expected times are frame * 256 / 22050, rounded to milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/c11_notes.h"
#include "tests/models/c11_test_maps.h"

namespace {

using nuvra::Note;
using nuvra::test::PaintedMaps;

constexpr float kVelocity = 80.0f / 127.0f;
// Lead of the opening maps over the part, in seconds: 22528 samples are 88 frames of 256, so about
// 1.0217 s comes off an opening time to give part time.
constexpr double kDelay = 22528.0 / 22050.0;

// ---- cut-offs -------------------------------------------------------------------

struct CutoffCase {
    float sensitivity;
    double cutoff;
};

class OnsetCutoff : public ::testing::TestWithParam<CutoffCase> {};
class HeldCutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(OnsetCutoff, Exact) {
    EXPECT_EQ(nuvra::c11OnsetCutoff(GetParam().sensitivity), GetParam().cutoff)
        << "sensitivity " << GetParam().sensitivity;
}

TEST_P(HeldCutoff, Exact) {
    EXPECT_EQ(nuvra::c11HeldCutoff(GetParam().sensitivity), GetParam().cutoff)
        << "sensitivity " << GetParam().sensitivity;
}

// The expected values lie on straight lines through (0, 0.98), (0.6, 0.6), (0.84, 0.25) and (1,
// 0.02), rounded to four decimals: 0.7 gives 0.6 - 0.35 * 0.1 / 0.24 = 0.4542. Sensitivities
// outside 0 to 1 are clamped, so -1 gives the same cut-off as 0.
INSTANTIATE_TEST_SUITE_P(C11Notes, OnsetCutoff,
                         ::testing::Values(CutoffCase{0.0f, 0.98}, CutoffCase{0.25f, 0.8217},
                                           CutoffCase{0.5f, 0.6633}, CutoffCase{0.6f, 0.6},
                                           CutoffCase{0.7f, 0.4542}, CutoffCase{0.84f, 0.25},
                                           CutoffCase{0.9f, 0.1638}, CutoffCase{1.0f, 0.02},
                                           CutoffCase{-1.0f, 0.98}, CutoffCase{2.0f, 0.02}));

// One straight line, 0.98 - 0.96 * sensitivity, with the same clamping: 0.25 gives 0.74. A higher
// sensitivity means a lower cut-off, so notes are held longer.
INSTANTIATE_TEST_SUITE_P(C11Notes, HeldCutoff,
                         ::testing::Values(CutoffCase{0.0f, 0.98}, CutoffCase{0.25f, 0.74},
                                           CutoffCase{0.5f, 0.5}, CutoffCase{1.0f, 0.02},
                                           CutoffCase{-0.5f, 0.98}, CutoffCase{3.0f, 0.02}));

// NaN fails every ordered comparison, so a clamp could easily turn it into one of the limits; it
// has to come out as NaN.
TEST(C11Notes, NanSensitivityGivesNanCutoff) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(nuvra::c11OnsetCutoff(nan)));
    EXPECT_TRUE(std::isnan(nuvra::c11HeldCutoff(nan)));
}

// ---- without evidence ---------------------------------------------------------------

struct LengthCase {
    std::string name;
    std::int64_t samples; // one note from frame 10 (116 ms) to the last sample
    // A note exactly as long as the minimum is kept, and a negative minimum acts as none.
    float minMs;
    bool kept;
};

class MinimumLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(MinimumLength, WithoutEvidence) {
    const LengthCase& c = GetParam();
    // Twelve frames would end at 3072 samples, 139 ms. The smaller sample counts of the cases cut
    // the end earlier, which is how a case sets the note's length.
    PaintedMaps p(12, c.samples);
    p.onset(10, 40, 0.9f);
    const auto notes = nuvra::c11Notes(p.maps, 0.6f, 0.5f, c.minMs);
    ASSERT_EQ(notes.size(), c.kept ? 1u : 0u);
    if (c.kept) {
        EXPECT_EQ(notes[0].start, 0.116);
        EXPECT_EQ(notes[0].velocity, kVelocity);
    }
}

// 3001 samples end at 136.1 ms (20 ms long), 2979 at 135.1 ms (19 ms).
INSTANTIATE_TEST_SUITE_P(C11Notes, MinimumLength,
                         ::testing::Values(LengthCase{"exactly_20_passes_20", 3001, 20, true},
                                           LengthCase{"19_fails_20", 2979, 20, false},
                                           LengthCase{"19_passes_19", 2979, 19, true},
                                           LengthCase{"20_fails_21", 3001, 21, false},
                                           LengthCase{"negative_keeps", 2979, -5, true}),
                         [](const auto& info) { return info.param.name; });

TEST(C11Notes, WithoutEvidenceDecodesAtTheUserCutoffsInDecoderOrder) {
    // Both onsets lie in frame 10, so the pitch has to decide their order.
    PaintedMaps p(40);
    p.onset(10, 40, 0.62f).held(40, 11, 20, 0.6f); // pitch 61, long at held cut-off 0.5
    p.onset(10, 50, 0.9f);                          // pitch 71, short

    const auto defaults = nuvra::c11Notes(p.maps, 0.6f, 0.5f, 0);
    ASSERT_EQ(defaults.size(), 2u);
    // Decoder order (start, pitch, end), not the note order.
    EXPECT_EQ(defaults[0].pitch, 61);
    // Held is 0.6 up to frame 19, so the note ends at frame 20: 20 * 256 / 22050 = 0.232 s.
    EXPECT_EQ(defaults[0].end, 0.232);
    EXPECT_EQ(defaults[1].pitch, 71);
    // No held value follows this onset, which leaves a note of two frames: frame 12 is 0.139 s.
    EXPECT_EQ(defaults[1].end, 0.139);

    const auto strict = nuvra::c11Notes(p.maps, 0.5f, 0.5f, 0); // onset cut-off 0.6633
    ASSERT_EQ(strict.size(), 1u);
    // Key 40 has an attack of 0.62, below 0.6633; key 50 with 0.9 stays.
    EXPECT_EQ(strict[0].pitch, 71);

    const auto shortHeld = nuvra::c11Notes(p.maps, 0.6f, 0.25f, 0); // held cut-off 0.74
    ASSERT_EQ(shortHeld.size(), 2u);
    EXPECT_EQ(shortHeld[0].pitch, 61);
    // Held 0.6 no longer reaches 0.74, so this note shrinks to the same two frames as the short
    // one.
    EXPECT_EQ(shortHeld[0].end, 0.139);
}

// ---- with evidence ------------------------------------------------------------------

// Base sites (onset 0.6, held 0.5):
//   A key 40 (61) frame 20: 0.232 .. 0.464; held 0.6 so held 0.74 ends it at 0.255
//   B key 50 (71) frame 60: 0.697 .. 0.720; attack 0.62, lost at onset 0.6633
// User-only at onset 0.4542:
//   C key 45 (66) frame 100: 1.161 .. 1.184
struct EvidenceMaps {
    PaintedMaps p{200};
    // The same object as p.maps.evidence, so a test can change accepted, registerShift or opening
    // after construction and notes() sees it.
    std::shared_ptr<nuvra::SingleEvidence> evidence = std::make_shared<nuvra::SingleEvidence>();

    EvidenceMaps() {
        p.onset(20, 40, 0.9f).held(40, 21, 40, 0.6f);
        p.onset(60, 50, 0.62f);
        p.onset(100, 45, 0.5f);
        p.maps.evidence = evidence;
    }
    std::vector<Note> notes(float onset, float held, float minMs = 0) {
        return nuvra::c11Notes(p.maps, onset, held, minMs);
    }
};

Note note(double start, double end, int pitch, float velocity = 1.0f) {
    return {start, end, pitch, velocity};
}

void expectNotes(const std::vector<Note>& got, const std::vector<Note>& want) {
    // Leaves only this helper when the sizes differ, before the loop can index past the end of
    // want; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << "note " << i;
        EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << "note " << i;
        EXPECT_EQ(got[i].pitch, want[i].pitch) << "note " << i;
        // Compared with kVelocity and not with want: the accepted notes carry 1.0 from note(), so
        // this shows that stored velocities are replaced.
        EXPECT_EQ(got[i].velocity, kVelocity) << "note " << i;
    }
}

// Sensitivities 0.6 and 0.5 give the base cut-offs themselves, so there is nothing to adjust and
// the accepted list is the answer, in its stored order and not sorted by start.
TEST(C11Notes, DefaultsReturnTheStoredNotesWithoutDecoding) {
    EvidenceMaps e;
    e.evidence->accepted = {note(1.5, 1.6, 80), note(0.24, 0.5, 61), note(0.1, 0.105, 30)};
    // The map is now one value short of frames times keys, a mismatch like the one that
    // BadOpeningMapsThrow expects the decoder to refuse.
    e.p.maps.held.pop_back(); // the maps are not read at all
    expectNotes(e.notes(0.6f, 0.5f), e.evidence->accepted);
    expectNotes(e.notes(0.6f, 0.5f, 20), e.evidence->accepted); // 20 ms keeps everything
    // Above 20 ms the minimum does act on stored notes: the third is 5 ms long and goes, although
    // it stayed at 20 ms.
    expectNotes(e.notes(0.6f, 0.5f, 25), {note(1.5, 1.6, 80), note(0.24, 0.5, 61)});
}

// Sensitivity 0.7 lowers the onset cut-off to 0.4542, which C's attack of 0.5 passes. The note at
// 1.5 s is far from the base sites and is kept without a match.
TEST(C11Notes, LowerOnsetCutoffKeepsMatchesAndAddsUserOnlySites) {
    EvidenceMaps e;
    e.evidence->accepted = {note(1.5, 1.6, 80), note(0.24, 0.5, 61), note(0.70, 0.9, 71)};
    // 0.4542: A and B match unchanged; C is new. The list comes back in note order.
    expectNotes(e.notes(0.7f, 0.5f), {note(0.24, 0.5, 61), note(0.70, 0.9, 71),
                                      note(1.161, 1.184, 66), note(1.5, 1.6, 80)});
}

TEST(C11Notes, LowerOnsetCutoffKeepsAMatchThatTheUserDecodeLoses) {
    EvidenceMaps e;
    // At 0.4542 a stronger peak two frames before A suppresses A's onset, so
    // A's base site has no user site; the note stays as it is.
    e.p.onset(18, 40, 0.5f, 1.0f);
    // The added peak, attack 0.5, is below the base cut-off of 0.6, so only the user decode sees
    // it. It starts at 0.209 s, 31 ms from the accepted 61, and gives no note of its own.
    e.evidence->accepted = {note(0.24, 0.5, 61)};
    expectNotes(e.notes(0.7f, 0.5f), {note(0.24, 0.5, 61), note(1.161, 1.184, 66)});
}

// The counterpart of the test above: a missing user site drops the matched note when the cut-off
// is raised, not when it is lowered.
TEST(C11Notes, HigherOnsetCutoffDropsMatchesThatTheUserDecodeLoses) {
    EvidenceMaps e;
    e.evidence->accepted = {note(0.24, 0.5, 61), note(0.70, 0.9, 71), note(1.5, 1.6, 80)};
    // 0.6633: B has no user site, so its note goes; the unmatched note stays.
    expectNotes(e.notes(0.5f, 0.5f), {note(0.24, 0.5, 61), note(1.5, 1.6, 80)});
}

// A matched end moves by the difference between the two decodes instead of jumping to the user's
// end: 0.5 + (0.255 - 0.464) = 0.291.
TEST(C11Notes, HeldCutoffMovesMatchedEndsButNotBelowOneMillisecond) {
    EvidenceMaps e;
    e.evidence->accepted = {note(0.24, 0.5, 61), note(0.70, 0.9, 71)};
    // 0.74: A's user end 0.255 against its base end 0.464; B's end is unchanged.
    expectNotes(e.notes(0.6f, 0.25f), {note(0.24, 0.5 + (0.255 - 0.464), 61), note(0.70, 0.9, 71)});
    // The same move of -0.209 would put this end at 0.091, before the start, so it stops at start
    // + 1 ms.
    e.evidence->accepted = {note(0.24, 0.3, 61)};
    expectNotes(e.notes(0.6f, 0.25f), {note(0.24, 0.241, 61)});
}

// The drop at onset 0.6633 serves as a probe: an empty result means that the note was matched to
// B, one note means that it was not.
struct MatchCase {
    std::string name;
    Note accepted;
    bool kept; // at onset 0.6633, a note matched to B is dropped
};

// A match allows 50 ms either way, the limit included, and whole octaves in pitch, so B's 71 takes
// 83 and 47 but not 78.
class SiteMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SiteMatching, AgainstB) {
    EvidenceMaps e;
    e.evidence->accepted = {GetParam().accepted};
    EXPECT_EQ(e.notes(0.5f, 0.5f).size(), GetParam().kept ? 1u : 0u);
}

// B starts at 0.697.
INSTANTIATE_TEST_SUITE_P(
    C11Notes, SiteMatching,
    ::testing::Values(MatchCase{"50_ms_away_matches", note(0.747, 0.9, 71), false},
                      MatchCase{"52_ms_away_matches_nothing", note(0.749, 0.9, 71), true},
                      MatchCase{"earlier_within_50_ms_matches", note(0.650, 0.9, 71), false},
                      MatchCase{"octave_above_matches", note(0.70, 0.9, 83), false},
                      MatchCase{"two_octaves_below_matches", note(0.70, 0.9, 47), false},
                      MatchCase{"fifth_above_matches_nothing", note(0.70, 0.9, 78), true}),
    [](const auto& info) { return info.param.name; });

TEST(C11Notes, EachBaseSiteMatchesOneNote) {
    EvidenceMaps e;
    // Both notes have B's pitch and lie 3 and 13 ms from it, so either one alone would match.
    e.evidence->accepted = {note(0.70, 0.9, 71), note(0.71, 0.9, 71)};
    // The first takes B and goes with it; the second finds B used and stays.
    expectNotes(e.notes(0.5f, 0.5f), {note(0.71, 0.9, 71)});
}

// B (71) and B' (83) share frame 60; only B' survives onset 0.6633. The
// register shift decides which of them an accepted 83 matches.
TEST(C11Notes, RegisterShiftWeighsThePitchDistance) {
    // With shift 0 the 83 is 12 from B and 0 from B', so it takes B' and stays. With 12 the sites
    // count as 83 and 95; it takes B and goes. With 6 they count as 77 and 89, both 6 away. Whole
    // octaves are still judged without the shift, or 83 would match neither of these.
    struct Case {
        int shift;
        bool kept;
    };
    for (const Case c : {Case{0, true}, Case{12, false}, Case{6, false}}) {
        EvidenceMaps e;
        e.p.onset(60, 62, 0.9f);
        e.evidence->registerShift = c.shift;
        e.evidence->accepted = {note(0.70, 0.9, 83)};
        // shift 6 ties the scores; B comes first in (frame, key) order.
        EXPECT_EQ(e.notes(0.5f, 0.5f).size(), c.kept ? 1u : 0u) << "shift " << c.shift;
    }
}

// The blocks all decode at onset cut-off 0.4542, where A, B and C have user sites but only C is
// absent from the base decode.
TEST(C11Notes, AdditionsSkipBaseKeysCoveredPitchesAndOutOfRangeShifts) {
    {
        EvidenceMaps e; // no accepted notes: unmatched base sites are not added
        expectNotes(e.notes(0.7f, 0.5f), {note(1.161, 1.184, 66)});
    }
    {
        EvidenceMaps e;
        e.evidence->registerShift = 12;
        // The shift is applied to the added pitch: 66 + 12 = 78.
        expectNotes(e.notes(0.7f, 0.5f), {note(1.161, 1.184, 78)});
        e.evidence->registerShift = 48; // 114 is off the keyboard
        expectNotes(e.notes(0.7f, 0.5f), {});
    }
    {
        EvidenceMaps e;
        e.evidence->accepted = {note(1.2, 1.3, 66)}; // 39 ms from C
        expectNotes(e.notes(0.7f, 0.5f), {note(1.2, 1.3, 66)});
        e.evidence->accepted = {note(1.22, 1.3, 66)}; // 59 ms from C
        expectNotes(e.notes(0.7f, 0.5f), {note(1.161, 1.184, 66), note(1.22, 1.3, 66)});
    }
    {
        // An addition also covers the sites after it: frame 104 starts at 1.207 s with C's pitch
        // and is left out.
        EvidenceMaps e; // a second user-only site 46 ms after C meets C's addition
        e.p.onset(104, 45, 0.5f);
        expectNotes(e.notes(0.7f, 0.5f), {note(1.161, 1.184, 66)});
    }
}

// ---- opening notes --------------------------------------------------------------

struct OpeningCase {
    std::string name;
    // In the time of the opening maps, so kDelay has to come off.
    std::vector<Note> opening;
    // Already in part time and at final pitch, so the shifted opening pitch is what counts: at
    // shift 12 an opening 60 meets a working 72.
    std::vector<Note> working;
    std::int64_t samples;
    int shift;
    std::vector<Note> produced;
};

class OpeningNotes : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(OpeningNotes, MovedToPartTime) {
    const OpeningCase& c = GetParam();
    const auto got = nuvra::detail::singleOpeningNotes(c.opening, c.working, c.samples, c.shift);
    ASSERT_EQ(got.size(), c.produced.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Near and not equal, because taking kDelay off leaves rounding in the last digits.
        EXPECT_NEAR(got[i].start, c.produced[i].start, 1e-12);
        EXPECT_NEAR(got[i].end, c.produced[i].end, 1e-12);
        EXPECT_EQ(got[i].pitch, c.produced[i].pitch);
    }
}

constexpr std::int64_t kTenSeconds = 220500;

// A start slightly before the part moves to 0: 0.99 is 32 ms early and passes, 0.97 is 52 ms early
// and is skipped. A note of the same pitch 90 ms after the opening note still covers it, while one
// 140 ms after it only sets its end. The working 61 has another pitch and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    C11Notes, OpeningNotes,
    ::testing::Values(
        OpeningCase{"start_before_the_part_maps_to_zero", {note(0.99, 1.2, 60)}, {}, kTenSeconds,
                    0, {note(0, 1.2 - kDelay, 60)}},
        OpeningCase{"starts_more_than_50_ms_early_skipped", {note(0.97, 1.2, 60)}, {},
                    kTenSeconds, 0, {}},
        OpeningCase{"onset_99_ms_in_counts", {note(kDelay + 0.099, 1.5, 60)}, {}, kTenSeconds,
                    0, {note(0.099, 1.5 - kDelay, 60)}},
        OpeningCase{"onset_101_ms_in_skipped", {note(kDelay + 0.101, 1.5, 60)}, {}, kTenSeconds,
                    0, {}},
        OpeningCase{"ends_before_the_part_skipped", {note(0.99, kDelay, 60)}, {}, kTenSeconds, 0,
                    {}},
        OpeningCase{"shorter_than_20_ms_skipped", {note(kDelay + 0.05, kDelay + 0.069, 60)}, {},
                    kTenSeconds, 0, {}},
        OpeningCase{"end_cut_to_the_part_length", {note(kDelay, kDelay + 0.5, 60)}, {}, 2205, 0,
                    {note(0, 0.1, 60)}},
        OpeningCase{"shifted_pitch", {note(kDelay, 1.5, 60)}, {}, kTenSeconds, 12,
                    {note(0, 1.5 - kDelay, 72)}},
        OpeningCase{"shifted_off_the_keyboard", {note(kDelay, 1.5, 100)}, {}, kTenSeconds, 12,
                    {}},
        OpeningCase{"covered_by_a_working_note", {note(kDelay + 0.01, 1.5, 60)},
                    {note(0.1, 0.5, 72)}, kTenSeconds, 12, {}},
        OpeningCase{"cut_at_a_later_working_note", {note(kDelay + 0.01, 1.5, 60)},
                    {note(0.15, 0.5, 72), note(0.05, 0.5, 61)}, kTenSeconds, 12,
                    {note(0.01, 0.15, 72)}},
        OpeningCase{"covered_by_an_earlier_opening_note",
                    {note(kDelay, 1.5, 60), note(kDelay + 0.05, 1.5, 60), note(kDelay, 1.5, 64)},
                    {}, kTenSeconds, 0,
                    {note(0, 1.5 - kDelay, 60), note(0, 1.5 - kDelay, 64)}}),
    [](const auto& info) { return info.param.name; });

TEST(C11Notes, OpeningMapsAddNotesAtTheirOffset) {
    EvidenceMaps e;
    e.evidence->accepted = {note(0.5, 0.7, 70)};
    PaintedMaps opening(200);
    opening.onset(85, 40, 0.9f).held(40, 86, 100, 0.9f); // 0.987 .. 1.161 s
    e.evidence->opening = opening.maps;
    e.p.maps.samples = kTenSeconds;

    // Default sensitivities skip the decode of the part's own maps but not that of the opening
    // maps. The opening note starts 35 ms before the part and is moved to 0.
    const auto notes = e.notes(0.6f, 0.5f);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].start, 0.0);
    EXPECT_NEAR(notes[0].end, 1.161 - kDelay, 1e-12);
    EXPECT_EQ(notes[0].pitch, 61);
    EXPECT_EQ(notes[0].velocity, kVelocity);
    EXPECT_EQ(notes[1].pitch, 70);

    // The opening note is 139 ms long: a minimum of 200 ms drops it but keeps the 200 ms note.
    const auto longOnly = e.notes(0.6f, 0.5f, 200);
    ASSERT_EQ(longOnly.size(), 1u);
    EXPECT_EQ(longOnly[0].pitch, 70);
}

TEST(C11Notes, BadOpeningMapsThrow) {
    EvidenceMaps e;
    PaintedMaps opening(3);
    // One attack value too many: the decoder's error has to pass through c11Notes with its text
    // unchanged.
    opening.maps.attack.push_back(0);
    e.evidence->opening = opening.maps;
    try {
        e.notes(0.6f, 0.5f);
        ADD_FAILURE() << "bad opening maps accepted";
    } catch (const nuvra::Error& err) {
        EXPECT_STREQ(err.what(), "nuvra::c11Decode: map size does not match frames");
    }
}

} // namespace
