/*
 * Checks how notes are judged by their rhythm and surroundings, and how doubtful ones are then
 * removed, deleted or restored. Starts are grouped into onsets, the group times give the phase
 * values, and map readings and neighbouring notes fill one row of values for each note. The
 * clean-up stores those rows in the conversion state and thins the selection; the deletion reads
 * them back and rebuilds the selection and the restore list from the candidate notes. Rows, sites
 * and candidates are matched by index, so their order has to agree. Random note lists are also
 * compared with a slow, plain scan.
 */
#include "engine1/convert/pulse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "engine1/acoustic/decode.h"
#include "tests/engine1/convert/votes_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using detail::onsetGroups;
using detail::phaseValues;
using detail::pulseRows;
using test::Bench;

// One frame is 256 samples at 22050 Hz, about 86.13 frames a second, rounded to the nearest: 1.0 s
// falls on frame 86 and 0.232 s (19.98) on frame 20.
int frameOfTime(double s) { return static_cast<int>(std::rint(s * 22050 / 256)); }

// Sites that match notes one to one, at the onset frame of each start and the note's own key.
std::vector<C11Site> sitesFor(const std::vector<Note>& notes) {
    // Site i belongs to note i, the pairing that pulseRows relies on. The key index counts from
    // the lowest pitch, so pitch 60 is key 39.
    std::vector<C11Site> sites;
    for (const Note& n : notes) sites.push_back({n.start, n.end, n.pitch, frameOfTime(n.start), n.pitch - kLowestPitch});
    return sites;
}

// A group takes in starts up to 45 ms after its first one, however close the later members are to
// each other: 1.06 is 30 ms after 1.03 but 60 ms after 1.0, so it opens a new group. The group's
// time is the median, with the two middle starts averaged for an even count, as in (1.0 + 1.045) /
// 2 = 1.0225.
TEST(PulseGroups, OpenAtTheirFirstStartPlus45Ms) {
    struct Case { const char* what; std::vector<double> starts; std::vector<int> groups; std::vector<double> times; };
    const std::vector<Case> cases{
        {"40 ms apart share", {1.0, 1.04}, {0, 0}, {1.02}},
        {"45 ms apart share", {1.0, 1.045}, {0, 0}, {1.0225}},
        {"50 ms apart do not", {1.0, 1.05}, {0, 1}, {1.0, 1.05}},
        {"anchored at the first start, not chained", {1.0, 1.03, 1.06}, {0, 0, 1}, {1.015, 1.06}},
        {"median of three members", {2.0, 2.01, 2.04}, {0, 0, 0}, {2.01}},
    };
    for (const Case& c : cases) {
        std::vector<Note> notes;
        for (double s : c.starts) notes.push_back({s, s + 0.2, 60});
        const auto g = onsetGroups(notes);
        EXPECT_EQ(g.groupOf, c.groups) << c.what;
        ASSERT_EQ(g.times.size(), c.times.size()) << c.what;
        for (std::size_t i = 0; i < c.times.size(); ++i) EXPECT_DOUBLE_EQ(g.times[i], c.times[i]) << c.what;
    }
}

// With so few onsets no pulse is estimated; each group still gets its values, all of them zero.
TEST(PulsePhases, FourGroupsOrFewerGiveZeros) {
    for (const auto& v : phaseValues({1.0, 1.4, 1.8, 2.2}))
        for (double x : v) EXPECT_EQ(x, 0.0);
}

TEST(PulsePhases, RegularPulseAndOneGroupOffTheBeat) {
    // Eight groups 0.4 s apart: 2.5 Hz lies on the middle band's grid (j = 48).
    std::vector<double> t;
    for (int k = 0; k < 8; ++k) t.push_back(1.0 + 0.4 * k);
    const auto on = phaseValues(t);
    // On a perfect pulse value 6, the strength, is 1 and value 7 is the period, 1 / 2.5 Hz = 0.4
    // s. Values 8 to 11 measure distances from the pulse and vanish.
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_NEAR(on[k][6], 1.0, 1e-9);
        EXPECT_NEAR(on[k][7], 0.4, 1e-12);
        for (int i = 8; i < 12; ++i) EXPECT_NEAR(on[k][static_cast<std::size_t>(i)], 0.0, 1e-9) << i;
    }
    // One group 0.1 s late: a quarter cycle off the others.
    t[3] += 0.1;
    // Group 3 moves from 2.2 to 2.3 s. Its strength must stay 1, which holds only if a group is
    // measured against the others without itself: counting it in would give about 0.88 and pull
    // the phase towards it.
    const auto off = phaseValues(t)[3];
    EXPECT_NEAR(off[6], 1.0, 1e-9);
    EXPECT_NEAR(off[7], 0.4, 1e-12);
    // The offset is 0.1 / 0.4 = 0.25 cycle, or 0.1 s from the beat. The nearest half beat is also
    // a quarter cycle away, 0.1 s, and the nearest third is 1/3 - 1/4 of a cycle, about 0.033 s.
    EXPECT_NEAR(off[8], 0.25, 1e-9);
    EXPECT_NEAR(off[9], 0.1, 1e-9);
    EXPECT_NEAR(off[10], 0.1, 1e-9);
    EXPECT_NEAR(off[11], (1.0 / 3 - 0.25) / 2.5, 1e-9);
}

// Six notes: a chord with an octave partner, a repeated pitch, notes still
// sounding 20 ms and not 30 ms before a start.
struct ContextFixture {
    std::vector<Note> notes{
        {1.000, 1.480, 60},  // A
        {1.020, 1.400, 72},  // B: with A, an octave up
        {1.030, 1.470, 64},  // C: with A and B, ends 30 ms before D
        {1.500, 1.990, 60},  // D: A's pitch again; A ends 20 ms before it
        {1.560, 1.700, 67},  // E: 60 ms after D, so not with it
        {2.000, 2.100, 48},  // F: D (an octave up) still sounds 10 ms before
    };
    nuvra::test::PaintedMaps painted{400};
    // Members are initialised in the order they are declared, so this has to stay below notes,
    // which it reads.
    std::vector<C11Site> sites = sitesFor(notes);
    ContextFixture() {
        // A different logit for each note, so that a value taken from the wrong site shows. The
        // chord's strongest is B with 3, and the median over all six is 1.5.
        const float logits[] = {2.0f, 3.0f, 1.0f, 0.5f, -1.0f, 4.0f};
        for (std::size_t i = 0; i < notes.size(); ++i) painted.logit(sites[i].onsetFrame, sites[i].keyIndex, logits[i]);
    }
};

TEST(PulseRows, ContextValuesOfAChordAndItsNeighbours) {
    ContextFixture fx;
    const auto rows = pulseRows(fx.painted.maps, fx.notes, fx.sites);
    ASSERT_EQ(rows.size(), 6u);
    // index: 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21
    struct Expect { const char* what; std::array<double, 14> v; };
    // Stands for "no such note": no earlier note of the same pitch (values 5 and 6), no earlier
    // onset (20) or no later one (21).
    const double none = 10.0;
    // Value 8 is the chord's strongest logit less the note's own, and value 9 is the own logit
    // less the median: for C, 3 - 1 = 2 and 1 - 1.5 = -0.5. Value 7 counts the note itself, so a
    // lone note has 1. Value 12 of D is 1 because A ends 20 ms before it and still counts as
    // sounding, while C, ending 30 ms before, does not; the limit is 25 ms.
    const std::vector<Expect> expected{
        {"A", {none, none, 3, 1.0, 0.5, 0.0, 12, 0, 2, 1, 0, 2, none, 0.5}},
        {"B", {none, none, 3, 0.0, 1.5, 1.020 - 1.0, 12, 0, 0, 1, 0, 1, none, 1.5 - 1.02}},
        {"C", {none, none, 3, 2.0, -0.5, 1.030 - 1.0, 12, 0, 1, 0, 0, 1, none, 1.5 - 1.03}},
        {"D", {1.5 - 1.48, 0.5, 1, 0.0, -1.0, 0.0, 0, 1, 0, 0, 0, 2, 1.5 - 1.03, 1.56 - 1.5}},
        {"E", {none, none, 1, 0.0, -2.5, 0.0, 0, 1, 0, 0, 0, 1, 1.56 - 1.5, 2.0 - 1.56}},
        {"F", {none, none, 1, 0.0, 2.5, 0.0, 0, 1, 0, 0, 1, 1, 2.0 - 1.56, none}},
    };
    const int index[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21};
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < 14; ++j)
            EXPECT_DOUBLE_EQ(rows[i][static_cast<std::size_t>(index[j])], expected[i].v[j])
                << expected[i].what << " value " << index[j];
    // Medians over all sites: durations .1 .14 .38 .44 .48 .49, logits -1 .5 1 2 3 4.
    EXPECT_DOUBLE_EQ(rows[0][17], ((1.47 - 1.03) + (1.4 - 1.02)) * 0.5);
    // The mean of the two middle logits, 1 and 2.
    EXPECT_DOUBLE_EQ(rows[0][18], 1.5);
    double durations = 0.0;
    for (const Note& n : fx.notes) durations += n.end - n.start;
    // Total sounding time over the length of the maps: 2.03 s over 400 frames, about 4.64 s, gives
    // roughly 0.44.
    EXPECT_DOUBLE_EQ(rows[3][19], durations / (400 * 256.0 / 22050.0));
}

TEST(PulseRows, MapWindowsAroundTheOnsetFrame) {
    // Onsets at frame 20, at frame 0 and at the last frame (39) of 40.
    nuvra::test::PaintedMaps p{40};
    const int k = 39;
    // The frames just outside each window hold large values, so a window that is one frame too
    // long or misplaced shifts the result visibly.
    p.held(k, 20, 29, 0.5f).held(k, 29, 30, 1.0f).held(k, 30, 31, 7.0f);  // [20, 30) and one frame past it
    p.held(k, 10, 20, 0.2f).held(k, 9, 10, 9.0f);                          // [10, 20) and one frame before it
    p.end(14, k, 0.7f).end(13, k, 5.0f).end(21, k, 6.0f);                  // inside [14, 21) and both edges outside
    p.held(k, 39, 40, 0.8f).end(0, k, 0.3f);
    const std::vector<Note> notes{{0.0, 0.1, 60}, {0.232, 0.3, 60}, {0.453, 0.5, 60}};
    const std::vector<C11Site> sites{{0.0, 0.1, 60, 0, k}, {0.232, 0.3, 60, 20, k}, {0.453, 0.5, 60, 39, k}};
    const auto rows = pulseRows(p.maps, notes, sites);
    // Nine frames of 0.5 and one of 1.0 average 0.55. The expected values go through float because
    // the row values are single precision before they are widened; plain double literals would
    // differ in the last digits.
    EXPECT_DOUBLE_EQ(rows[1][2], static_cast<float>((9 * 0.5 + 1.0) / 10));
    EXPECT_DOUBLE_EQ(rows[1][3], static_cast<float>(0.2));
    // The painted value comes through whole, where a mean over the seven frames would give 0.1.
    EXPECT_DOUBLE_EQ(rows[1][4], static_cast<float>(0.7));
    // An empty window gives 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(rows[0][3], 0.0) << "no frame before frame 0";
    EXPECT_DOUBLE_EQ(rows[0][4], static_cast<float>(0.3));
    // Only frame 39 is left of the ten, and the mean divides by that one frame; dividing by ten
    // would give 0.08.
    EXPECT_DOUBLE_EQ(rows[2][2], static_cast<float>(0.8)) << "the window is cut at the last row";
    EXPECT_DOUBLE_EQ(rows[0][0], 0.1);
}

TEST(PulseRows, FewerSitesThanNotesIsAVectorError) {
    // The sites are read with a bounds check, so a short list throws instead of reading past its
    // end. The message is compared too.
    ContextFixture fx;
    fx.sites.pop_back();
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { pulseRows(fx.painted.maps, fx.notes, fx.sites); }), "vector");
}

// The context values as written: a scan over all notes for every note.
std::vector<std::vector<double>> plainContext(const std::vector<Note>& notes) {
    // Quadratic on purpose, with each rule written out directly, to serve as the reference for the
    // sweep. Values that need maps or medians stay 0 and are not compared.
    std::vector<std::vector<double>> out;
    for (const Note& a : notes) {
        std::vector<double> v(22, 0.0);
        v[5] = v[6] = v[20] = v[21] = 10.0;
        bool anyBefore = false, anyAfter = false;
        double earliest = a.start;
        std::int32_t top = a.pitch, bottom = a.pitch;
        for (const Note& b : notes) {
            // The small excess over 45 ms lets in starts whose difference rounds to just above the
            // limit. The tests for values 20 and 21 further down use the bare 0.045, so such a
            // pair can count both as simultaneous and as before or after.
            const bool sim = std::abs(b.start - a.start) <= 0.045000001;
            const bool partner = b.pitch != a.pitch && (b.pitch - a.pitch) % 12 == 0;
            // A later match overwrites an earlier one, so the list must be in time order for the
            // values to describe the nearest previous note of this pitch.
            if (b.pitch == a.pitch && b.start < a.start) {
                v[5] = a.start - b.end;
                v[6] = a.start - b.start;
            }
            if (sim) {
                v[7] += 1;
                earliest = std::min(earliest, b.start);
                top = std::max(top, b.pitch);
                bottom = std::min(bottom, b.pitch);
                if (b.pitch > a.pitch) v[13] += 1;
                if (partner) v[14] += 1;
            } else if (b.start < a.start && b.end > a.start - 0.025) {
                v[12] += 1;
                if (partner) v[15] += 1;
            }
            if (b.pitch == a.pitch) v[16] += 1;
            if (b.start < a.start - 0.045) {
                // The first match replaces the default 10 instead of being compared with it. A gap
                // of 12 s therefore stays 12.
                v[20] = anyBefore ? std::min(v[20], a.start - b.start) : a.start - b.start;
                anyBefore = true;
            }
            if (b.start > a.start + 0.045) {
                v[21] = anyAfter ? std::min(v[21], b.start - a.start) : b.start - a.start;
                anyAfter = true;
            }
        }
        v[10] = a.start - earliest;
        v[11] = top - bottom;
        out.push_back(v);
    }
    return out;
}

TEST(PulseRows, SweepMatchesThePlainScanOnRandomNotes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gapMs(0, 120), lengthMs(1, 900), pitch(40, 80);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Note> notes;
        int ms = 0;
        for (int i = 0; i < 300; ++i) {
            // About a third of the steps (40 of 121 draws) add nothing, which makes many chords;
            // the others draw again from 0 to 120 ms and fall on both sides of the 45 ms limit.
            ms += gapMs(rng) < 40 ? 0 : gapMs(rng);
            notes.push_back({ms / 1000.0, (ms + lengthMs(rng)) / 1000.0, pitch(rng)});
        }
        // Time order is what the plain scan needs for values 5 and 6, and sorting also settles the
        // order of notes that start together.
        sortNotes(notes);
        nuvra::test::PaintedMaps p{frameOfTime(notes.back().start) + 20};
        const auto rows = pulseRows(p.maps, notes, sitesFor(notes));
        const auto plain = plainContext(notes);
        // Equality is exact, with no tolerance, so the sweep has to do the same arithmetic as the
        // scan. The values left out depend on the maps, the medians or the pulse.
        for (std::size_t i = 0; i < notes.size(); ++i)
            for (int j : {5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 20, 21})
                ASSERT_EQ(rows[i][static_cast<std::size_t>(j)], plain[i][static_cast<std::size_t>(j)])
                    << "trial " << trial << " note " << i << " value " << j;
    }
}

// Maps painted with isolated notes; the candidate decode is their decode.
struct PaintedMelody {
    nuvra::test::PaintedMaps painted{600};
    void note(int frame, int pitch, int heldFrames) {
        const int k = pitch - kLowestPitch;
        painted.onset(frame, k, 0.9f, 2.0f);
        painted.held(k, frame + 1, frame + 1 + heldFrames, 0.9f);
    }
};

TEST(PulseCleanUp, RemovesTheShortNoteAmongTheTopQuarter) {
    PaintedMelody m;
    // Eight notes make a top quarter of two. Note 5 is held for 2 frames and the others for 30, so
    // a second, long note is examined as well and has to survive.
    for (int i = 0; i < 8; ++i) m.note(20 + 60 * i, 60 + 2 * i, i == 5 ? 2 : 30);
    Bench b("clean");
    b.observation.maps["ema"] = m.painted.maps;
    const auto decoded = decode(m.painted.maps, 0.6, 0.5, false);
    ASSERT_EQ(decoded.size(), 8u);
    ASSERT_LE(decoded[5].end - decoded[5].start, 0.08);
    // Confirms that 0.08 s separates the short note from the rest before the clean-up relies on
    // it.
    for (std::size_t i = 0; i < 8; ++i)
        if (i != 5) {
            ASSERT_GT(decoded[i].end - decoded[i].start, 0.08);
        }
    b.state.candidates[0] = decoded;
    b.state.selected = decoded;
    // The selection is now an octave above the candidates, so the note to remove can be found by
    // its index but not by its pitch.
    for (Note& n : b.state.selected) n.pitch += 12;  // an applied register shift
    detail::cleanPulses(b.state);
    // The removed note keeps its row: the rows follow the candidates, which deletePulses uses
    // later.
    ASSERT_EQ(b.state.pulseRows.size(), 8u);
    std::vector<int> expected;
    for (std::size_t i = 0; i < 8; ++i)
        if (i != 5) expected.push_back(decoded[i].pitch + 12);
    EXPECT_EQ(test::pitchesOf(b.state.selected), expected);
}

TEST(PulseCleanUp, SevenNotesExamineOnlyTheBest) {
    // 7 / 4 = 1: with two short notes only the first of equal scores goes.
    PaintedMelody m;
    // Notes 2 and 4 (pitches 62 and 64) are equally short. The tie goes to the earlier one, so 62
    // is removed and 64 stays.
    for (int i = 0; i < 7; ++i) m.note(20 + 60 * i, 60 + i, i == 2 || i == 4 ? 2 : 30);
    Bench b("clean");
    b.observation.maps["ema"] = m.painted.maps;
    b.state.candidates[0] = decode(m.painted.maps, 0.6, 0.5, false);
    ASSERT_EQ(b.state.candidates[0].size(), 7u);
    b.state.selected = b.state.candidates[0];
    detail::cleanPulses(b.state);
    EXPECT_EQ(test::pitchesOf(b.state.selected), (std::vector<int>{60, 61, 63, 64, 65, 66}));
}

// Deletion with the "delete" forests: pulseall reads pulse value 0, guard
// value 1, and the restore score follows the deleted note's duration
// (0.1 s restores at 0.6, 0.2 s gives 0.5999, others 0).
struct Deletion {
    Bench b{"delete"};
    Deletion(std::vector<Note> chosen, const std::vector<double>& P, const std::vector<double>& Gd) {
        b.state.candidates[0] = std::move(chosen);
        for (std::size_t i = 0; i < P.size(); ++i) {
            // The rows are written by hand, so deletion is tested without running the clean-up;
            // everything but values 0 and 1 is 0.
            std::vector<double> row(40, 0.0);
            row[0] = P[i];
            row[1] = Gd[i];
            b.state.pulseRows.push_back(row);
        }
    }
};

std::vector<Note> chordNotes(std::vector<int> pitches, std::vector<double> lengths) {
    std::vector<Note> out;
    for (std::size_t i = 0; i < pitches.size(); ++i) out.push_back({1.0 + i, 1.0 + i + lengths[i], pitches[i]});
    return out;
}

TEST(PulseDeletion, DecisionTable) {
    const std::vector<double> zeros(8, 0.0);
    const std::vector<int> pitches{60, 62, 64, 65, 67, 69, 71, 72};
    const std::vector<double> lengths{0.1, 0.1, 0.2, 0.3, 0.3, 0.3, 0.3, 0.1};
    struct Case {
        const char* what;
        std::vector<double> P, Gd;
        std::int32_t applied, vote, literal;
        std::vector<int> pitches, lengthsOverride;  // empty: the defaults
        std::vector<int> selected, restored;
    };
    // Eight notes allow two deletions at most. In the first case the third note's 0.5 is above the
    // 0.35 limit but is not among the two best, so it stays.
    const std::vector<Case> cases{
        {"two best of eight; guard -0.3 deletes, -0.31 keeps", {0.9, 0.8, 0.5, 0, 0, 0, 0, 0},
         {-0.3, -0.31, 0, 0, 0, 0, 0, 0}, 0, 0, 0, {}, {}, {62, 64, 65, 67, 69, 71, 72}, {60}},
        {"pulseall 0.35 deletes, 0.34 does not", {0.34, 0.35, 0, 0, 0, 0, 0, 0}, zeros, 0, 0, 0, {}, {},
         {60, 64, 65, 67, 69, 71, 72}, {62}},
        {"score 0.5999 does not restore", {0, 0, 0.9, 0, 0, 0, 0, 0}, zeros, 0, 0, 0, {}, {},
         {60, 62, 65, 67, 69, 71, 72}, {}},
        {"restored in ascending index under the total shift", {0.9, 0, 0, 0, 0, 0, 0, 0.9}, zeros, 12, 0, 0, {}, {},
         {74, 76, 77, 79, 81, 83}, {72, 84}},
        {"register vote added to the kept notes", {0.9, 0, 0, 0, 0, 0, 0, 0}, zeros, 0, 12, 0, {}, {},
         {74, 76, 77, 79, 81, 83, 84}, {72}},
        {"a restore above 108 is dropped", {0, 0, 0, 0, 0, 0, 0, 0.9}, zeros, 12, 0, 0,
         {60, 62, 64, 65, 67, 69, 71, 97}, {}, {72, 74, 76, 77, 79, 81, 83}, {}},
        {"nothing deleted: the earlier removal comes back", zeros, zeros, 0, 0, -12, {}, {},
         {48, 50, 52, 53, 55, 57, 59, 60}, {}},
    };
    for (const Case& c : cases) {
        Deletion d(chordNotes(c.pitches.empty() ? pitches : c.pitches, lengths), c.P, c.Gd);
        auto& s = d.b.state;
        s.appliedShift = c.applied;
        s.registerVote = c.vote;
        s.literalHeadShift = c.literal;
        // Kept and restored notes both move by this sum: with an applied shift of 12, a kept 62
        // becomes 74 and a restored 60 becomes 72. A restored 97 would become 109, above the top
        // pitch 108, and is dropped.
        s.totalShift = c.applied + c.vote + c.literal;
        // This note must be gone from every result, even when nothing is deleted, because the
        // selection is rebuilt from the candidates.
        s.selected = {{0.5, 0.6, 40}};  // what the earlier phases left
        detail::deletePulses(s);
        EXPECT_EQ(test::pitchesOf(s.selected), c.selected) << c.what;
        EXPECT_EQ(test::pitchesOf(s.restoreList), c.restored) << c.what;
    }
}

TEST(PulseDeletion, DroppedWhenThePendingShiftDoesNotFit) {
    struct Case { const char* what; std::vector<int> pitches; std::vector<double> P; };
    const std::vector<Case> cases{
        {"three kept notes", {60, 62, 64, 65}, {0.9, 0, 0, 0}},
        {"a kept note at 97", {60, 62, 64, 65, 67, 69, 71, 97}, {0.9, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<Note> chosen;
        for (std::size_t i = 0; i < c.pitches.size(); ++i) chosen.push_back({1.0 + i, 1.1 + i, c.pitches[i]});
        Deletion d(chosen, c.P, std::vector<double>(c.P.size(), 0.0));
        auto& s = d.b.state;
        s.registerVote = 12;
        s.totalShift = 12;
        s.selected = {{0.5, 0.6, 52}};
        detail::deletePulses(s);
        // The whole deletion is abandoned: the earlier selection stays as it was, and the deleted
        // note, although 0.1 s long, does not reach the restore list.
        EXPECT_EQ(test::pitchesOf(s.selected), std::vector<int>{52}) << c.what;
        EXPECT_TRUE(s.restoreList.empty()) << c.what;
    }
}

TEST(PulseDeletion, RestoredNoteKeepsItsTimes) {
    Deletion d(chordNotes({60, 62, 64, 65, 67, 69, 71, 72}, {0.1, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}),
               {0.9, 0, 0, 0, 0, 0, 0, 0}, std::vector<double>(8, 0.0));
    d.b.state.totalShift = 0;
    detail::deletePulses(d.b.state);
    ASSERT_EQ(d.b.state.restoreList.size(), 1u);
    // Restoring changes the pitch at most; both times are the candidate's own, compared exactly.
    EXPECT_EQ(d.b.state.restoreList[0].start, 1.0);
    EXPECT_EQ(d.b.state.restoreList[0].end, 1.1);
}

} // namespace
} // namespace nuvra::engine1
