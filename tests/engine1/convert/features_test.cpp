/*
 * Checks the numbers computed from notes and activation maps, and the selection, scoring and
 * comparison helpers that go with them, against values worked out by hand or by plain loops. Many
 * tests paint a few cells of a blank PaintedMaps, wrap it with withEma into an Observation and
 * read the result by index, so the zeros in unpainted cells take part in each maximum and mean.
 * Map keys are MIDI pitch minus 21, so MIDI 60 is key 39. The 252-value form is 32 list statistics
 * followed by the 220 values that the short form returns alone, which shifts each index by 32
 * between the two.
 */
#include "engine1/convert/features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "tests/engine1/convert/convert_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using nuvra::test::PaintedMaps;
using test::frameTime;
using test::message;
using test::withEma;

const std::filesystem::path kDir = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "convert_features";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A note starting at frame f, `frames` long.
Note at(int f, int pitch, int frames = 20) { return {frameTime(f), frameTime(f + frames), pitch}; }

// One frame is 256 samples at 22050 Hz, about 11.6 ms, and the time is rounded to the nearest
// frame. Only the upper end is clamped: 1e6 s gives 199 in 200 frames, while -1.0 s gives
// round(-86.13) = -86, so callers have to deal with negative frames themselves.
TEST(FrameOf, RoundsAndStopsAtTheLastFrame) {
    const C11Maps maps = PaintedMaps(200).maps;
    EXPECT_EQ(frameOf(maps, frameTime(100)), 100);
    EXPECT_EQ(frameOf(maps, frameTime(100) + 0.4 * 256 / 22050), 100);
    EXPECT_EQ(frameOf(maps, frameTime(100) + 0.6 * 256 / 22050), 101);
    EXPECT_EQ(frameOf(maps, 1e6), 199);
    EXPECT_EQ(frameOf(maps, -1.0), -86);
    // Infinity is not treated as a very late time and clamped like 1e6; it is rejected together
    // with NaN and negative infinity.
    for (double t : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(frameOf(maps, t), std::invalid_argument) << t;
}

// The step depends on the magnitude. 0.1 lies between 2^-4 and 2^-3, where 11 significant bits
// give a step of 2^-14: 0.1 * 16384 = 1638.4, rounded to 1638, is 0.0999755859375. Very small
// values use the fixed step 2^-24, so 1e-5 becomes 168 steps. Large values keep the 11 bits
// instead of overflowing as a real half would above 65504: 70000 / 64 = 1093.75 rounds to 1094,
// which is 70016.
TEST(HalfGrid, ElevenSignificantBitsAndZeroKept) {
    struct Case { double in, out; };
    for (const Case& c : std::vector<Case>{{0.1, 0.0999755859375},
                                           {1e-5, 1.0013580322265625e-05},
                                           {0.999, 0.9990234375},
                                           {-0.3, -0.300048828125},
                                           {1.0, 1.0},
                                           {70000.0, 70016.0},
                                           {2e-8, 0.0}}) {  // below half of 2^-24
        // The comparison is exact because each grid value is representable as a double; a
        // tolerance would hide a wrong last bit.
        EXPECT_EQ(roundToHalfGrid(c.in), c.out) << c.in;
    }
    // An equality check cannot tell -0.0 from 0.0, so the sign bit is read directly.
    EXPECT_TRUE(std::signbit(roundToHalfGrid(-0.0)));
    EXPECT_TRUE(std::isnan(roundToHalfGrid(kNaN)));
    EXPECT_EQ(roundToHalfGrid(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

// Slots 28 to 31 hold the relative difference (alternative count - note count) / note count. With
// no notes the division by zero is avoided and the bare counts 3, 5, 0 and 1 appear.
TEST(NoteSetFeatures, EmptyListGivesOnlyTheAlternativeCounts) {
    const Observation o = withEma(PaintedMaps(50).maps);
    const std::vector<Note> one{at(1, 60)};
    const std::array<std::vector<Note>, 4> alternatives{std::vector<Note>(3, one[0]), std::vector<Note>(5, one[0]),
                                                        {}, one};
    const std::vector<double> out = noteSetFeatures(o, {}, alternatives.data());
    ASSERT_EQ(out.size(), 252u);
    for (std::size_t i = 0; i < 252; ++i) {
        const double expected = i == 28 ? 3 : i == 29 ? 5 : i == 31 ? 1 : 0;
        EXPECT_EQ(out[i], expected) << i;
    }
    // A null alternatives pointer selects the 220-value form, whose size stays fixed even without
    // notes.
    EXPECT_EQ(noteSetFeatures(o, {}, nullptr), std::vector<double>(220, 0.0));
}

// Percentiles interpolate between sorted values. The four onset gaps sort to 0.02, 0.5, 0.75,
// 0.98, so the 10th percentile sits at position 0.3, giving 0.02 + 0.3 * 0.48 = 0.164. Steps
// between successive pitches are taken as absolute values: 4, 3, 5 and 12 average 6. Each note
// counts itself in its onset neighbourhood, and only the first two lie within 0.04 s, so 2, 2, 1,
// 1, 1 average 1.4.
TEST(NoteSetFeatures, SeriesStatisticsOfFiveNotes) {
    // The second argument sets the sample count: 441000 / 22050 is 20 s, so five notes give 0.25
    // per second. The 300 frames alone would span only about 3.5 s.
    const Observation o = withEma(PaintedMaps(300, 441000).maps);
    const std::vector<Note> notes{{0.0, 0.5, 60}, {0.02, 0.3, 64}, {1.0, 1.25, 67}, {1.5, 2.0, 72}, {2.25, 2.5, 60}};
    const std::array<std::vector<Note>, 4> alternatives{notes, {notes[0], notes[1]},
                                                        std::vector<Note>(7, notes[0]), {}};
    const std::vector<double> out = noteSetFeatures(o, notes, alternatives.data());
    ASSERT_EQ(out.size(), 252u);
    // Each block: mean, population deviation, 10th percentile, median, 90th percentile.
    const std::vector<double> expected{
        64.6, 4.543126676640219, 60, 64, 70,                 // pitch
        0.356, 0.11808471535724454, 0.25, 0.28, 0.5,         // duration
        0.5625, 0.35625657537714345, 0.164, 0.625, 0.911,    // onset gap
        6, 3.5355339059327378, 3.3, 4.5, 9.9,                // pitch step
        1.4, 0.4898979485566356, 1, 1, 2,                    // onset neighbourhood
        4, 3, 0.25,                                          // pitches, classes, notes per second
        0, -0.6, 0.4, -1};                                   // alternatives: fewer notes go negative
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i]))) << i;
    // Rounded through single precision.
    EXPECT_EQ(out[0], static_cast<double>(64.6f));
    // Blank maps and no sites leave the whole 220-value part at zero. This holds only because
    // pitches 60 to 72 stay on the keyboard when shifted by up to two octaves; a shift off it
    // would put -30 here.
    for (std::size_t i = expected.size(); i < 252; ++i) EXPECT_EQ(out[i], 0.0) << i;
}

// Gaps and steps need two notes, so both series are empty here and contribute five zeros each
// instead of NaN. The neighbourhood block is still 1, since the note counts itself.
TEST(NoteSetFeatures, OneNoteHasEmptyGapAndStepSeries) {
    const Observation o = withEma(PaintedMaps(300).maps);
    const std::vector<Note> notes{{1.0, 1.5, 60}};
    const std::array<std::vector<Note>, 4> alternatives{notes, notes, notes, notes};
    const std::vector<double> out = noteSetFeatures(o, notes, alternatives.data());
    const std::vector<double> head(out.begin(), out.begin() + 25);
    EXPECT_EQ(head, (std::vector<double>{60, 0, 60, 60, 60, 0.5, 0, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         1, 0, 1, 1, 1}));
}

// Map-row layout: value 0 is the largest attack logit within two frames of the start, 1 to 4 the
// same at +12, -12, +24 and -24 semitones, 5 to 9 the held means over twelve frames in that pitch
// order, and 10 to 13 are values 1 to 4 minus value 0. Logits are clamped to -30..30, and a shift
// off the keyboard reads -30 for its logit but 0 for its held mean.
TEST(NoteSetFeatures, MapRowOfOneNote) {
    // One note at frame 100, so every mean is the note's own value (out[i] in
    // the 220-value form is map-row value i) and every deviation 0.
    struct Case {
        const char* what;
        int pitch;
        int frame;
        std::function<void(PaintedMaps&)> paint;
        std::vector<std::pair<int, double>> values;  // (map-row index, value)
    };
    const std::vector<Case> cases{
        {"MIDI 100: up shifts off the keyboard", 100, 100,
         [](PaintedMaps& p) {
             // The held mean covers frames 100 to 111. The 1.0 painted from frame 112 on would
             // raise it above 0.25 if the window were one frame longer.
             p.logit(100, 79, 2.5f).held(79, 100, 112, 0.25f).held(79, 112, 120, 1.0f);
         },
         {{0, 2.5}, {1, -30}, {3, -30}, {5, 0.25}, {6, 0}, {8, 0}, {10, -32.5}, {12, -32.5}}},
        {"all-negative logits, clamp and window edges", 60, 100,
         [](PaintedMaps& p) {
             // All five frames of the window have to be painted, because one unpainted cell would
             // supply a 0 that beats -5 in the maximum.
             for (int f = 98; f <= 102; ++f) p.logit(f, 51, -5.0f);  // +12: every logit -5
             p.logit(102, 63, 40.0f).logit(103, 63, 45.0f).logit(97, 63, 50.0f);  // +24: 40 inside
             p.logit(100, 39, 1.0f).held(15, 99, 113, 0.5f);
         },
         {{0, 1}, {1, -5}, {3, 30}, {9, 0.5}, {10, -6}, {11, -1}, {12, 29}, {13, -1}}},
        {"logits below -30 clamp to -30", 60, 100,
         [](PaintedMaps& p) {
             // Clamping happens before the subtraction: both logits become -30, so value 10 is 0
             // and not the raw difference of 10, and value 11 is 0 - (-30) = 30.
             for (int f = 98; f <= 102; ++f) p.logit(f, 39, -45.0f).logit(f, 51, -35.0f);
         },
         {{0, -30}, {1, -30}, {2, 0}, {10, 0}, {11, 30}}},
        {"MIDI 21: down shifts off the keyboard", 21, 100, [](PaintedMaps& p) { p.logit(101, 0, 3.0f); },
         {{0, 3}, {2, -30}, {4, -30}, {7, 0}, {9, 0}, {11, -33}, {13, -33}}},
        {"a start past the maps takes the last frame", 60, 300,
         [](PaintedMaps& p) { p.logit(197, 39, 3.0f).logit(196, 39, 9.0f).held(39, 190, 200, 0.5f); },
         {{0, 3}, {5, 0.5}}},
    };
    for (const Case& c : cases) {
        PaintedMaps p(200);
        c.paint(p);
        const Observation o = withEma(p.maps);
        const std::vector<double> out = noteSetFeatures(o, {at(c.frame, c.pitch)}, nullptr);
        ASSERT_EQ(out.size(), 220u);
        for (const auto& [index, value] : c.values) EXPECT_EQ(out[index], value) << c.what << " value " << index;
        // Values 14 to 27 are the deviations of the 14 map-row values, and a single row has no
        // spread.
        for (int i = 14; i < 28; ++i) EXPECT_EQ(out[i], 0.0) << c.what << " deviation " << i;
    }
}

TEST(NoteSetFeatures, SiteSearchAndEmbeddingRow) {
    // Note MIDI 60 (key 39) at frame 100; the sites around it.
    PaintedMaps p(200);
    // Pairs are (frame, key). Keys 51 and 27 are octaves of key 39 and so compete for the same
    // note. The order matters, since equal attacks are settled in favour of the earlier site.
    const std::vector<std::pair<std::int32_t, std::int32_t>> sites{
        {97, 39}, {98, 39}, {99, 40}, {101, 51}, {102, 27}, {103, 39}};
    const std::vector<float> attack{0.99f, 0.5f, 0.95f, 0.7f, 0.7f, 0.99f};
    for (std::size_t i = 0; i < sites.size(); ++i) p.onset(sites[i].first, sites[i].second, attack[i]);
    Observation o = withEma(p.maps);
    o.sites = sites;
    // Embeddings are stored flat, 96 values per site in site order. Row i is filled with 0.1 * (i
    // + 1), plus 0.5 in dimension 1, so the output reveals which site was chosen and whether the
    // dimensions kept their order.
    for (std::size_t i = 0; i < sites.size(); ++i)
        for (int j = 0; j < 96; ++j) o.embeddings.push_back(0.1f * static_cast<float>(i + 1) + 0.5f * static_cast<float>(j == 1));
    // Site 3 wins: 0.7 beats 0.5 (site 1), ties with site 4 and comes first;
    // sites 0 and 5 lie outside frames 98..102, site 2 in another class.
    const std::vector<double> out = noteSetFeatures(o, {at(100, 60)}, nullptr);
    EXPECT_EQ(out[28], 0.39990234375);  // 0.4 on the half-precision grid
    EXPECT_EQ(out[29], 0.89990234375);  // 0.9
    // After the 28 map values come 96 embedding means and then 96 deviations, 220 in all. One
    // embedding row gives deviation 0.
    EXPECT_EQ(out[28 + 96], 0.0);

    // No site of the pitch class: no embedding row at all.
    EXPECT_EQ(noteSetFeatures(o, {at(100, 62)}, nullptr)[28], 0.0);

    Observation shortEmbeddings = o;
    // The winner is site 3, whose row needs values 288 to 383; this leaves the buffer one value
    // short of that. The row must be rejected, not read past the end.
    shortEmbeddings.embeddings.resize(3 * 96 + 95);
    EXPECT_EQ(message([&] { noteSetFeatures(shortEmbeddings, {at(100, 60)}, nullptr); }), "vector");

    Observation beyond = o;
    // The note's start clamps to frame 199, so its window reaches numerically to 201 and takes in
    // the site at 200. That site has no attack value to read, hence the exception.
    beyond.sites = {{200, 39}};  // past the 200-frame maps, near a note clamped to frame 199
    EXPECT_THROW(noteSetFeatures(beyond, {at(250, 60)}, nullptr), std::invalid_argument);

    // The "ema" maps are looked up before the note list is considered, so an observation without
    // them fails even for an empty list.
    Observation noEma;
    noEma.maps["raw"] = p.maps;
    EXPECT_EQ(message([&] { noteSetFeatures(noEma, {}, nullptr); }), "map::at:  key not found");
}

// The data mixes the cases that could make the forms differ: pitches 60 and 72 share the site at
// frame 50, 64 uses the other one, and 30 has no site and leaves the keyboard when shifted down.
TEST(NoteSetFeatures, ShortFormIsTheTailOfTheLongForm) {
    PaintedMaps p(300);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (float& v : p.maps.attackLogit) v = value(random);
    for (float& v : p.maps.held) v = value(random);
    Observation o = withEma(p.maps);
    o.sites = {{50, 39}, {120, 43}};
    for (int i = 0; i < 2 * 96; ++i) o.embeddings.push_back(value(random));
    const std::vector<Note> notes{at(50, 60), at(51, 72), at(120, 64), at(200, 30)};
    const std::array<std::vector<Note>, 4> alternatives{notes, notes, {}, notes};
    const std::vector<double> full = noteSetFeatures(o, notes, alternatives.data());
    EXPECT_EQ(std::vector<double>(full.begin() + 32, full.end()), noteSetFeatures(o, notes, nullptr));
}

// The plain loop subtracts two starts and compares with < 0.04. A bisection that searched for
// start + 0.04 could round the other way at exactly 40 ms, so the counts must agree on grid times
// where this happens. The notes are left unsorted on purpose of the input contract.
TEST(OnsetNeighbours, BisectionCountsAsThePlainLoop) {
    std::mt19937 random(3);
    for (int round = 0; round < 50; ++round) {
        std::vector<Note> notes;
        std::uniform_int_distribution<int> ms(0, 400);
        const int n = 1 + round % 40;
        for (int i = 0; i < n; ++i) {
            // Millisecond grid times hit the 0.04 boundary; a few NaN and inf starts too.
            double t = ms(random) / 1000.0;
            // A NaN start makes each comparison false, so such a note counts 0, not even itself.
            // The same goes for infinity, because inf - inf is NaN.
            if (i % 17 == 5) t = kNaN;
            if (i % 23 == 7) t = std::numeric_limits<double>::infinity();
            notes.push_back({t, t + 0.1, 60});
        }
        std::vector<double> plain;
        for (const Note& a : notes) {
            double count = 0;
            for (const Note& b : notes) count += std::fabs(a.start - b.start) < 0.04 ? 1 : 0;
            plain.push_back(count);
        }
        EXPECT_EQ(detail::onsetNeighbourCounts(notes), plain) << round;
    }
}

// The limit is inclusive and has a slack of 1e-9, since in doubles 1.05 - 1.0 comes out slightly
// above 0.05 and a 50 ms distance would otherwise be lost. Queries use the same three pitches as
// the notes, so a hit at the right time but the wrong pitch also shows up.
TEST(PitchStarts, NearAsThePlainScan) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> ms(0, 300), pitch(60, 62);
    for (int round = 0; round < 30; ++round) {
        std::vector<Note> notes;
        for (int i = 0; i < 20; ++i) {
            const double t = ms(random) / 1000.0;
            notes.push_back({t, t + 0.1, pitch(random)});
        }
        const PitchStarts index(notes);
        for (int q = 0; q < 50; ++q) {
            const int p = pitch(random);
            const double t = ms(random) / 1000.0;
            bool plain = false;
            for (const Note& n : notes) plain |= n.pitch == p && std::fabs(n.start - t) <= 0.050000001;
            EXPECT_EQ(index.near(p, t), plain) << round << " " << p << " " << t;
        }
        EXPECT_FALSE(index.near(60, kNaN));
    }
}

// A row has four values for each shift in the order 0, +12, -12, +24, -24: attack maximum around
// the start, held mean, end maximum around the end, and the attack logit at the start frame
// itself. Values 20 to 24 then flag which shifts are on the keyboard. MIDI 100 cannot go up an
// octave, so its +12 and +24 blocks are 0 with flag 0, unlike the -30 used by noteSetFeatures.
TEST(OctaveEvidenceRows, LayoutPerShift) {
    PaintedMaps p(200);
    // MIDI 100 (key 79), start frame 100, end frame 150.
    p.logit(100, 79, 50.0f).logit(101, 79, 60.0f).logit(103, 79, 70.0f);
    p.held(79, 105, 106, 1.0f);  // one of twelve frames: the mean 1/12, rounded to float
    // The end window is frames 148 to 152. The larger 0.9 at 153 lies just outside, so 0.6 is
    // expected.
    p.end(148, 79, 0.3f).end(152, 79, 0.6f).end(153, 79, 0.9f);
    p.logit(98, 67, -7.0f).logit(99, 67, -6.0f).logit(100, 67, -5.0f).logit(101, 67, -4.5f).logit(102, 67, -8.0f);
    const std::vector<Note> notes{{frameTime(100), frameTime(150), 100}, at(10, 60)};
    const auto rows = octaveEvidenceRows(p.maps, notes);
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<double>& r = rows[0];
    ASSERT_EQ(r.size(), 25u);
    EXPECT_EQ(r[0], 60.0);  // no clamp here
    EXPECT_EQ(r[1], static_cast<double>(static_cast<float>(1.0 / 12.0)));
    EXPECT_NE(r[1], 1.0 / 12.0);
    EXPECT_EQ(r[2], static_cast<double>(0.6f));
    EXPECT_EQ(r[3], 50.0);  // exactly the start frame
    EXPECT_EQ(r[8], -4.5);  // -12: every logit negative
    EXPECT_EQ(r[11], -5.0);
    for (int i : {4, 5, 6, 7, 12, 13, 14, 15, 21, 23}) EXPECT_EQ(r[i], 0.0) << i;
    for (int i : {20, 22, 24}) EXPECT_EQ(r[i], 1.0) << i;
    EXPECT_EQ(rows[1][20] + rows[1][21] + rows[1][22] + rows[1][23] + rows[1][24], 5.0);

    // The iterator form yields the row of the second note unchanged, so a row depends on its own
    // note and the maps, not on its neighbours.
    EXPECT_EQ(octaveEvidenceRows(p.maps, notes.begin() + 1, notes.end()), std::vector<std::vector<double>>{rows[1]});
    EXPECT_THROW(octaveEvidenceRows(PaintedMaps(0).maps, notes), std::invalid_argument);
    // The start of -1.0 s becomes a negative frame, which frameOf does not clamp, so it must be
    // refused before it indexes the maps.
    EXPECT_THROW(octaveEvidenceRows(p.maps, std::vector<Note>{{-1.0, 0.5, 60}}), std::invalid_argument);
}

// Results are appended after what the vector already holds, all means first and then all
// population deviations. Columns {1, 3} and {2, 6} give means 2 and 4 and deviations 1 and 2. With
// no rows, three columns still add six zeros, which keeps later positions fixed.
TEST(AppendColumnStats, MeansThenDeviations) {
    std::vector<double> out{7.0};
    appendColumnStats(out, {{1, 2, 99}, {3, 6}}, 2);  // extra values are ignored
    EXPECT_EQ(out, (std::vector<double>{7, 2, 4, 1, 2}));
    std::vector<double> none;
    appendColumnStats(none, {}, 3);
    EXPECT_EQ(none, std::vector<double>(6, 0.0));
    std::vector<double> shortRow;
    EXPECT_EQ(message([&] { appendColumnStats(shortRow, {{1, 2}, {1}}, 2); }), "vector");
}

// Only the n / k highest scores are looked at, with integer division, and the threshold then
// removes some of those. In the fifth case 4 / 2 = 2 scores are examined, both 0.3, and neither
// reaches 0.35.
TEST(SelectTopFraction, ExaminesTheBestNOverK) {
    struct Case {
        std::vector<double> scores;
        int k;
        double threshold;
        std::set<int> expected;
    };
    const std::vector<Case> cases{
        {{0.1, 0.9, 0.2, 0.95, 0.3, 0.4, 0.5}, 4, 0.0, {3}},  // 7 / 4: only the best
        {{0.9, 0.1, 0.8}, 1, 0.5, {0, 2}},                    // a low score does not stop the scan
        {{0.5, 0.7, 0.7, 0.7}, 2, 0.0, {1, 2}},               // equal scores keep index order
        {{0.9, 0.9, 0.9}, 4, 0.0, {}},                        // fewer scores than k
        {{0.2, 0.3, 0.1, 0.3}, 2, 0.35, {}},
        {{kNaN, 0.5, kNaN, 0.6}, 2, 0.0, {1, 3}},             // NaN sorts last
    };
    for (const Case& c : cases) EXPECT_EQ(selectTopFraction(c.scores, c.k, c.threshold), c.expected) << c.k;
    // A k of zero or below is refused up front, before it can serve as a divisor.
    EXPECT_THROW(selectTopFraction({1.0}, 0, 0.0), std::invalid_argument);
    EXPECT_THROW(selectTopFraction({1.0}, -2, 0.0), std::invalid_argument);
}

// The tables are loaded and checked before the rows are visited, so a wrong name is reported even
// when there is nothing to score. A row of the wrong width is an error, not padded.
TEST(ScoreRows, OutputZeroPerRowAndLoadsEvenForNoRows) {
    EXPECT_EQ(scoreRows(kDir, "probe", {{0, 0.2}, {0, 0.8}, {5, 0.5}}), (std::vector<double>{0.25, 0.75, 0.25}));
    EXPECT_TRUE(scoreRows(kDir, "probe", {}).empty());
    EXPECT_EQ(message([] { scoreRows(kDir, "absent", {}); }), "invalid tree table");
    EXPECT_EQ(message([] { scoreRows(kDir, "probe", {{1.0}}); }), "tree input width");
}

// The missing list holds the b notes that neither pair with a nor lie near an a note of their
// pitch. Notes of a raised by the shift are then paired with that list, giving the shifted
// indices; shifted-only keeps those whose own pitch b does not have nearby.
TEST(CompareOctave, MissingShiftedAndShiftedOnly) {
    const std::vector<Note> melody{{1.0, 1.4, 60}, {1.5, 2.0, 64}, {2.0, 2.5, 67}};
    const OctaveComparison same = compareOctave(melody, melody, 12);
    EXPECT_TRUE(same.missing.empty() && same.shiftedPairs.empty() && same.shifted.empty() && same.shiftedOnly.empty());
    EXPECT_EQ(same.pairs, (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}}));

    // An unpaired b note of a's pitch: within 0.050000001 s it is explained, beyond it missing.
    const std::vector<Note> a{{1.0, 1.4, 60}};
    EXPECT_TRUE(compareOctave(a, {{1.0, 1.4, 60}, {1.05, 1.4, 60}}, 12).missing.empty());
    EXPECT_EQ(compareOctave(a, {{1.0, 1.4, 60}, {1.051, 1.4, 60}}, 12).missing, (std::vector<Note>{{1.051, 1.4, 60}}));

    struct Case {
        std::vector<Note> a, b;
        std::vector<Note> missing;
        std::set<int> shifted, shiftedOnly;
    };
    const std::vector<Case> cases{
        // a[1] pairs unshifted, so only a[0] is shifted-only.
        {{{1.0, 1.5, 48}, {2.0, 2.5, 50}},
         {{1.0, 1.5, 60}, {2.0, 2.5, 62}, {2.03, 2.5, 50}},
         {{1.0, 1.5, 60}, {2.0, 2.5, 62}},
         {0, 1},
         {0}},
        // a[1] is unpaired, but b holds its pitch 40 ms away: not shifted-only.
        {{{1.0, 1.5, 48}, {1.04, 1.5, 48}},
         {{1.0, 1.5, 60}, {1.04, 1.5, 60}, {1.0, 1.5, 48}},
         {{1.0, 1.5, 60}, {1.04, 1.5, 60}},
         {0, 1},
         {}},
    };
    for (const Case& c : cases) {
        const OctaveComparison r = compareOctave(c.a, c.b, 12);
        EXPECT_EQ(r.missing, c.missing);
        EXPECT_EQ(r.shifted, c.shifted);
        EXPECT_EQ(r.shiftedOnly, c.shiftedOnly);
        // The pair's second number indexes the missing list, not b.
        for (const auto& [i, j] : r.shiftedPairs) EXPECT_EQ(c.a[i].pitch + 12, r.missing[j].pitch);
    }
}

// Each half needs a quarter of its own notes flagged. By pitch the low half is notes 0, 1 and 5
// and the high half 2, 3 and 4, so one flag on each side is enough.
TEST(FlaggedInBothHalves, QuarterOfEachHalf) {
    // Pitches 60, 62, 64, 65 at starts 0..3: the pitch split is at 64 (the upper middle), the time split at 1.5.
    const std::vector<Note> notes{{0, 1, 60}, {1, 2, 62}, {2, 3, 64}, {3, 4, 65}, {0.5, 1, 65}, {2.5, 3, 60}};
    struct Case {
        std::set<int> flagged;
        bool byPitch, expected;
    };
    const std::vector<Case> cases{
        {{0, 3}, true, true},
        {{0, 1}, true, false},     // both below 64
        {{0, 1, 5}, true, false},  // note 5 is MIDI 60: still all low
        {{4}, true, false},
        {{0, 3}, false, true},     // starts 0 and 3
        {{0, 4}, false, false},    // starts 0 and 0.5, both early
        {{0, 5}, false, true},
        {{}, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flaggedInBothHalves(notes, c.flagged, c.byPitch), c.expected) << c.byPitch << " " << c.flagged.size();
    // One distinct pitch: every note is in the upper half, the lower half has none.
    EXPECT_FALSE(flaggedInBothHalves({{0, 1, 60}, {1, 2, 60}}, {0, 1}, true));
    EXPECT_FALSE(flaggedInBothHalves({}, {}, false));
    // Eight notes per half need two flagged in each.
    std::vector<Note> many;
    for (int i = 0; i < 16; ++i) many.push_back({double(i), i + 0.5, 60});
    EXPECT_FALSE(flaggedInBothHalves(many, {0, 8, 9}, false));
    EXPECT_TRUE(flaggedInBothHalves(many, {0, 1, 8, 9}, false));
}

// The shift is added to a before pairing: 48 + 12 = 60 meets b[0] 20 ms later. The returned
// numbers are positions in a, so the unshifted pair a[1] and b[2] reports 1.
TEST(MatchedIndices, IndicesOfAThatPair) {
    const std::vector<Note> a{{1.0, 1.5, 48}, {2.0, 2.5, 50}, {3.0, 3.5, 52}};
    const std::vector<Note> b{{1.02, 1.5, 60}, {3.0, 3.5, 64}, {2.0, 2.5, 50}};
    EXPECT_EQ(matchedIndices(a, b, 12), (std::set<int>{0, 2}));
    EXPECT_EQ(matchedIndices(a, b, 0), (std::set<int>{1}));
}

} // namespace
} // namespace nuvra::engine1
