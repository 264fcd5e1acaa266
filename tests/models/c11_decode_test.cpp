/*
 * Pins down, value by value, how 88-key maps are decoded into notes and sites. Most cases paint a
 * few values into a PaintedMaps, decode them and compare with times written in samples or
 * milliseconds. They follow the decoding order: onset peaks are picked and thinned per key, each
 * survivor is tracked to an end, the start is shifted and clipped, and the octave check may then
 * change the pitch. Onset and tracking cases call detail::decodeNotes, the later ones c11Decode or
 * c11Sites. The last test runs plainSites, a slow second implementation, beside c11Sites on random
 * maps, so a change to a decoding rule has to be made in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/c11_decode.h"
#include "tests/models/c11_test_maps.h"

namespace {

using nuvra::C11Maps;
using nuvra::test::PaintedMaps;

// Leaves room for an octave on both sides: keys 28 and 52 are both on the 88-key map.
constexpr int kKey = 40; // pitch 61
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Keeps the decoder's order, so comparing the result checks the number and order of the notes as
// well as their frames.
std::vector<int> onsetFrames(const std::vector<nuvra::detail::DecodedNote>& notes) {
    std::vector<int> frames;
    for (const auto& n : notes) frames.push_back(n.onsetFrame);
    return frames;
}

// ---- onset peaks and suppression -------------------------------------------

struct PeakCase {
    std::string name;
    std::vector<float> attack; // one key, frame by frame
    // The logit ranks peaks that compete within three frames; it does not decide whether a frame
    // is a peak.
    std::vector<float> logit;  // empty: all zero
    double cutoff;
    std::vector<int> onsets;
};

class PeakPicking : public ::testing::TestWithParam<PeakCase> {};

TEST_P(PeakPicking, FindsTheOnsetFrames) {
    const PeakCase& c = GetParam();
    // The map is exactly as long as the attack list, so the first and last values really have no
    // neighbour on one side.
    PaintedMaps p(static_cast<int>(c.attack.size()));
    for (int f = 0; f < static_cast<int>(c.attack.size()); ++f) {
        p.onset(f, kKey, c.attack[f], c.logit.empty() ? 0.0f : c.logit[f]);
    }
    // The held cutoff of 0.5 bears only on where notes end, which is not compared here.
    EXPECT_EQ(onsetFrames(nuvra::detail::decodeNotes(p.maps, c.cutoff, 0.5)), c.onsets);
}

// A peak must exceed the frame before and be at least equal to the frame after. In the plateau
// case frame 1 passes (0.8 > 0, 0.8 >= 0.8) and frame 2 fails (0.8 > 0.8), whatever its logit.
// Comparisons with NaN are false, so a NaN neighbour blocks a peak. Peaks are then accepted by
// falling logit unless an accepted one lies within three frames. With logits 1, 0, 2 at frames 0,
// 3, 6, frame 6 goes first, frame 0 is six away and stays, and frame 3 is too close to both.
INSTANTIATE_TEST_SUITE_P(
    C11Decode, PeakPicking,
    ::testing::Values(
        PeakCase{"plateau_peaks_at_its_first_frame",
                 {0, 0.8f, 0.8f, 0, 0, 0}, {0, 1, 2, 0, 0, 0}, 0.6, {1}},
        PeakCase{"long_plateau_peaks_once",
                 {0, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0.6, {1}},
        PeakCase{"rise_to_the_last_frame", {0, 0.5f, 0.9f}, {}, 0.6, {2}},
        PeakCase{"first_frame", {0.9f, 0.1f, 0, 0}, {}, 0.6, {0}},
        PeakCase{"below_cutoff", {0, 0.59f, 0, 0}, {}, 0.6, {}},
        PeakCase{"at_cutoff_in_single_precision", {0, 0.6f, 0, 0}, {}, 0.6, {1}},
        PeakCase{"nan_is_no_peak", {0, kNaN, 0, 0}, {}, 0.6, {}},
        PeakCase{"nan_neighbour_blocks", {0, 0.9f, kNaN, 0}, {}, 0.6, {}},
        PeakCase{"three_apart_larger_logit_wins",
                 {0, 0, 0.9f, 0, 0, 0.9f, 0, 0}, {0, 0, 1, 0, 0, 2, 0, 0}, 0.6, {5}},
        PeakCase{"three_apart_tie_goes_to_the_earlier",
                 {0, 0, 0.9f, 0, 0, 0.9f, 0, 0}, {0, 0, 1, 0, 0, 1, 0, 0}, 0.6, {2}},
        PeakCase{"three_apart_nan_logit_orders_by_frame",
                 {0, 0, 0.9f, 0, 0, 0.9f, 0, 0}, {0, 0, 0, 0, 0, kNaN, 0, 0}, 0.6, {2}},
        PeakCase{"four_apart_both_kept",
                 {0, 0, 0.9f, 0, 0, 0, 0.9f, 0}, {0, 0, 1, 0, 0, 0, 2, 0}, 0.6, {2, 6}},
        PeakCase{"weak_middle_peak_dropped_by_both",
                 {0.9f, 0, 0, 0.9f, 0, 0, 0.9f, 0}, {1, 0, 0, 0, 0, 0, 2, 0}, 0.6, {0, 6}},
        PeakCase{"strong_middle_takes_both_sides",
                 {0.9f, 0, 0, 0.9f, 0, 0, 0.9f, 0}, {0, 0, 0, 2, 0, 0, 0, 0}, 0.6, {3}},
        PeakCase{"cutoff_above_every_value", {0, 1.0f, 0, 0}, {}, 1.5, {}}),
    [](const auto& info) { return info.param.name; });

// On a single key, peaks at frames 2 and 3 would be one frame apart and the one with logit 1 would
// be dropped. Neighbouring keys must not affect each other.
TEST(C11Decode, SuppressionIsPerKey) {
    PaintedMaps p(10);
    p.onset(2, kKey, 0.9f, 1.0f).onset(3, kKey + 1, 0.9f, 2.0f);
    const auto notes = nuvra::detail::decodeNotes(p.maps, 0.6, 0.5);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].keyIndex, kKey);
    EXPECT_EQ(notes[1].keyIndex, kKey + 1);
}

// ---- note tracking ------------------------------------------------------------

struct TrackCase {
    std::string name;
    std::vector<int> onsets; // key kKey, attack 0.9
    std::vector<float> held;  // frame by frame; its length is the frame count
    // Frame and value pairs for the end map, painted on the same key.
    std::vector<std::pair<int, float>> ends;
    double heldCutoff;
    // Counted in samples, 256 to a frame; the test divides by 22050 to get seconds.
    double endSamples; // end of the first note
};

class NoteTracking : public ::testing::TestWithParam<TrackCase> {};

// The held map gives a stop first, and an end peak before that stop can only shorten the note. A
// second onset serves as a limit for the first note; its own end is not checked.
TEST_P(NoteTracking, EndsTheFirstNote) {
    const TrackCase& c = GetParam();
    const int frames = static_cast<int>(c.held.size());
    PaintedMaps p(frames);
    for (int s : c.onsets) p.onset(s, kKey, 0.9f);
    // Writes the whole held row of the key, so no frame depends on what painting the onsets left
    // there.
    for (int f = 0; f < frames; ++f) PaintedMaps::at(p.maps.held, f, kKey) = c.held[f];
    for (auto [f, v] : c.ends) p.end(f, kKey, v);
    const auto notes = nuvra::detail::decodeNotes(p.maps, 0.6, c.heldCutoff);
    // Onsets in a case must be at least four frames apart, or suppression would remove one and
    // this count would fail.
    ASSERT_EQ(notes.size(), c.onsets.size());
    EXPECT_EQ(notes[0].onsetFrame, c.onsets[0]);
    // Exact equality works because the product is a whole number and only the division by 22050
    // rounds.
    EXPECT_EQ(notes[0].start, c.onsets[0] * 256 / 22050.0);
    EXPECT_EQ(notes[0].end, c.endSamples / 22050.0);
}

// A constant held row with single frames replaced. Frame numbers in the list are not
// range-checked, so they must be below the frame count.
std::vector<float> heldRun(int frames, float value, std::vector<std::pair<int, float>> set = {}) {
    std::vector<float> v(static_cast<std::size_t>(frames), value);
    for (auto [f, x] : set) v[static_cast<std::size_t>(f)] = x;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    C11Decode, NoteTracking,
    ::testing::Values(
        TrackCase{"two_low_frames_stop", {0},
                  {0, 1, 1, 0.4f, 1, 0.4f, 0.4f, 1, 1, 1, 1, 1}, {}, 0.5, 5 * 256},
        TrackCase{"held_to_the_end", {0}, heldRun(12, 1), {}, 0.5, 12 * 256},
        TrackCase{"one_low_frame_before_next_onset_stops", {0, 6},
                  heldRun(12, 1, {{5, 0.1f}}), {}, 0.5, 5 * 256},
        TrackCase{"one_low_frame_elsewhere_runs_to_next_onset", {0, 6},
                  heldRun(12, 1, {{4, 0.1f}}), {}, 0.5, 6 * 256},
        TrackCase{"held_cutoff_zero_never_stops", {0}, heldRun(12, 0), {}, 0.0, 12 * 256},
        TrackCase{"nan_held_never_stops", {0}, heldRun(12, kNaN), {}, 0.5, 12 * 256},
        TrackCase{"shortest_note_is_512_samples", {0}, heldRun(12, 0), {}, 0.5, 512},
        TrackCase{"end_peak_ends", {0}, heldRun(12, 1), {{7, 0.3f}, {8, 0.7f}, {9, 0.3f}}, 0.5,
                  8 * 256},
        TrackCase{"early_end_peak_under_hold_is_skipped", {0}, heldRun(12, 1),
                  {{3, 0.7f}, {9, 0.7f}}, 0.5, 9 * 256},
        TrackCase{"end_peak_six_frames_in_is_skipped", {0}, heldRun(12, 1),
                  {{6, 0.7f}, {9, 0.7f}}, 0.5, 9 * 256},
        TrackCase{"end_peak_seven_frames_in_ends", {0}, heldRun(12, 1), {{7, 0.7f}}, 0.5,
                  7 * 256},
        TrackCase{"early_end_peak_with_weak_hold_ends", {0}, heldRun(12, 1, {{4, 0.649f}}),
                  {{3, 0.7f}}, 0.5, 3 * 256},
        TrackCase{"hold_of_0_65_counts_as_strong", {0}, heldRun(12, 1, {{4, 0.65f}}),
                  {{3, 0.7f}}, 0.5, 12 * 256},
        TrackCase{"exception_needs_two_frames_after", {0}, heldRun(5, 1), {{3, 0.7f}}, 0.5,
                  3 * 256},
        TrackCase{"end_of_0_5_is_a_peak", {0}, heldRun(12, 1), {{8, 0.5f}}, 0.5, 8 * 256},
        TrackCase{"end_of_0_49_is_not", {0}, heldRun(12, 1), {{8, 0.49f}}, 0.5, 12 * 256},
        TrackCase{"end_plateau_ends_at_its_last_frame", {0}, heldRun(12, 1),
                  {{7, 0.7f}, {8, 0.7f}}, 0.5, 8 * 256},
        TrackCase{"end_peak_at_the_last_frame", {0}, heldRun(12, 1), {{11, 0.7f}}, 0.5,
                  11 * 256},
        TrackCase{"end_peak_past_the_stop_is_ignored", {0},
                  {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {{8, 0.7f}}, 0.5, 5 * 256},
        TrackCase{"end_at_the_onset_frame_is_not_an_end", {0}, heldRun(12, 1), {{0, 0.9f}},
                  0.5, 12 * 256},
        TrackCase{"end_peak_beyond_next_onset_is_ignored", {0, 6}, heldRun(12, 1),
                  {{8, 0.7f}}, 0.5, 6 * 256}),
    [](const auto& info) { return info.param.name; });

// ---- start and end arithmetic --------------------------------------------

struct TimeCase {
    std::string name;
    int frames;
    std::int64_t samples;
    int onset;
    // In frames, added to the onset frame before the conversion to samples.
    float offset;
    double startSamples;
    double endSamples; // < 0: no note
};

class StartAndEnd : public ::testing::TestWithParam<TimeCase> {};

// The start is (onset + offset) * 256, not below 0. The end is the tracked stop, raised to at
// least 512 samples after the start and then cut to the sample count. A note whose start is not
// before its end is dropped.
TEST_P(StartAndEnd, InSamples) {
    const TimeCase& c = GetParam();
    PaintedMaps p(c.frames, c.samples);
    p.onset(c.onset, kKey, 0.9f).offset(c.onset, kKey, c.offset);
    const auto notes = nuvra::c11Decode(p.maps, 0.6, 0.5);
    // startSamples has no meaning in these cases and is not looked at.
    if (c.endSamples < 0) {
        EXPECT_TRUE(notes.empty());
        return;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].start, c.startSamples / 22050.0);
    EXPECT_EQ(notes[0].end, c.endSamples / 22050.0);
    EXPECT_EQ(notes[0].pitch, kKey + 21);
    EXPECT_EQ(notes[0].velocity, 80.0f / 127.0f);
}

// With onset 10 and offset 0.5 the start is 10.5 * 256 = 2688; the stop at frame 11 (2816) is too
// early, so the end becomes 2688 + 512 = 3200. With offset -2.5 the start is 1920, and 1920 + 512
// = 2432 lies before 2816, so the stop stands. An infinite start is not below the clipped end of
// 3072, so that note vanishes, while a NaN start becomes 0.
INSTANTIATE_TEST_SUITE_P(
    C11Decode, StartAndEnd,
    ::testing::Values(
        TimeCase{"offset_moves_the_start", 14, 3584, 10, 0.5f, 2688, 3200},
        TimeCase{"negative_start_becomes_zero", 12, 3072, 0, -0.7f, 0, 512},
        TimeCase{"nan_offset_gives_zero", 12, 3072, 3, kNaN, 0, 1024},
        TimeCase{"negative_offset_keeps_the_next_frame", 12, 3072, 10, -2.5f, 1920, 2816},
        TimeCase{"end_clipped_to_samples", 12, 2660, 10, 0, 2560, 2660},
        TimeCase{"start_at_samples_is_dropped", 12, 2560, 10, 0, 0, -1},
        TimeCase{"start_past_samples_is_dropped", 12, 3072, 10, 5, 0, -1},
        TimeCase{"infinite_offset_is_dropped", 12, 3072, 10, kInf, 0, -1},
        TimeCase{"one_frame_map", 1, 300, 0, 0, 0, 300},
        TimeCase{"one_frame_map_long_samples", 1, 1000, 0, 0, 0, 512}),
    [](const auto& info) { return info.param.name; });

// ---- octave check ----------------------------------------------------------------

// Note A at key 40, frame 20, attack 0.3, logit 2 (threshold 0.5). Optional
// notes an octave below (key 28) and above (key 52), and logits beside A.
struct OctaveCase {
    std::string name;
    float low;        // attack of the note at key 28 (0: none)
    // Decides the overlap with A. An unheld note lasts two frames, so one at frame 18 ends exactly
    // where A starts, and one at 19 reaches into A.
    int lowFrame;
    float lowLogit;   // logit at key 28, frame 21
    float high;       // attack of the note at key 52
    int highFrame;
    float highLogit;  // logit at key 52, frame 21
    // 49 when A moves down, 73 when it moves up, 61 when it stays.
    int pitchOfA;
};

class OctaveCheck : public ::testing::TestWithParam<OctaveCase> {};

// A may move to an octave if no note of that pitch overlaps it, if the largest logit there over
// frames 19 to 21 is at least A's minus 1.5 (2 - 1.5 = 0.5), and if the attack sum there is at
// least three times A's (3 * 0.3 = 0.9).
TEST_P(OctaveCheck, ChoosesThePitch) {
    const OctaveCase& c = GetParam();
    PaintedMaps p(40);
    p.onset(20, kKey, 0.3f, 2.0f);
    if (c.low > 0) p.onset(c.lowFrame, kKey - 12, c.low);
    if (c.high > 0) p.onset(c.highFrame, kKey + 12, c.high);
    // Written even when no neighbour note exists, so that no_neighbours shows a logit of 5 is not
    // enough without any attack at that octave.
    p.logit(21, kKey - 12, c.lowLogit).logit(21, kKey + 12, c.highLogit);

    // The onset cutoff has to lie below A's attack of 0.3, or A would not be found.
    const auto sites = nuvra::c11Sites(p.maps, 0.2, 0.5);
    const nuvra::C11Site* a = nullptr;
    // Looked up by key because the pitch may have changed; keyIndex still names the key the peak
    // was found on.
    for (const auto& s : sites)
        if (s.keyIndex == kKey) a = &s;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pitch, c.pitchOfA);
    EXPECT_EQ(a->onsetFrame, 20); // a moved note keeps its peak
    // A neighbour of 0.95 would need a sum of at least 2.85 at A's pitch, where there is only 0.3.
    for (const auto& s : sites) {
        if (s.keyIndex != kKey) {
            EXPECT_EQ(s.pitch, s.keyIndex + 21) << "the neighbours have no support to move";
        }
    }
}

// When both octaves pass, up wins only with a strictly larger sum: 0.99 against 0.95 gives 73,
// equal sums give 49. The sums are compared only if both pass. With a low logit of 0 the lower
// octave is refused, so 0.95 above is taken despite 0.99 below. An attack of 0.89 falls just short
// of the required 0.9.
INSTANTIATE_TEST_SUITE_P(
    C11Decode, OctaveCheck,
    ::testing::Values(
        OctaveCase{"down", 0.95f, 5, 1, 0, 0, 0, 49},
        OctaveCase{"up", 0, 0, 0, 0.95f, 5, 1, 73},
        OctaveCase{"both_up_has_more", 0.95f, 5, 1, 0.99f, 5, 1, 73},
        OctaveCase{"both_equal_stays_down", 0.95f, 5, 1, 0.95f, 5, 1, 49},
        OctaveCase{"both_down_has_more", 0.99f, 5, 1, 0.95f, 5, 1, 49},
        OctaveCase{"refused_by_logit", 0.95f, 5, 0.4f, 0, 0, 0, 61},
        OctaveCase{"logit_at_threshold_passes", 0.95f, 5, 0.5f, 0, 0, 0, 49},
        OctaveCase{"refused_by_attack_sum", 0.89f, 5, 1, 0, 0, 0, 61},
        OctaveCase{"refused_by_overlap", 0.95f, 19, 1, 0, 0, 0, 61},
        OctaveCase{"touching_is_no_overlap", 0.95f, 18, 1, 0, 0, 0, 49},
        OctaveCase{"up_refused_down_taken", 0.95f, 5, 1, 0.99f, 19, 1, 49},
        OctaveCase{"down_refused_up_taken_with_smaller_sum", 0.99f, 5, 0, 0.95f, 5, 1, 73},
        OctaveCase{"no_neighbours", 0, 0, 5, 0, 0, 5, 61}),
    [](const auto& info) { return info.param.name; });

// The window usually runs from one frame before the start to one after. At frame 0 it is cut to
// frames 0 and 1, so a logit at row 1 supports the move and the same logit at row 2 is not seen.
TEST(C11Decode, OctaveWindowAtFrameZeroIsRowsZeroAndOne) {
    for (int row : {1, 2}) {
        PaintedMaps p(40);
        // The note at frame 10 supplies the attack sum of 0.95 while staying clear of X in time,
        // which leaves the logit row as the only thing that varies.
        p.onset(0, kKey, 0.3f, 2.0f).onset(10, kKey - 12, 0.95f).logit(row, kKey - 12, 1.0f);
        const auto sites = nuvra::c11Sites(p.maps, 0.2, 0.5);
        ASSERT_EQ(sites.size(), 2u);
        EXPECT_EQ(sites[0].keyIndex, kKey);
        EXPECT_EQ(sites[0].pitch, row == 1 ? 49 : 61) << "logit row " << row;
    }
}

TEST(C11Decode, OctaveSumsReadTheAttackAtTheStartFrame) {
    // Y peaks at frame 5; an offset of -0.6 puts its start at frame 4.4, so
    // the sums take Y's attack from frame 4 (nothing there), not from its peak.
    for (float offset : {0.0f, -0.6f}) {
        PaintedMaps p(40);
        p.onset(20, kKey, 0.3f, 2.0f).onset(5, kKey - 12, 0.95f).offset(5, kKey - 12, offset);
        p.logit(21, kKey - 12, 1.0f);
        const auto sites = nuvra::c11Sites(p.maps, 0.2, 0.5);
        ASSERT_EQ(sites.size(), 2u);
        // The key tells the two sites apart, since in both rounds they end up with equal pitches
        // or changed ones.
        EXPECT_EQ(sites[0].keyIndex, kKey - 12);
        EXPECT_EQ(sites[1].keyIndex, kKey);
        if (offset == 0.0f) {
            EXPECT_EQ(sites[1].pitch, 49) << "Y's attack supports the octave below";
            EXPECT_EQ(sites[0].pitch, 49);
        } else {
            EXPECT_EQ(sites[1].pitch, 61) << "frame 4 holds no attack of Y: A stays";
            // Y's own sum is 0 here, so the demand falls to three times a floor of 1e-9, which A's
            // 0.3 easily meets.
            EXPECT_EQ(sites[0].pitch, 61) << "with a sum of 0, Y moves up onto A's octave";
        }
    }
}

TEST(C11Decode, OctaveDecisionsReadTheInputPitches) {
    // X (key 40) moves down onto 49 thanks to Y (key 28, frame 5). W (key 16)
    // overlaps X in time and moves up onto 49 too: only Y counts as a note of
    // pitch 49, and Y is far away.
    PaintedMaps p(40);
    // Each mover has a sum of 0.3 and finds 0.95 at key 28. If decisions read pitches already
    // moved, the second of W and X would meet the first on 49 and stay where it was.
    p.onset(20, 40, 0.3f, 2.0f).onset(5, 28, 0.95f).onset(20, 16, 0.3f, 2.0f);
    p.logit(21, 28, 1.0f);
    const auto notes = nuvra::c11Decode(p.maps, 0.2, 0.5);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].pitch, 49); // Y
    EXPECT_EQ(notes[1].pitch, 49); // W, at X's start
    EXPECT_EQ(notes[2].pitch, 49); // X
    // Two notes with the same pitch and start both remain: the decoder does not merge them.
    EXPECT_EQ(notes[1].start, notes[2].start);
}

// ---- order and sites ---------------------------------------------------------------

TEST(C11Decode, DecodeOrdersByPitchBeforeEndAndSitesByEnd) {
    // Both notes start at frame 10, so only the tie-break differs: c11Decode puts the lower pitch
    // first although it ends later, and c11Sites puts the earlier end first.
    PaintedMaps p(30);
    p.onset(10, 40, 0.9f).held(40, 11, 20, 1.0f); // pitch 61, long
    p.onset(10, 50, 0.9f);                         // pitch 71, short
    const auto notes = nuvra::c11Decode(p.maps, 0.6, 0.5);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].pitch, 61);
    EXPECT_EQ(notes[0].end, 20 * 256 / 22050.0);
    EXPECT_EQ(notes[1].pitch, 71);
    EXPECT_EQ(notes[1].end, 12 * 256 / 22050.0);

    const auto sites = nuvra::c11Sites(p.maps, 0.6, 0.5);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].pitch, 71);
    EXPECT_EQ(sites[1].pitch, 61);
    // 2560 / 22050 s is 116.1 ms and rounds to 116. Dividing a whole number of milliseconds by
    // 1000 gives the same double as the literal, so exact comparison holds.
    EXPECT_EQ(sites[0].start, 0.116);
    EXPECT_EQ(sites[0].end, 0.139);
    EXPECT_EQ(sites[1].end, 0.232);
}

TEST(C11Decode, SitesAreOrderedByStartAcrossKeys) {
    PaintedMaps p(30);
    // Painted neither in time order nor in key order, so only a sort by start gives 70, 10, 30.
    p.onset(12, 30, 0.9f).onset(4, 70, 0.9f).onset(8, 10, 0.9f);
    const auto sites = nuvra::c11Sites(p.maps, 0.6, 0.5);
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].keyIndex, 70);
    EXPECT_EQ(sites[1].keyIndex, 10);
    EXPECT_EQ(sites[2].keyIndex, 30);
    EXPECT_EQ(sites[0].onsetFrame, 4);
}

struct SiteCase {
    std::string name;
    int onset;
    float offset;
    std::int64_t samples;
    double start;
    double end;
};

class SiteRounding : public ::testing::TestWithParam<SiteCase> {};

// Start and end are rounded to whole milliseconds separately, and the end is then kept at least 1
// ms after the start. A start at 8.82 samples rounds to 0 ms; an end at 10 samples (0.45 ms) also
// rounds to 0 and is raised to 1. At onset 1, 256 samples are 11.6 ms and become 12, and 768
// samples are 34.8 ms and become 35.
TEST_P(SiteRounding, OnTheMillisecondGrid) {
    const SiteCase& c = GetParam();
    PaintedMaps p(12, c.samples);
    p.onset(c.onset, kKey, 0.9f).offset(c.onset, kKey, c.offset);
    const auto sites = nuvra::c11Sites(p.maps, 0.6, 0.5);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].start, c.start);
    EXPECT_EQ(sites[0].end, c.end);
    EXPECT_EQ(sites[0].keyIndex, kKey);
    EXPECT_EQ(sites[0].pitch, kKey + 21);
}

// 8.82 samples is 0.4 ms.
INSTANTIATE_TEST_SUITE_P(
    C11Decode, SiteRounding,
    ::testing::Values(SiteCase{"sub_millisecond_note_gets_one_ms", 0, 8.82f / 256, 13, 0.0, 0.001},
                      SiteCase{"equal_rounded_times_get_one_ms", 0, 8.82f / 256, 10, 0.0, 0.001},
                      SiteCase{"rounds_down", 10, 0, 3072, 0.116, 0.139},
                      SiteCase{"rounds_up", 1, 0, 3072, 0.012, 0.035}),
    [](const auto& info) { return info.param.name; });

// ---- map sizes --------------------------------------------------------------------

struct SizeCase {
    std::string name;
    // Changes maps that were valid until then, so each case breaks just the size it names.
    std::function<void(C11Maps&)> spoil;
};

class MapSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MapSize, Throws) {
    PaintedMaps p(3);
    p.onset(1, kKey, 0.9f);
    GetParam().spoil(p.maps);
    // Both entry points must give this same text, which names c11Decode even when c11Sites throws.
    // As a std::string it makes the comparison one of text, not of pointers.
    const std::string message = "nuvra::c11Decode: map size does not match frames";
    try {
        nuvra::c11Decode(p.maps, 0.6, 0.5);
        ADD_FAILURE() << "c11Decode accepted the maps";
    } catch (const nuvra::Error& e) {
        EXPECT_EQ(e.what(), message);
    }
    try {
        nuvra::c11Sites(p.maps, 0.6, 0.5);
        ADD_FAILURE() << "c11Sites accepted the maps";
    } catch (const nuvra::Error& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Three frames need 3 * 88 = 264 values in a map, so one value more or less is enough to be
// refused.
INSTANTIATE_TEST_SUITE_P(
    C11Decode, MapSize,
    ::testing::Values(
        SizeCase{"negative_frames", [](C11Maps& m) {
                     // Starts from empty maps so that the negative count is the only thing wrong.
                     m = C11Maps{};
                     m.frames = -1;
                 }},
        SizeCase{"attack_too_long", [](C11Maps& m) { m.attack.push_back(0); }},
        SizeCase{"held_too_short", [](C11Maps& m) { m.held.pop_back(); }},
        SizeCase{"end_too_long", [](C11Maps& m) { m.end.push_back(0); }},
        SizeCase{"offset_too_long", [](C11Maps& m) { m.offset.push_back(0); }},
        SizeCase{"logit_too_long", [](C11Maps& m) { m.attackLogit.push_back(0); }},
        SizeCase{"frames_without_maps", [](C11Maps& m) {
                     // Two frames would need 176 values in each map, and here there are none.
                     m = C11Maps{};
                     m.frames = 2;
                 }}),
    [](const auto& info) { return info.param.name; });

// Empty maps agree with a count of zero, so this is no size error. The cutoffs of 0 and the 1000
// samples rule out thresholds or clipping as the reason for the empty result.
TEST(C11Decode, ZeroFramesGiveNothing) {
    C11Maps m;
    m.samples = 1000;
    EXPECT_TRUE(nuvra::c11Decode(m, 0.0, 0.0).empty());
    EXPECT_TRUE(nuvra::c11Sites(m, 0.0, 0.0).empty());
}

// ---- against the plain algorithm -------------------------------------------------

// The decoder spelled out without its shortcuts: suppression against a list of
// accepted frames, the octave check's overlap test over the whole input list.
std::vector<nuvra::C11Site> plainSites(const C11Maps& m, double onsetCutoff, double heldCutoff) {
    using nuvra::detail::DecodedNote;
    const int F = m.frames;
    // The cutoffs are narrowed to float first, so comparisons with map values are made in single
    // precision.
    const float c = float(onsetCutoff), h = float(heldCutoff);
    // Stands in for the frame before the first and after the last, so a border frame can be a
    // peak.
    const float minusInf = -kInf;
    auto at = [](const std::vector<float>& v, int f, int k) { return v[std::size_t(f) * 88 + std::size_t(k)]; };
    struct Peak {
        float logit;
        int frame, key;
    };
    std::vector<Peak> peaks;
    for (int i = 0; i < F; ++i)
        for (int k = 0; k < 88; ++k) {
            const float a = at(m.attack, i, k);
            const float p = i > 0 ? at(m.attack, i - 1, k) : minusInf;
            const float n = i + 1 < F ? at(m.attack, i + 1, k) : minusInf;
            if (a >= c && a > p && a >= n) peaks.push_back({at(m.attackLogit, i, k), i, k});
        }
    // With a NaN logit neither test holds and the frame decides. The random maps put no NaN into
    // the logits, so this order is total there.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) {
        if (x.logit > y.logit) return true;
        if (y.logit > x.logit) return false;
        return x.frame != y.frame ? x.frame < y.frame : x.key < y.key;
    });
    std::vector<std::vector<int>> onsets(88);
    // Strongest first: a peak is kept unless a stronger one already accepted on its key is at most
    // three frames away. A dropped peak suppresses nothing.
    for (const Peak& pk : peaks) {
        auto& list = onsets[std::size_t(pk.key)];
        if (std::none_of(list.begin(), list.end(), [&](int f) { return std::abs(f - pk.frame) <= 3; }))
            list.push_back(pk.frame);
    }
    auto before = [](const DecodedNote& a, const DecodedNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.pitch != b.pitch) return a.pitch < b.pitch;
        return a.end < b.end;
    };
    std::vector<DecodedNote> notes;
    for (int k = 0; k < 88; ++k) {
        auto& list = onsets[std::size_t(k)];
        // Acceptance ran by logit, but tracking needs frame order because the next onset limits
        // the note.
        std::sort(list.begin(), list.end());
        for (std::size_t o = 0; o < list.size(); ++o) {
            const int s = list[o], L = o + 1 < list.size() ? list[o + 1] : F;
            int T = L;
            // Takes the first low frame whose successor is also low or lies at the limit L;
            // without one, T stays at L.
            for (int j = s + 1; j < L && T == L; ++j)
                if (at(m.held, j, k) < h && (j + 1 >= L || at(m.held, j + 1, k) < h)) T = j;
            int E = T;
            // Only the first end peak that is not excused counts. The test is >= towards the frame
            // before and > towards the one after, so a plateau ends at its last frame, the reverse
            // of the onset rule.
            for (int x = s + 1; x < T && E == T; ++x) {
                const float e = at(m.end, x, k);
                const float next = x + 1 == F ? minusInf : at(m.end, x + 1, k);
                const bool held = x <= s + 6 && x + 2 < F && at(m.held, x + 1, k) >= 0.65f &&
                                  at(m.held, x + 2, k) >= 0.65f;
                if (e >= 0.5f && e >= at(m.end, x - 1, k) && e > next && !held) E = x;
            }
            double u = (double(at(m.offset, s, k)) + s) * 256;
            u = std::isnan(u) ? 0.0 : std::max(0.0, u);
            const double v = std::min(std::max(E * 256.0, u + 512), double(m.samples));
            if (u < v) notes.push_back({k + 21, s, k, u / 22050, v / 22050});
        }
    }
    // The sums below are added up in this order, and the order of floating-point additions can
    // change their last bit.
    std::sort(notes.begin(), notes.end(), before);
    std::vector<int> frame(notes.size());
    double sums[88] = {};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // The attack is read at the shifted start, not at the peak. 0.00390625 is 1/256, and the
        // clamp keeps a start pushed past the map inside it.
        frame[i] = int(std::clamp(std::rint(notes[i].start * 22050 * 0.00390625), 0.0, F - 1.0));
        sums[notes[i].pitch - 21] += at(m.attack, frame[i], notes[i].pitch - 21);
    }
    // Decisions read notes and write moved, so the outcome does not depend on which note is
    // decided first.
    std::vector<DecodedNote> moved = notes;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const int P = notes[i].pitch, K = P - 21, lo = std::max(frame[i], 1) - 1, hi = std::min(frame[i] + 2, F);
        auto rowMax = [&](int k) {
            float r = at(m.attackLogit, lo, k);
            for (int q = lo + 1; q < hi; ++q) r = std::max(r, at(m.attackLogit, q, k));
            return r;
        };
        const float t = rowMax(K) - 1.5f;
        auto passes = [&](int cand) {
            for (const auto& o : notes)
                if (o.pitch == cand && o.start < notes[i].end && o.end > notes[i].start) return false;
            // Refusals are worded as "greater than", so a NaN at the candidate does not refuse.
            // The floor of 1e-9 still demands 3e-9, which keeps a note with a sum of 0 from moving
            // to an octave whose sum is also 0.
            return !(t > rowMax(cand - 21)) && !(3 * std::max(1e-9, sums[K]) > sums[cand - 21]);
        };
        // The range test must come first: below pitch 21 or above 108 the key index would leave
        // the maps and sums.
        const bool down = P - 12 >= 21 && passes(P - 12);
        int chosen = down ? P - 12 : P;
        if (P + 12 <= 108 && passes(P + 12) && (!down || sums[K + 12] > sums[K - 12])) chosen = P + 12;
        moved[i].pitch = chosen;
    }
    std::vector<nuvra::C11Site> sites;
    for (const auto& d : moved) {
        const double s = std::rint(1000 * d.start), e = std::rint(1000 * d.end);
        sites.push_back({s / 1000, (e > s + 1 ? e : s + 1) / 1000, d.pitch, d.onsetFrame, d.keyIndex});
    }
    // Onset frame and key together are unique to a site, so ties are fully resolved and the two
    // results can be compared index by index.
    std::sort(sites.begin(), sites.end(), [](const nuvra::C11Site& a, const nuvra::C11Site& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        if (a.pitch != b.pitch) return a.pitch < b.pitch;
        return a.onsetFrame != b.onsetFrame ? a.onsetFrame < b.onsetFrame : a.keyIndex < b.keyIndex;
    });
    return sites;
}

// Random maps with ties, close peaks on one key, octave neighbours and NaNs.
TEST(C11Decode, MatchesThePlainAlgorithmOnRandomMaps) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::size_t sites = 0, moved = 0;
    for (int round = 0; round < 300; ++round) {
        PaintedMaps p(1 + int(rng() % 80));
        // Cuts up to 699 samples, nearly three frames, so that late notes are clipped or dropped.
        p.maps.samples = std::max<std::int64_t>(0, p.maps.samples - std::int64_t(rng() % 700));
        // Periods of two and three combine, so both sparse and dense maps occur with and without
        // NaNs.
        const bool sparse = round % 2 == 0, nans = round % 3 == 0;
        for (std::size_t i = 0; i < p.maps.attack.size(); ++i) {
            const float a = unit(rng);
            // Dense attacks are rounded to eighths to create plateaus and equal neighbours; sparse
            // ones leave isolated peaks of 0.3 to 1 among zeros. The rounding of the other maps
            // likewise produces ties and exact threshold hits such as an end of 0.5.
            p.maps.attack[i] = sparse ? (rng() % 30 == 0 ? 0.3f + 0.7f * a : 0.0f) : std::round(a * 8) / 8;
            p.maps.held[i] = std::round(unit(rng) * 10) / 10;
            p.maps.end[i] = std::round(unit(rng) * 6) / 6;
            p.maps.offset[i] = rng() % 4 == 0 ? std::round(unit(rng) * 8 - 4) : unit(rng) - 0.5f;
            p.maps.attackLogit[i] = rng() % 3 == 0 ? std::round(unit(rng) * 4) : unit(rng) * 6 - 3;
            if (nans && rng() % 100 == 0) p.maps.attack[i] = kNaN;
            if (nans && rng() % 100 == 0) p.maps.held[i] = kNaN;
            if (nans && rng() % 100 == 0) p.maps.end[i] = kNaN;
            if (nans && rng() % 100 == 0) p.maps.offset[i] = kNaN;
        }
        const double onset = 0.2 + 0.7 * unit(rng), held = 0.9 * unit(rng);
        const auto got = nuvra::c11Sites(p.maps, onset, held);
        const auto want = plainSites(p.maps, onset, held);
        // Stops at the first mismatch, because the loop below indexes both lists by the size of
        // one.
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].start, want[i].start) << "round " << round << " site " << i;
            ASSERT_EQ(got[i].end, want[i].end) << "round " << round << " site " << i;
            ASSERT_EQ(got[i].pitch, want[i].pitch) << "round " << round << " site " << i;
            ASSERT_EQ(got[i].onsetFrame, want[i].onsetFrame) << "round " << round << " site " << i;
            ASSERT_EQ(got[i].keyIndex, want[i].keyIndex) << "round " << round << " site " << i;
            // Counts the sites whose pitch no longer matches their key, that is, those the octave
            // check moved.
            moved += got[i].pitch != got[i].keyIndex + 21;
        }
        sites += got.size();
    }
    // The maps must reach the octave check's moves, not only plain notes.
    EXPECT_GT(sites, 10000u);
    EXPECT_GT(moved, 200u);
}

} // namespace
