/*
 * Checks the drift stage in three layers: reading interpolated block rows and building features
 * from them, the vote of the ten most similar flagged prototypes, and checkDrift, which sets
 * extraShift on a prepared state. Blocks fills each cell with values that tell its tile, frame and
 * position, so a read from the wrong place shows in the result. Pass and Drift prepare the input
 * for the two later layers, while fixture directories supply the tables.
 */
#include "engine1/convert/drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/engine1/convert/votes_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using detail::blockRow;
using detail::prototypePass;
using test::Bench;

constexpr std::size_t kRow = 288;

// Position of a row in whole storage: by tile, then 173 coarse frames, then 88 keys, then 288
// values, so one coarse frame spans 88 * 288 = 25344 values. Compact storage uses the same number
// as the key into blockRows.
std::size_t flat(std::size_t tile, std::size_t coarse, std::size_t key) {
    return ((173 * tile + coarse) * 88 + key) * kRow;
}

// A start whose frame is f.
double startOfFrame(int f) { return f * 256.0 / 22050.0; }

// Block values 100 t + c + j / 1000 at (tile t, coarse frame c, key, value j),
// stored compactly for the cells given, or as whole tiles.
struct Blocks {
    Observation obs;
    Blocks(std::size_t tiles, bool compact, const std::vector<std::array<std::size_t, 3>>& cells) {
        // The guide has 128 values for each tile in both storage forms. In compact form the size
        // of block2 does not tell how many tiles there are.
        obs.guide.assign(tiles * 128, 0.0f);
        obs.compactBlocks = compact;
        if (!compact) obs.block2.assign(tiles * 173 * 88 * kRow, 0.0f);
        for (const auto& [t, c, k] : cells) {
            std::size_t at = flat(t, c, k);
            if (compact) {
                // The offset is taken before the resize, because the new row starts at the old
                // end.
                at = obs.block2.size();
                obs.blockRows[flat(t, c, k)] = at;
                obs.block2.resize(at + kRow);
            }
            for (std::size_t j = 0; j < kRow; ++j) obs.block2[at + j] = static_cast<float>(100.0 * t + c + j / 1000.0);
        }
    }
};

// Cast to float as in Blocks, so that the expected value carries the same rounding as the stored
// one.
double cellValue(std::size_t t, std::size_t c, std::size_t j) { return static_cast<float>(100.0 * t + c + j / 1000.0); }

TEST(DriftBlocks, OverlapTakesBothTilesWeighted) {
    // Frame 600 lies at a = 600 in tile 0 and a' = 83 in tile 1.
    const std::vector<std::array<std::size_t, 3>> cells{{0, 149, 40}, {0, 150, 40}, {1, 20, 40}, {1, 21, 40}};
    Blocks compact(2, true, cells), whole(2, false, cells);
    const auto a = blockRow(compact.obs, compact.obs.block2, 1300, startOfFrame(600), 40);
    const auto b = blockRow(whole.obs, whole.obs.block2, 1300, startOfFrame(600), 40);
    EXPECT_EQ(a, b) << "compact and whole storage read the same";
    // A tile counts less toward its edges: 690 - 600 = 90 near the end of tile 0, and 83 + 1 = 84
    // near the start of tile 1. Dividing by w0 + w1 makes the result a weighted mean.
    const double w0 = 90.0 / 173, w1 = 84.0 / 173;
    for (std::size_t j : {0u, 1u, 287u}) {
        // The difference is rounded to float before it is scaled in double. Leaving out the cast
        // could change the last digits.
        const double v0 = cellValue(0, 149, j) + 0.625 * static_cast<float>(cellValue(0, 150, j) - cellValue(0, 149, j));
        const double v1 = cellValue(1, 20, j) + 0.375 * static_cast<float>(cellValue(1, 21, j) - cellValue(1, 20, j));
        EXPECT_DOUBLE_EQ(a[j], (w0 * v0 + w1 * v1) / (w0 + w1)) << j;
    }
}

TEST(DriftBlocks, FrameZeroReadsTheFirstCoarseFrame) {
    // x < 0 at frame 0: coarse frame 0 with no share of frame 1.
    Blocks b(1, true, {{0, 0, 5}, {0, 1, 5}});
    const auto first = blockRow(b.obs, b.obs.block2, 600, 0.0, 5);
    EXPECT_DOUBLE_EQ(first[7], cellValue(0, 0, 7));
}

TEST(DriftBlocks, PositionsPast2To31) {
    // Frame 258 600 (about 50 minutes) lies in tiles 499 (a = 617) and 500 (a = 100).
    const std::vector<std::array<std::size_t, 3>> cells{{499, 153, 40}, {499, 154, 40}, {500, 24, 40}, {500, 25, 40}};
    // The position is 2192875776, past the 2147483647 that a signed 32-bit index can reach.
    ASSERT_GT(flat(500, 24, 40), std::size_t{1} << 31);
    // Compact storage holds just these four rows. Whole tiles would need 501 * 173 * 88 * 288
    // floats, more than 8 GB.
    Blocks b(501, true, cells);
    const auto row = blockRow(b.obs, b.obs.block2, 260000, startOfFrame(258600), 40);
    // The same edge rule as for frame 600: 690 - 617 = 73 and 100 + 1 = 101.
    const double w0 = 73.0 / 173, w1 = 101.0 / 173;
    const double v0 = cellValue(499, 153, 0) + 0.875 * static_cast<float>(cellValue(499, 154, 0) - cellValue(499, 153, 0));
    const double v1 = cellValue(500, 24, 0) + 0.625 * static_cast<float>(cellValue(500, 25, 0) - cellValue(500, 24, 0));
    EXPECT_DOUBLE_EQ(row[0], (w0 * v0 + w1 * v1) / (w0 + w1));
}

TEST(DriftBlocks, LookupErrors) {
    // Coarse frame 150 is needed as well but has no entry, so the lookup in blockRows throws.
    Blocks compact(2, true, {{0, 149, 40}});
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { blockRow(compact.obs, compact.obs.block2, 1300, startOfFrame(600), 40); }), "map::at:  key not found");
    Blocks empty(2, false, {});
    // Whole storage has no row table to consult, so here the range check of the vector itself
    // throws.
    empty.obs.block2.clear();
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { blockRow(empty.obs, empty.obs.block2, 1300, startOfFrame(600), 40); }), "vector");
}

TEST(DriftBlocks, NoGuideRowsLeaveTheRowAtZero) {
    // With no tiles the row stays zero and nothing is looked up; a read from the empty block2
    // would throw.
    Blocks none(0, false, {});
    for (double v : blockRow(none.obs, none.obs.block2, 1300, startOfFrame(600), 40)) ASSERT_EQ(v, 0.0);
}

TEST(DriftBlocks, FeatureSetsSkipKeysOffTheKeyboard) {
    // One note at pitch 30 (key 9): no key 9 - 12, so no minus rows; key 21 gives the plus rows.
    Observation obs;
    obs.maps["ema"] = nuvra::test::PaintedMaps(600).maps;
    obs.guide.assign(128, 0.0f);
    for (std::size_t g = 0; g < 128; ++g) obs.guide[g] = static_cast<float>(g);
    obs.compactBlocks = true;
    const int f = 100;  // coarse 24 and 25, frac 0.625
    for (std::size_t key : {9u, 21u})
        for (std::size_t c : {24u, 25u}) {
            // The three blocks grow in step, so the offset taken from block2 before the inserts is
            // right for block6 and block10 too. Their values are the key times 1, 2 and 3, which
            // tells the blocks apart.
            obs.blockRows[flat(0, c, key)] = obs.block2.size();
            for (auto* B : {&obs.block2, &obs.block6, &obs.block10})
                B->insert(B->end(), kRow, static_cast<float>(key * (B == &obs.block2 ? 1 : B == &obs.block6 ? 2 : 3)));
        }
    const auto x = detail::prototypeFeatures(obs, {{startOfFrame(f), startOfFrame(f) + 0.2, 30}});
    for (std::size_t m = 0; m < 3; ++m) {
        ASSERT_EQ(x[m].size(), 1152u);
        const double scale = static_cast<double>(m + 1);
        EXPECT_EQ(x[m][0], 9 * scale) << m;
        EXPECT_EQ(x[m][288], 0.0) << m;
        EXPECT_EQ(x[m][576], 0.0) << "no minus rows, " << m;
        // The plus part holds the row of key 21 less the row of key 9: 21 - 9 = 12, times the
        // scale of the block.
        EXPECT_EQ(x[m][864], 12 * scale) << m;
    }
    ASSERT_EQ(x[3].size(), 256u);
    EXPECT_EQ(x[3][5], 5.0);
    EXPECT_EQ(x[3][128 + 5], 0.0);
}

// Prototype passes over the "vote" tables: every similarity 0, so the
// flagged prototypes rank in index order.
struct Pass {
    std::array<std::vector<double>, 4> features{std::vector<double>(1152, 0.0), std::vector<double>(1152, 0.0),
                                                std::vector<double>(1152, 0.0), std::vector<double>(256, 1.0)};
    std::vector<std::uint8_t> flags = std::vector<std::uint8_t>(1457 * 3, 0);
    std::vector<double> targets = std::vector<double>(1457 * 3, 0.0);
    // Flags prototypes from `from` up to but not including `to` for class c, all with one target.
    // Flags and targets share the index 3 * j + c, and a later call overwrites an earlier one
    // where they overlap.
    void flag(int c, int from, int to, double target) {
        for (int j = from; j < to; ++j) {
            flags[static_cast<std::size_t>(3 * j + c)] = 1;
            targets[static_cast<std::size_t>(3 * j + c)] = target;
        }
    }
};

TEST(PrototypeVote, ClassTable) {
    struct Case {
        const char* what;
        void (*set)(Pass&);
        bool classTwo;
        bool accepts;
    };
    const std::vector<Case> cases{
        {"class 1 mean -1 accepts", [](Pass& p) { p.flag(1, 0, 10, -1.0); }, false, true},
        {"class 1 mean exactly -0.7 rejects",
         [](Pass& p) {
             p.flag(1, 0, 10, 0.0);
             // One target of -7 among nine zeros makes the mean -0.7 without the rounding of ten
             // separate additions. The limit itself is refused.
             p.targets[3 * 0 + 1] = -7.0;
         },
         false, false},
        {"ten targets of -0.7 sum below -7 and accept", [](Pass& p) { p.flag(1, 0, 10, -0.7); }, false, true},
        {"only the ten best count", [](Pass& p) { p.flag(1, 0, 10, -1.0), p.flag(1, 10, 30, 9.0); }, false, true},
        {"class 2 at exactly 0.1 accepts",
         [](Pass& p) {
             p.flag(1, 0, 10, -1.0);
             p.flag(2, 0, 10, 0.0);
             // 1.0 over ten prototypes is the limit of 0.1, which class 2 still allows, unlike
             // class 1 at its own limit. The next case has 1.1 / 10 = 0.11.
             p.targets[3 * 4 + 2] = 1.0;
         },
         true, true},
        {"class 2 above 0.1 rejects",
         [](Pass& p) {
             p.flag(1, 0, 10, -1.0);
             p.flag(2, 0, 10, 0.0);
             p.targets[3 * 4 + 2] = 1.1;
         },
         true, false},
        {"class 2 not examined", [](Pass& p) { p.flag(1, 0, 10, -1.0), p.flag(2, 0, 10, 5.0); }, false, true},
    };
    for (const Case& c : cases) {
        Pass p;
        c.set(p);
        // The verdict must be the same with and without projection.
        for (bool projected : {false, true})
            EXPECT_EQ(prototypePass(test::fixture("vote"), p.features, p.flags, p.targets, projected, c.classTwo),
                      c.accepts)
                << c.what << (projected ? " (projected)" : "");
    }
}

TEST(PrototypeVote, NineFlaggedIsAVectorError) {
    Pass p;
    // The vote reads ten ranked prototypes. With nine it throws instead of averaging over fewer.
    p.flag(1, 0, 9, -1.0);
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { prototypePass(test::fixture("vote"), p.features, p.flags, p.targets, false, false); }), "vector");
}

TEST(PrototypeVote, RankedBySimilarityWithNaNLast) {
    // In "ranked" prototype 20 is the only one similar to the guide features
    // and prototype 3's similarity is NaN.
    struct Case { const char* what; double t20, t3; bool accepts; };
    const std::vector<Case> cases{
        {"the most similar prototype counts first", 10.0, -1.0, false},
        {"a NaN similarity ranks after every number", -1.0, 100.0, true},
    };
    for (const Case& c : cases) {
        Pass p;
        // With prototype 20 this flags twelve, two more than the vote uses. In the first case the
        // ten best sum to 10 - 9 = 1, a mean of 0.1, which rejects. In the second, prototype 3
        // ranks twelfth and its 100 is left out; counted, it would lift the mean to 9.1.
        p.flag(1, 0, 11, -1.0);
        p.flag(1, 20, 21, c.t20);
        p.targets[3 * 3 + 1] = c.t3;
        EXPECT_EQ(prototypePass(test::fixture("ranked"), p.features, p.flags, p.targets, false, false), c.accepts)
            << c.what;
    }
}

// The drift check on a state: candidate decode 0 in the middle of the
// keyboard and a +12 total shift.
struct Drift {
    Bench b;
    Drift(const std::string& dir, std::vector<Note> decode0, std::int32_t vote) : b(dir) {
        b.observation.maps["ema"] = nuvra::test::PaintedMaps(600).maps;
        auto& s = b.state;
        s.candidates[0] = decode0;
        s.selected = decode0;
        // The selected notes move up by 12 in step with totalShift, so the state looks as it does
        // after an applied octave up.
        for (Note& n : s.selected) n.pitch += 12;
        s.registerVote = vote;
        s.totalShift = 12;
        // One evidence row of 25 values for each note of decode 0, so the rows are sized from the
        // list passed in.
        s.emaEvidenceRows.assign(decode0.size(), std::vector<double>(25, 0.0));
        for (auto& r : s.emaEvidenceRows)
            for (std::size_t i = 20; i < 25; ++i) r[i] = 1.0;
        s.result.octaveEvidence = s.emaEvidenceRows;
    }
};

TEST(DriftCheck, FlowTable) {
    struct Case {
        const char* what;
        std::string dir;
        int oddPitch;        // of decode 0's note 2 (0: none)
        int oddSelected;     // of the selected list's note 2
        std::int32_t vote;
        std::int32_t extra;
    };
    const std::vector<Case> cases{
        {"-12 after a +12 not from the vote stands, selectors.bin unread", "drift12", 0, 0, 0, -12},
        {"the register vote's +12 needs the prototype vote", "vote-accept", 0, 0, 12, -12},
        {"a rejecting prototype vote keeps the +12", "vote", 0, 0, 12, 0},
        {"decode 0 at 97: no vote, no heads' -12", "drift12", 97, 0, 12, 0},
        {"a selected pitch of 32 runs no heads", "literal12", 0, 32, 0, 0},
        {"a selected pitch of 121 runs no heads", "literal12", 0, 121, 0, 0},
        {"uniform heads give 0", "neutral", 0, 0, 12, 0},
    };
    for (const Case& c : cases) {
        std::vector<Note> decode0 = test::run(6, 60);
        // Set before Drift is built, so the selected note follows it to 97 + 12 = 109.
        if (c.oddPitch) decode0[2].pitch = c.oddPitch;
        Drift d(c.dir, decode0, c.vote);
        // Set after Drift is built, so only the selected list changes and decode 0 keeps its
        // pitches.
        if (c.oddSelected) d.b.state.selected[2].pitch = c.oddSelected;
        detail::checkDrift(d.b.state);
        EXPECT_EQ(d.b.state.extraShift, c.extra) << c.what;
    }
}

TEST(DriftCheck, ThreeSelectedNotesRunNoHeads) {
    Drift d("literal12", test::run(6, 60), 0);
    // Only the selected list is cut. Decode 0 and the evidence rows keep their length, so the
    // result depends on the number of selected notes.
    d.b.state.selected.resize(3);
    detail::checkDrift(d.b.state);
    EXPECT_EQ(d.b.state.extraShift, 0);
}

} // namespace
} // namespace nuvra::engine1
