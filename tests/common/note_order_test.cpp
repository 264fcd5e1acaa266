/*
 * Checks how notes are ordered and compared, and the two list helpers sortNotes and
 * appendDifference. Most tests are tables of operands with the result expected for them. NaN times
 * and equal notes get cases of their own, since sorting, sets and differences depend on how they
 * compare. The tests share no state beyond a NaN constant.
 */
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/note.h"

namespace {

using E = nuvra::engine1::Note;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NoteOrder, ComparesStartThenEndThenPitch) {
    struct Case { E a, b; bool less; };
    const Case cases[] = {
        {{1.0, 2.0, 60}, {1.5, 1.6, 40}, true},   // start decides
        {{1.5, 1.6, 40}, {1.0, 2.0, 60}, false},
        {{1.0, 2.0, 60}, {1.0, 2.0, 61}, true},   // equal start and end: pitch
        {{1.0, 3.0, 60}, {1.0, 2.0, 60}, false},  // equal start and pitch: end
        {{1.0, 2.0, 60}, {1.0, 3.0, 60}, true},
        {{1.0, 2.0, 60}, {1.0, 2.0, 60}, false},  // equivalent
        {{kNaN, 2.0, 60}, {0.0, 3.0, 50}, true},  // NaN start falls through to end
        {{kNaN, 3.0, 50}, {0.0, 3.0, 60}, true},  // ... and then to pitch
        {{0.0, 3.0, 60}, {kNaN, 3.0, 50}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a < c.b, c.less) << c.a.start << " " << c.a.end << " " << c.a.pitch;
}

// The two notes differ in velocity alone, 0.1 against 0.9, and must still be equivalent and equal.
TEST(NoteOrder, VelocityTakesNoPart) {
    nuvra::Note a{1.0, 2.0, 60, 0.1f}, b{1.0, 2.0, 60, 0.9f};
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a == b);
}

// Equality follows floating-point rules, so a note with a NaN start or end differs even from
// itself.
TEST(NoteOrder, NaNTimeIsUnequalToEverything) {
    E n{kNaN, 1.0, 60};
    EXPECT_FALSE(n == n);
    E m{0.0, kNaN, 60};
    EXPECT_FALSE(m == m);
    EXPECT_TRUE((E{0.0, 1.0, 60} == E{0.0, 1.0, 60}));
}

TEST(NoteOrder, SortAndSetCollapseEquivalentNotes) {
    // The end puts pitch 70 first among the three notes that start at 1.0; the pitch then puts 62
    // before 64.
    std::vector<E> notes{{2.0, 3.0, 60}, {1.0, 2.0, 64}, {1.0, 2.0, 62}, {1.0, 1.5, 70}};
    nuvra::sortNotes(notes);
    const std::vector<E> sorted{{1.0, 1.5, 70}, {1.0, 2.0, 62}, {1.0, 2.0, 64}, {2.0, 3.0, 60}};
    EXPECT_EQ(notes, sorted);
    // Two of the three notes are equivalent, so the set keeps two.
    std::set<E> set{{1.0, 2.0, 60}, {1.0, 2.0, 60}, {1.0, 2.0, 61}};
    EXPECT_EQ(set.size(), 2u);
}

// Each note of b cancels one equal note of a, not all of them: {n, n} less {n} leaves one n.
TEST(NoteOrder, SetDifferenceIsAMultisetDifference) {
    const E n{1.0, 2.0, 60}, p{3.0, 4.0, 62};
    struct Case { std::vector<E> a, b, expected; };
    const Case cases[] = {
        {{n, n}, {n}, {n}},
        {{n, p}, {}, {n, p}},
        {{}, {n, p}, {}},
        {{n, p}, {p}, {n}},
        {{n, p}, {{2.0, 2.5, 60}}, {n, p}},
    };
    for (const auto& c : cases) {
        std::vector<E> out{{9.0, 9.5, 21}};  // appended to, not replaced
        nuvra::appendDifference(c.a, c.b, out);
        std::vector<E> expected{{9.0, 9.5, 21}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

} // namespace
