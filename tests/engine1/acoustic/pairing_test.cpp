/*
 * Checks pairNotes, which matches notes of list a with notes of list b whose pitch differs by a
 * given offset and whose onsets, in whole milliseconds, lie at most 50 apart. The result maps
 * indices in a to indices in b, with as many pairs as possible and then the least total distance.
 * Hand-made examples settle ties, and an exhaustive search confirms the optimum on short lists.
 * Random lists then compare the sparse assignment with the plain one, and pairNotes with a version
 * rebuilt here on the plain one. The generators have fixed seeds, so a failing case number can be
 * reproduced.
 */
#include "engine1/acoustic/pairing.h"
#include "engine1/acoustic/pairing_detail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <array>

namespace nuvra::engine1 {
namespace {

using Pairs = std::map<int, int>;

// The length is the same for each note, so the cases differ only in onset and pitch.
Note at(double start, std::int32_t pitch = 60) { return {start, start + 0.2, pitch}; }

TEST(PairNotes, Examples) {
    // In want, the key is an index into a and the value an index into b, both in the order given.
    struct Case { const char* what; std::vector<Note> a, b; std::int32_t offset; Pairs want; };
    // Two cases show the priorities. Onsets 1000 and 1060 against 1040 and 1100 give two pairs at
    // 40 ms each, not the single pair at 20 ms. Onsets 1000 and 1020 against 1019 and 1040 give 19
    // + 20 = 39 ms; taking the nearest pair first, at 1 ms, would leave 40 and total 41.
    const std::vector<Case> cases{
        {"closer of two", {at(1.0)}, {at(1.030), at(0.980)}, 0, {{0, 1}}},
        {"equal costs keep the first row", {at(1.0), at(1.040)}, {at(1.020)}, 0, {{0, 0}}},
        {"equal distances keep the first column", {at(1.0)}, {at(1.020), at(0.980)}, 0, {{0, 0}}},
        {"equal distances keep the first column, mirrored", {at(1.0)}, {at(0.980), at(1.020)}, 0, {{0, 0}}},
        {"more pairs beat a closer pair", {at(1.0), at(1.060)}, {at(1.040), at(1.100)}, 0, {{0, 0}, {1, 1}}},
        {"least total beats greedy nearest", {at(1.0), at(1.020)}, {at(1.019), at(1.040)}, 0, {{0, 0}, {1, 1}}},
        {"50 ms pairs", {at(1.0)}, {at(1.050)}, 0, {{0, 0}}},
        {"51 ms does not", {at(1.0)}, {at(1.051)}, 0, {}},
        {"compared in whole ms", {at(1.0004)}, {at(1.0506)}, 0, {}},
        {"ties to even: 12.5 ms is 12, 51 ms from 63", {at(0.0125)}, {at(0.063)}, 0, {}},
        {"ties to even: 13.5 ms is 14, 50 ms from 64", {at(0.0135)}, {at(0.064)}, 0, {{0, 0}}},
        {"offset 12", {at(1.0, 60), at(1.0, 72)}, {at(1.0, 60), at(1.01, 72), at(1.0, 84)}, 12, {{0, 1}, {1, 2}}},
        {"offset -12", {at(1.0, 72)}, {at(1.0, 60), at(1.0, 72)}, -12, {{0, 0}}},
        {"other pitches never pair", {at(1.0, 61)}, {at(1.0, 60)}, 0, {}},
        {"empty a", {}, {at(1.0)}, 0, {}},
        {"empty b", {at(1.0)}, {}, 0, {}},
        {"more columns than rows", {at(2.0)}, {at(1.0), at(1.5), at(1.99), at(2.03)}, 0, {{0, 2}}},
        {"indices in the given order", {at(3.0, 64), at(1.0, 60), at(2.0, 60)}, {at(2.01, 60), at(3.0, 64), at(0.99, 60)}, 0,
         {{0, 1}, {1, 2}, {2, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pairNotes(c.a, c.b, c.offset), c.want) << c.what;
}

TEST(PairNotes, IdenticalListsPairEachNoteWithItself) {
    std::vector<Note> a;
    // Pitches repeat every third note, so notes of one pitch are 90 ms apart and only the note
    // itself is within 50 ms.
    for (int i = 0; i < 40; ++i) a.push_back(at(0.03 * i, 60 + i % 3));
    const Pairs pairs = pairNotes(a, a, 0);
    ASSERT_EQ(pairs.size(), a.size());
    for (const auto& [i, j] : pairs) EXPECT_EQ(i, j);
}

// Best (pairs, total) over every matching of a and b (one pitch), by search.
std::pair<int, int> bruteForce(const std::vector<int>& a, const std::vector<int>& b, std::size_t i,
                               std::vector<bool>& used) {
    // All rows are decided; the callers add their own pairs and distances on the way back.
    if (i == a.size()) return {0, 0};
    std::pair<int, int> best = bruteForce(a, b, i + 1, used);  // row i unpaired
    for (std::size_t j = 0; j < b.size(); ++j) {
        const int d = std::abs(a[i] - b[j]);
        if (used[j] || d > 50) continue;
        used[j] = true;
        auto [n, total] = bruteForce(a, b, i + 1, used);
        // Frees the column again, so that the next choice for this row starts from the same state.
        used[j] = false;
        // The pair count decides first, and distance matters only between equal counts.
        if (n + 1 > best.first || (n + 1 == best.first && total + d < best.second)) best = {n + 1, total + d};
    }
    return best;
}

TEST(PairNotes, MostPairsThenLeastTotalDistance) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        // Between 1 and 6 notes a side, because bruteForce tries every partial matching and grows
        // very quickly with size.
        const int n = 1 + static_cast<int>(rng() % 6), m = 1 + static_cast<int>(rng() % 6);
        std::vector<Note> a, b;
        std::vector<int> ams, bms;
        for (int i = 0; i < n; ++i) {
            ams.push_back(static_cast<int>(rng() % 200));
            // Whole milliseconds written as seconds, which round back to the same integer, so both
            // methods see the same distances.
            a.push_back(at(ams.back() / 1000.0));
        }
        for (int j = 0; j < m; ++j) {
            bms.push_back(static_cast<int>(rng() % 200));
            b.push_back(at(bms.back() / 1000.0));
        }
        std::vector<bool> used(m, false);
        const auto [bestPairs, bestTotal] = bruteForce(ams, bms, 0, used);
        const Pairs pairs = pairNotes(a, b, 0);
        int total = 0;
        std::set<int> columns;
        for (const auto& [i, j] : pairs) {
            const int d = std::abs(ams[i] - bms[j]);
            ASSERT_LE(d, 50);
            total += d;
            columns.insert(j);
        }
        ASSERT_EQ(columns.size(), pairs.size()) << "a column paired twice";
        ASSERT_EQ(static_cast<int>(pairs.size()), bestPairs) << trial;
        // Compares totals, not the pairs themselves, because different matchings can be equally
        // good and bruteForce does not follow the tie rules.
        ASSERT_EQ(total, bestTotal) << trial;
    }
}

// Onsets in whole ms from a few small grids, so that equal distances,
// duplicate onsets and the 0-, 50- and 51-ms boundaries come up often.
std::int64_t tieRichOnset(std::mt19937_64& rng, std::int64_t span) {
    // The first two grids ignore span and reach 350 and 358, so a caller that needs a bound must
    // apply it to the result.
    switch (rng() % 4) {
        case 0: return 50 * static_cast<std::int64_t>(rng() % 8);
        case 1: return 51 * static_cast<std::int64_t>(rng() % 8) + static_cast<std::int64_t>(rng() % 2);
        // The + 1 keeps the divisor above zero when span is under 10; the default case needs a
        // span of at least 1.
        case 2: return 10 * static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span / 10 + 1));
        default: return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
    }
}

TEST(PairNotes, SparseAssignmentIsTheWrittenOne) {
    // Every column's final row, dummies included, not only the pairs kept.
    std::mt19937_64 rng(23);
    struct Shape { int cases, maxRows, maxCols; std::int64_t span; };
    const std::vector<Shape> shapes{{1'000'000, 8, 8, 400}, {20'000, 40, 40, 2000}, {300, 300, 200, 20000}};
    for (const Shape& shape : shapes) {
        for (int t = 0; t < shape.cases; ++t) {
            // Zero rows are allowed, but there is at least one column.
            const std::size_t n = rng() % static_cast<std::uint64_t>(shape.maxRows + 1);
            const std::size_t m = 1 + rng() % static_cast<std::uint64_t>(shape.maxCols);
            const std::int64_t span = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(shape.span));
            std::vector<std::int64_t> rows(n), cols(m);
            for (auto& r : rows) r = tieRichOnset(rng, span);
            for (auto& c : cols) c = tieRichOnset(rng, span);
            // The whole list a may hold other pitches too.
            const std::int64_t weight = 51 * static_cast<std::int64_t>(n + 1 + rng() % 4);
            // The weight is at least 51 * (n + 1), more than the 50 * n that the distances of n
            // allowed pairs can add up to: with 3 rows, 204 against 150. That way no saving in
            // distance can make up for a lost pair.
            ASSERT_EQ(detail::assignSparse(rows, cols, weight), detail::assignPlain(rows, cols, weight))
                << "shape " << shape.maxRows << "x" << shape.maxCols << ", case " << t;
        }
    }
}

// pairNotes as written: per pitch of a, the plain assignment over the notes
// in their given order.
Pairs writtenPairs(const std::vector<Note>& a, const std::vector<Note>& b, std::int32_t offset) {
    Pairs out;
    std::set<std::int32_t> pitches;
    for (const Note& n : a) pitches.insert(n.pitch);
    // Pitches found only in b are left out, since a pair needs a note from a.
    for (const std::int32_t pitch : pitches) {
        // ri and ci remember where each note stood in the full lists, so that the result can be
        // given in the original indices.
        std::vector<int> ri, ci;
        std::vector<std::int64_t> rows, cols;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].pitch == pitch) ri.push_back(static_cast<int>(i)), rows.push_back(std::llrint(1000 * a[i].start));
        for (std::size_t j = 0; j < b.size(); ++j)
            if (b[j].pitch == pitch + offset) ci.push_back(static_cast<int>(j)), cols.push_back(std::llrint(1000 * b[j].start));
        if (cols.empty()) continue;
        // The weight uses the size of the whole list a, not the number of rows of this pitch.
        const auto p = detail::assignPlain(rows, cols, 51 * (static_cast<std::int64_t>(a.size()) + 1));
        // p counts from 1, with 0 for no row: p[2] == 1 joins the second column to the first row.
        // The assignment may also join notes that are too far apart, so the distance is tested
        // again before a pair is kept.
        for (std::size_t j = 1; j <= cols.size(); ++j)
            if (p[j] != 0 && std::llabs(rows[p[j] - 1] - cols[j - 1]) <= 50) out[ri[p[j] - 1]] = ci[j - 1];
    }
    return out;
}

TEST(PairNotes, AgreesWithTheWrittenFormOnMixedLists) {
    // Several pitches, unsorted orders, offsets, and pitches whose onsets all
    // lie within 50 ms of each other (the dense form of the assignment).
    std::mt19937_64 rng(5);
    for (int t = 0; t < 20'000; ++t) {
        const bool dense = rng() % 4 == 0;
        const std::int64_t span = dense ? 45 : 1 + static_cast<std::int64_t>(rng() % 1500);
        const std::int32_t offset = std::array<std::int32_t, 3>{0, 12, -12}[rng() % 3];
        std::vector<Note> a(rng() % 30), b(rng() % 30);
        // The modulo folds onsets that overshoot back into 0 to span; in the dense case they stay
        // within 45 ms of each other. Pitches 60, 72 and 84 are 12 apart, so offsets of 12 and -12
        // find partners too.
        for (Note& x : a) x = at(static_cast<double>(tieRichOnset(rng, span) % (span + 1)) / 1000.0, 60 + static_cast<std::int32_t>(rng() % 3) * 12);
        for (Note& x : b) x = at(static_cast<double>(tieRichOnset(rng, span) % (span + 1)) / 1000.0, 60 + static_cast<std::int32_t>(rng() % 3) * 12);
        ASSERT_EQ(pairNotes(a, b, offset), writtenPairs(a, b, offset)) << "case " << t;
    }
}

TEST(PairNotes, OnsetsWithoutAMillisecondValueNeverPair) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1e300 seconds is finite but far beyond any integer millisecond count, so it must stay
    // unpaired although b holds the same value. The one valid pair keeps index 2, not its place
    // among the usable notes.
    const std::vector<Note> a{at(nan), at(inf), at(1.0), at(1e300)};
    const std::vector<Note> b{at(nan), at(inf), at(1.01), at(1e300)};
    EXPECT_EQ(pairNotes(a, b, 0), (Pairs{{2, 2}}));
}

TEST(PairNotes, LongListsOfOnePitchStayExact) {
    // Potentials reach rows x 51 x (|a| + 1), beyond 32 bits here.
    std::vector<Note> a, b;
    // Notes in a are 100 ms apart and those in b lag by 0 to 40 ms, so each note reaches only its
    // own partner: the previous b is at least 60 ms away. The bound works out to 7000 * 51 * 7001
    // = 2,499,357,000, above the signed 32-bit limit of 2,147,483,647.
    for (int i = 0; i < 7000; ++i) {
        a.push_back(at(0.1 * i));
        b.push_back(at(0.1 * i + 0.01 * (i % 5)));
    }
    const Pairs pairs = pairNotes(a, b, 0);
    ASSERT_EQ(pairs.size(), a.size());
    for (const auto& [i, j] : pairs) ASSERT_EQ(i, j);
}

} // namespace
} // namespace nuvra::engine1
