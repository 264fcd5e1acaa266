/*
 * Checks the pass that lowers wrongly high pitches by an octave, first step by step and then as a
 * whole. Spectral templates and note counts per pitch become rows for pairs of pitches, two models
 * score the hypotheses -12, 0 and +12 for each pair, and the averaged probabilities name candidate
 * pitches that moveDown lowers where they do not clash. The raw model outputs are returned beside
 * the notes, which lets the tests tell a wrong score from a wrong decision. The results of
 * moveDown also go through merge, since both must agree on what a valid proposal is.
 */
#include "engine1/passes/octave_down.h"

#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "engine1/passes/merge.h"
#include "engine1/passes/octave_down_detail.h"
#include "tests/engine1/passes/alone_support.h"

namespace nuvra::engine1 {
namespace {

using namespace detail;

const std::filesystem::path kFixtures = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "passes_alone";
// Eight seconds of zero samples at the 22050 Hz that the tone test uses. With no sound in it, the
// expected outputs below can be worked out from the note counts.
const std::vector<std::int16_t> kSilence(8 * 22050, 0);

// A line whose 76s (6 notes) and 64s (5 notes) both pass the "gate" fixture's
// count of 5, with 76 judged first; the other pitches have one note each.
std::vector<Note> chain() {
    // The four single notes add four further pitch classes as partners for 76 and 64, which need
    // at least three pairs to qualify.
    return joined({{{0.2, 0.4, 69}}, run(76, 6, 1.0, 0.5), run(64, 5, 4.0, 0.5),
                   {{6.5, 6.8, 67}, {7.0, 7.3, 71}, {7.5, 7.8, 60}}});
}

// A move is judged for a pitch as a whole and against the input notes, not against the list as
// lowered so far. Hence the order of candidates does not change the result, and a 76 that becomes
// 64 is not lowered again when 64 has its turn.
TEST(MoveDown, LowersEachNoteOnceAndRespectsClashes) {
    const Note first{0.2, 0.4, 69};
    struct Case {
        const char* name;
        std::vector<Note> notes;
        std::vector<std::int32_t> candidates;
        std::vector<std::int32_t> moved;  // the pitches expected to move
        bool mergeGivesDown;              // false where merge blocks the move
    };
    // In the 52 cases one clash keeps the entire pitch in place, even the 64 at 1.0 s that has no
    // neighbour. A 76 cannot land on a 64 that has already left either, because the 64 still
    // stands in the input. An onset distance of 0.1 s counts as a clash and 0.1000001 s does not.
    const std::vector<Case> cases{
        {"76 then 64", {first, {1.0, 1.3, 76}, {2.0, 2.3, 76}, {3.0, 3.3, 64}, {4.0, 4.3, 64}}, {76, 64}, {76, 64}, true},
        {"64 then 76", {first, {1.0, 1.3, 76}, {2.0, 2.3, 76}, {3.0, 3.3, 64}, {4.0, 4.3, 64}}, {64, 76}, {76, 64}, true},
        {"88, 76, 64", {first, {1.0, 1.3, 88}, {2.0, 2.3, 76}, {3.0, 3.3, 64}}, {88, 76, 64}, {88, 76, 64}, true},
        {"a copy overlapping an input 52", {first, {1.0, 1.3, 64}, {3.0, 3.3, 64}, {3.2, 3.5, 52}}, {64}, {}, true},
        {"76 onto a 64 that itself moved", {first, {1.0, 1.3, 64}, {1.15, 1.45, 76}}, {64, 76}, {64}, false},
        {"a copy 0.1 s from a 52", {first, {1.0, 1.05, 64}, {1.1, 1.15, 52}}, {64}, {}, true},
        {"a copy 0.1000001 s from a 52", {first, {1.0, 1.05, 64}, {1.1000001, 1.15, 52}}, {64}, {64}, true},
        {"a note at the bound stays", {first, {0.600000001, 0.9, 64}, {1.0, 1.3, 64}}, {64}, {64}, true},
    };
    for (const Case& c : cases) {
        const double tFirst = firstMoveBound(c.notes);
        const std::vector<Note> down = moveDown(c.notes, c.candidates, tFirst);
        // With nothing moved, the expected list is the input itself.
        std::vector<Note> want = c.moved.empty() ? c.notes : lowered(c.notes, c.moved, tFirst);
        EXPECT_EQ(down, want) << c.name;
        std::vector<Note> merged;
        // merge throws on a proposal it regards as impossible, so this ties the two passes
        // together: whatever moveDown returns for these cases must be accepted.
        EXPECT_NO_THROW(merged = merge(c.notes, down, c.notes)) << c.name;
        if (c.mergeGivesDown) {
            EXPECT_EQ(merged, down) << c.name;
        }
    }
}

TEST(MoveDown, KeepsInputOrderWhenNothingMoves) {
    // The lowered 64 would clash with the 52 at 2.05 s, and 70 does not occur at all. The list is
    // out of onset order on purpose, to show that it is not sorted along the way.
    const std::vector<Note> notes{{2.0, 2.3, 64}, {0.2, 0.4, 69}, {2.05, 2.2, 52}};
    EXPECT_EQ(moveDown(notes, {64, 70}, firstMoveBound(notes)), notes);
}

// Negative values are set to 0 before the norm is taken: 3 and 4 give a norm of 5, hence 0.6 and
// 0.8. Counting the -4 would give the square root of 41. Each block is scaled by itself.
TEST(SplitFeatureBlocks, ClampsAndScalesEachBlock) {
    std::vector<double> v(kFeatureLength, 0.0);
    v[0] = 3.0;
    v[1] = -4.0;
    v[2] = 4.0;
    // Dividing by the floor gives 1e-9 / 1e-8 = 0.1 in place of a full 1.0. The floor also keeps
    // the empty block 1 at 0 instead of dividing by zero.
    v[2 * kBlockLength + 7] = 1e-9;  // norm below the 1e-8 floor
    v[5 * kBlockLength] = 2.0;
    v[5 * kBlockLength + 207] = 2.0;
    const std::vector<double> z = splitFeatureBlocks(v);
    EXPECT_DOUBLE_EQ(z[0], 0.6);
    EXPECT_EQ(z[1], 0.0);
    EXPECT_DOUBLE_EQ(z[2], 0.8);
    EXPECT_EQ(std::count(z.begin() + kBlockLength, z.begin() + 2 * kBlockLength, 0.0), 208);
    EXPECT_DOUBLE_EQ(z[2 * kBlockLength + 7], 0.1);
    EXPECT_DOUBLE_EQ(z[5 * kBlockLength], std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(z[5 * kBlockLength + 207], std::sqrt(0.5));
}

TEST(RidgeSolve, SolvesTheRegularisedSystem) {
    // (A + 0.25 I) X = B for a 3 x 3 co-occurrence and two columns.
    const std::vector<double> a{1.0, 0.5, 0.2, 0.5, 2.0, 0.3, 0.2, 0.3, 1.5};
    const std::vector<double> b{1.0, -2.0, 0.5, 3.0, 4.0, 0.25};
    // Both matrices are stored row by row, and x has the shape of b. Putting the answer back into
    // the equations needs no reference solution.
    const std::vector<double> x = ridgeSolve(a, b, 3, 2);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
            // The 0.25 on the diagonal, added here by hand because a holds the plain matrix.
            double lhs = 0.25 * x[r * 2 + c];
            for (std::size_t k = 0; k < 3; ++k) lhs += a[r * 3 + k] * x[k * 2 + c];
            EXPECT_NEAR(lhs, b[r * 2 + c], 1e-12);
        }
    }
}

TEST(OnsetFeatures, ATonePeaksAtItsGridPoint) {
    // A 440 Hz tone from 1 s on: grid point 96 is MIDI 69.
    std::vector<std::int16_t> s(3 * 22050, 0);
    // Starts at sample 22050, which is the 1.0 s passed as onset below.
    for (std::size_t i = 22050; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 22050.0));
    }
    FftPlan plan(3072, 16384);
    const std::vector<double> f = onsetFeatures(plan, s, 1.0);
    // Gives the start of block b, so block(b + 1) doubles as its end.
    const auto block = [&](std::size_t b) { return f.begin() + static_cast<std::ptrdiff_t>(b * kBlockLength); };
    EXPECT_EQ(std::max_element(block(0), block(1)) - block(0), 96);
    EXPECT_TRUE(std::equal(block(0), block(1), block(1)));  // nothing before the onset
    EXPECT_GT(f[2 * kBlockLength + 96], 0.0);                // still sounding late
    // Block 3 is the square root of block 0 at the same grid point, so a change to the first must
    // carry over to the other.
    EXPECT_DOUBLE_EQ(f[3 * kBlockLength + 96], std::sqrt(f[96]));
}

// Lists the partners of pitch p in the order intervalPairs returns them. Pairs hold indices into
// t.pitches, not pitches, so both ends have to be looked up.
std::vector<std::int32_t> partnersOf(const std::vector<std::pair<std::int32_t, std::int32_t>>& counts, std::int32_t p) {
    std::vector<Note> notes;
    for (const auto& [pitch, n] : counts) {
        for (int i = 0; i < n; ++i) notes.push_back({1.0 + i, 1.5 + i, pitch});
    }
    const PitchTemplates t = pitchCounts(notes);
    std::vector<std::int32_t> out;
    for (const IntervalPair& pair : intervalPairs(t)) {
        if (t.pitches[pair.owner] == p) out.push_back(t.pitches[pair.partner]);
    }
    return out;
}

TEST(IntervalPairs, TakesTheNearestPartnerOfEachOtherClass) {
    // 54 and 66 share a class at distance 6: more notes win, then the lower pitch.
    EXPECT_EQ(partnersOf({{60, 1}, {54, 2}, {66, 3}, {59, 1}, {61, 1}, {48, 1}, {72, 1}, {97, 1}}, 60),
              (std::vector<std::int32_t>{59, 61, 66}));
    // With three notes each, 54 and 66 tie on distance and count, and the lower pitch wins. 24 and
    // 96 share the class of 60 and are no partners.
    EXPECT_EQ(partnersOf({{60, 1}, {54, 3}, {66, 3}, {59, 1}, {61, 1}, {24, 1}, {96, 1}}, 60),
              (std::vector<std::int32_t>{59, 61, 54}));
    // All four pitches are one class, so there is no interval to judge and the list is empty.
    EXPECT_TRUE(partnersOf({{36, 1}, {48, 1}, {60, 1}, {72, 1}}, 60).empty());
    // Eleven is the maximum, one partner for each other pitch class: 73 and 75 lose to the nearer
    // 61 and 63.
    EXPECT_EQ(partnersOf({{60, 1}, {61, 1}, {62, 1}, {63, 1}, {64, 1}, {65, 1}, {66, 1}, {67, 1},
                          {68, 1}, {69, 1}, {70, 1}, {71, 1}, {73, 1}, {75, 1}}, 60).size(), 11u);
}

// A pair gives three rows, one per shift s of the owner. Each row has two halves of 22 columns,
// plain then separated: both counts, the co-occurrence, the distance, and 3 offsets x 6 blocks of
// correlations.
TEST(PairRows, PlacesCountsAndCorrelationsInTheirColumns) {
    // Delta templates: TB of 60 at k = 50, of 65 at k = 60, so only d = -5
    // correlates (k - 2d); TX of 60 at 100 and of 65 at 86: only d = 7.
    PitchTemplates t;
    t.pitches = {60, 65};
    t.counts = {3, 2};
    t.cooccurrence = {1.5, 0.25, 0.25, 2.0};
    t.plain.assign(2 * kFeatureLength, 0.0);
    t.separated.assign(2 * kFeatureLength, 0.0);
    for (std::size_t b = 0; b < kFeatureBlocks; ++b) {
        t.plain[b * kBlockLength + 50] = 1.0;
        // The owner's peak is 1, so the correlation equals the partner's peak, and a different
        // height per block shows whether blocks are mixed up.
        t.plain[kFeatureLength + b * kBlockLength + 60] = 0.1 * static_cast<double>(b + 1);
        t.separated[b * kBlockLength + 100] = 1.0;
        t.separated[kFeatureLength + b * kBlockLength + 86] = static_cast<double>(b + 1);
    }
    const std::vector<float> rows = pairRows(t, {{0, 1}});
    ASSERT_EQ(rows.size(), 3 * kIntervalColumns);
    std::vector<float> want(3 * kIntervalColumns, 0.0f);
    const float o[3] = {17.0f, 5.0f, 7.0f};  // |60 + s - 65| for s = -12, 0, +12
    // Offsets (o, o - 12, o + 12): d = -5 is third for s = -12, first for s = 0,
    // second for s = +12; d = 7 is third for s = 0 and first for s = +12.
    const int plainAt[3] = {2, 0, 1};
    // The -1 marks the row in which no offset reaches d = 7, so its separated correlations stay 0.
    const int separatedAt[3] = {-1, 2, 0};
    for (int r = 0; r < 3; ++r) {
        float* row = want.data() + r * kIntervalColumns;
        for (int half = 0; half < 2; ++half) {
            row[22 * half + 0] = 3.0f;
            row[22 * half + 1] = 2.0f;
            row[22 * half + 2] = 0.25f;
            row[22 * half + 3] = o[r];
        }
        for (int b = 0; b < 6; ++b) {
            row[4 + 6 * plainAt[r] + b] = static_cast<float>(0.1 * (b + 1));
            if (separatedAt[r] >= 0) row[26 + 6 * separatedAt[r] + b] = static_cast<float>(b + 1);
        }
    }
    EXPECT_EQ(rows, want);
}

// The first of the three probabilities is the one for -12. A pitch qualifies with at least three
// pairs, a mean of 0.68 or more, and -12 as the largest value in two thirds of the pairs. 33 is
// the lowest pitch allowed, in line with merge, which refuses to lower a 32.
TEST(OctaveCandidates, NeedsAClearMeanAndTwoThirdsOfWins) {
    struct Case {
        const char* name;
        std::int32_t pitch;
        std::vector<std::array<float, 3>> pairs;
        bool candidate;
    };
    const std::array<float, 3> clear{0.9f, 0.05f, 0.05f};
    // The two 0.70 cases have equal means, (0.8 + 0.8 + 0.5) / 3 and (0.9 + 0.6 + 0.6) / 3, so the
    // wins alone separate them.
    const std::vector<Case> cases{
        {"pitch 32", 32, {clear, clear, clear}, false},
        {"pitch 33", 33, {clear, clear, clear}, true},
        {"two pairs", 60, {clear, clear}, false},
        {"0.70 with 2 of 3 wins", 60, {{0.8f, 0.1f, 0.1f}, {0.8f, 0.1f, 0.1f}, {0.5f, 0.5001f, 0.0f}}, true},
        {"0.70 with 1 of 3 wins", 60, {clear, {0.6f, 0.61f, 0.0f}, {0.6f, 0.0f, 0.61f}}, false},
        {"mean at 0.68", 60, {{0.68f, 0.3f, 0.02f}, {0.68f, 0.3f, 0.02f}, {0.68f, 0.3f, 0.02f}}, true},
        {"mean below 0.68", 60, {{0.679f, 0.3f, 0.02f}, {0.679f, 0.3f, 0.02f}, {0.679f, 0.3f, 0.02f}}, false},
    };
    for (const Case& c : cases) {
        PitchTemplates t;
        t.pitches = {c.pitch, c.pitch + 1};
        std::vector<IntervalPair> pairs;
        std::vector<float> probabilities;
        for (const auto& p : c.pairs) {
            pairs.push_back({0, 1});
            probabilities.insert(probabilities.end(), p.begin(), p.end());
        }
        const std::vector<std::int32_t> got = octaveCandidates(t, pairs, probabilities);
        EXPECT_EQ(got, c.candidate ? std::vector<std::int32_t>{c.pitch} : std::vector<std::int32_t>{}) << c.name;
    }
}

TEST(OctaveCandidates, OrderedByMeanThenPitch) {
    PitchTemplates t;
    t.pitches = {40, 50, 60};
    std::vector<IntervalPair> pairs;
    std::vector<float> probabilities;
    const float means[3] = {0.8f, 0.9f, 0.8f};
    for (std::size_t p = 0; p < 3; ++p) {
        for (int i = 0; i < 3; ++i) {
            pairs.push_back({p, (p + 1) % 3});
            probabilities.insert(probabilities.end(), {means[p], 0.0f, 0.0f});
        }
    }
    // The highest mean comes first, and the tie between 40 and 60 goes to the lower pitch.
    EXPECT_EQ(octaveCandidates(t, pairs, probabilities), (std::vector<std::int32_t>{50, 40, 60}));
}

// 352 bytes are 44 means and then 44 scales of four bytes each. The reader has to stop there, as
// an endless source would otherwise never return. A zero scale is not refused at this stage but
// later, by octaveDown.
TEST(IntervalNorm, ReadsOnlyTheFirst352Bytes) {
    const IntervalNorm norm = readIntervalNorm(kFixtures / "long" / "interval.norm");
    EXPECT_EQ(norm.means[0], 4.5f);
    EXPECT_EQ(norm.means[22], 4.5f);
    EXPECT_EQ(norm.means[1], 0.0f);
    EXPECT_EQ(norm.scales[43], 1.0f);
    // An endless device gives its first 352 bytes: all zero, so every scale is 0.
    const IntervalNorm zero = readIntervalNorm(kFixtures / "devzero" / "interval.norm");
    EXPECT_EQ(zero.scales[0], 0.0f);
}

TEST(IntervalNorm, NormalisesAndClampsEachColumn) {
    IntervalNorm norm{};
    norm.means.fill(1.0f);
    norm.scales.fill(2.0f);
    norm.scales[1] = 0.5f;
    std::vector<float> rows(2 * kIntervalColumns, 3.0f);
    rows[kIntervalColumns + 1] = 100.0f;
    rows[kIntervalColumns + 2] = -100.0f;
    // Subtract the mean, divide by the scale, then clamp to -6..6: (3 - 1) / 2 = 1 and (3 - 1) /
    // 0.5 = 4, while (100 - 1) / 0.5 = 198 ends at 6.
    normaliseRows(rows, norm);
    EXPECT_EQ(rows[0], 1.0f);
    EXPECT_EQ(rows[1], 4.0f);
    EXPECT_EQ(rows[kIntervalColumns + 1], 6.0f);
    EXPECT_EQ(rows[kIntervalColumns + 2], -6.0f);
}

TEST(OctaveDown, FewPitchesOrOnlyOctavesLeaveNotesWithoutReadingAnything) {
    // A missing directory would make any attempt to load the normalisation or a model throw, so
    // the test passes only if the early return comes first.
    const std::filesystem::path none = kFixtures / "no-such-directory";
    const std::vector<Note> three = joined({run(64, 6, 3.0, 0.5), run(60, 5, 1.0, 0.3), run(67, 6, 1.1, 0.3)});
    // Four pitches, but all of one class: there are enough of them, yet no pair can be formed.
    const std::vector<Note> octaves = joined({run(72, 6, 3.0, 0.5), run(36, 1, 1.0, 0.3), run(48, 1, 1.1, 0.3),
                                              run(60, 1, 1.2, 0.3)});
    for (const auto& notes : {three, octaves}) {
        std::vector<float> outputs;
        EXPECT_EQ(octaveDown(kSilence, notes, none, outputs), notes);
        EXPECT_TRUE(outputs.empty());
    }
}

TEST(OctaveDown, LowersTheGatedPitchesOnceEach) {
    const std::vector<Note> notes = chain();
    std::vector<float> outputs;
    const std::vector<Note> down = octaveDown(kSilence, notes, kFixtures / "gate", outputs);
    EXPECT_EQ(down, lowered(notes, {76, 64}, firstMoveBound(notes)));

    // Model 0's logits are 4 x the owner's normalised count on the -12 row.
    const PitchTemplates t = pitchCounts(notes);
    const std::vector<IntervalPair> pairs = intervalPairs(t);
    // Two models, three rows per pair, with all of model 0's outputs before those of model 1.
    ASSERT_EQ(outputs.size(), 2 * 3 * pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        // Six notes give 1.5 and a logit of 6, five give 0.5 and 2, while a single note gives -3.5
        // and -14. That is how this kit turns a count of five into a gate.
        const float x0 = std::clamp(static_cast<float>(t.counts[pairs[p].owner]) - 4.5f, -6.0f, 6.0f);
        EXPECT_EQ(outputs[3 * p], 4.0f * x0);
        EXPECT_EQ(outputs[3 * p + 1], 0.0f);
        EXPECT_EQ(outputs[3 * p + 2], 0.0f);
    }
}

TEST(OctaveDown, BothModelsWeighHalf) {
    // Model 1 gives 1/3 to every hypothesis, so P(-12) <= 0.5 + 1/6 < 0.68.
    const std::vector<Note> notes = chain();
    std::vector<float> outputs;
    // Even a certain vote of model 0 averages to about 0.667, just short of the 0.68 limit, so no
    // pitch moves although the models ran.
    EXPECT_EQ(octaveDown(kSilence, notes, kFixtures / "zeros1", outputs), notes);
    ASSERT_FALSE(outputs.empty());
    const std::size_t half = outputs.size() / 2;
    EXPECT_TRUE(std::all_of(outputs.begin() + static_cast<std::ptrdiff_t>(half), outputs.end(),
                            [](float v) { return v == 0.0f; }));
    // Three values before the middle is the -12 output of model 0's last pair. 76 is the highest
    // pitch and comes last among the owners, and 6 - 4.5 = 1.5.
    EXPECT_EQ(outputs[half - 3], 4.0f * 1.5f);  // the last pair is 76's: six notes
}

// A missing or short normalisation file, a bad scale, a wrong output shape and a nonfinite result
// each have their own message. chain() has enough pitches and classes to get past the early
// return, so the files really are read.
TEST(OctaveDown, BrokenFilesGiveTheirMessages) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"nonorm", "interval normalization missing"}, {"normdir", "interval normalization missing"},
        {"short", "interval normalization missing"},  {"devzero", "bad feature scale"},
        {"scale0", "bad feature scale"},              {"scaleneg", "bad feature scale"},
        {"scalenan", "bad feature scale"},            {"shape", "interval shape"},
        {"shape1", "interval shape"},                 {"half", "interval shape"},
        {"nan", "nonfinite interval"},                {"inf", "nonfinite interval"},
        {"nanmean", "nonfinite interval"},
    };
    for (const auto& [dir, message] : cases) {
        std::vector<float> outputs;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { octaveDown(kSilence, chain(), kFixtures / dir, outputs); }),
                  message)
            << dir;
    }
    // Failures raised by ONNX Runtime itself pass through with their own type and are not turned
    // into one of the messages above.
    for (const char* dir : {"badname", "nomodel1"}) {
        std::vector<float> outputs;
        EXPECT_THROW(octaveDown(kSilence, chain(), kFixtures / dir, outputs), Ort::Exception) << dir;
    }
}

} // namespace
} // namespace nuvra::engine1
