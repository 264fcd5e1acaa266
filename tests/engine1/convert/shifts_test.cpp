/*
 * Tests the level comparison inside single notes, the base shift and the home shift on synthetic
 * tones. The first part goes from the windows of a note to its level difference and on to the
 * median rule; shiftBase then runs on tones whose level rises between those windows. shiftHome
 * works on real analyses, with fixture forests that judge a list by its onset times, so the timing
 * of the notes decides which test confirms. A counting cancel callback shows how many re-analyses
 * took place, and the last two tests stop shiftHome at its first re-analysis.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine1/convert/shifts.h"

namespace {

namespace fs = std::filesystem;
using nuvra::engine1::Acoustic;
using nuvra::engine1::Note;
using nuvra::engine1::Observation;
using nuvra::engine1::detail::ConvertState;
using Notes = std::vector<Note>;
namespace d = nuvra::engine1::detail;

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "convert_shifts";
const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";

// Adds a tone of equal partials 1..partials (every `step`-th) from start to
// end, `gain` times louder from sample `louderFrom` on.
void addTone(std::vector<short>& out, int pitch, double start, double end, double level, int partials = 4,
             int step = 1, double gain = 1.0, std::size_t louderFrom = SIZE_MAX) {
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    // The end of the buffer cuts the tone off, so a tone may run past it. The start has to be 0 or
    // later for the cast to an unsigned index.
    for (std::size_t i = static_cast<std::size_t>(start * 22050); i < static_cast<std::size_t>(end * 22050) && i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 22050.0 - start;
        double v = 0.0;
        for (int h = 1; h <= partials; h += step) v += std::sin(2.0 * M_PI * f0 * h * t);
        // 5 ms ramps: no click that every key would hear as an onset.
        const double ramp = std::min({1.0, t / 0.005, (end - start - t) / 0.005});
        // Adding to the sample already there lets tones mix, but the sum has to fit a short. The
        // loudest mix here, two tones of level 3000 with four partials each, stays within 24000.
        out[i] = static_cast<short>(std::lround(out[i] + level * ramp * (i >= louderFrom ? gain : 1.0) * v));
    }
}

struct Phase {
    std::vector<short> samples;
    Observation observation;
    ConvertState state{samples, observation, {}};
};

// ---- spectral test -------------------------------------------------------

TEST(SpectralTest, WindowsOfANote) {
    struct Case {
        Note note;
        std::size_t samples;
        std::int32_t a, b, half, win, d, early, late;
    };
    // The windows lie mirrored in a..b: d = (half - win) / 2, early = a + d and late = b - d -
    // win. In the first row d = (8269 - 2048) / 2 = 3110 and late = 16538 - 3110 - 2048 = 11380.
    // In the last row half is 512, which just holds a window of 512.
    const Case cases[] = {
        {{0.0, 1.0, 60}, 20000, 0, 16538, 8269, 2048, 3110, 3110, 11380},    // rint(16537.5) = 16538
        {{0.0, 2.0, 60}, 20000, 0, 16538, 8269, 2048, 3110, 3110, 11380},    // 0.75 s at most
        {{-0.1, 0.5, 60}, 20000, 0, 11025, 5512, 2048, 1732, 1732, 7245},    // a start before 0 counts from 0
        {{0.0, 1.0, 60}, 10000, 0, 10000, 5000, 2048, 1476, 1476, 6476},     // clipped by the samples
        {{1.0, 1.0465, 60}, 40000, 22050, 23075, 512, 512, 0, 22050, 22563}, // 1025 samples: the shortest kind
    };
    for (const Case& c : cases) {
        const auto w = d::spectralWindows(c.note, c.samples);
        ASSERT_TRUE(w) << c.note.start << " " << c.note.end;
        EXPECT_EQ(w->a, c.a);
        EXPECT_EQ(w->b, c.b);
        EXPECT_EQ(w->half, c.half);
        EXPECT_EQ(w->win, c.win);
        EXPECT_EQ(w->d, c.d);
        EXPECT_EQ(w->early, c.early);
        EXPECT_EQ(w->late, c.late);
    }
    // Half of 1023 samples is 511, one too few for the shortest window.
    EXPECT_FALSE(d::spectralWindows({1.0, 1.0464, 60}, 40000));  // 1023 samples
    EXPECT_FALSE(d::spectralWindows({0.0, 1.0, 60}, 1000));
}

TEST(SpectralTest, LevelDifferenceOfTheOddHarmonics) {
    // Note 0..1 s: early window 3110..5157, late 11380..13427; the tone is
    // x dB louder from sample 8269 on.
    for (double x : {-6.0, 0.0, 3.0, 6.0}) {
        std::vector<short> s(20000, 0);
        // The step falls in the gap between the windows, so each of them sees one steady level. A
        // rise of 6 dB is a factor of about 2.
        addTone(s, 60, 0.0, 1.0, 1500.0, 4, 1, std::pow(10.0, x / 20.0), 8269);
        d::PlanCache plans;
        const auto diff = d::levelDifference({{0.0, 1.0, 60}}, 0, s, plans);
        ASSERT_TRUE(diff) << x;
        EXPECT_NEAR(*diff, x, 0.02);
    }
}

TEST(SpectralTest, UnusableNotes) {
    struct Case {
        const char* what;
        Notes stream0;  // the tested note first
        int partials, step;
        bool usable;
    };
    // Another note spoils the test if it has the same pitch or lies whole octaves away and sounds
    // during the note; a fifth does not. Four times f0 is about 9956 Hz for pitch 99 and 10548 Hz
    // for pitch 100. Periods are counted in a window of 2048 samples: 32.7 Hz * 2048 / 22050 =
    // 3.04.
    const Case cases[] = {
        {"a plain tone", {{0.0, 1.0, 60}}, 4, 1, true},
        {"odd harmonics only", {{0.0, 1.0, 60}}, 4, 2, false},
        {"an octave up sounding during it", {{0.0, 1.0, 60}, {0.5, 1.5, 72}}, 4, 1, false},
        {"the same pitch sounding during it", {{0.0, 1.0, 60}, {0.9, 1.5, 60}}, 4, 1, false},
        {"two octaves down, ended before", {{0.0, 1.0, 60}, {-1.0, 0.0, 36}}, 4, 1, true},
        {"a fifth up sounding during it", {{0.0, 1.0, 60}, {0.5, 1.5, 67}}, 4, 1, true},
        {"pitch 99", {{0.0, 1.0, 99}}, 2, 1, true},
        {"pitch 100: 4 f0 above the band", {{0.0, 1.0, 100}}, 2, 1, false},
        {"pitch 24: 3.04 periods", {{0.0, 1.0, 24}}, 4, 1, true},
        {"pitch 21: 2.55 periods", {{0.0, 1.0, 21}}, 4, 1, false},
        {"too short", {{0.0, 0.046, 60}}, 4, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<short> s(30000, 0);
        // Only the tested note is sounded, so rows with a second note are decided by the list. The
        // tone lasts 1 s in each row, so "too short" fails on the note's own 0.046 s, about 1014
        // samples.
        addTone(s, c.stream0[0].pitch, 0.0, 1.0, 1500.0, c.partials, c.step);
        d::PlanCache plans;
        EXPECT_EQ(d::levelDifference(c.stream0, 0, s, plans).has_value(), c.usable) << c.what;
    }
}

TEST(SpectralTest, MedianRule) {
    struct Case {
        std::vector<double> differences;
        std::int32_t add;
    };
    // It takes at least four differences and a median of 3 or more to add 12. The first row
    // arrives unsorted; in order it is 2, 3, 3.5, 10. The row with 2.95 in the middle has a mean
    // of about 4.57, so two large values cannot force the shift.
    const Case cases[] = {
        {{10.0, 2.0, 3.5, 3.0}, 12},      // median 3.25
        {{3.0, 3.0, 3.0, 3.0}, 12},       // the threshold holds
        {{2.99, 2.99, 2.99, 2.99}, 0},
        {{9.0, 9.0, 9.0}, 0},             // three differences never shift
        {{-1.0, 2.9, 3.1, 9.0, 9.0}, 12}, // odd count: the middle value
        {{-1.0, 2.9, 2.95, 9.0, 9.0}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(d::medianAddition(c.differences), c.add) << c.differences.size();
}

// ---- base shift ----------------------------------------------------------

// Eight stream-0 notes, one every 2 s, as harmonic tones that rise by
// `rise` dB in the middle of each note.
struct UpCase {
    std::vector<short> samples;
    Notes stream0;
};
UpCase risingTones(double rise) {
    UpCase u;
    // Sized before the loop because spectralWindows clips to the sample count it is given. The
    // last note ends at 15 s, inside the 17 s, so each w below holds a value.
    u.samples.assign(static_cast<std::size_t>(17 * 22050), 0);
    for (int i = 0; i < 8; ++i) {
        const Note n{2.0 * i, 2.0 * i + 1.0, i % 2 ? 64 : 57};
        u.stream0.push_back(n);
        const auto w = d::spectralWindows(n, u.samples.size());
        // The rise comes at a + half, 0.375 s into the note rather than at 0.5 s, since the
        // windows cover at most the first 0.75 s.
        addTone(u.samples, n.pitch, n.start, n.end, 1500.0, 4, 1, std::pow(10.0, rise / 20.0),
                static_cast<std::size_t>(w->a + w->half));
    }
    return u;
}

TEST(BaseShift, GatesAndTests) {
    const Notes raw{{1.0, 1.5, 60}, {2.0, 2.5, 62}};
    const UpCase rising = risingTones(6.0), steady = risingTones(0.0);
    Notes wideUp = rising.stream0;
    for (Note& n : wideUp) n.pitch += 12;
    // Silence has no rise to measure, so the +12 in the first row rests on the wide evidence
    // alone.
    const std::vector<short> silence(rising.samples.size(), 0);
    struct Case {
        const char* what;
        std::int32_t linkShift;
        Notes trimmed;
        bool wide;
        std::set<int> up;
        const std::vector<short>* samples;
        std::int32_t add;
    };
    const Notes four = Notes(rising.stream0.begin(), rising.stream0.begin() + 4);
    Notes withHigh = four;
    // 97 + 12 = 109 lies above the top key, 108, and 8 + 12 = 20 below the lowest, 21. One such
    // trimmed note blocks the shift for all.
    withHigh[3].pitch = 97;
    Notes withLow = four;
    withLow[0].pitch = 8;
    // The up sets hold indices into stream 0: {0, 1, 6, 7} has two in each half of eight. Four in
    // one half, or three in all, add nothing even where the tones rise. A link shift already made
    // rules out both kinds of evidence.
    const Case cases[] = {
        {"wide evidence, silent audio", 0, four, true, {}, &silence, 12},
        {"wide evidence after a link shift", 12, four, true, {}, &silence, 0},
        {"wide evidence, three trimmed notes", 0, Notes(four.begin(), four.begin() + 3), true, {}, &silence, 0},
        {"wide evidence, a trimmed pitch of 97", 0, withHigh, true, {}, &silence, 0},
        {"wide evidence, a trimmed pitch of 8", 0, withLow, true, {}, &silence, 0},
        {"rising tones in both halves", 0, four, false, {0, 1, 6, 7}, &rising.samples, 12},
        {"steady tones in both halves", 0, four, false, {0, 1, 6, 7}, &steady.samples, 0},
        {"rising tones in the first half only", 0, four, false, {0, 1, 2, 3}, &rising.samples, 0},
        {"three rising tones", 0, four, false, {0, 1, 7}, &rising.samples, 0},
        {"up evidence after a link shift", -12, four, false, {0, 1, 6, 7}, &rising.samples, 0},
    };
    for (const Case& c : cases) {
        Observation o;
        ConvertState state(*c.samples, o, {});
        state.result.linkShift = c.linkShift;
        state.result.raw = raw;
        state.result.stream[0] = rising.stream0;
        if (c.wide) state.result.stream[7] = wideUp;
        state.trimmedLink = c.trimmed;
        state.upEvidence = c.up;
        d::shiftBase(state);
        EXPECT_EQ(state.result.baseShift, c.linkShift + c.add) << c.what;
        // baseShift counts the link shift too, but the list is raw moved by the added part alone,
        // so after a link shift of 12 it still equals raw.
        Notes expected = raw;
        for (Note& n : expected) n.pitch += c.add;
        EXPECT_EQ(state.baseList, expected) << c.what;
    }
}

// ---- home shift ----------------------------------------------------------

// One tone every 0.9 s from 0.5 s; the kit finds sites at each onset, and the
// fixture forests read the mean onset frame of a list's sites: for eight
// notes the first half 159, the second 469, the odd notes 353; list +2 280,
// list +4 249.
std::vector<short> tones(std::size_t count) {
    // The eighth tone ends at 0.5 + 0.9 * 7 + 0.5 = 7.3 s, inside the buffer. The first four
    // starts average 1.85 s, which is frame 159 at about 86 frames a second.
    std::vector<short> s(static_cast<std::size_t>(7.9 * 22050), 0);
    for (std::size_t i = 0; i < count; ++i) {
        const double start = 0.5 + 0.9 * static_cast<double>(i);
        addTone(s, 60, start, start + 0.5, 3000.0);
    }
    return s;
}

Notes played(const std::vector<int>& pitches) {
    Notes notes;
    for (std::size_t i = 0; i < pitches.size(); ++i) {
        // The timing must stay the same as in tones, or the notes would miss the onsets where the
        // analysis finds sites.
        const double start = 0.5 + 0.9 * static_cast<double>(i);
        notes.push_back({start, start + 0.5, pitches[i]});
    }
    return notes;
}

struct HomeRun {
    std::int32_t homeShift;
    int cancelCalls;
};

HomeRun runHome(Acoustic& acoustic, const std::vector<int>& pitches, const std::string& forest,
                std::int32_t applied = 12, int lowestBase = 40) {
    std::vector<short> s = tones(pitches.size());
    // A listed note outside pitch class C gets a tone of its own class beside
    // the C, so the observation holds a site for it at the same onset.
    for (std::size_t i = 0; i < pitches.size(); ++i) {
        if (pitches[i] % 12 == 0) continue;
        const double start = 0.5 + 0.9 * static_cast<double>(i);
        // 95 is in class 11 and gets a tone at 59; 93 is in class 9 and gets one at 57. This has
        // to happen before the analysis below, which the sites come from.
        addTone(s, 48 + pitches[i] % 12, start, start + 0.5, 3000.0);
    }
    const Observation o = acoustic.analyse(s, false, true, {}, {});
    int calls = 0;
    // The callback returns false so that the work goes on, and its count stands for re-analyses, 4
    // calls to each.
    ConvertState state(s, o, kFixtures / ("time-" + forest), &acoustic, [&] {
        ++calls;
        return false;
    });
    state.candidates[0] = played(pitches);
    state.appliedShift = applied;
    state.result.baseShift = 12;
    // The first note is there for the gate on the lowest base note; the other three lie well above
    // its limit of 33.
    state.baseList = {{0.5, 1.0, lowestBase}, {1.4, 1.9, 72}, {2.3, 2.8, 60}, {3.2, 3.7, 120}};
    d::shiftHome(state);
    return {state.result.homeShift, calls};
}

TEST(HomeShift, RegisterTestsAndReanalyses) {
    // Each re-analysis of this one-tile part tests cancellation 4 times.
    const std::vector<int> melody{48, 60, 48, 60, 48, 60, 48, 60};
    struct Case {
        const char* what;
        std::vector<int> pitches;
        const char* forest;
        std::int32_t homeShift;
        int calls;
    };
    // A refused test gives -12, which takes back the applied +12; 0 keeps it. Testing stops at the
    // first refusal, so 4 calls mean that list +4 was not analysed after list +2. A list with too
    // few notes also ends the testing, but with 0.
    const Case cases[] = {
        {"the upper half confirms", melody, "none", 0, 0},
        {"list +2 confirms, list +4 does not", melody, "upper-plus4", -12, 8},
        {"both lists confirm", melody, "upper", 0, 8},
        {"list +2 does not confirm", melody, "upper-plus2", -12, 4},
        {"the first half does not confirm", melody, "first", -12, 0},
        // Seven notes: the first half (notes 0..2, frame 121) is not tested.
        {"seven notes", {48, 60, 48, 60, 48, 60, 48}, "seven-first", 0, 0},
        // The upper half is the last 60 and the 95s (frame 237). Notes above 94
        // leave list +2 (and so list +4) with 5 of 8 notes, fewer than 6.
        {"too few notes for list +2", {95, 95, 95, 60, 48, 60, 48, 60}, "early-upper", 0, 0},
        // Notes at 93 stay in list +2 only.
        {"too few notes for list +4", {93, 93, 93, 60, 48, 60, 48, 60}, "early-upper", 0, 4},
    };
    Acoustic acoustic(kKit, 2);
    for (const Case& c : cases) {
        const HomeRun run = runHome(acoustic, c.pitches, c.forest);
        EXPECT_EQ(run.homeShift, c.homeShift) << c.what;
        EXPECT_EQ(run.cancelCalls, c.calls) << c.what;
    }
}

TEST(HomeShift, Gate) {
    const std::vector<int> melody{48, 60, 48, 60, 48, 60, 48, 60};
    Acoustic acoustic(kKit, 2);
    // This forest gives -12 without a re-analysis once the gate is open, so each 0 below comes
    // from the gate itself. 33 - 12 = 21 is the lowest key, and 32 would fall off.
    EXPECT_EQ(runHome(acoustic, melody, "first", 12, 33).homeShift, -12);
    EXPECT_EQ(runHome(acoustic, melody, "first", 0, 33).homeShift, 0);   // no applied +12
    EXPECT_EQ(runHome(acoustic, melody, "first", 24, 33).homeShift, 0);
    EXPECT_EQ(runHome(acoustic, melody, "first", 12, 32).homeShift, 0);  // a base note below 33
}

TEST(HomeShift, CancelledReanalysisEndsThePhase) {
    Acoustic acoustic(kKit, 2);
    const std::vector<short> s = tones(8);
    const Observation o = acoustic.analyse(s, false, true, {}, {});
    // This forest confirms both halves, so the run gets as far as re-analysing list +2, where the
    // callback's true ends it.
    ConvertState state(s, o, kFixtures / "time-upper", &acoustic, [] { return true; });
    state.candidates[0] = played({48, 60, 48, 60, 48, 60, 48, 60});
    state.appliedShift = 12;
    state.result.baseShift = 12;
    state.baseList = state.candidates[0];
    try {
        d::shiftHome(state);
        // Needed because the message is checked in the catch block: without this line a run that
        // throws nothing would pass.
        FAIL() << "no exception";
    } catch (const nuvra::Error& e) {
        EXPECT_STREQ(e.what(), "analysis cancelled");
    }
}

TEST(HomeShift, ReanalysisWithoutAnObserverIsRefused) {
    Acoustic acoustic(kKit, 2);
    const std::vector<short> s = tones(8);
    const Observation o = acoustic.analyse(s, false, true, {}, {});
    // The state gets no Acoustic, although one made the observation. The halves are confirmed from
    // that observation, and the exception comes when list +2 calls for a new analysis.
    ConvertState state(s, o, kFixtures / "time-upper");
    state.candidates[0] = played({48, 60, 48, 60, 48, 60, 48, 60});
    state.appliedShift = 12;
    state.result.baseShift = 12;
    state.baseList = state.candidates[0];
    EXPECT_THROW(d::shiftHome(state), std::invalid_argument);
}

} // namespace
