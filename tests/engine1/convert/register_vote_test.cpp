/*
 * Tests how a list of notes gets its octave shift, from the feature rows of the heads up to
 * voteRegister on a whole state. The rows are checked against hand-worked values and against a
 * plain scan of random notes. The decision tables pass head means in directly, so their limits are
 * met without head files. The vote tests fill a state through Vote, add octave partners to its
 * streams, run voteRegister and read back the shifts and the selected pitches. The five shifts
 * keep one order throughout: 0, +12, -12, +24, -24.
 */
#include "engine1/convert/register_vote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/engine1/convert/votes_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using detail::HeadMeans;
using detail::headRows;
using test::Bench;
using test::pitchesOf;

// Evidence rows with every shift on the keyboard and value v at 4s + q.
std::vector<std::vector<double>> evidence(std::size_t n) {
    // A row has 25 columns: four values for each of the five shifts, then from column 20 on one
    // flag per shift, where 0 takes that shift off the keyboard for the note.
    std::vector<std::vector<double>> rows(n, std::vector<double>(25, 0.0));
    for (auto& r : rows) {
        // The values tell their own place: s = 2 and q = 3 puts 24 in column 11. The difference
        // from shift 0 is 10 * s for each q, which keeps expected blocks easy to work out.
        for (int s = 0; s < 5; ++s)
            for (int q = 0; q < 4; ++q) r[static_cast<std::size_t>(4 * s + q)] = 10 * s + q + 1;
        for (int s = 0; s < 5; ++s) r[static_cast<std::size_t>(20 + s)] = 1.0;
    }
    return rows;
}

// The directory does not exist, so the 0 has to come from the note count alone, with raw rows as
// well as without.
TEST(HeadShift, FewerThanFourNotesLoadNothing) {
    const std::vector<Note> notes = test::run(3, 60);
    const auto rows = evidence(3);
    EXPECT_EQ(headShift("/nonexistent", notes, rows, nullptr), 0);
    EXPECT_EQ(headShift("/nonexistent", notes, rows, &rows), 0);
}

TEST(HeadShift, RowLayout) {
    // 60 at 1.0-1.5; 72 at 1.03 (an octave up, near); 48 at 1.2-1.3 (overlapping, not near); 60 again at 3.0.
    const std::vector<Note> notes{{1.0, 1.5, 60}, {1.03, 1.2, 72}, {1.2, 1.3, 48}, {3.0, 6.0, 60}};
    auto rows = evidence(4);
    rows[0][21 + 1] = 0.0;  // shift -12 off the keyboard for note 0
    // Copied after the flag is cleared, so the two lists differ just in the four values changed
    // below, and the other drift columns come out as 0.
    auto raw = rows;
    raw[0][0] += 30.0;   // clamped at +5 (/2)
    raw[0][1] += 0.25;   // / 0.1f
    raw[0][2] -= 1.0;    // -10 -> clamped at -5
    raw[0][3] += 3.0;    // 1.5
    const auto literal = headRows(notes, rows, nullptr);
    const auto drift = headRows(notes, rows, &raw);
    // A literal row is 5 blocks of 12 columns plus 2 for the note itself, which makes 62; raw rows
    // append 12 more.
    ASSERT_EQ(literal.size(), 4u * 62);
    ASSERT_EQ(drift.size(), 4u * 74);
    auto at = [&](int note, int pos) { return literal[static_cast<std::size_t>(62 * note + pos)]; };
    // Block of shift +12 (s = 1) for note 0: E[4..7] = 11..14, E[0..3] = 1..4.
    const float block1[] = {11 * 0.0625f, 12, 13, 14 * 0.0625f, 10 * 0.0625f, 10, 10, 10 * 0.0625f, 1};
    // Columns 0 to 3 of a block are the values and 4 to 7 their differences from shift 0; the
    // first and fourth of each group are scaled by 0.0625. For q = 0 that gives 11 * 0.0625 and
    // (11 - 1) * 0.0625. Column 8 is the keyboard flag.
    for (int p = 0; p < 9; ++p) EXPECT_FLOAT_EQ(at(0, 12 + p), block1[p]) << p;
    // The mask clears these nine columns only. Columns 9 to 11 are worked out from the notes and
    // stay filled for a masked shift.
    for (int p = 0; p < 9; ++p) EXPECT_EQ(at(0, 24 + p), 0.0f) << "shift -12 masked, " << p;
    EXPECT_EQ(at(0, 9), 1.0f) << "the note itself is near at shift 0";
    EXPECT_EQ(at(0, 10), 1.0f);
    EXPECT_FLOAT_EQ(at(0, 11), 0.5f) << "two notes of 60 out of four";
    EXPECT_EQ(at(0, 12 + 9), 1.0f) << "72 starts 30 ms later";
    EXPECT_EQ(at(0, 12 + 10), 1.0f);
    EXPECT_EQ(at(0, 24 + 9), 0.0f) << "48 starts 200 ms later";
    EXPECT_EQ(at(0, 24 + 10), 1.0f) << "48 sounds inside note 0";
    EXPECT_FLOAT_EQ(at(0, 24 + 11), 0.25f);
    EXPECT_EQ(at(3, 12 + 10), 0.0f) << "72 ended long before";
    EXPECT_FLOAT_EQ(at(0, 60), 0.5f);
    EXPECT_FLOAT_EQ(at(3, 60), 2.0f) << "duration capped at 2 s";
    // The last column is log1p of the number of notes that start within 50 ms, the note itself
    // included: two for note 0 (itself and the 72), one for note 3.
    EXPECT_FLOAT_EQ(at(0, 61), static_cast<float>(std::log1p(2.0)));
    EXPECT_FLOAT_EQ(at(3, 61), static_cast<float>(std::log1p(1.0)));
    for (int p = 0; p < 62; ++p) EXPECT_EQ(drift[static_cast<std::size_t>(p)], at(0, p)) << p;
    // The tail is raw minus rows, scaled by column and clamped to 5 either way: 30 / 2 = 15
    // becomes 5, and -1 / 0.1 = -10 becomes -5.
    const float tail[] = {5.0f, 0.25f / 0.1f, -5.0f, 1.5f};
    for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(drift[static_cast<std::size_t>(62 + j)], tail[j]) << j;
    for (int j = 4; j < 12; ++j) EXPECT_EQ(drift[static_cast<std::size_t>(62 + j)], 0.0f) << j;
}

TEST(HeadShift, IndexedRowsMatchThePlainScan) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> ms(0, 3000), len(1, 600), pitch(48, 84);
    for (int trial = 0; trial < 10; ++trial) {
        std::vector<Note> notes;
        for (int i = 0; i < 200; ++i) {
            const int s = ms(rng) / 10 * 10;  // a 10 ms grid, many exact 50 ms gaps
            notes.push_back({s / 1000.0, (s + len(rng)) / 1000.0, pitch(rng)});
        }
        const auto rows = evidence(notes.size());
        const auto fast = headRows(notes, rows, nullptr);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const Note& a = notes[i];
            double near = 0;
            // The hair above 0.05 lets in starts exactly 50 ms apart, whose difference as doubles
            // can land just over 0.05. The note counts itself, so near is at least 1.
            for (const Note& b : notes) near += std::abs(b.start - a.start) <= 0.050000001;
            ASSERT_EQ(fast[62 * i + 61], static_cast<float>(std::log1p(near)));
            for (int s = 0; s < 5; ++s) {
                const int q = a.pitch + kShiftTable[static_cast<std::size_t>(s)];
                bool close = false, overlap = false;
                double count = 0;
                for (const Note& b : notes) {
                    if (b.pitch != q) continue;
                    close = close || std::abs(b.start - a.start) <= 0.050000001;
                    // Both comparisons are strict: a note that starts just as the other ends does
                    // not overlap it. At shift 0 the note also meets itself.
                    overlap = overlap || (b.start < a.end && a.start < b.end);
                    count += 1;
                }
                const std::size_t base = 62 * i + 12 * static_cast<std::size_t>(s);
                ASSERT_EQ(fast[base + 9], close ? 1.0f : 0.0f) << trial << " " << i << " " << s;
                ASSERT_EQ(fast[base + 10], overlap ? 1.0f : 0.0f) << trial << " " << i << " " << s;
                ASSERT_EQ(fast[base + 11], static_cast<float>(count / static_cast<double>(notes.size())));
            }
        }
    }
}

TEST(HeadShift, MeansMaskShiftsOffTheKeyboard) {
    // Two notes, all logits 0; note 0 cannot move +12.
    auto rows = evidence(2);
    rows[0][21] = 0.0;
    const std::array<std::vector<float>, 3> outputs{std::vector<float>(10, 0.0f), std::vector<float>(10, 0.0f),
                                                    std::vector<float>(10, 0.0f)};
    const HeadMeans P = detail::headMeans(outputs, rows);
    for (const auto& p : P) {
        // Equal logits spread a note's weight evenly over the shifts it may take: 1/4 each for
        // note 0 and 1/5 each for note 1. For +12, closed to note 0, the mean is (0 + 0.2) / 2 =
        // 0.1.
        EXPECT_NEAR(p[0], (0.25 + 0.2) / 2, 1e-12);
        EXPECT_NEAR(p[1], 0.2 / 2, 1e-12);
    }
}

HeadMeans gains(std::array<double, 5> g0, std::array<double, 5> g1, std::array<double, 5> g2) {
    return {g0, g1, g2};
}

// A shift scores its mean gain over shift 0 across the three heads, less 0.75 standard deviations,
// and a score below 0.12 moves nothing. Heads at 0.3, 0.3 and 0 have mean 0.2 and deviation about
// 0.141, which leaves about 0.094.
TEST(HeadShift, LiteralDecisionTable) {
    const std::vector<Note> middle = test::run(4, 60);
    std::vector<Note> high = middle;
    // 100 + 12 = 112 is past the top key, 108. One such note closes +12 and +24 to the whole list,
    // so -12 wins with 0.2.
    high[2].pitch = 100;
    struct Case { const char* what; HeadMeans P; const std::vector<Note>* notes; std::int32_t shift; };
    const std::vector<Case> cases{
        {"0.119 is below 0.12", gains({0, 0.119, 0, 0.05, 0.02}, {0, 0.119, 0, 0.05, 0.02}, {0, 0.119, 0, 0.05, 0.02}),
         &middle, 0},
        {"first of equal scores", gains({0, 0.3, 0.3, 0, 0}, {0, 0.3, 0.3, 0, 0}, {0, 0.3, 0.3, 0, 0}), &middle, 12},
        {"0.125 takes -24", gains({0, 0, 0, 0, 0.125}, {0, 0, 0, 0, 0.125}, {0, 0, 0, 0, 0.125}), &middle, -24},
        {"spread between heads costs 0.75 std", gains({0, 0.3, 0, 0, 0}, {0, 0.3, 0, 0, 0}, {0, 0, 0, 0, 0}), &middle, 0},
        {"gains are against shift 0", gains({0.5, 0.6, 0, 0, 0}, {0.5, 0.6, 0, 0, 0}, {0.5, 0.6, 0, 0, 0}), &middle, 0},
        {"+12 and +24 leave the keyboard at 100", gains({0, 0.9, 0.2, 0.9, 0}, {0, 0.9, 0.2, 0.9, 0}, {0, 0.9, 0.2, 0.9, 0}),
         &high, -12},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::literalDecision(c.P, *c.notes), c.shift) << c.what;
}

// The answer is -12 when each head gives shift 0 at least 0.8 and a clear lead over both octave
// neighbours: 0.8 - 0.1 = 0.7 is enough, 0.8 - 0.16 = 0.64 is not. A single head that falls short
// gives 0.
TEST(HeadShift, DriftDecisionTable) {
    const std::vector<Note> middle = test::run(4, 60);
    std::vector<Note> high = middle;
    high[1].pitch = 97;
    const std::array<double, 5> sure{0.8, 0.1, 0.1, 0, 0};
    struct Case { const char* what; HeadMeans P; const std::vector<Note>* notes; std::int32_t shift; };
    const std::vector<Case> cases{
        {"every head sure of shift 0", gains(sure, sure, sure), &middle, -12},
        {"one head at 0.79", gains(sure, {0.79, 0.1, 0.1, 0, 0}, sure), &middle, 0},
        {"a margin of 0.64 over +12", gains(sure, sure, {0.8, 0.16, 0.04, 0, 0}), &middle, 0},
        {"a margin of 0.64 over -12", gains({0.8, 0.04, 0.16, 0, 0}, sure, sure), &middle, 0},
        {"a pitch at 97", gains(sure, sure, sure), &high, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::driftDecision(c.P, *c.notes), c.shift) << c.what;
}

TEST(HeadShift, RunsTheHeadFiles) {
    std::vector<Note> notes = test::run(4, 60);
    const auto rows = evidence(4);
    // The last argument picks the heads: null runs the literal ones, raw rows the drift ones.
    // Where rows is passed as its own raw list, the drift columns are all 0.
    EXPECT_EQ(headShift(test::fixture("literal12"), notes, rows, nullptr), 12);
    EXPECT_EQ(headShift(test::fixture("neutral"), notes, rows, nullptr), 0);
    EXPECT_EQ(headShift(test::fixture("drift12"), notes, rows, &rows), -12);
    EXPECT_EQ(headShift(test::fixture("neutral"), notes, rows, &rows), 0);
    notes[3].pitch = 100;
    EXPECT_EQ(headShift(test::fixture("literal12"), notes, rows, nullptr), 0);
}

// Stream 0 and its "lower" / "upper" decodes for the vote.
struct Vote {
    Bench b;
    explicit Vote(const std::string& dir, std::vector<Note> s0) : b(dir) {
        nuvra::test::PaintedMaps maps{100};
        b.observation.maps["ema"] = maps.maps;
        b.observation.maps["raw"] = maps.maps;
        b.state.result.stream[0] = s0;
        // Sorted after stream 0 took its copy, so stream 0 keeps the caller's order while the
        // candidates and the selected notes are sorted.
        sortNotes(s0);
        b.state.candidates[0] = s0;
        b.state.selected = s0;
    }
    // Notes of stream 0 with these indices appear in decode `stream` shifted by `by`.
    void partners(std::size_t stream, int by, const std::vector<std::size_t>& indices) {
        // The indices count in stream 0, so each must be below its size, and the target has to be
        // another stream for them to keep their meaning after the sort.
        auto& list = b.state.result.stream[stream];
        for (std::size_t i : indices) {
            Note n = b.state.result.stream[0][i];
            n.pitch += by;
            list.push_back(n);
        }
        sortNotes(list);
    }
};

// upTo(40, 4) gives 0, 4, ... 36, ten indices; starting from 4 leaves nine, one below what 40
// notes need.
std::vector<std::size_t> upTo(std::size_t n, std::size_t step = 1, std::size_t from = 0) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < n; i += step) out.push_back(i);
    return out;
}

// All eight notes have a partner that would win a +12 vote in VoteTable, yet with an estimate
// already applied the shifts and pitches stay as they are.
TEST(RegisterVote, EstimateMadeElsewhereWritesEvidenceOnly) {
    Vote v("drift12", test::run(8, 60));  // no literal heads: a call would throw
    v.partners(3, 12, upTo(8));
    auto& s = v.b.state;
    s.registerEstimate = 12;
    s.appliedShift = 12;
    for (Note& n : s.selected) n.pitch += 12;
    detail::voteRegister(s);
    EXPECT_EQ(s.registerVote, 0);
    EXPECT_EQ(s.literalHeadShift, 0);
    EXPECT_EQ(s.totalShift, 12);
    EXPECT_EQ(pitchesOf(s.selected), std::vector<int>(8, 72));
    EXPECT_EQ(s.result.octaveEvidence.size(), 8u);
    EXPECT_EQ(s.emaEvidenceRows.size(), 8u);
    EXPECT_EQ(s.upEvidence.size(), 8u);
    EXPECT_EQ(s.lowerComparison.shifted.size(), 8u);
}

TEST(RegisterVote, VoteTable) {
    struct Case {
        const char* what;
        std::string dir;
        std::size_t notes;
        std::vector<std::size_t> lower, upper;  // +12 partners in "lower", -12 partners in "upper"
        int selectedPitch;                      // of one selected note (0: keep)
        std::size_t selectedNotes;
        std::int32_t vote, literal;
    };
    // A vote needs 4 partnered notes and a quarter of the list, with some in each half: {0, 3, 5,
    // 7} reaches both halves of eight, {0, 1, 2, 3} does not. The "drift12" rows also prove that a
    // won vote leaves the literal heads alone, as that directory has none.
    const std::vector<Case> cases{
        {"every note an octave up in lower", "drift12", 8, upTo(8), {}, 0, 8, 12, 0},
        {"8 notes need 4", "drift12", 8, {0, 3, 5, 7}, {}, 0, 8, 12, 0},
        {"3 of 8 is too few", "neutral", 8, {0, 5, 7}, {}, 0, 8, 0, 0},
        {"40 notes need 10", "drift12", 40, upTo(40, 4), {}, 0, 40, 12, 0},
        {"9 of 40 is too few", "neutral", 40, upTo(40, 4, 4), {}, 0, 40, 0, 0},
        {"evidence in the first half only", "neutral", 8, {0, 1, 2, 3}, {}, 0, 8, 0, 0},
        {"a selected note at 97 blocks up", "neutral", 8, upTo(8), {}, 97, 8, 0, 0},
        {"down: upper explains an octave down", "drift12", 8, {}, upTo(8), 0, 8, -12, 0},
        {"a selected note at 32 blocks down", "neutral", 8, {}, upTo(8), 32, 8, 0, 0},
        {"up and down: the literal heads decide", "literal12", 8, upTo(8), upTo(8), 0, 8, 0, 12},
        {"literal +12 for 3 selected notes", "literal12", 8, {}, {}, 0, 3, 0, 0},
        {"literal +12 with a selected note at 97", "literal12", 8, {}, {}, 97, 8, 0, 0},
    };
    for (const Case& c : cases) {
        Vote v(c.dir, test::run(static_cast<int>(c.notes), 60, 1.0, 0.5, 0.3));
        v.partners(3, 12, c.lower);
        v.partners(4, -12, c.upper);
        auto& s = v.b.state;
        s.selected.resize(c.selectedNotes);
        // 97 + 12 = 109 and 32 - 12 = 20 are the first pitches off either end of the keyboard.
        // Index 1 exists in each row, since the shortest selected list has three notes.
        if (c.selectedPitch) s.selected[1].pitch = c.selectedPitch;
        std::vector<int> expected = pitchesOf(s.selected);
        for (int& p : expected) p += c.vote + c.literal;
        detail::voteRegister(s);
        EXPECT_EQ(s.registerVote, c.vote) << c.what;
        EXPECT_EQ(s.literalHeadShift, c.literal) << c.what;
        EXPECT_EQ(s.totalShift, c.vote + c.literal) << c.what;
        EXPECT_EQ(pitchesOf(s.selected), expected) << c.what;
    }
}

TEST(RegisterVote, MissingRawMapsIsAMapError) {
    Vote v("neutral", test::run(8, 60));
    // Erased after the state was built and still noticed, because the vote reads the maps through
    // the observation when it runs.
    v.b.observation.maps.erase("raw");
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { detail::voteRegister(v.b.state); }), "map::at:  key not found");
}

} // namespace
} // namespace nuvra::engine1
