/*
 * The lead pass is tested here one phase at a time and then as a whole. The phases hand a note
 * list along in the order masked, cadence, retrace, ascend, direction, leader. A phase test fills
 * the input and the list its phase reads, runs that phase on a LeadState, and compares the list it
 * leaves in state.result. The model directory passed in decides what the small fixture models
 * answer, so thresholds can be approached from both sides. Faster forms of votes, medians and
 * proposal handling are compared with plain ones on random data.
 */
#include "engine1/passes/lead.h"

#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "engine1/passes/lead_detail.h"
#include "tests/common/message_of.h"

namespace nuvra::engine1 {
namespace {

using lead_detail::LeadState;

// The subdirectory name picks the models for a test. "empty" holds none, so a phase that finishes
// with it has not loaded any.
const std::filesystem::path kRoot = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "passes_lead";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Note n(double start, double end, std::int32_t pitch) { return {start, end, pitch}; }

using nuvra::test::messageOf;

// Exact enough to tell every fixture's notes apart.
std::string show(const std::vector<Note>& notes) {
    // Seventeen digits are enough to print any two different doubles differently. Comparing text
    // also lets a NaN equal a NaN, which == on doubles does not, and a failure shows the notes.
    std::ostringstream s;
    s.precision(17);
    for (const Note& x : notes) s << "{" << x.start << "," << x.end << "," << x.pitch << "} ";
    return s.str();
}

C11Maps zeroMaps(std::int32_t frames) {
    C11Maps m;
    m.frames = frames;
    // One row of kKeys values per frame, the same size for the three tables. The cast comes before
    // the multiplication so that the product is computed in size_t.
    const std::size_t cells = static_cast<std::size_t>(frames) * kKeys;
    m.attack.assign(cells, 0.0f);
    m.held.assign(cells, 0.0f);
    m.end.assign(cells, 0.0f);
    return m;
}

// There is no range check: a pitch below the lowest key would land in the row of the previous
// frame.
std::size_t cell(int frame, int pitch) { return static_cast<std::size_t>(frame) * kKeys + (pitch - kLowestPitch); }

// Frame f's start time: rint(t * 22050 / 256) gives f back.
double frameTime(int f) { return f * 256.0 / 22050.0; }

// For phases that do not look at the maps. With zero frames there is nothing to read by accident.
const C11Maps kNoMaps = zeroMaps(0);
// An empty function. The ascend phase then takes the front lists stored in the input.
const FrontProvider kNoProvider;

// ---- source votes --------------------------------------------------------

TEST(SourceVotes, ClosestNotePerGroupAndPitchInGroupOrder) {
    SourceGroups g;
    // Exact binary times, so every distance below is exact.
    g[0] = {n(1.0625, 2, 60), n(0.9375, 2, 60), n(1.5, 2, 61)};  // equal distance: the first stays
    g[1] = {n(1.0625, 2, 60), n(1.03125, 2, 60)};                // strictly closer: replaced
    g[2] = {n(1.078125, 2, 62), n(1.09375, 2, 63)};              // 0.078 in, 0.094 out
    g[3] = {n(1.0, 2, 20), n(1.0, 2, 21), n(1.0, 2, 108), n(1.0, 2, 109)};
    g[4] = {n(1.0, 1.125, 64), n(1.0, 1.25, 65)};                // shorter than 0.13: out
    // Group 5 has no notes, so the third vote for 60 comes from group 6. Votes follow the order of
    // the groups and leave no gap for a silent one.
    g[6] = {n(1.0, 2, 60)};
    // Arguments are the onset to vote around and the shortest length that counts: the 0.125 s note
    // at 64 is dropped and the 0.25 s note at 65 stays.
    const auto v = sourceVotes(g, 1.0, 0.13);
    const std::map<int, std::vector<Note>> want{
        {21, {n(1.0, 2, 21)}},
        {60, {n(1.0625, 2, 60), n(1.03125, 2, 60), n(1.0, 2, 60)}},
        {62, {n(1.078125, 2, 62)}},
        {65, {n(1.0, 1.25, 65)}},
        {108, {n(1.0, 2, 108)}},
    };
    ASSERT_EQ(v.size(), want.size());
    for (const auto& [pitch, notes] : want) {
        ASSERT_TRUE(v.count(pitch)) << pitch;
        EXPECT_EQ(show(v.at(pitch)), show(notes)) << pitch;
        // The text above has shown the notes to be the same; this compares them as values as well.
        EXPECT_TRUE(std::equal(notes.begin(), notes.end(), v.at(pitch).begin())) << pitch;
    }
}

TEST(SourceVotes, StreamsFallIntoTheirGroupsAtTheRegisterOfHome) {
    LeaderInput in;
    in.baseShift = 12;
    // The end time encodes the stream number, 2.05 for stream 5, so a surviving vote tells where
    // it came from. The starts are equal, so within a group the first stream wins.
    for (std::size_t k = 0; k < 12; ++k) in.stream[k] = {n(1.0, 2.0 + 0.01 * static_cast<double>(k), 60)};
    const std::filesystem::path dir = kRoot / "empty";
    LeadState state(in, kNoMaps, dir, kNoProvider);
    const auto v = sourceVotes(state.groups, 1.0, 0.1);
    ASSERT_EQ(v.size(), 1u);
    // The streams hold 60, and the base shift of 12 moves the votes to 72.
    ASSERT_TRUE(v.count(72));
    // One vote per group: of streams 0, 2, 3, 4 and of 7, 8, 9 the first.
    std::vector<double> ends, want;
    for (const Note& x : v.at(72)) ends.push_back(x.end);
    // Streams 2, 3 and 4 share a group with 0, and 8 and 9 share one with 7. That leaves seven
    // votes from twelve streams.
    for (const int k : {0, 1, 5, 6, 7, 10, 11}) want.push_back(2.0 + 0.01 * k);
    EXPECT_EQ(ends, want);
}

// The index must reproduce the plain loop exactly, including which note wins at equal distance and
// the order of the votes.
TEST(SourceVotes, IndexedFormGivesThePlainVotes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> slot(0, 400);
    std::uniform_int_distribution<int> pitch(18, 30);
    std::uniform_int_distribution<int> length(1, 6);
    for (int round = 0; round < 20; ++round) {
        SourceGroups g;
        for (auto& group : g) {
            const int count = slot(rng) % 60;
            for (int i = 0; i < count; ++i) {
                // A coarse grid of starts, so equal distances are common.
                const double s = 0.01 * (slot(rng) % 200);
                group.push_back(n(s, s + 0.05 * length(rng), pitch(rng)));
            }
            // A NaN start has no place in a sorted order, so an index built by sorting must keep
            // it from disturbing the search for the other notes.
            if (round % 4 == 0) group.push_back(n(kNaN, 1.0, 20));
        }
        const lead_detail::VoteIndex index(g);
        for (int k = 0; k < 60; ++k) {
            // Onsets run from -0.05 to 1.95 in steps of 5 ms. They begin before the first possible
            // start and often fall midway between two starts of the 10 ms grid, where both are
            // equally far.
            const double onset = 0.005 * (slot(rng) % 420) - 0.05;
            const auto plain = sourceVotes(g, onset, 0.12);
            const auto fast = index.votes(onset, 0.12);
            ASSERT_EQ(plain.size(), fast.size()) << onset;
            for (const auto& [p, notes] : plain) {
                ASSERT_TRUE(fast.count(p));
                ASSERT_EQ(show(fast.at(p)), show(notes)) << "onset " << onset << " pitch " << p;
            }
        }
    }
}

// ---- head rows ------------------------------------------------------------

TEST(HeadFeatures, WideAndNarrowLayouts) {
    // The second 62 in the middle cluster is a duplicate and must count once. The clusters at
    // either side fill the neighbour blocks.
    const std::vector<std::vector<Note>> clusters{
        {n(1, 2, 60), n(1, 2, 64)},
        {n(2, 3, 36), n(2, 3, 55), n(2, 3, 60), n(2, 3, 62), n(2, 3, 100), n(2, 3, 62)},
        {n(3, 4, 48)},
    };
    // Five blocks of 62 values. Within a block, slot 24 + d marks a distance of up to two octaves,
    // slot 49 + (d mod 12) the pitch class, and slot 61 holds 0.2 per pitch. So d = -5 sets 19 and
    // 56, while d = +40 is too far for the first part and sets just 53.
    std::vector<float> want(310, 0.0f);
    // Block 0, cluster 1 without 60: d = -24, -5, +2, +40.
    for (const int i : {0, 49, 19, 56, 26, 51, 53}) want[static_cast<std::size_t>(i)] = 1.0f;
    // Added up step by step in float, because the wide row keeps the rounding of such a sum.
    want[61] = 0.2f + 0.2f + 0.2f + 0.2f;
    // Block at 62, cluster 0: d = 0, +4.
    for (const int i : {24, 49, 28, 53}) want[62 + static_cast<std::size_t>(i)] = 1.0f;
    want[62 + 61] = 0.2f + 0.2f;
    // Block at 124, cluster 2: d = -12. Blocks for clusters -1 and 3 stay zero.
    for (const int i : {12, 49}) want[124 + static_cast<std::size_t>(i)] = 1.0f;
    want[124 + 61] = 0.2f;
    EXPECT_EQ(headFeatures(clusters, 1, 60, true), want);

    // The narrow row has 384 values: the cluster's own block, then the shares of pitches above and
    // below the tested one. The neighbours are left out and the rest stays zero.
    std::vector<float> narrow(384, 0.0f);
    std::copy(want.begin(), want.begin() + 62, narrow.begin());
    narrow[61] = 0.8f;
    narrow[62] = 0.4f;  // 62 and 100 above
    narrow[63] = 0.4f;  // 36 and 55 below
    EXPECT_EQ(headFeatures(clusters, 1, 60, false), narrow);
}

TEST(HeadFeatures, NarrowRowRoundsItsCountsWideRowKeepsTheSums) {
    std::vector<Note> chord;
    for (const int p : {60, 61, 62, 63, 64, 65, 66, 67}) chord.push_back(n(1, 2, p));
    const std::vector<std::vector<Note>> clusters{chord};
    float sum = 0.0f;
    for (int i = 0; i < 7; ++i) sum += 0.2f;
    // Guards the test itself: if the two values were equal, the checks below could not tell a
    // running sum from a rounded count.
    ASSERT_NE(sum, 1.4f);
    EXPECT_EQ(headFeatures(clusters, 0, 60, true)[61], sum);
    const std::vector<float> narrow = headFeatures(clusters, 0, 60, false);
    EXPECT_EQ(narrow[61], 1.4f);
    EXPECT_EQ(narrow[62], 1.4f);
    EXPECT_EQ(narrow[63], 0.0f);
}

// The logit is appended to the log, so the 7.0 already there stays first. With slot 61 at 0.4 the
// fixture gives 20 - 16 = 4.
TEST(HeadProbability, LogsTheLogitAndGivesItsSigmoid) {
    std::vector<double> log{7.0};
    std::vector<float> x(310, 0.0f);
    x[61] = 0.4f;  // y = 20 - 40 * 0.4
    const double p = headProbability(kRoot / "masked-20", "masked-phrase", x, log);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NEAR(log[1], 4.0, 1e-5);
    // The sigmoid is computed in float and then widened. Computing it in double would differ in
    // the last digits and fail this exact comparison.
    EXPECT_EQ(p, static_cast<double>(1.0f / (1.0f + std::exp(-static_cast<float>(log[1])))));
    HeadSession session(kRoot / "masked-20", "masked-phrase");
    std::vector<double> again;
    // A session kept open must return the same bits as one opened for a single call, also when it
    // is used again.
    EXPECT_EQ(headProbability(session, x, again), p);
    EXPECT_EQ(headProbability(session, x, again), p);
    EXPECT_EQ(again, (std::vector<double>{log[1], log[1]}));
}

TEST(HeadProbability, AnEmptyRowIsRefusedWithoutALogEntry) {
    // An empty row loads nothing and gives no logit to read.
    std::vector<double> log;
    HeadSession session(kRoot / "masked-20", "masked-phrase");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { headProbability(kRoot / "masked-20", "masked-phrase", {}, log); }),
              "vector");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { headProbability(session, {}, log); }), "vector");
    // The log must hold one entry per evaluated row, since other tests count head calls by its
    // size. A refused row therefore leaves no entry.
    EXPECT_TRUE(log.empty());
}

// ---- masking ----------------------------------------------------------------

// Five strict chords one second apart, of 3, 5, 3, 2 and 3 pitches; the
// five-pitch one starts a little later for each lower pitch.
std::vector<Note> maskHome() {
    return {
        n(1.0, 1.5, 60), n(1.0, 1.5, 64), n(1.0, 1.5, 67),
        n(2.00, 2.5, 64), n(2.01, 2.5, 60), n(2.02, 2.5, 55), n(2.03, 2.5, 52), n(2.04, 2.5, 48),
        n(3.0, 3.5, 57), n(3.0, 3.5, 62), n(3.0, 3.5, 65),
        n(4.0, 4.5, 60), n(4.0, 4.5, 64),
        n(5.0, 5.5, 59), n(5.0, 5.5, 62), n(5.0, 5.5, 67),
    };
}

// The model directory sets the bias of the head, and the flags say which of the two edits should
// then happen.
struct MaskCase {
    const char* dir;
    bool removes;
    bool adds;
};

TEST(MaskPhase, MedianOfTheOtherClustersFromOneSortedList) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        // Two to ten counts, so at least one is left after taking one out. The values run from 2
        // to 7, which makes duplicates common; only one copy of the removed value may go.
        std::vector<double> counts(2 + rng() % 9);
        for (double& c : counts) c = static_cast<double>(2 + rng() % 6);
        std::vector<double> sorted = counts;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            std::vector<double> others;
            for (std::size_t j = 0; j < counts.size(); ++j) {
                if (j != i) others.push_back(counts[j]);
            }
            std::sort(others.begin(), others.end());
            const std::size_t m = others.size();
            // One formula for both parities: with three values both indices are 1, and with four
            // they are 2 and 1, whose mean is the median.
            ASSERT_EQ(lead_detail::medianWithout(sorted, counts[i]), (others[m / 2] + others[(m - 1) / 2]) * 0.5);
        }
    }
}

TEST(MaskPhase, RemovalAndAdditionAtTheirThresholds) {
    LeaderInput in;
    in.home = maskHome();
    // Two groups vote for 67 and 69 at the two-pitch chord (69 starts later:
    // it wins the equal score) and for 72, an octave of 60 (never added);
    // two groups vote near a three-pitch chord, which takes no addition.
    in.stream[0] = {n(4.0, 4.4, 67), n(4.02, 4.4, 69), n(4.05, 4.4, 72), n(1.0, 1.4, 70)};
    // Streams 0 and 1 belong to different groups, so each of these pitches has two votes.
    in.stream[1] = {n(4.0, 4.4, 67), n(4.02, 4.4, 69), n(4.05, 4.4, 72), n(1.0, 1.4, 70)};
    const Note removed = n(2.00, 2.5, 64);  // equal p: the earliest start goes
    const Note added = n(4.02, 4.4, 69);
    // Removal p from y = bias - 32: 0.063 at 29.3, 0.076 at 29.5 (cut-off 0.07);
    // addition p from y = bias - 16: 0.786 at 17.3, 0.818 at 17.5 (cut-off 0.8).
    for (const MaskCase c : {MaskCase{"masked-20", true, true}, MaskCase{"masked-29.3", true, true},
                             MaskCase{"masked-29.5", false, true}, MaskCase{"masked-17.3", true, false},
                             MaskCase{"masked-17.5", true, true}}) {
        // A fresh state per model, so that logits and lists from one case do not carry into the
        // next.
        LeadState state(in, kNoMaps, kRoot / c.dir, kNoProvider);
        lead_detail::maskPhase(state);
        std::vector<Note> want;
        for (const Note& h : in.home) {
            if (!(c.removes && h == removed)) want.push_back(h);
        }
        if (c.adds) want.push_back(added);
        EXPECT_EQ(show(state.result.masked), show(sortedNotes(want))) << c.dir;
        // Five removal tests and the heads of 67 and 69.
        EXPECT_EQ(state.result.maskedPhraseLogits.size(), 7u) << c.dir;
    }
}

TEST(MaskPhase, APitchWithThreeVotingGroupsIsNotRemoved) {
    LeaderInput in;
    in.home = maskHome();
    // These three streams lie in three different groups, so 64 has three votes and is protected.
    for (const std::size_t k : {0, 1, 5}) in.stream[k] = {n(2.0, 2.4, 64)};
    LeadState state(in, kNoMaps, kRoot / "masked-20", kNoProvider);
    lead_detail::maskPhase(state);
    std::vector<Note> want;
    for (const Note& h : in.home) {
        // The other four pitches of the chord score alike, as the fixture looks at slot 61 alone,
        // so the earliest start among them goes: the 60 at 2.01. Four tests give the four logits
        // below.
        if (!(h == n(2.01, 2.5, 60))) want.push_back(h);
    }
    EXPECT_EQ(show(state.result.masked), show(sortedNotes(want)));
    EXPECT_EQ(state.result.maskedPhraseLogits.size(), 4u);
}

TEST(MaskPhase, NoStrictClustersHandsHomeOnWithoutAHeadCall) {
    LeaderInput in;
    // Two single notes and one two-note chord, in no time order. The list must come out exactly as
    // it went in, not even sorted.
    in.home = {n(3.0, 3.5, 60), n(1.0, 1.5, 62), n(2.0, 2.5, 64), n(2.0, 2.5, 67)};
    in.stream[0] = in.home;
    in.stream[1] = in.home;
    // No model files at all: a head call would throw.
    LeadState state(in, kNoMaps, kRoot / "empty", kNoProvider);
    lead_detail::maskPhase(state);
    EXPECT_EQ(show(state.result.masked), show(in.home));
    EXPECT_TRUE(state.result.maskedPhraseLogits.empty());
}

// ---- cadence ----------------------------------------------------------------

struct CadenceCase {
    const char* name;
    std::vector<Note> c1, c2;      // loose chords at 2 s and 3 s (1 s and 4 s are fixed)
    std::vector<Note> extra;       // other notes of the masked list
    std::vector<Note> votes;       // stream 1 notes (one source group)
    std::vector<Note> removed, added;
    std::size_t headCalls;
};

// The phase proposes edits around a chord: joining two notes of one pitch, cutting a note that
// rings on into the chord, or adding a voted one. A proposal goes to the head before it is checked
// against the list, so a call can be counted although nothing changes.
TEST(CadencePhase, TieSplitAddAndTheHeadsVerdict) {
    const std::vector<Note> c0{n(1.0, 1.5, 48), n(1.0, 1.5, 52)};
    const std::vector<Note> c3{n(4.0, 4.5, 50), n(4.0, 4.5, 53)};
    // Builds a pair at pitch 60 whose first note ends at prevEnd. The gap is 3.0 - prevEnd: 0.28
    // and -0.05 still tie, 0.3 and -0.051 do not. A tie replaces both notes by one from 2.0 to
    // 3.5.
    const auto tieCase = [](const char* name, double prevEnd, bool ties) {
        const Note prev = n(2.0, prevEnd, 60), target = n(3.0, 3.5, 60);
        return CadenceCase{name, {prev, n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {target, n(3.0, 3.5, 65), n(3.0, 3.5, 69)},
                           {}, {}, ties ? std::vector<Note>{prev, target} : std::vector<Note>{},
                           ties ? std::vector<Note>{n(2.0, 3.5, 60)} : std::vector<Note>{}, ties ? 1u : 0u};
    };
    // The refused tie would cover 2.0-3.5 and so hit the extra 60 at 2.89-2.95. In the split row
    // the 72 is cut at the chord, 3.0, and both parts stay. The last row has three proposals: 74
    // loses because its cluster is already edited, and 72 at 4.0 because its pitch is.
    const std::vector<CadenceCase> cases{
        tieCase("tie, gap 0.1", 2.9, true),
        tieCase("tie, gap 0.28", 2.72, true),
        tieCase("no tie, gap 0.3", 2.7, false),
        tieCase("tie, gap -0.05", 3.05, true),
        tieCase("no tie, gap -0.051", 3.051, false),
        {"tie over a note of its pitch is refused",
         {n(2.0, 2.9, 60), n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {n(3.0, 3.5, 60), n(3.0, 3.5, 65), n(3.0, 3.5, 69)},
         {n(2.89, 2.95, 60)}, {}, {}, {}, 1},
        {"split", {n(2.0, 3.2, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {n(3.0, 3.5, 65), n(3.0, 3.5, 69)},
         {}, {n(3.0, 3.3, 72)}, {n(2.0, 3.2, 72)}, {n(2.0, 3.0, 72), n(3.0, 3.2, 72)}, 1},
        {"split from m0 + 0.14", {n(2.0, 3.14, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)},
         {n(3.0, 3.5, 65), n(3.0, 3.5, 69)}, {}, {n(3.0, 3.3, 72)}, {n(2.0, 3.14, 72)},
         {n(2.0, 3.0, 72), n(3.0, 3.14, 72)}, 1},
        {"no split before it, and no add over it", {n(2.0, 3.13, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)},
         {n(3.0, 3.5, 65), n(3.0, 3.5, 69)}, {}, {n(3.0, 3.3, 72)}, {}, {}, 0},
        {"no split without a vote", {n(2.0, 3.2, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)},
         {n(3.0, 3.5, 65), n(3.0, 3.5, 69)}, {}, {}, {}, {}, 1},
        {"add", {n(2.0, 2.5, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {n(3.0, 3.5, 65), n(3.0, 3.5, 69)},
         {}, {n(3.0, 3.3, 72)}, {}, {n(3.0, 3.3, 72)}, 1},
        {"head disagrees", {n(2.0, 2.5, 72), n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {n(3.0, 3.5, 65), n(3.0, 3.5, 79)},
         {}, {n(3.0, 3.3, 72)}, {}, {}, 1},
        {"one edit per cluster and per pitch",
         {n(2.0, 2.5, 72), n(2.0, 2.5, 74), n(2.0, 2.5, 64), n(2.0, 2.5, 67)}, {n(3.0, 3.5, 65), n(3.0, 3.5, 69)},
         {}, {n(3.0, 3.3, 72), n(3.0, 3.3, 74), n(4.0, 4.3, 72)}, {}, {n(3.0, 3.3, 72)}, 3},
    };
    for (const CadenceCase& c : cases) {
        LeaderInput in;
        in.stream[1] = c.votes;
        LeadState state(in, kNoMaps, kRoot / "cadence", kNoProvider);
        std::vector<Note> masked = c0;
        for (const auto* part : {&c.c1, &c.c2, &c3, &c.extra}) masked.insert(masked.end(), part->begin(), part->end());
        // The phase reads the masked list from the result, so the test puts it there in place of
        // running maskPhase first.
        state.result.masked = masked;
        lead_detail::cadencePhase(state);
        std::vector<Note> want;
        for (const Note& x : masked) {
            if (std::find(c.removed.begin(), c.removed.end(), x) == c.removed.end()) want.push_back(x);
        }
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(show(state.result.cadence), show(sortedNotes(want))) << c.name;
        EXPECT_EQ(state.result.cadenceLocalLogits.size(), c.headCalls) << c.name;
    }
}

// The acceptance step as written: a copy per proposal, notes erased from it.
std::vector<Note> plainApply(std::vector<Note> current, const std::vector<CadenceProposal>& proposals) {
    std::set<int> clusters, pitches;
    for (const CadenceProposal& p : proposals) {
        // An accepted edit closes both its cluster and its pitch. A refused one closes neither, so
        // a later proposal for the same place still has a chance.
        if (clusters.count(p.cluster) || pitches.count(p.pitch)) continue;
        // The edit is tried on a copy, so a proposal that fails halfway leaves the current list
        // untouched.
        std::vector<Note> tmp = current;
        bool ok = true;
        for (const Note& r : p.removes) {
            const auto it = std::find(tmp.begin(), tmp.end(), r);
            if (it == tmp.end()) {
                ok = false;
                break;
            }
            // Removes one copy. If the list holds the same note twice, the other stays and can
            // still block an addition.
            tmp.erase(it);
        }
        for (const Note& a : p.adds) {
            // Checked after the removals, so a joined note may cover the two notes it replaces.
            // Notes that merely touch do not overlap, which lets a split put 3.0-3.2 directly
            // after 2.0-3.0. The added notes are not compared with one another.
            for (const Note& t : tmp) ok = ok && !(a.pitch == t.pitch && a.start < t.end && t.start < a.end);
        }
        if (!ok) continue;
        tmp.insert(tmp.end(), p.adds.begin(), p.adds.end());
        current = tmp;
        clusters.insert(p.cluster);
        pitches.insert(p.pitch);
    }
    return current;
}

TEST(CadencePhase, InPlaceAcceptanceGivesTheWrittenResult) {
    std::mt19937 rng(11);
    const auto note = [&] {
        // Quarter seconds are exact in binary, so touching notes really touch and duplicates are
        // really equal.
        const double s = 0.25 * static_cast<double>(rng() % 12);
        return n(s, s + 0.25 * static_cast<double>(1 + rng() % 3), 60 + static_cast<std::int32_t>(rng() % 3));
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Note> current;
        for (std::size_t k = rng() % 12; k > 0; --k) current.push_back(note());  // duplicates are likely
        std::vector<CadenceProposal> proposals;
        for (std::size_t k = rng() % 8; k > 0; --k) {
            CadenceProposal p{0.5, static_cast<std::int32_t>(rng() % 4), 60 + static_cast<std::int32_t>(rng() % 3), {}, {}};
            for (std::size_t r = rng() % 3; r > 0; --r) {
                // About three in four removals name a note in the list. The rest are random and
                // may be absent, which exercises the refusal after part of an edit has been made.
                p.removes.push_back(!current.empty() && rng() % 4 ? current[rng() % current.size()] : note());
            }
            for (std::size_t a = 1 + rng() % 2; a > 0; --a) p.adds.push_back(note());
            proposals.push_back(p);
        }
        // The lists are compared unsorted, so the order of the notes must agree too.
        ASSERT_EQ(show(lead_detail::applyProposals(current, proposals)), show(plainApply(current, proposals)))
            << "round " << round;
    }
}

// ---- retrace ------------------------------------------------------------------

struct RetraceCase {
    const char* name;
    std::int32_t linkShift, baseShift, homeShift;
    Note x;             // stream 0 note whose octave-up copy is in link
    bool inRaw;
    std::vector<Note> cadence;
    bool restored;
};

// A note is restored when link has its octave-up copy, raw does not confirm that copy, and the
// cadence list has nothing in conflict. It returns at 72, not at the 84 found in link. The phase
// runs only with link and base shifts of 12 and a home shift other than 12.
TEST(RetracePhase, RestoresLinkOnlyNotesAtTheirOwnPitch) {
    const Note x = n(1.0, 1.5, 72);
    const std::vector<Note> base{n(0.5, 0.7, 50)};
    // For the last conflict case, 0.879 is 121 ms before the onset, but 0.97 + 0.035 = 1.005
    // reaches past 1.0, so the slack blocks it. With an end at 0.9 the same sum is 0.935 and the
    // note is restored.
    const std::vector<RetraceCase> cases{
        {"home shift 0", 12, 12, 0, x, false, base, true},
        {"home shift -12", 12, 12, -12, x, false, base, true},
        {"home shift 12", 12, 12, 12, x, false, base, false},
        {"link shift 0", 0, 12, 0, x, false, base, false},
        {"base shift 0", 12, 0, 0, x, false, base, false},
        {"pitch 71", 12, 12, 0, n(1.0, 1.5, 71), false, base, false},
        {"start 0.099", 12, 12, 0, n(0.099, 1.5, 72), false, base, false},
        {"start 0.1", 12, 12, 0, n(0.1, 1.5, 72), false, base, true},
        {"0.0199 s long", 12, 12, 0, n(1.0, 1.0199, 72), false, base, false},
        {"0.02 s long", 12, 12, 0, n(1.0, 1.02, 72), false, base, true},
        {"confirmed by raw", 12, 12, 0, x, true, base, false},
        {"120 ms after a note of its pitch", 12, 12, 0, x, false, {n(0.88, 0.9, 72)}, false},
        {"121 ms after it", 12, 12, 0, x, false, {n(0.879, 0.9, 72)}, true},
        {"121 ms, overlapping within 35 ms", 12, 12, 0, x, false, {n(0.879, 0.97, 72)}, false},
        {"a NaN start", 12, 12, 0, n(kNaN, 1.5, 72), false, base, false},
    };
    for (const RetraceCase& c : cases) {
        LeaderInput in;
        in.linkShift = c.linkShift;
        in.baseShift = c.baseShift;
        in.homeShift = c.homeShift;
        const Note up = n(c.x.start, c.x.end, c.x.pitch + 12);
        // A second note that meets all the conditions. It shows whether a missing x was refused by
        // itself or the phase did not run.
        const Note kept = n(3.0, 3.5, 76);  // restored in every configuration that runs
        in.stream[0] = {c.x, kept};
        in.link = {up, n(3.0, 3.5, 88), n(6.0, 6.5, 60)};
        if (c.inRaw) in.raw = {up};
        LeadState state(in, kNoMaps, kRoot / "empty", kNoProvider);
        state.result.cadence = c.cadence;
        lead_detail::retracePhase(state);
        // Repeats the phase's own condition on the shifts, so the expectation for kept follows
        // from the case.
        const bool runs = c.linkShift == 12 && c.baseShift == 12 && c.homeShift != 12;
        std::vector<Note> want = c.cadence;
        if (c.restored) want.push_back(c.x);
        if (runs) want.push_back(kept);
        EXPECT_EQ(show(state.result.retrace), show(sortedNotes(want))) << c.name;
    }
}

// ---- ascend ---------------------------------------------------------------------

struct AscendCase {
    const char* name;
    std::size_t notes;                          // reference notes 0..notes-1
    std::array<std::vector<std::size_t>, 4> up; // per front: reference notes seen an octave up
    std::array<std::vector<std::size_t>, 4> down;
    std::size_t calls;                          // with a provider
    std::vector<std::size_t> moved;
};

// Reference note i: pitch 40 + i (up to 84), one per 0.5 s.
Note referenceNote(std::size_t i) {
    const double s = 1.0 + 0.5 * static_cast<double>(i);
    return n(s, s + 0.3, 40 + static_cast<std::int32_t>(i));
}

// A note moves up an octave if fronts 0 and 1 both show it there and no front shows it an octave
// down. At least three such notes are needed, or a tenth of the reference notes if that is more.
// The count is checked as fronts arrive, so later ones are not requested once it is too low.
TEST(AscendPhase, MovesNotesBothFrontsPairAnOctaveUpAndStopsEarly) {
    // In the case with one agreement, the fronts hold {0, 1, 2} and {2, 3, 4}: three pairs each,
    // but only note 2 in common, so two calls suffice. Where vetoes leave two of four, the last
    // front brings them, so all four are asked for and still nothing moves.
    const std::vector<AscendCase> cases{
        {"front 0 pairs two", 5, {{{0, 1}, {0, 1, 2, 3}, {}, {}}}, {}, 1, {}},
        {"fronts 0 and 1 pair four", 5, {{{0, 1, 2, 3}, {0, 1, 2, 3}, {}, {}}}, {}, 4, {0, 1, 2, 3}},
        {"a -12 pair in front 3 vetoes", 5, {{{0, 1, 2, 3}, {0, 1, 2, 3}, {}, {}}}, {{{}, {}, {}, {0}}}, 4, {1, 2, 3}},
        {"vetoes leave two", 5, {{{0, 1, 2, 3}, {0, 1, 2, 3}, {}, {}}}, {{{}, {}, {}, {0, 1}}}, 4, {}},
        {"front 1 agrees on one", 5, {{{0, 1, 2}, {2, 3, 4}, {}, {}}}, {}, 2, {}},
        {"front 2 vetoes two of three", 5, {{{0, 1, 2}, {0, 1, 2}, {}, {}}}, {{{}, {}, {0, 1}, {}}}, 3, {}},
        {"front 2 up pairs do not count", 5, {{{0, 1, 2, 3}, {0, 1, 2}, {3}, {}}}, {}, 4, {0, 1, 2}},
        {"a tenth of 40 is 4: three stop", 40, {{{0, 1, 2}, {0, 1, 2}, {}, {}}}, {}, 1, {}},
        {"four of 40 go on", 40, {{{0, 1, 2, 3}, {0, 1, 2, 3}, {}, {}}}, {}, 4, {0, 1, 2, 3}},
    };
    for (const AscendCase& c : cases) {
        LeaderInput in;
        for (std::size_t i = 0; i < c.notes; ++i) in.stream[0].push_back(referenceNote(i));
        in.home = in.stream[0];
        for (std::size_t f = 0; f < 4; ++f) {
            for (const std::size_t i : c.up[f]) {
                const Note r = referenceNote(i);
                // The starts are 20 ms late here and 10 ms early below, so a pair must be found by
                // closeness, not by equal times.
                in.front[f].push_back(n(r.start + 0.02, r.end, r.pitch + 12));
            }
            for (const std::size_t i : c.down[f]) {
                const Note r = referenceNote(i);
                in.front[f].push_back(n(r.start - 0.01, r.end, r.pitch - 12));
            }
        }
        std::vector<Note> want = in.stream[0];
        for (const std::size_t i : c.moved) want[i].pitch += 12;

        std::vector<unsigned long> asked;
        const FrontProvider provider = [&](unsigned long k) {
            asked.push_back(k);
            return in.front[k];
        };
        // The same fronts once through the provider and once from the input must give the same
        // list. Without a provider there is nothing to ask.
        for (const bool given : {true, false}) {
            asked.clear();
            LeadState state(in, kNoMaps, kRoot / "empty", given ? provider : kNoProvider);
            state.result.retrace = in.stream[0];
            lead_detail::ascendPhase(state);
            EXPECT_EQ(show(state.result.ascend), show(sortedNotes(want))) << c.name << (given ? " (provider)" : "");
            if (given) {
                std::vector<unsigned long> order;
                for (unsigned long k = 0; k < c.calls; ++k) order.push_back(k);
                // Fronts are requested in ascending order, once each, and the length of the list
                // shows where the pass stopped.
                EXPECT_EQ(asked, order) << c.name;
            } else {
                EXPECT_TRUE(asked.empty());
            }
        }
    }
}

TEST(AscendPhase, SkipsNotesItMayNotMoveAndFrontNotesAtTheirOwnPitch) {
    LeaderInput in;
    // 60 and 72 sound together; a front note 60 at 1.0 s matches reference 60
    // and is dropped, so it cannot veto 72 an octave down.
    in.stream[0] = {n(1.0, 1.3, 60), n(1.0, 1.3, 72), n(2.0, 2.3, 62), n(3.0, 3.3, 97), n(0.05, 0.3, 64),
                    n(4.0, 4.3, 65)};
    in.home = in.stream[0];
    for (std::size_t f = 0; f < 2; ++f) {
        // Holds an octave-up partner for the 72, 62, 97, 64 and 65, so a note that stays does so
        // because of its own limit and not for want of a pair.
        in.front[f] = {n(1.0, 1.3, 84), n(2.0, 2.3, 74), n(3.0, 3.3, 109), n(0.05, 0.3, 76), n(4.0, 4.3, 77)};
    }
    in.front[3] = {n(1.0, 1.3, 60)};
    LeadState state(in, kNoMaps, kRoot / "empty", kNoProvider);
    // 65 an octave up would clash with a 77 already in the list.
    state.result.retrace = sortedNotes(in.stream[0]);
    // Lies within 4.0-4.3, where the 65 would sound as 77. The 65 has its pair in both fronts, yet
    // its move is checked against the list and dropped.
    state.result.retrace.push_back(n(4.1, 4.2, 77));
    state.result.retrace = sortedNotes(state.result.retrace);
    lead_detail::ascendPhase(state);
    // 97 stays (above 96), 64 stays (starts before 0.1 s), 65 stays (clash).
    EXPECT_EQ(show(state.result.ascend),
              show(sortedNotes({n(1.0, 1.3, 60), n(1.0, 1.3, 84), n(2.0, 2.3, 74), n(3.0, 3.3, 97),
                                n(0.05, 0.3, 64), n(4.0, 4.3, 65), n(4.1, 4.2, 77)})));
}

TEST(AscendPhase, AFailingProviderStopsThePass) {
    LeaderInput in;
    for (std::size_t i = 0; i < 6; ++i) in.stream[0].push_back(referenceNote(i));
    in.home = in.stream[0];
    // The provider is the pass's way out for a cancelled analysis, so its error must leave lead
    // with the message unchanged.
    const FrontProvider cancelled = [](unsigned long) -> std::vector<Note> { throw Error("analysis cancelled"); };
    EXPECT_EQ(messageOf<Error>([&] { lead(in, kNoMaps, kRoot / "neutral", cancelled); }), "analysis cancelled");
}

// ---- map windows and evidence ----------------------------------------------------

TEST(MapWindow, ClipsToTheMapAndRefusesReadsOffIt) {
    C11Maps m = zeroMaps(6);
    for (int f = 0; f < 6; ++f) m.held[cell(f, 60)] = static_cast<float>(f) * 0.5f;
    // A larger value on the next key; if it showed up in a window, the column would be wrong.
    m.held[cell(2, 61)] = 9.0f;
    // The frame range excludes its end and is cut to the map: -3 to 3 leaves frames 0, 1 and 2. A
    // range with no frame left gives a single 0.0 instead of an empty list, so a maximum or mean
    // can still be taken.
    EXPECT_EQ(mapWindow(m, n(0, 1, 60), m.held, -3, 3), (std::vector<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(mapWindow(m, n(0, 1, 60), m.held, 4, 40), (std::vector<double>{2.0, 2.5}));
    EXPECT_EQ(mapWindow(m, n(0, 1, 60), m.held, 5, 5), (std::vector<double>{0.0}));
    EXPECT_EQ(mapWindow(m, n(0, 1, 60), m.held, 8, 12), (std::vector<double>{0.0}));
    // Both neighbours of the keyboard, and the smallest integer, from which subtracting the lowest
    // key would overflow.
    for (const std::int32_t pitch : {20, 109, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(messageOf<std::out_of_range>([&] { mapWindow(m, n(0, 1, pitch), m.held, 0, 3); }), "vector") << pitch;
    }
    // The end table now has five rows while frames still says six. Clipping uses frames, so a
    // window that reaches row 5 must be refused and one that stops before it still works.
    m.end.resize(5 * kKeys);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { mapWindow(m, n(0, 1, 60), m.end, 0, 6); }), "vector");
    EXPECT_EQ(mapWindow(m, n(0, 1, 60), m.end, 0, 5).size(), 5u);
}

TEST(NoteEvidence, ReadsTheWindowsAroundTheNotesFrames) {
    C11Maps m = zeroMaps(40);
    m.attack[cell(9, 60)] = 0.5f;
    m.attack[cell(12, 60)] = 0.5f;  // equal: the first peak counts
    m.attack[cell(3, 60)] = 0.25f;
    m.attack[cell(20, 60)] = 0.125f;
    // The held values span frames 10 to 19 with one dip, so their mean (2.25 + 0.125) / 10 and
    // their minimum 0.125 are easy to tell apart.
    for (int f = 10; f < 20; ++f) m.held[cell(f, 60)] = f == 15 ? 0.125f : 0.25f;
    m.held[cell(4, 60)] = 1.0f;
    m.held[cell(21, 60)] = 0.75f;
    m.end[cell(19, 60)] = 0.75f;
    // A full row of ones beside the tested key would change the peaks and means if the column were
    // off by one.
    for (int f = 0; f < 40; ++f) m.attack[cell(f, 61)] = 1.0f;  // another key
    const std::vector<double> e = noteEvidence(m, n(frameTime(10), frameTime(20), 60));
    // The third value is the peak's place relative to the onset: frame 9 - 10 = -1. The second is
    // a mean over nine frames around the onset; frames 9 and 12 add up to 1.0, while the value at
    // frame 3 lies outside.
    const std::vector<double> want{0.5,  1.0 / 9.0, -1.0, 1.0 / 6.0, 0.25, 0.25, (0.25 * 9 + 0.125) / 10.0, 0.125,
                                   0.75, 0.75 / 6.0, 0.25, 0.125};
    ASSERT_EQ(e.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(e[i], want[i]) << i;

    // Near the start the peak is still counted from b; past the end every
    // window is empty.
    C11Maps early = zeroMaps(40);
    early.attack[cell(2, 60)] = 0.5f;
    // The window is cut off at frame 0, yet the peak at frame 2 must still read as 0 from the
    // onset, not as 2 from the start of the window.
    EXPECT_EQ(noteEvidence(early, n(frameTime(2), frameTime(5), 60))[2], 0.0);
    const std::vector<double> past = noteEvidence(m, n(frameTime(100), frameTime(110), 60));
    // An empty window reads as one 0.0 whose position is its first frame, four before the onset.
    // That is where the -4 comes from.
    EXPECT_EQ(past, (std::vector<double>{0, 0, -4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Hand-built times that have no frame read nothing.
    EXPECT_EQ(noteEvidence(m, n(kNaN, kNaN, 60))[0], 0.0);
    // Such times cannot be converted to an integer frame, so they must be treated like a note past
    // the end of the map.
    EXPECT_EQ(noteEvidence(m, n(1e300, std::numeric_limits<double>::infinity(), 60))[2], -4.0);
}

// ---- direction --------------------------------------------------------------------

TEST(DirectionPhase, AddsOctaveCopiesTheForestBacks) {
    LeaderInput in;
    const Note strong = n(frameTime(100), frameTime(140), 60);   // octave-up attack 0.6: p = 5
    const Note quiet = n(frameTime(200), frameTime(240), 62);    // nothing at 74: skipped
    const Note weak = n(frameTime(300), frameTime(340), 64);     // 0.3 at 76: p = 0
    const Note high = n(frameTime(400), frameTime(440), 97);     // never copied (and 109 is off the keys)
    const Note absent = n(frameTime(500), frameTime(540), 66);   // not in ascend
    const Note clash = n(frameTime(600), frameTime(640), 65);    // 77 already in stream 0
    const Note clashWith = n(frameTime(605), frameTime(620), 77);
    const Note later = n(frameTime(700), frameTime(740), 67);    // two copies of 79 that clash:
    const Note earlier = n(frameTime(704), frameTime(760), 67);  // the first in stream 0 wins
    // The later start comes first here on purpose: copies are taken in the order of stream 0, not
    // by time.
    in.stream[0] = {strong, quiet, weak, high, absent, clash, clashWith, earlier, later};
    C11Maps m = zeroMaps(900);
    m.attack[cell(100, 72)] = 0.6f;
    m.attack[cell(300, 76)] = 0.3f;
    // Loud evidence for the note missing from ascend, so that its absence alone keeps it from
    // being scored.
    m.attack[cell(500, 78)] = 0.9f;
    m.attack[cell(600, 77)] = 0.9f;
    m.attack[cell(700, 79)] = 0.9f;
    m.attack[cell(704, 79)] = 0.9f;
    LeadState state(in, m, kRoot / "add", kNoProvider);
    std::vector<Note> ascend = in.stream[0];
    // Index 4 is absent in the list above. Reordering stream 0 means changing this number.
    ascend.erase(ascend.begin() + 4);
    state.result.ascend = sortedNotes(ascend);
    lead_detail::directionPhase(state);
    std::vector<Note> want = state.result.ascend;
    want.push_back(n(strong.start, strong.end, 72));
    want.push_back(n(earlier.start, earlier.end, 79));
    EXPECT_EQ(show(state.result.direction), show(sortedNotes(want)));
    // strong, weak, earlier, later: the others never reach the forest.
    EXPECT_EQ(state.result.addScores, (std::vector<double>{5.0, 0.0, 5.0, 5.0}));
}

// A copy reaches the forest if the attack is above about 0.002 or the held value above about 0.05;
// either is enough. A score must then exceed 4, so the fixture of the last case is scored but adds
// nothing.
TEST(DirectionPhase, QuietCopiesAreSkippedAndOnlyScoresAboveFourCount) {
    struct Case {
        float attack, held;  // at the octave-up key, at the onset frame
        const char* dir;
        bool scored, added;
    };
    for (const Case c : {Case{0.0019f, 0.049f, "add", false, false}, Case{0.0021f, 0.0f, "add", true, false},
                         Case{0.0f, 0.051f, "add", true, false}, Case{0.6f, 0.0f, "add", true, true},
                         Case{0.6f, 0.0f, "add-4", true, false}}) {
        LeaderInput in;
        const Note x = n(frameTime(100), frameTime(140), 60);
        in.stream[0] = {x};
        C11Maps m = zeroMaps(300);
        m.attack[cell(100, 72)] = c.attack;
        // Both values are set at the octave-up key 72 in frame 100, where the note at 60 begins.
        m.held[cell(100, 72)] = c.held;
        LeadState state(in, m, kRoot / c.dir, kNoProvider);
        state.result.ascend = {x};
        lead_detail::directionPhase(state);
        EXPECT_EQ(state.result.addScores.size(), c.scored ? 1u : 0u) << c.attack << " " << c.held << " " << c.dir;
        EXPECT_EQ(state.result.direction.size(), c.added ? 2u : 1u) << c.attack << " " << c.held << " " << c.dir;
    }
}

TEST(DirectionPhase, OutsideTheStreamRegisterNothingIsLoaded) {
    LeaderInput in;
    in.baseShift = 12;
    in.stream[0] = {n(1.0, 1.5, 60)};
    LeadState state(in, zeroMaps(10), kRoot / "empty", kNoProvider);
    // Out of time order on purpose: when nothing is added the list is passed on as it is, which
    // the comparison below would catch if it were sorted.
    state.result.ascend = {n(2.0, 2.5, 48), n(1.0, 1.5, 50)};
    lead_detail::directionPhase(state);
    EXPECT_EQ(show(state.result.direction), show(state.result.ascend));
    EXPECT_TRUE(state.result.addScores.empty());
}

// ---- leader ------------------------------------------------------------------------

// Evidence rows whose +12 group reads 5 and -12 group 3; +-24 off the keys.
std::vector<std::vector<double>> evidenceRows(std::size_t count) {
    // Slot 4 holds the value for +12, slot 8 the one for -12, and slot 21 says whether the +12 key
    // is on the keyboard.
    std::vector<double> row(25, 0.0);
    row[4] = 5.0;
    row[8] = 3.0;
    row[20] = row[21] = row[22] = 1.0;
    return std::vector<std::vector<double>>(count, row);
}

struct LeaderCase {
    const char* name;
    const char* dir;
    std::int32_t linkShift;
    std::vector<std::int32_t> pitches;  // of the reference list
    double firstStart;                  // of the direction list
    std::int32_t directionTop;          // the highest direction pitch
    std::vector<double> scores;
    std::int32_t shift;
};

// The best shift must beat the second by a clear margin: 0.03 is too little and 0.05 is enough. A
// lone candidate needs no margin, and scores of 0 and -1 are not candidates.
TEST(LeaderPhase, ShiftsTheListWhenTheForestPrefersOneShiftClearly) {
    // Some rows have a winning score and still no shift: conversion has already shifted by 12, the
    // list starts before 0.1 s, or the top note would leave the keys, as 100 + 12 = 112 does. With
    // three reference notes no score is computed.
    const std::vector<LeaderCase> cases{
        {"margin 0.03", "tied-margin", 0, {60, 62, 64, 65}, 1.0, 67, {0.27 + 0.03, 0.27, -1, -1}, 0},
        {"margin 0.05", "tied-wide", 0, {60, 62, 64, 65}, 1.0, 67, {0.0625 + 0.05, 0.0625, -1, -1}, 12},
        {"p = 0 is no candidate", "tied-zero", 0, {60, 62, 64, 65}, 1.0, 67, {0, -1, -1, -1}, 0},
        {"single candidate", "tied-single", 0, {60, 62, 64, 65}, 1.0, 67, {0.01, -1, -1, -1}, 12},
        {"a shift of conversion", "tied-single", 12, {60, 62, 64, 65}, 1.0, 67, {0.01, -1, -1, -1}, 0},
        {"starts before 0.1 s", "tied-single", 0, {60, 62, 64, 65}, 0.05, 67, {0.01, -1, -1, -1}, 0},
        {"direction off the keys", "tied-single", 0, {60, 62, 64, 65}, 1.0, 100, {0.01, -1, -1, -1}, 0},
        {"reference off the keys", "tied-single", 0, {60, 62, 64, 100}, 1.0, 67, {-1, -1}, 0},
        {"three reference notes", "tied-single", 0, {60, 62, 64}, 1.0, 67, {}, 0},
    };
    for (const LeaderCase& c : cases) {
        LeaderInput in;
        in.linkShift = c.linkShift;
        for (std::size_t i = 0; i < c.pitches.size(); ++i) {
            in.stream[0].push_back(n(1.0 + static_cast<double>(i), 1.5 + static_cast<double>(i), c.pitches[i]));
        }
        // One row per reference note; the features read the rows by note index.
        in.octaveEvidence = evidenceRows(c.pitches.size());
        LeadState state(in, kNoMaps, kRoot / c.dir, kNoProvider);
        state.result.direction = {n(c.firstStart, 2.0, 60), n(2.0, 2.5, 62), n(3.0, 3.5, 64), n(4.0, 4.5, c.directionTop)};
        lead_detail::leaderPhase(state);
        ASSERT_EQ(state.result.tiedScores.size(), c.scores.size()) << c.name;
        for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_DOUBLE_EQ(state.result.tiedScores[i], c.scores[i]) << c.name;
        std::vector<Note> want = state.result.direction;
        // The shift applies to the whole list, since it corrects the register of the melody and
        // not single notes.
        for (Note& x : want) x.pitch += c.shift;
        EXPECT_EQ(show(state.result.leader), show(want)) << c.name;
    }
}

TEST(LeaderPhase, TheForestIsLoadedEvenWhenNothingIsEvaluated) {
    LeaderInput in;
    // One reference note is too few to score, yet the broken model is still reported. A bad
    // installation therefore shows up whatever the input is.
    in.stream[0] = {n(1, 2, 60)};
    LeadState state(in, kNoMaps, kRoot / "no-tied", kNoProvider);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { lead_detail::leaderPhase(state); }), "invalid tree table");
}

TEST(TiedFeatures, SummaryAndShiftBlocks) {
    // 60 and 72 together: 60 has its +12 partner.
    const std::vector<Note> ref{n(1.0, 1.5, 60), n(1.0, 1.25, 72), n(2.0, 2.5, 64), n(3.5, 4.0, 64)};
    auto rows = evidenceRows(4);
    // Takes note 2 out of the +12 block, which leaves notes 0, 1 and 3.
    rows[2][21] = 0.0;  // note 2 has no +12 key
    // A value of its own, so the mean below shows whether note 3 is included and note 2 left out.
    rows[3][4] = 7.0;
    const std::vector<double> f = lead_detail::tiedFeatures(ref, rows, 12);
    ASSERT_EQ(f.size(), 251u);
    EXPECT_EQ(std::vector<double>(f.begin(), f.begin() + 5), (std::vector<double>{4, 2.5, 3, 12, 0.25}));
    // cnt per note = 2, 2, 1, 1: mean 1.5 (value 5 + 1).
    EXPECT_EQ(f[6], 1.5);
    // Block v = +12 at 67: three used notes of four, two of them without
    // a partner; the mean of their first values is (5 + 5 + 7) / 3.
    EXPECT_EQ(f[67], 0.75);
    // Shares are taken of all four notes, not of the three used ones: 3 / 4 above and 2 / 4 here.
    EXPECT_EQ(f[68], 0.5);
    EXPECT_DOUBLE_EQ(f[69], 17.0 / 3.0);
}

TEST(ColumnStats, MeansDeviationsAndQuantiles) {
    // Four statistics for three columns make twelve values. An empty table gives zeros, so the
    // feature row keeps its length.
    EXPECT_EQ(columnStats({}, 3), std::vector<double>(12, 0.0));
    // Grouped by statistic and not by column: the two means, two deviations, two low and two high
    // quantiles. A single row has deviation 0, and its quantiles are the values themselves.
    EXPECT_EQ(columnStats({{1, 2}}, 2), (std::vector<double>{1, 2, 0, 0, 1, 2, 1, 2}));
    // Quantiles from the nearer neighbour: 0 + 0.1 * 10 and 10 - 0.1 * 10.
    EXPECT_EQ(columnStats({{0}, {10}}, 1), (std::vector<double>{5, 5, 1, 9}));
    EXPECT_EQ(messageOf<std::out_of_range>([] { columnStats({{1, 2}, {3}}, 2); }), "vector");
    // A NaN sorts last, so the low quantile still reads the finite values.
    const std::vector<double> s = columnStats({{kNaN}, {2.0}, {1.0}}, 1);
    EXPECT_TRUE(std::isnan(s[0]));
    // Sorted, the column is 1, 2, NaN. The low quantile sits at 0.1 * 2 = 0.2 between the first
    // two values, which gives 1.2, while the mean above becomes NaN.
    EXPECT_DOUBLE_EQ(s[2], 1.2);
}

// ---- the whole pass ------------------------------------------------------------------

TEST(Lead, HandBuiltInputsThatWouldReadOutOfRangeFailCleanly) {
    LeaderInput in;
    for (std::size_t i = 0; i < 4; ++i) in.stream[0].push_back(referenceNote(i + 20));
    in.home = in.stream[0];
    EXPECT_EQ(messageOf<std::out_of_range>([&] { lead(in, zeroMaps(900), kRoot / "neutral", kNoProvider); }),
              "vector");
    in.octaveEvidence = evidenceRows(4);
    // The row count is right again, and just the last row lacks a value, so a check on the number
    // of rows alone would miss it.
    in.octaveEvidence[3].pop_back();
    EXPECT_EQ(messageOf<std::out_of_range>([&] { lead(in, zeroMaps(900), kRoot / "neutral", kNoProvider); }),
              "vector");
    // A key below the keyboard, read by the direction phase.
    in.octaveEvidence = evidenceRows(5);
    in.stream[0].push_back(n(5.0, 5.5, 20));
    in.home = in.stream[0];
    EXPECT_EQ(messageOf<std::out_of_range>([&] { lead(in, zeroMaps(900), kRoot / "neutral", kNoProvider); }),
              "vector");
}

// NaN is carried through like any other value: comparisons with it are false and decide the path,
// but nothing throws.
TEST(Lead, NaNEvidenceAndNaNStartsGoThroughAsValues) {
    LeaderInput in;
    for (std::size_t i = 0; i < 4; ++i) in.stream[0].push_back(referenceNote(i + 20));
    in.home = in.stream[0];
    in.octaveEvidence = evidenceRows(4);
    in.octaveEvidence[1][21] = kNaN;  // counts as on the keys
    in.octaveEvidence[1][4] = kNaN;   // makes the mean NaN, which goes left
    const LeadResult r = lead(in, zeroMaps(900), kRoot / "tied-single", kNoProvider);
    ASSERT_EQ(r.tiedScores.size(), 4u);
    EXPECT_EQ(r.tiedScores[0], -1.0);
    // The NaN in one row is enough to spoil the mean, so the shift that this fixture gives for
    // ordinary rows does not happen.
    EXPECT_EQ(show(r.leader), show(in.home));

    LeaderInput nan;
    nan.stream[0] = {n(kNaN, 1.0, 60), n(1.0, 1.5, 62), n(2.0, 2.5, 64), n(3.0, 3.5, 65)};
    nan.home = {n(1.0, 1.5, 62), n(2.0, 2.5, 64), n(3.0, 3.5, 65), n(4.0, 4.5, 67)};
    // Three finite pairs are exactly the minimum for a move. The NaN note matches nothing, and the
    // 67 in home has no reference note in stream 0, so it stays.
    nan.front[0] = nan.front[1] = {n(kNaN, 1.0, 72), n(1.0, 1.5, 74), n(2.0, 2.5, 76), n(3.0, 3.5, 77)};
    nan.octaveEvidence = evidenceRows(4);
    const LeadResult s = lead(nan, zeroMaps(900), kRoot / "neutral", kNoProvider);
    // The three finite notes pair up in both fronts and move.
    EXPECT_EQ(show(s.ascend), show(sortedNotes({n(1.0, 1.5, 74), n(2.0, 2.5, 76), n(3.0, 3.5, 77), n(4.0, 4.5, 67)})));
}

TEST(Lead, ModelErrorsPassThrough) {
    LeaderInput in;
    in.home = maskHome();
    // The chords in maskHome force a head call, so the missing model is noticed in the first
    // phase.
    EXPECT_THROW(lead(in, kNoMaps, kRoot / "empty", kNoProvider), Ort::Exception);
    // Here the heads load and the error comes from the last phase, which shows that the pass got
    // that far.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { lead(in, kNoMaps, kRoot / "no-tied", kNoProvider); }),
              "invalid tree table");
}

// Opening one session for the pass or a new one per call is a matter of speed and must not change
// a single bit of the logits.
TEST(Lead, SessionPerPassGivesTheSameResultAsSessionPerCall) {
    LeaderInput in;
    in.home = maskHome();
    in.stream[0] = {n(4.0, 4.4, 67), n(4.02, 4.4, 69), n(4.05, 4.4, 72), n(1.0, 1.4, 70)};
    in.stream[1] = in.stream[0];
    // Four rows, matching the four notes of stream 0 that the leader phase scores.
    in.octaveEvidence = evidenceRows(4);
    const LeadResult a = lead_detail::lead(in, kNoMaps, kRoot / "masked-20", kNoProvider, {.sessionPerCall = true});
    const LeadResult b = lead_detail::lead(in, kNoMaps, kRoot / "masked-20", kNoProvider, {.sessionPerCall = false});
    EXPECT_EQ(a.maskedPhraseLogits, b.maskedPhraseLogits);
    // Five removal tests and two addition tests, so the comparison above was not between two empty
    // lists.
    EXPECT_EQ(a.maskedPhraseLogits.size(), 7u);
    EXPECT_EQ(show(a.leader), show(b.leader));
    // The pass must also have changed the melody, or equal results would say little about the two
    // ways of running it.
    EXPECT_NE(show(a.leader), show(sortedNotes(in.home)));
}

} // namespace
} // namespace nuvra::engine1
