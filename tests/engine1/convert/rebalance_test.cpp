/*
 * Checks the vote that may raise the result by a further octave when the "lower" decode hears many
 * notes of stream 0 an octave up. A fixture builds stream 0, its partners in stream 3, their
 * octave comparison and matching maps, so that the vote and its 135 features can be tested from
 * the same data. The vote tests go through the gates and the model output to the extra shift and
 * the restore list. The feature tests call the feature function directly and so pass no gate.
 */
#include "engine1/convert/rebalance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine1/convert/votes_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using detail::rebalanceFeatures;
using test::Bench;

int frameOfTime(double s) { return static_cast<int>(std::rint(s * 22050 / 256)); }

// Stream 0 with "lower" partners an octave up for the notes chosen, the
// lower comparison made from them, and maps that read the same at every onset.
struct Rebalance {
    Bench b;
    nuvra::test::PaintedMaps ema{2000}, lower{2000};
    Rebalance(const std::string& dir, std::vector<Note> s0, const std::vector<std::size_t>& partnered) : b(dir) {
        for (const Note& n : s0) {
            const int f = frameOfTime(n.start), k = n.pitch - kLowestPitch;
            // The two maps disagree on purpose: "ema" is stronger at the note's own key (2 against
            // 1) and "lower" an octave up (3 against 0.5). Equal readings at every onset make the
            // means predictable and the spreads zero.
            ema.logit(f, k, 2.0f).logit(f, k + 12, 1.0f);
            lower.logit(f, k, 0.5f).logit(f, k + 12, 3.0f);
        }
        auto& st = b.state;
        st.result.stream[0] = s0;
        for (std::size_t i : partnered) st.result.stream[3].push_back({s0[i].start, s0[i].end, s0[i].pitch + 12});
        sortNotes(st.result.stream[3]);
        // Has to come after stream 3 is filled and sorted, since the comparison describes exactly
        // these two lists.
        st.lowerComparison = compareOctave(s0, st.result.stream[3], 12);
        st.selected = s0;
        b.observation.maps["ema"] = ema.maps;
        b.observation.maps["lower"] = lower.maps;
    }
    std::vector<double> features() const {
        const auto& st = b.state;
        return rebalanceFeatures(st.result.stream[0], st.result.stream[3], st.lowerComparison, ema.maps, lower.maps);
    }
};

std::vector<std::size_t> firstOf(std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
}

TEST(RebalanceVote, GateTable) {
    struct Case {
        const char* what;
        std::string dir;
        std::size_t notes, partners;
        int oddPitch;  // of stream 0's note 1 (0: none)
        std::size_t selected;
        bool votes;
    };
    // The number of shifted notes required grows with the size of stream 0, from 2 of 10 to 4 of
    // 40. The pitch cases fail because the raised note would leave the keyboard: 97 + 12 = 109 is
    // above 108, and 8 + 12 = 20 is still below 21.
    const std::vector<Case> cases{
        {"an output of exactly 0.1 votes", "rebal", 10, 10, 0, 10, true},
        {"0.0999 does not", "rebal-low", 10, 10, 0, 10, false},
        {"N = 10 needs 2 shifted notes", "rebal", 10, 2, 0, 10, true},
        {"one is too few", "rebal", 10, 1, 0, 10, false},
        {"N = 40 needs 4", "rebal", 40, 4, 0, 40, true},
        {"3 of 40 are too few", "rebal", 40, 3, 0, 40, false},
        {"stream 0 holds pitch 97", "rebal", 10, 10, 97, 10, false},
        {"stream 0 holds pitch 8", "rebal", 10, 10, 8, 10, false},
        {"three selected notes", "rebal", 10, 10, 0, 3, false},
    };
    for (const Case& c : cases) {
        std::vector<Note> s0 = test::run(static_cast<int>(c.notes), 60, 1.0, 0.25, 0.2);
        if (c.oddPitch) s0[1].pitch = c.oddPitch;
        Rebalance r(c.dir, s0, firstOf(c.partners));
        // Shortens only the selection; stream 0 keeps its ten notes, so the last case fails on the
        // selection's size alone.
        r.b.state.selected.resize(c.selected);
        detail::voteRebalance(r.b.state);
        EXPECT_EQ(r.b.state.extraShift, c.votes ? 12 : 0) << c.what;
    }
}

TEST(RebalanceVote, MissingLowerMapsIsAMapError) {
    // No note has a partner, so the count gate would refuse the vote anyway. The error shows that
    // the maps are looked up before that gate.
    Rebalance r("rebal", test::run(10, 60), {});
    r.b.observation.maps.erase("lower");
    EXPECT_EQ(test::thrown<std::out_of_range>([&] { detail::voteRebalance(r.b.state); }), "map::at:  key not found");
}

TEST(RebalanceVote, RestoredNotesStayOnTheKeyboard) {
    Rebalance r("rebal", test::run(10, 60), firstOf(10));
    r.b.state.restoreList = {{1.1, 1.2, 100}, {1.3, 1.4, 96}, {1.5, 1.6, 90}};
    detail::voteRebalance(r.b.state);
    ASSERT_EQ(r.b.state.extraShift, 12);
    // 100 + 12 is above 108 and is dropped, while 96 lands exactly on 108 and stays. The pitches
    // left are not raised yet; buildLinkRaw adds the extra shift.
    EXPECT_EQ(test::pitchesOf(r.b.state.restoreList), (std::vector<int>{96, 90}));
}

TEST(RebalanceFeatures, SummaryValues) {
    // Three notes of 60 and one of 62; the 60s early and late have partners.
    const std::vector<Note> s0{{1.0, 1.2, 60}, {1.5, 1.7, 62}, {2.0, 2.2, 60}, {4.0, 4.2, 60}};
    // Partners go to notes 0 and 3, so two of the three 60s count as shifted and the 62 does not.
    Rebalance r("rebal", s0, {0, 3});
    const auto x = r.features();
    // 19 summary values, then 58 for the shifted notes and 58 for the rest. Each 58 is 29 means
    // followed by 29 spreads.
    ASSERT_EQ(x.size(), 135u);
    EXPECT_DOUBLE_EQ(x[0], 2.0 / 4);
    EXPECT_DOUBLE_EQ(x[1], 1.0) << "stream 3 has nothing at the notes' own pitch";
    EXPECT_DOUBLE_EQ(x[2], 0.0);
    EXPECT_DOUBLE_EQ(x[3], 2.0 / 4);
    EXPECT_DOUBLE_EQ(x[4], 2.0 / 4);
    EXPECT_DOUBLE_EQ(x[5], (2.0 / 3 + 0.0) / 2) << "ratios 2/3 (60) and 0 (62)";
    EXPECT_DOUBLE_EQ(x[7], 1.0 / 2) << "a ratio of 0 counts in the denominator only";
    EXPECT_DOUBLE_EQ(x[8], 1.0 / 2);
    EXPECT_DOUBLE_EQ(x[9], 2.0 / 4);
    EXPECT_EQ(x[10], 1.0) << "flagged before and after the time midpoint 2.5";
    EXPECT_EQ(x[11], 0.0) << "by pitch: nothing flagged at 62 and above";
    EXPECT_EQ(x[12], 1.0);
    EXPECT_DOUBLE_EQ(x[13], 1.0 / 3);
    EXPECT_DOUBLE_EQ(x[14], 1.0);
    EXPECT_DOUBLE_EQ(x[15], 0.0) << "partners start with their notes";
    EXPECT_DOUBLE_EQ(x[16], 0.0) << "and last as long";
}

TEST(RebalanceFeatures, NoteRowsInterleaveTheThreeQuantities) {
    const std::vector<Note> s0 = test::run(4, 60, 1.0, 0.5, 0.25);
    Rebalance r("rebal", s0, firstOf(4));
    const auto x = r.features();
    // Attack logits: ema 2 at the key, 1 an octave up; lower 0.5 and 3.
    const double attack[7] = {2, 1, -1, -1.5, 2, 2.5, 3.5};
    for (int k = 0; k < 7; ++k) {
        EXPECT_DOUBLE_EQ(x[static_cast<std::size_t>(19 + 3 * k)], attack[k]) << "slot " << k;
        EXPECT_DOUBLE_EQ(x[static_cast<std::size_t>(19 + 3 * k + 1)], 0.0) << "held, slot " << k;
        EXPECT_DOUBLE_EQ(x[static_cast<std::size_t>(19 + 3 * k + 2)], 0.0) << "end, slot " << k;
    }
    EXPECT_EQ(x[19 + 21], 0.0) << "ema is stronger at the key";
    EXPECT_EQ(x[19 + 22], 1.0) << "lower is stronger an octave up";
    EXPECT_EQ(x[19 + 24], 1.0);
    EXPECT_DOUBLE_EQ(x[19 + 25], 0.25);
    EXPECT_EQ(x[19 + 26], 0.0);
    EXPECT_EQ(x[19 + 27], 0.0);
    EXPECT_EQ(x[19 + 28], 0.25);
    for (std::size_t i = 19 + 29; i < 77; ++i) EXPECT_EQ(x[i], 0.0) << "one kind of note: no spread, " << i;
    for (std::size_t i = 77; i < 135; ++i) EXPECT_EQ(x[i], 0.0) << "every note is shifted, " << i;
}

TEST(RebalanceFeatures, NeighboursAnOctaveAwayAndAtOtherPitches) {
    // 60 with 72 starting 50 ms later, 48 overlapping a later 60, and 67 alone.
    const std::vector<Note> s0{{1.0, 1.5, 60}, {1.05, 1.3, 72}, {3.0, 3.5, 48}, {3.2, 3.4, 60}, {6.0, 6.2, 67}};
    // Without partners no note is shifted, so all five rows fall into the second block, which
    // starts at 77.
    Rebalance r("rebal", s0, {});
    const auto x = r.features();
    // Means over the five rows (none shifted) of values 26 (octave neighbour) and 27 (others within 50 ms).
    EXPECT_DOUBLE_EQ(x[77 + 26], 4.0 / 5) << "all but 67";
    // 48 and the later 60 overlap but start 200 ms apart, so they count only as octave neighbours.
    // In doubles 1.05 - 1.0 is slightly more than 0.05, so the 50 ms limit must allow for
    // rounding.
    EXPECT_DOUBLE_EQ(x[77 + 27], 2.0 / 5) << "60 and 72 each see the other";
}

} // namespace
} // namespace nuvra::engine1
