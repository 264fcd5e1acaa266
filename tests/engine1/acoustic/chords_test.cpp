#include "engine1/acoustic/chords.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nuvra::engine1 {
namespace {

// `count` chords of the given pitches, `gap` s apart, each held `length` s.
std::vector<Note> chords(int count, double gap, double length, const std::vector<int>& pitches) {
    std::vector<Note> out;
    for (int c = 0; c < count; ++c) {
        for (std::size_t i = 0; i < pitches.size(); ++i) {
            const double start = c * gap + 0.01 * static_cast<double>(i);
            out.push_back({start, start + length, pitches[i]});
        }
    }
    return out;
}

TEST(MedianOf, MiddleOrMeanOfTheTwoMiddleValues) {
    const std::vector<Note> notes{{10, 11, 60}, {2, 5, 60}, {1, 2, 60}, {3, 3.5, 60}};
    EXPECT_EQ(medianOf(notes, kNoteStart), 2.5);
    EXPECT_EQ(medianOf(notes, kNoteEnd), 4.25);
    EXPECT_EQ(medianOf(notes.begin(), notes.begin() + 3, kNoteStart), 2.0);
    EXPECT_EQ(medianOf(notes.begin() + 2, notes.begin() + 3, kNoteStart), 1.0);
    EXPECT_THROW(medianOf(notes.begin(), notes.begin(), kNoteStart), std::out_of_range);
    EXPECT_THROW(medianOf(std::vector<Note>{}, kNoteEnd), std::out_of_range);
}

TEST(ChordClusters, StrictAndLooseFormsAtTheirThresholds) {
    struct Case {
        const char* what;
        std::vector<Note> notes;
        std::size_t strict, loose;  // kept clusters, 0 = empty result
    };
    const std::vector<Case> cases{
        {"empty", {}, 0, 0},
        {"single notes", chords(6, 0.5, 0.5, {60}), 0, 0},
        {"three chords 0.5 s apart", chords(3, 0.5, 0.5, {60, 64, 67}), 3, 3},
        {"0.44 s apart: loose only", chords(3, 0.44, 0.5, {60, 64, 67}), 0, 3},
        {"0.46 s apart: strict", chords(3, 0.46, 0.5, {60, 64, 67}), 3, 3},
        {"0.42 s apart: loose", chords(3, 0.42, 0.5, {60, 64, 67}), 0, 3},
        {"0.41 s apart: neither", chords(3, 0.41, 0.5, {60, 64, 67}), 0, 0},
        {"two chords never enough", chords(2, 0.5, 0.5, {60, 64, 67}), 0, 0},
        {"held 0.15 s: loose only", chords(3, 0.5, 0.15, {60, 64, 67}), 0, 3},
        {"held 0.201 s: strict", chords(3, 0.5, 0.201, {60, 64, 67}), 3, 3},
        {"repeated pitch: strict only", chords(3, 0.5, 0.5, {60, 64, 64}), 3, 0},
        {"same pitch twice is one pitch", chords(3, 0.5, 0.5, {60, 60}), 0, 0},
        {"seven pitches strict, eight loose", chords(3, 0.5, 0.5, {60, 61, 62, 63, 64, 65, 66, 67}), 0, 3},
        {"nine pitches: neither", chords(3, 0.5, 0.5, {60, 61, 62, 63, 64, 65, 66, 67, 68}), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chordClusters(c.notes, true).size(), c.strict) << c.what;
        EXPECT_EQ(chordClusters(c.notes, false).size(), c.loose) << c.what;
        EXPECT_EQ(needsHeads(c.notes), c.strict + c.loose > 0) << c.what;
    }
}

TEST(ChordClusters, ClustersAreAnchoredAtTheirFirstNote) {
    // 0.096 opens a new cluster though it is 0.046 s after 0.050.
    std::vector<Note> notes;
    for (int c = 0; c < 3; ++c) {
        const double t = c * 1.0;
        notes.push_back({t + 0.000, t + 0.5, 60});
        notes.push_back({t + 0.050, t + 0.5, 64});
        notes.push_back({t + 0.096, t + 0.5, 67});
    }
    // Kept: three two-pitch clusters, 6 pitches of 9 notes (the single notes are not kept).
    const auto kept = chordClusters(notes, true);
    ASSERT_EQ(kept.size(), 3u);
    for (const auto& cluster : kept) {
        ASSERT_EQ(cluster.size(), 2u);
        EXPECT_EQ(cluster[0].pitch, 60);
        EXPECT_EQ(cluster[1].pitch, 64);
    }
    EXPECT_EQ(kept[1][0].start, 1.0);
}

TEST(ChordClusters, NeedsHalfTheNotesInKeptChords) {
    // Three two-note chords (6 pitches) among 12 notes pass; among 13 they do not.
    std::vector<Note> notes = chords(3, 0.5, 0.5, {60, 64});
    for (int i = 0; i < 6; ++i) notes.push_back({5.0 + i, 5.2 + i, 50});
    EXPECT_EQ(chordClusters(notes, true).size(), 3u);
    notes.push_back({20.0, 20.2, 50});
    EXPECT_TRUE(chordClusters(notes, true).empty());
    EXPECT_TRUE(chordClusters(notes, false).empty());
}

// Three-note chords (pitches 60, 64, 67) with the given starts, held 0.5 s.
std::vector<Note> chordsWithStarts(const std::vector<std::vector<double>>& starts) {
    constexpr std::int32_t kPitches[] = {60, 64, 67};
    std::vector<Note> out;
    for (const auto& chord : starts) {
        for (std::size_t i = 0; i < chord.size(); ++i) out.push_back({chord[i], chord[i] + 0.5, kPitches[i]});
    }
    return out;
}

TEST(ChordClusters, GapsAreTheMedianOverKeptClusters) {
    struct Case {
        const char* what;
        std::vector<Note> notes;
        std::size_t strict;
    };
    std::vector<Note> between = chordsWithStarts({{0, 0, 0}, {0.5, 0.5, 0.5}, {1.0, 1.0, 1.0}});
    between.push_back({0.2, 0.4, 50});
    between.push_back({0.7, 0.9, 50});
    const std::vector<Case> cases{
        // Gaps 0.3, 0.5, 0.5: their median passes, their mean or least would not.
        {"median of the gaps", chordsWithStarts({{0, 0, 0}, {0.3, 0.3, 0.3}, {0.8, 0.8, 0.8}, {1.3, 1.3, 1.3}}), 4},
        // Unkept single notes between the chords leave the gaps at 0.5.
        {"gaps skip clusters that are not kept", between, 3},
        // Gaps between median starts: 0.41 and 0.5 (median 0.455); first starts would give 0.5, 0.5.
        {"gaps between median starts", chordsWithStarts({{0, 0.09, 0.09}, {0.5, 0.5, 0.5}, {1.0, 1.0, 1.0}}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(chordClusters(c.notes, true).size(), c.strict) << c.what;
}

TEST(ChordClusters, StrictDurationIsBetweenMedianEndAndMedianStart) {
    // One note of each chord ends after 0.1 s; the medians still span 0.3 s.
    std::vector<Note> notes;
    for (int c = 0; c < 3; ++c) {
        const double t = 0.5 * c;
        notes.push_back({t, t + 0.1, 60});
        notes.push_back({t, t + 0.3, 64});
        notes.push_back({t, t + 0.3, 67});
    }
    EXPECT_EQ(chordClusters(notes, true).size(), 3u);
    // With two short notes the median end is 0.1 s after the start.
    for (std::size_t i = 1; i < notes.size(); i += 3) notes[i].end = notes[i].start + 0.1;
    EXPECT_TRUE(chordClusters(notes, true).empty());
}

TEST(ChordClusters, KeptClustersAreInTimeAndNoteOrder) {
    std::vector<Note> notes = chords(4, 0.6, 0.5, {67, 60, 64});
    std::reverse(notes.begin(), notes.end());
    const auto kept = chordClusters(notes, false);
    ASSERT_EQ(kept.size(), 4u);
    for (std::size_t c = 0; c < kept.size(); ++c) {
        EXPECT_TRUE(std::is_sorted(kept[c].begin(), kept[c].end()));
        EXPECT_NEAR(kept[c][0].start, 0.6 * c, 1e-12);
    }
}

} // namespace
} // namespace nuvra::engine1
