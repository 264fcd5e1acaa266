/*
 * Checks how merge combines a base list with two proposals made from it: one with some pitches
 * lowered by an octave and one with extra echo notes. merge compares each proposal with base,
 * refuses a difference that is not a whole-pitch lowering or a pure addition, then applies what is
 * left after its own overlap checks. firstMoveBound supplies the time up to which nothing may
 * change, and noteDifference is checked by itself as a multiset operation.
 */
#include "engine1/passes/merge.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/engine1/passes/alone_support.h"

namespace nuvra::engine1 {
namespace {

const std::string kIncomplete = "incomplete interval or invalid echo";

TEST(FirstMoveBound, IsTheLaterOfFirstPlusATenthAndSixTenths) {
    EXPECT_EQ(firstMoveBound({{0.2, 0.4, 60}, {0.1, 0.2, 70}}), 0.6 + 1e-9);
    EXPECT_EQ(firstMoveBound({{2.0, 2.4, 60}, {1.0, 1.2, 70}}), 1.1 + 1e-9);
    EXPECT_EQ(firstMoveBound({}), 0.600000001);
}

TEST(NoteDifference, IsAMultisetDifferenceInNoteOrder) {
    const Note a{1, 2, 60}, b{0.5, 2, 60}, c{1, 2, 61};
    // One of the two copies of a is taken away and the other stays. The result comes back ordered
    // by onset and then pitch, whatever the input order.
    EXPECT_EQ(noteDifference({a, c, a, b}, {a}), (std::vector<Note>{b, a, c}));
    EXPECT_EQ(noteDifference({a}, {a, a}), std::vector<Note>{});
}

TEST(Merge, UnchangedPassesGiveBaseInItsOwnOrder) {
    const std::vector<Note> base{{2.0, 2.5, 64}, {0.1, 0.4, 60}, {1.0, 1.2, 67}};
    EXPECT_EQ(merge(base, base, base), base);
}

TEST(Merge, LowersWholeProposedPitchesAndAddsEchoes) {
    const std::vector<Note> base = joined({{{0.1, 0.4, 60}}, run(76, 3, 1.0, 0.5), run(64, 2, 3.0, 0.5)});
    const std::vector<Note> down = lowered(base, {76, 64}, firstMoveBound(base));
    std::vector<Note> solo = base;
    solo.push_back({5.0, 5.3, 60});
    std::vector<Note> want = down;
    want.push_back({5.0, 5.3, 60});
    sortNotes(want);
    EXPECT_EQ(merge(base, down, solo), want);
}

TEST(Merge, APitchOverlappingAnotherPitchIsCheckedButNotLowered) {
    // 64's second note overlaps a 67: the proposal is valid, yet 64 stays.
    const std::vector<Note> base{{0.1, 0.4, 60}, {1.0, 1.3, 64}, {2.0, 2.3, 64}, {2.2, 2.6, 67}};
    const std::vector<Note> down = lowered(base, {64}, firstMoveBound(base));
    std::vector<Note> want = base;
    EXPECT_EQ(merge(base, down, base), want);
    // The same lowering with one note missing is still refused.
    std::vector<Note> partial = base;
    partial[1].pitch = 52;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { merge(base, partial, base); }), kIncomplete);
}

TEST(Merge, RefusesWhatThePassesCannotProduce) {
    // The bound is 0.6 s here, so the 60 at 0.1 s may not move, while the second 64 and the later
    // 32 lie beyond it.
    const std::vector<Note> base{{0.1, 0.4, 60}, {1.0, 1.3, 64}, {2.0, 2.3, 64}, {0.3, 0.5, 32},
                                 {1.5, 1.8, 32}, {3.0, 3.3, 76}};
    const auto with = [&](std::size_t i, std::int32_t pitch) {
        std::vector<Note> v = base;
        v[i].pitch = pitch;
        return v;
    };
    std::vector<Note> dropped = base;
    dropped.pop_back();
    std::vector<Note> early = base;
    early.push_back({0.5, 0.7, 60});  // at or before the bound of 0.6 s
    // 76 - 24 = 52 is not the single octave step that a lowering has to be.
    std::vector<Note> twice = with(5, 52);  // 76 lowered two octaves

    struct Case {
        const char* name;
        std::vector<Note> down;
        std::vector<Note> solo;
        std::string message;
    };
    const std::vector<Case> cases{
        {"half of a pitch", with(1, 52), base, kIncomplete},
        {"a pitch of 32", with(4, 20), base, "invalid interval proposal"},
        {"a note at the start", with(0, 48), base, "invalid interval proposal"},
        {"raised instead", with(5, 88), base, kIncomplete},
        {"lowered twice", twice, base, kIncomplete},
        {"solo drops a note", base, dropped, kIncomplete},
        {"echo before the bound", base, early, "opening echo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { merge(base, c.down, c.solo); }), c.message) << c.name;
    }
}

TEST(Merge, EchoesThatRepeatANoteAreSkipped) {
    const std::vector<Note> base{{0.1, 0.4, 60}, {1.0, 1.05, 62}};
    std::vector<Note> solo = base;
    solo.push_back({1.1, 1.2, 62});  // 0.1 s after an equal-pitch note
    solo.push_back({2.0, 2.1, 62});
    solo.push_back({2.2, 2.3, 62});  // 0.2 s after the echo before it
    // An echo is compared with echoes accepted before it as well as with base: the one at 2.2 is
    // already in when this one is judged.
    solo.push_back({2.25, 2.4, 62});  // overlaps it
    const std::vector<Note> want{{0.1, 0.4, 60}, {1.0, 1.05, 62}, {2.0, 2.1, 62}, {2.2, 2.3, 62}};
    EXPECT_EQ(merge(base, base, solo), want);
}

TEST(Merge, AnEmptyBaseTakesEchoesAfterSixTenths) {
    EXPECT_EQ(merge({}, {}, {{0.7, 0.8, 60}}), (std::vector<Note>{{0.7, 0.8, 60}}));
    // This onset equals the bound, and an echo must lie strictly after it.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { merge({}, {}, {{0.600000001, 0.8, 60}}); }), "opening echo");
}

} // namespace
} // namespace nuvra::engine1
