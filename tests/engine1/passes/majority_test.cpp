/*
 * Runs the majority pass against small fixture kits and checks its four note lists and three score
 * tables. In these tests a list first meets a whole-list octave shift chosen by four heads, then a
 * guard that drops single notes, then a second shift voted by forests: shuffled holds the first
 * shift's result, drop what the guard leaves, base the shifted list without drops, and guard the
 * list with both. Witness 0 sets the number of evidence rows, so the lists and the evidence are
 * built together. The later tests call the detail functions directly and pin the column layout of
 * their feature rows, partly by hand-computed numbers and partly by plain double loops.
 */
#include "engine1/passes/majority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "engine1/passes/majority_detail.h"
#include "tests/engine1/passes/support.h"

namespace nuvra::engine1 {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Each subdirectory used below is a complete kit for one behaviour, passed to majority as its last
// argument, so a case picks its outcome by directory.
const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "passes_majority";

// Takes the list by value, so the caller's copy stays as it was; times and order do not change,
// which lets results be compared element by element.
Notes plus(Notes notes, int shift) {
    for (Note& n : notes) n.pitch += shift;
    return notes;
}

// One row of 25 readings per witness 0 note: five groups of four, then one flag per group in
// columns 20..24. With all flags at 0, no group counts as set.
std::vector<std::vector<double>> zeroEvidence(std::size_t rows) {
    return std::vector<std::vector<double>>(rows, std::vector<double>(25, 0.0));
}

// Sizes the evidence from w[0], not from notes, because the rows belong to witness 0. Tests that
// need a wrong row count call majority themselves.
MajorityResult run(const char* dir, const Notes& notes, const Witnesses& w, bool skip = false) {
    return majority(notes, w, zeroEvidence(w[0].size()), skip, kFixtures / dir);
}

TEST(Majority, TheKitKeepsACleanMelody) {
    const Notes m = melody();
    const MajorityResult r = majority(m, {m, m, m}, zeroEvidence(8), false, fs::path(NUVRA_KIT_DIR) / "engine1");
    EXPECT_EQ(r.shuffled, m);
    EXPECT_EQ(r.drop, m);
    EXPECT_EQ(r.base, m);
    EXPECT_EQ(r.guard, m);
    // Four heads give ten outputs each, 4 x 10 = 40.
    EXPECT_EQ(r.shuffleLogits.size(), 40u);
    // The guard bank gives 4 x 5 values for each of the eight notes of witness 0.
    EXPECT_EQ(r.guardLogits.size(), 4u * 8u * 5u);
    EXPECT_EQ(r.noisyScores, std::vector<double>(80, 0.5));
}

// An empty note list must not fail: the shuffle heads are skipped and leave no logits, while the
// guard and noisy tables keep their usual sizes.
TEST(Majority, EmptyNotes) {
    const Notes m = melody();
    const MajorityResult r = run("shuffle-up", {}, {m, m, m});
    EXPECT_TRUE(r.shuffled.empty() && r.drop.empty() && r.base.empty() && r.guard.empty());
    EXPECT_TRUE(r.shuffleLogits.empty());
    EXPECT_EQ(r.guardLogits.size(), 4u * 8u * 5u);  // the guard bank still runs over witness 0
    EXPECT_EQ(r.noisyScores.size(), 80u);
}

TEST(Majority, ShuffleShiftAndItsConditions) {
    const Notes m = melody();
    const Notes low = plus(m, -30);  // 30..37: up allowed, down not
    // Ten notes of which the plain melody covers eight, a share of 0.8 that blocks the shift. The
    // case that adds the 70 to witness 0 reaches 9 of 10 and shifts.
    Notes nineOfTen = melody();
    nineOfTen.push_back({2.3, 2.4, 70});
    nineOfTen.push_back({2.6, 2.7, 71});
    // Used as witness 0 while notes stay the plain melody, so the case shows that the range of
    // witness 0 is tested before the heads run.
    Notes wide = m;
    wide.front().pitch = 30;  // 30..100 moves neither way
    wide.back().pitch = 100;
    struct Case {
        const char* name;
        const char* dir;
        Notes notes;
        Witnesses w;
        bool skip;
        // Kept apart from shift because there are two stages of refusal: some conditions stop the
        // heads from running, others discard the choice after the logits exist.
        bool headsRun;
        int shift;
    };
    // The limits come in pairs around a boundary: a first note at 0.1 s passes and one at 0.099 s
    // does not. A pitch of 97 would become 109, above the top key 108, so one such note holds back
    // the whole list.
    const Case cases[] = {
        {"three sure heads", "shuffle-up", m, {m, m, m}, false, true, 12},
        {"first note at 0.1 s", "shuffle-up", melody(0.1), {melody(0.1), m, m}, false, true, 12},
        {"first note at 0.099 s", "shuffle-up", melody(0.099), {melody(0.099), m, m}, false, false, 0},
        {"skipped", "shuffle-up", m, {m, m, m}, true, false, 0},
        {"witness 0 of three notes", "shuffle-up", m, {Notes(m.begin(), m.begin() + 3), m, m}, false, false, 0},
        {"witness 0 spans too far", "shuffle-up", m, {wide, m, m}, false, false, 0},
        {"two votes at 0.75", "shuffle-two", m, {m, m, m}, false, true, 0},
        {"8 of 10 notes matched", "shuffle-up", nineOfTen, {m, m, m}, false, true, 0},
        {"9 of 10 notes matched", "shuffle-up", nineOfTen,
         {[&] { Notes w = m; w.push_back({2.3, 2.4, 70}); return w; }(), m, m}, false, true, 12},
        {"a note would leave the keyboard", "shuffle-up", [&] { Notes n = m; n[3].pitch = 97; return n; }(),
         {m, m, m}, false, true, 0},
        {"down allowed", "shuffle-down", m, {m, m, m}, false, true, -12},
        {"down masked", "shuffle-down", low, {low, low, low}, false, true, 0},
    };
    for (const Case& c : cases) {
        const MajorityResult r = majority(c.notes, c.w, zeroEvidence(c.w[0].size()), c.skip, kFixtures / c.dir);
        EXPECT_EQ(r.shuffleLogits.size(), c.headsRun ? 40u : 0u) << c.name;
        EXPECT_EQ(r.shuffled, plus(c.notes, c.shift)) << c.name;
        // After a shuffle shift these kits make no further change, so base and guard must both
        // carry the shifted list; without one, base must be the input itself.
        if (c.shift != 0) {
            EXPECT_EQ(r.base, r.shuffled) << c.name;
            EXPECT_EQ(r.guard, r.shuffled) << c.name;
        } else {
            EXPECT_EQ(r.base, c.notes) << c.name;
        }
    }
}

TEST(ShuffleChoice, VotesMasksAndTies) {
    const Notes mid = melody();
    // Builds the flat table of ten values per head that shuffleChoice expects. The 100 in the
    // unused half would swamp any softmax that read too far.
    auto heads = [](std::initializer_list<std::array<float, 5>> rows) {
        std::vector<float> out;
        for (const auto& r : rows) {
            out.insert(out.end(), r.begin(), r.end());
            out.insert(out.end(), 5, 100.0f);  // outputs 5..9 are never read
        }
        return out;
    };
    // With a softmax over five values, up gives its choice e^6 / (e^6 + 4), about 0.99, while stay
    // gives +12 only about 0.017.
    const std::array<float, 5> up{0, 6, 0, 0, 0}, upTwo{0, 0, 0, 8, 0}, stay{4, 0, 0, 0, 0};
    EXPECT_EQ(detail::shuffleChoice(heads({up, up, up, stay}), mid), 0);  // p(+12) about 0.74
    // Again three heads vote for +12, but the fourth now gives it about 0.30, so the mean rises to
    // about 0.82 and passes. The vote count is the same as in the line before, so the mean makes
    // the difference.
    EXPECT_EQ(detail::shuffleChoice(heads({up, up, up, {1, 0.9f, 0, 0, 0}}), mid), 12);
    EXPECT_EQ(detail::shuffleChoice(heads({upTwo, upTwo, upTwo, upTwo}), mid), 24);
    // +24 needs every pitch in -3..84.
    EXPECT_EQ(detail::shuffleChoice(heads({upTwo, upTwo, upTwo, upTwo}), plus(mid, 25)), 0);
}

// A note can be dropped when it pairs with exactly one note of witness 0. A note with no partner,
// a duplicate on either side, or an onset before 0.1 s is kept even by the kit that drops
// everything else.
TEST(Majority, GuardDrops) {
    const Notes m = melody();
    Notes early = m;
    early[0] = {0.05, 0.2, 60};
    Notes twiceInNotes = m;
    twiceInNotes.push_back(m[2]);
    Notes twiceInWitness = m;
    twiceInWitness.push_back(m[2]);
    sortNotes(twiceInWitness);
    Notes unknown = m;
    unknown.push_back({2.5, 2.6, 80});
    // The field drop, like r.drop, lists the notes that survive, not the ones removed: an empty
    // list means that every note went.
    struct Case { const char* name; const char* dir; Notes notes; Notes w0; bool skip; Notes drop; };
    const Case cases[] = {
        {"every matched note", "guard-drop", m, m, false, {}},
        {"mean 0.1 keeps", "guard-keep", m, m, false, m},
        {"skipped", "guard-drop", m, m, true, m},
        {"before 0.1 s", "guard-drop", early, early, false, {early[0]}},
        {"twice in notes", "guard-drop", twiceInNotes, m, false, {m[2], m[2]}},
        {"twice in witness 0", "guard-drop", m, twiceInWitness, false, {m[2]}},
        {"not in witness 0", "guard-drop", unknown, m, false, {{2.5, 2.6, 80}}},
        {"by pitch", "guard-high", plus(m, 13), plus(m, 13), false, [&] {  // 78 and 80 go
             const Notes h = plus(m, 13);
             return Notes{h[0], h[1], h[2], h[6], h[7]};
         }()},
    };
    for (const Case& c : cases) {
        const MajorityResult r = majority(c.notes, {c.w0, c.w0, c.w0}, zeroEvidence(c.w0.size()), c.skip,
                                          kFixtures / c.dir);
        EXPECT_EQ(r.drop, c.drop) << c.name;
        // None of these kits votes for a noisy shift, so guard equals drop, and base shows that
        // drops do not reach it.
        EXPECT_EQ(r.guard, c.drop) << c.name;
        EXPECT_EQ(r.base, c.notes) << c.name;
        // Holds for the skipped case too: skip keeps the notes but the guard logits are still
        // computed.
        EXPECT_EQ(r.guardLogits.size(), 4 * 5 * c.w0.size()) << c.name;
    }
}

TEST(Majority, DroppedNotesLeaveTheRestSorted) {
    // Notes out of order: without drops the order stays, with one it is sorted.
    Notes m = melody();
    // Puts the latest note first while the witnesses stay sorted, so matching cannot rely on equal
    // positions in both lists.
    std::swap(m[0], m[7]);
    Notes w = melody();
    const MajorityResult kept = run("guard-keep", m, {w, w, w});
    EXPECT_EQ(kept.drop, m);
    Notes high = m;
    high[4].pitch = 80;  // only this note is dropped by "guard-high"
    Notes w0 = high;
    sortNotes(w0);
    const MajorityResult r = majority(high, {w0, w, w}, zeroEvidence(8), false, kFixtures / "guard-high");
    // Erase by index before sorting, since index 4 refers to the unsorted list.
    Notes want = high;
    want.erase(want.begin() + 4);
    sortNotes(want);
    EXPECT_EQ(r.drop, want);
}

// A noisy shift needs agreement from several votes and at least two witnesses that match the
// notes. Each case breaks one condition; a refused case must return the notes untouched and still
// fill the score table.
TEST(Majority, NoisyShiftAndItsGates) {
    const Notes m = melody();
    Notes openEarly = melody(0.05);
    Notes high = m;
    // 95 + 12 = 107, one above the upper limit of 106 that applies to this shift.
    high[4].pitch = 95;
    struct Case { const char* name; const char* dir; Notes notes; Witnesses w; int shift; };
    // Witness 0 is the note list itself and counts as one agreeing witness, so {m, {}, {}} fails
    // and {m, {}, m} passes. Six of eight notes is a match of 0.75, which is not enough for the
    // second witness.
    const Case cases[] = {
        {"all agree on +12", "noisy-up", m, {m, m, m}, 12},
        {"all agree on -12", "noisy-down", m, {m, m, m}, -12},
        {"logistic forests", "noisy-logistic", m, {m, m, m}, 12},
        {"both directions pass", "noisy-both", m, {m, m, m}, 0},
        {"first note at 0.05 s", "noisy-up", openEarly, {openEarly, openEarly, openEarly}, 0},
        {"95 + 12 leaves 23..106", "noisy-up", high, {high, high, high}, 0},
        {"one witness agrees", "noisy-up", m, {m, {}, {}}, 0},
        {"two witnesses agree", "noisy-up", m, {m, {}, m}, 12},
        {"a witness of 3 notes", "noisy-up", m, {m, Notes(m.begin(), m.begin() + 3), {}}, 0},
        {"witness matches 75 %", "noisy-up", m, {m, Notes(m.begin(), m.begin() + 6), {}}, 0},
        {"two pitch variants disagree", "noisy-median-64.5", m, {m, m, m}, 0},
        {"one pitch variant disagrees", "noisy-median-65.5", m, {m, m, m}, 12},
        {"slower variant disagrees", "noisy-duration", m, {m, m, m}, 0},
    };
    for (const Case& c : cases) {
        const MajorityResult r = run(c.dir, c.notes, c.w);
        EXPECT_EQ(r.base, plus(c.notes, c.shift)) << c.name;
        EXPECT_EQ(r.guard, plus(c.notes, c.shift)) << c.name;
        // 80 is ten times the eight scores that one noisyVote call appends; the table has this
        // size whichever gate refuses.
        EXPECT_EQ(r.noisyScores.size(), 80u) << c.name;
    }
}

TEST(Majority, DropsAndNoisyShiftTogether) {
    const Notes m = melody();
    Notes early = m;
    // An onset of exactly 0.1 s is open to dropping, unlike the 0.05 s note in GuardDrops, so this
    // note must be missing from the result.
    early[0] = {0.1, 0.2, 60};
    Notes w0 = early;
    w0.push_back(early[3]);  // early[3] matches witness 0 twice: kept
    sortNotes(w0);
    // The doubled note makes witness 0 nine notes long, hence nine evidence rows for a list of
    // eight notes.
    const MajorityResult r = majority(early, {w0, early, early}, zeroEvidence(9), false,
                                      kFixtures / "guard-drop-noisy-up");
    EXPECT_EQ(r.base, plus(early, 12));
    EXPECT_EQ(r.drop, (Notes{early[3]}));
    // The surviving note gets the same +12 as base, so the shift and the drops combine without
    // either undoing the other.
    EXPECT_EQ(r.guard, (Notes{plus({early[3]}, 12)}));
}

// The first list is the one being gated and the second the sample that features are taken from.
// Scores are appended before the gates decide, so refused calls add their eight as well.
TEST(NoisyVote, AppendsEightScoresAndGates) {
    const std::vector<Forest> up(4, Forest(kFixtures / "noisy-up" / "noisy-0.tree"));
    const Notes m = melody();
    // The -1.0 is a marker: it must still be in front afterwards, which shows that the call
    // appends and does not clear.
    std::vector<double> scores{-1.0};
    EXPECT_EQ(noisyVote(up, scores, m, m), 12);
    EXPECT_EQ(scores, (std::vector<double>{-1.0, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95}));
    EXPECT_EQ(noisyVote(up, scores, Notes(m.begin(), m.begin() + 3), m), 0);  // gate of 3 notes
    EXPECT_EQ(noisyVote(up, scores, plus(m, 41), m), 0);                     // 101..108 cannot go up
    // One marker plus three calls of eight scores, 1 + 3 x 8 = 25, although two of the calls were
    // refused.
    EXPECT_EQ(scores.size(), 25u);
    // Features of a short sample are all 0, whatever the gate.
    const std::vector<Forest> both(4, Forest(kFixtures / "noisy-both" / "noisy-0.tree"));
    // The gate list has eight notes and passes, so the forests judge an all-zero feature row, and
    // this kit answers that with -12.
    EXPECT_EQ(noisyVote(both, scores, m, Notes(m.begin(), m.begin() + 3)), -12);
}

// ADD_FAILURE is reached when nothing was thrown; an exception of another type escapes the catch
// and fails the test too. The messages are compared in full, so their wording is part of the
// contract.
TEST(Majority, Errors) {
    const Notes m = melody();
    try {
        run("no-forests", m, {m, m, m});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid tree table");
    }
    try {
        run("noisy-width", m, {m, m, m});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "tree input width");
    }
    try {
        // Seven rows for the eight notes of witness 0: the shortage must surface as an
        // out_of_range exception, not as a read past the end.
        majority(m, {m, m, m}, zeroEvidence(7), false, kFixtures / "neutral");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "vector");
    }
}

// Five witness-0 notes with hand-computed summaries.
Notes fiveNotes() {
    // The times are chosen for the windows: 0.2 and 0.22 lie within 0.05 s of each other and the
    // rest stand alone. 60 occurs twice, and 72 shares its pitch class.
    return {{0.2, 0.4, 60}, {0.22, 0.3, 64}, {0.5, 0.9, 67}, {1.0, 1.1, 60}, {1.6, 2.0, 72}};
}

// The 189 columns are 16 for witness 0, 12 each for witnesses 1 and 2 (from 16 and 28), 17 for
// group 0 from column 40, then 33 for each of groups 1..4. A group holds the share of flagged
// rows, then means, deviations, 0.1 and 0.9 quantiles. Groups after the first have eight values
// per statistic, four readings and their four differences from group 0, so 1 + 4 x 8 = 33.
TEST(ShuffleRow, Layout) {
    const Notes w0 = fiveNotes();
    const Notes w1{{0.21, 0.3, 60}, {0.52, 0.6, 79}, {1.0, 1.2, 48}};  // 60 same, 79 = 67 + 12, 48 = 60 - 12
    std::vector<std::vector<double>> ev = zeroEvidence(5);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) ev[i][j] = i;            // group 0 readings
        for (int j = 0; j < 4; ++j) ev[i][4 + j] = 10 + i;   // group 1 readings
        // Column 20 flags group 0 and column 21 flags group 1, so group 0 uses all five rows and
        // group 1 just rows 1 and 3.
        ev[i][20] = 1.0;
    }
    ev[1][21] = std::numeric_limits<double>::quiet_NaN();  // counts as set
    ev[3][21] = 1.0;
    const std::vector<double> row = detail::shuffleRow({w0, w1, {}}, ev);
    ASSERT_EQ(row.size(), 189u);
    EXPECT_EQ(row[0], 5.0);
    EXPECT_DOUBLE_EQ(row[1], 1.4);
    EXPECT_EQ(row[2], 4.0);
    EXPECT_EQ(row[3], 0.25);          // one gap of 0.02 s out of four
    EXPECT_DOUBLE_EQ(row[5], 64.0);   // pitch median
    EXPECT_DOUBLE_EQ(row[4], 60.0);   // 0.1 quantile: p = 0.4, f < 0.5 from below
    EXPECT_DOUBLE_EQ(row[6], 70.0);   // 0.9: p = 3.6, from 72 down
    // Witness 1: 3 notes; onsets near 0.2, 0.22, 0.5, 1.0 (4 of 5).
    EXPECT_DOUBLE_EQ(row[16], 0.6);
    EXPECT_DOUBLE_EQ(row[17], 0.8);
    EXPECT_DOUBLE_EQ(row[18], 0.2);                    // same pitch: the 60 at 0.2
    // The five notes of witness 0 last 0.2 + 0.08 + 0.4 + 0.1 + 0.4 = 1.18 s in total, and the
    // matched 60 lasts 0.2 s of that. The shares for +12 and -12 use the same divisor.
    EXPECT_DOUBLE_EQ(row[19], 0.2 / 1.18);
    EXPECT_DOUBLE_EQ(row[20], 0.2);                    // +12: the 67
    EXPECT_DOUBLE_EQ(row[21], 0.4 / 1.18);
    EXPECT_DOUBLE_EQ(row[22], 0.2);                    // -12: the 60 at 1.0
    EXPECT_DOUBLE_EQ(row[23], 0.1 / 1.18);
    EXPECT_EQ(row[24], 0.0);
    // Witness 2 is empty.
    EXPECT_EQ(row[28], 0.0);
    EXPECT_EQ(row[29], 0.0);
    // Group 0: all five rows; columns 0..3 hold 0..4.
    EXPECT_EQ(row[40], 1.0);
    EXPECT_EQ(row[41], 2.0);                           // mean
    // Squared distances from the mean 2 sum to 10; dividing by 5 gives 2. A sample deviation would
    // divide by 4 and fail here.
    EXPECT_DOUBLE_EQ(row[45], std::sqrt(2.0));         // population deviation
    EXPECT_DOUBLE_EQ(row[49], 0.4);                    // 0.1 quantile
    EXPECT_DOUBLE_EQ(row[53], 3.6);                    // 0.9 quantile
    // Group 1: rows 1 and 3; readings 11, 13 and differences 10, 10.
    EXPECT_DOUBLE_EQ(row[57], 0.4);
    EXPECT_EQ(row[58], 12.0);
    EXPECT_EQ(row[62], 10.0);
    EXPECT_EQ(row[66], 1.0);   // deviation of 11, 13
    EXPECT_EQ(row[70], 0.0);   // deviation of 10, 10
    // Groups 2..4: no row flagged, all 0.
    for (std::size_t i = 90; i < 189; ++i) EXPECT_EQ(row[i], 0.0) << i;
}

// A row is three blocks of 31: the note's own values, their mean over all notes, and their mean
// over notes of the same pitch. The own block is 25 readings, pitch, length, sounding count, onset
// count, and the distances to the lowest and highest sounding pitch.
TEST(GuardRows, Layout) {
    const Notes w0 = fiveNotes();
    std::vector<std::vector<double>> ev = zeroEvidence(5);
    for (int i = 0; i < 5; ++i) ev[i][0] = i;
    const auto rows = detail::guardRows(w0, ev);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows) ASSERT_EQ(r.size(), 93u);
    // Note 1 (0.22-0.3, 64): sounding are notes 0 and 1, both onsets near.
    const std::vector<double>& r1 = rows[1];
    EXPECT_EQ(r1[0], 1.0);
    EXPECT_EQ(r1[25], 64.0);
    EXPECT_DOUBLE_EQ(r1[26], 0.08);
    EXPECT_EQ(r1[27], 2.0);
    EXPECT_EQ(r1[28], 2.0);
    EXPECT_EQ(r1[29], 4.0);   // 64 - 60
    EXPECT_EQ(r1[30], 0.0);
    // Note 0 (0.2-0.4, 60): note 1 starts 0.02 later, within the 0.04 s lead.
    EXPECT_EQ(rows[0][27], 2.0);
    EXPECT_EQ(rows[0][30], 4.0);
    // Note 2 (0.5): note 0 ended 0.1 s before, beyond the 0.05 s tail.
    EXPECT_EQ(rows[2][27], 1.0);
    // Means of all own rows, then of the pitch-60 rows (notes 0 and 3).
    EXPECT_EQ(r1[31], 2.0);
    EXPECT_DOUBLE_EQ(r1[31 + 25], (60 + 64 + 67 + 60 + 72) / 5.0);
    // Notes 0 and 3 are the two 60s with readings 0 and 3, so their mean is 1.5. Note 1 is the
    // single 64, so its own-pitch mean is its own reading.
    EXPECT_EQ(rows[3][62], 1.5);
    EXPECT_EQ(rows[3][62 + 25], 60.0);
    EXPECT_EQ(r1[62], 1.0);
}

// The counts c1 (onsets near), c2 (still sounding) and r (pitch range of the near onsets) take
// five columns each from 16, 21 and 26. Onset gaps follow from 31 and pitch steps from 36, which
// ends the row at 41.
TEST(NoisyFeatures, Layout) {
    // Starts 0.2, 0.22, 0.5, 1.0, 1.6; 0.2-0.4 holds across 0.22.
    const std::vector<double> f = detail::noisyFeatures(fiveNotes());
    ASSERT_EQ(f.size(), 41u);
    EXPECT_EQ(f[0], 60.0);
    EXPECT_EQ(f[3], 64.0);
    EXPECT_EQ(f[6], 72.0);
    EXPECT_EQ(f[7], 0.8);
    EXPECT_EQ(f[8], 3.0);   // 60 and 72 share a class
    EXPECT_EQ(f[9], 0.4);   // notes 0 and 1 have a neighbour within 0.05 s
    EXPECT_EQ(f[10], 0.4);  // note 0: 0 and 1 start by 0.25 and last past 0.2; note 1: 0 still sounds
    EXPECT_DOUBLE_EQ(f[16], 1.4);  // c1 mean: 2, 2, 1, 1, 1
    EXPECT_EQ(f[26], 1.6);         // r mean: 4, 4, 0, 0, 0
    // Kept gaps: 0.28, 0.5, 0.6 (0.02 is dropped).
    EXPECT_DOUBLE_EQ(f[31], (0.28 + 0.5 + 0.6) / 3.0);
    // Steps between neighbouring notes in absolute value, 60-64-67-60-72, which is 26 / 4 = 6.5.
    EXPECT_DOUBLE_EQ(f[36], (4 + 3 + 7 + 12) / 4.0);
    // Fewer than four notes: all 0.
    EXPECT_EQ(detail::noisyFeatures(Notes(3, Note{1, 2, 60})), std::vector<double>(41, 0.0));
}

// The windowed counts against the written loops, on random lists.
TEST(WindowedCounts, AgreeWithTheWrittenLoops) {
    // A fixed seed repeats the same lists on each run of a given build. Onsets on a 1 ms grid make
    // ties and distances right at the window edges common, where a sliding window is easiest to
    // get wrong.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> ms(0, 1500), dur(1, 400), pitch(50, 70);
    for (int trial = 0; trial < 200; ++trial) {
        Notes list;
        // Between 4 and 33 notes; with fewer than four the features would be all 0 and nothing
        // would be compared.
        for (int i = 0; i < 4 + trial % 30; ++i) {
            const double s = ms(rng) / 1000.0;
            list.push_back({s, s + dur(rng) / 1000.0, pitch(rng)});
        }
        sortNotes(list);
        const std::size_t n = list.size();
        double c1Sum = 0, c2Sum = 0, rSum = 0, c1Many = 0, c2Many = 0;
        for (const Note& x : list) {
            double c1 = 0, c2 = 0;
            // Each note lies in its own window, so these start values are replaced before they are
            // used.
            int low = 1000, high = -1000;
            for (const Note& y : list) {
                if (std::fabs(y.start - x.start) <= 0.05) {
                    ++c1;
                    low = std::min(low, y.pitch);
                    high = std::max(high, y.pitch);
                }
                // The comparison is written as start + 0.05, not as a difference as above. The two
                // can round differently at the edge, and the results are compared exactly.
                c2 += y.start <= x.start + 0.05 && y.end > x.start;
            }
            c1Sum += c1;
            c2Sum += c2;
            rSum += high - low;
            // A note counts itself, so more than 1 means that it has a neighbour.
            c1Many += c1 > 1;
            c2Many += c2 > 1;
        }
        const std::vector<double> f = detail::noisyFeatures(list);
        // Exact equality is fair: the sums are whole numbers that a double holds exactly, and one
        // division by n follows.
        EXPECT_EQ(f[9], c1Many / n) << trial;
        EXPECT_EQ(f[10], c2Many / n) << trial;
        EXPECT_EQ(f[16], c1Sum / n) << trial;
        EXPECT_EQ(f[21], c2Sum / n) << trial;
        EXPECT_EQ(f[26], rSum / n) << trial;

        const auto rows = detail::guardRows(list, zeroEvidence(n));
        for (std::size_t i = 0; i < n; ++i) {
            const double t = list[i].start;
            double sounding = 0, onsets = 0;
            int low = 1000, high = -1000;
            for (const Note& y : list) {
                // The window is lopsided: notes may start up to 0.04 s after t and may have ended
                // less than 0.05 s before it.
                if (y.start <= t + 0.04 && y.end > t - 0.05) {
                    ++sounding;
                    low = std::min(low, y.pitch);
                    high = std::max(high, y.pitch);
                }
                onsets += std::fabs(y.start - t) <= 0.05;
            }
            EXPECT_EQ(rows[i][27], sounding) << trial;
            EXPECT_EQ(rows[i][28], onsets) << trial;
            EXPECT_EQ(rows[i][29], list[i].pitch - low) << trial;
            EXPECT_EQ(rows[i][30], high - list[i].pitch) << trial;
        }
    }
}

} // namespace
} // namespace nuvra::engine1
