/*
 * These tests check how notes found at other speeds or in reverse are mapped back to normal time,
 * and how they then count as evidence. Table cases sit on both sides of a limit: onset distance,
 * overlap, pitch range or share of matching notes. The replacement tests pass a recording
 * callback, so they can check which speed passes were asked for as well as the notes returned. The
 * octave and reverse searches are also run on random lists against plain nested loops, which serve
 * as the reference answer.
 */
#include "engine1/passes/evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

#include "common/errors.h"
#include "engine1/passes/conflict.h"
#include "tests/engine1/passes/support.h"

namespace nuvra::engine1 {
namespace {

using Notes = std::vector<Note>;

// A length in samples at 22050 per second: 10 * 22050 = 220500. The restore functions take this
// count and derive the end of the recording from it.
constexpr unsigned long kTenSeconds = 220500;

// Adapts a list to the pointer range that restoreSpeed takes. The pitch shift stays separate from
// the ratio a/b, so a case must pass a matching pair, such as 2, 1 with 12.
Notes restoreSpeedOf(const Notes& n, int a, int b, int shift, unsigned long count) {
    return restoreSpeed(n.data(), n.data() + n.size(), a, b, shift, count);
}

// Reversal swaps the two ends: with T = 10 s, 1.0-2.0 becomes 8.0-9.0. For 9.5-10.2 the new start
// would be -0.2 and is clamped to 0. The note 0.2-0.2000004 ends up with both times at 9.8 after
// rounding, so no length is left.
TEST(RestoreReverse, MapsBackClampsAndDropsVanishingNotes) {
    const Notes got = restoreReverse({{9.5, 10.2, 60}, {1.0, 2.0, 62}, {0.2, 0.2000004, 64}, {3.0, 3.0000004, 65}},
                                     kTenSeconds);
    // 3.0-3.0000004 also vanishes: 6.9999996 rounds to 7.0.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Note{0.0, 0.5, 60}));
    EXPECT_EQ(got[1], (Note{8.0, 9.0, 62}));
}

TEST(RestoreReverse, RoundsToMicroseconds) {
    // T = 1 s: 1 - 0.3333333333 = 0.6666666667 -> 0.666667.
    const Notes got = restoreReverse({{0.1, 0.3333333333, 70}}, 22050);
    // The assertion stops the test here if the list is empty, since got[0] below would then read
    // past its end.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Note{0.666667, 0.9, 70}));
}

TEST(RestoreSpeed, HalfSpeedTimesPitchAndEndLimit) {
    struct Case { Note in; bool kept; Note out; };
    const Case cases[] = {
        {{1.0, 1.6, 50}, true, {0.5, 0.8, 62}},
        {{1.0, 1.6, 47}, false, {}},                      // 59 is below the range
        {{1.0, 1.6, 96}, true, {0.5, 0.8, 108}},
        {{1.0, 1.6, 97}, false, {}},
        {{19.0, 20.04, 60}, true, {9.5, 10.02, 72}},      // 20 ms past the end
        {{19.0, 20.06, 60}, false, {}},                   // 30 ms past the end
    };
    for (const Case& c : cases) {
        const Notes got = restoreSpeedOf({c.in}, 2, 1, 12, kTenSeconds);
        // The size is asserted before got[0] is read, and the input's start and pitch identify the
        // failing row.
        ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.in.start << " " << c.in.pitch;
        if (c.kept) {
            EXPECT_EQ(got[0], c.out);
        }
    }
    // Two thirds: times * 2 / 3, pitch + 7, sorted on the way out.
    EXPECT_EQ(restoreSpeedOf({{4.5, 6.0, 60}, {1.5, 3.0, 55}}, 3, 2, 7, kTenSeconds),
              (Notes{{1.0, 2.0, 62}, {3.0, 4.0, 67}}));
}

// A half-speed note that restores to (start, end, 72), and a two-thirds note
// that restores to (start2, end2, 72).
Note halfAt(double start, double end) { return {start * 2.0, end * 2.0, 60}; }
// Undoes the 3, 2 restore in advance: 2.0 * 1.5 = 3.0 is stored, and 3.0 * 2 / 3 gives 2.0 back.
// The pitch 65 + 7 meets the half-speed note's 60 + 12 at 72.
Note twoThirdsAt(double start, double end) { return {start * 1.5, end * 1.5, 65}; }

// Two notes of one pitch conflict if their onsets are at most 120 ms apart, or if they overlap
// once 35 ms of slack is allowed. Distances are taken in whole milliseconds, so a case exactly on
// a limit does not depend on how its decimals are stored.
TEST(Conflicts, MillisecondGridAndSlack) {
    const Note c{2.0, 2.05, 72};
    struct Case { const char* name; Note other; bool want; };
    const Case cases[] = {
        {"120 ms later on the grid", {2.12, 2.3, 72}, true},  // 2.12 - 2.0 exceeds 0.12 in seconds
        {"121 ms later", {2.121, 2.3, 72}, false},
        {"120 ms earlier", {1.88, 1.9, 72}, true},
        {"ends 35 ms before", {1.5, 1.965, 72}, false},   // 1.965 + 0.035 is exactly 2.0
        {"ends 34 ms before", {1.5, 1.966, 72}, true},
        {"starts 35 ms after the end", {2.085, 2.3, 72}, true},   // within 120 ms anyway
        {"another pitch", {2.0, 2.05, 73}, false},
        {"NaN onset, far away", {std::nan(""), 3.0, 72}, false},
    };
    // Each row is tried as a list of one note, so no other note can cause the answer.
    for (const Case& k : cases) EXPECT_EQ(conflicts(c, {k.other}), k.want) << k.name;
}

// A note is added when the half-speed and two-thirds lists agree on its pitch and, within 50 ms,
// on its onset, and no note already in the list conflicts with it.
TEST(SpeedPair, AgreementAndTheConflictRule) {
    struct Case { const char* name; Notes base; double partner; bool added; };
    // The second column holds the notes already present and the third the onset of the two-thirds
    // note. For the slack, 1.966 + 0.035 = 2.001 reaches past the onset at 2.0 and blocks the
    // addition, while 1.964 + 0.035 = 1.999 does not.
    const Case cases[] = {
        {"partner 40 ms away", {}, 2.040, true},
        {"partner 60 ms away", {}, 2.060, false},
        {"partner 50 ms away", {}, 2.050, true},
        {"base note 120 ms later", {{2.120, 2.3, 72}}, 2.0, false},
        {"base note 121 ms later", {{2.121, 2.3, 72}}, 2.0, true},
        {"base note ending 35 ms before", {{1.7, 1.966, 72}}, 2.0, false},
        {"base note ending 36 ms before", {{1.7, 1.964, 72}}, 2.0, true},
        {"base note an octave away", {{2.0, 2.05, 60}}, 2.0, true},
    };
    for (const Case& c : cases) {
        const Notes got = speedPair(c.base, {halfAt(2.0, 2.05)}, {twoThirdsAt(c.partner, c.partner + 0.05)},
                                    kTenSeconds);
        // The added note carries the half-speed times. With a partner at 2.040 the list must still
        // gain 2.0-2.05, not the partner's times or an average.
        const bool added = std::find(got.begin(), got.end(), Note{2.0, 2.05, 72}) != got.end();
        EXPECT_EQ(added, c.added) << c.name;
        // The count shows that a pair yields one note and that the base notes stay.
        EXPECT_EQ(got.size(), c.base.size() + (c.added ? 1u : 0u)) << c.name;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
    }
}

// Additions join the list that later candidates are checked against. The pair at 2.1 agrees as
// well as the one at 2.0, but 100 ms is inside the 120 ms conflict range, so the order of the
// candidates decides which one survives.
TEST(SpeedPair, EarlyNotesAndEarlierAdditionsBlock) {
    // Starting at 0.09 s: never added.
    EXPECT_TRUE(speedPair({}, {halfAt(0.09, 0.3)}, {twoThirdsAt(0.09, 0.3)}, kTenSeconds).empty());
    // Two agreed notes 100 ms apart: the second clashes with the first.
    const Notes got = speedPair({}, {halfAt(2.0, 2.05), halfAt(2.1, 2.15)},
                                {twoThirdsAt(2.0, 2.05), twoThirdsAt(2.1, 2.15)}, kTenSeconds);
    EXPECT_EQ(got, (Notes{{2.0, 2.05, 72}}));
}

// The driver's speed pass, recorded.
struct FakeSpeed {
    Notes half, twoThirds;
    std::vector<std::pair<int, int>> calls;
    // The returned function holds a pointer to this object, so the object must outlive it and stay
    // in place. Its lists are in slowed time, as a speed pass would deliver them; restoring them
    // is the caller's job.
    std::function<Notes(int, int)> callback() {
        return [this](int a, int b) {
            calls.emplace_back(a, b);
            return a == 2 ? half : twoThirds;
        };
    }
};

// The half-speed pass is asked for once a note shared by both lists has pitch 48 or more and
// starts at 0.1 s or later. The two-thirds pass follows only if half speed gave a usable
// candidate, so the recorded calls show how far a case got.
TEST(ReplacementEvidence, RunsTheSpeedPassesOnlyWhenTheyCanMatter) {
    const Note shared{1.0, 1.5, 60};
    const Note h{2.0, 3.0, 60};          // restores to 1.0-1.5 at 72
    const Note t{1.5, 2.25, 65};         // restores to 1.0-1.5 at 72
    using Calls = std::vector<std::pair<int, int>>;
    struct Case {
        const char* name;
        Notes notes, other, half;
        Calls calls;
        bool replaced;
    };
    // In the accepted row, h restores to a 72 that has exactly one 60 below it in both lists. The
    // later rows break this one condition at a time: a second 60, a missing 60, or a 72 already
    // sounding 100 ms away. The candidate at 40 restores to 52, and neither list holds a 40.
    const Case cases[] = {
        {"no notes", {}, {shared}, {h}, {}, false},
        {"nothing shared", {shared}, {}, {h}, {}, false},
        {"shared below pitch 48", {{1.0, 1.5, 47}}, {{1.0, 1.5, 47}}, {h}, {}, false},
        {"shared before 0.1 s", {{0.05, 1.5, 60}}, {{0.05, 1.5, 60}}, {h}, {}, false},
        {"half speed finds nothing usable", {shared}, {shared}, {{2.0, 3.0, 40}}, {{2, 1}}, false},
        {"a replacement candidate", {shared}, {shared}, {h}, {{2, 1}, {3, 2}}, true},
        {"octave below twice", {shared, {1.01, 1.4, 60}}, {shared}, {h}, {{2, 1}}, false},
        {"lists disagree below", {shared}, {shared, {1.0, 1.45, 60}}, {h}, {{2, 1}}, false},
        {"octave below not in other", {shared, {3.0, 3.5, 50}}, {{3.0, 3.5, 50}}, {h}, {{2, 1}}, false},
        {"candidate clashes with notes", {shared, {1.1, 1.2, 72}}, {shared}, {h}, {{2, 1}}, false},
    };
    for (const Case& c : cases) {
        FakeSpeed speed{c.half, {t}, {}};
        const Notes got = replacementEvidence(c.notes, c.other, kTenSeconds, speed.callback());
        EXPECT_EQ(speed.calls, c.calls) << c.name;
        Notes want = c.notes;
        // The expected list comes from speedPair itself, so this row checks that the two passes
        // are handed on to it unchanged.
        if (c.replaced) want = speedPair(c.notes, c.half, {t}, kTenSeconds);
        EXPECT_EQ(got, want) << c.name;
        if (c.replaced) {
            // Comparing with speedPair alone would also pass if neither call added anything, so
            // the new note is looked for by its value.
            EXPECT_NE(std::find(got.begin(), got.end(), Note{1.0, 1.5, 72}), got.end()) << c.name;
        }
    }
}

// Both passes restore to 0.12-0.6 at pitch 72, and the 60 at 0.095 lies 25 ms away, close enough
// to match. It still does not count because it starts before 0.1 s. The shared 50 at 2.0 is what
// lets the half-speed pass run at all.
TEST(ReplacementEvidence, OctaveBelowBeforeOpeningDisqualifies) {
    // The note below starts at 0.095 s; another shared note opens the trigger.
    const Notes notes{{0.095, 0.6, 60}, {2.0, 2.5, 50}};
    FakeSpeed speed{{{0.24, 1.2, 60}}, {{0.18, 0.9, 65}}, {}};
    EXPECT_EQ(replacementEvidence(notes, notes, kTenSeconds, speed.callback()), notes);
    EXPECT_EQ(speed.calls, (std::vector<std::pair<int, int>>{{2, 1}}));
}

// An error thrown by the callback must reach the caller with its type and message, since this is
// how a cancelled analysis ends. An empty callback throws as soon as it is called, so the last
// line also proves that no call is made without a shared note.
TEST(ReplacementEvidence, CallbackFailuresPassThrough) {
    const Notes notes{{1.0, 1.5, 60}};
    auto cancelled = [](int, int) -> Notes { throw nuvra::Error("analysis cancelled"); };
    try {
        replacementEvidence(notes, notes, kTenSeconds, cancelled);
        ADD_FAILURE() << "no error";
    } catch (const nuvra::Error& e) {
        EXPECT_STREQ(e.what(), "analysis cancelled");
    }
    EXPECT_THROW(replacementEvidence(notes, notes, kTenSeconds, {}), std::bad_function_call);
    EXPECT_EQ(replacementEvidence(notes, {}, kTenSeconds, {}), notes);  // no trigger, no call
}

// Ten notes a, and b built from the chosen offsets of 8 of them.
Notes tenNotes() {
    Notes a;
    // Pitches 60 to 69, half a second apart. Within a 50 ms tolerance a note can then match its
    // own partner but no neighbour.
    for (int i = 0; i < 10; ++i) a.push_back({0.5 * i + 0.2, 0.5 * i + 0.6, 60 + i});
    return a;
}
// The delay moves the start and leaves the end alone. count must not exceed the size of a, because
// a[i] is not checked.
Notes partners(const Notes& a, int offset, int count, double delay = 0.0) {
    Notes b;
    for (int i = 0; i < count; ++i) b.push_back({a[i].start + delay, a[i].end, a[i].pitch + offset});
    return b;
}

// The result is what must be added to the pitches of b to reach a, so b an octave above gives -12.
// An offset passes when at least 80 % of a has a partner: 8 of 10 is enough and 7 is not. If two
// offsets pass, the answer is ambiguous and none is given.
TEST(OctaveOffset, ExactlyOneOffsetMustPass) {
    const Notes a = tenNotes();
    auto cat = [](Notes x, const Notes& y) { x.insert(x.end(), y.begin(), y.end()); return x; };
    struct Case { const char* name; Notes a, b; std::optional<int> want; };
    const Case cases[] = {
        {"three notes", Notes(a.begin(), a.begin() + 3), partners(a, 0, 3), std::nullopt},
        {"empty b", a, {}, std::nullopt},
        {"equal", a, partners(a, 0, 8), 0},
        {"b an octave above", a, partners(a, 12, 8), -12},
        {"b an octave below", a, partners(a, -12, 8), 12},
        {"b two octaves above", a, partners(a, 24, 10), -24},
        {"only 70 %", a, partners(a, 12, 7), std::nullopt},
        {"two offsets pass", a, cat(partners(a, 0, 8), partners(a, 12, 8)), std::nullopt},
        {"onsets 40 ms apart", a, partners(a, 0, 8, 0.04), 0},
        {"onsets 60 ms apart", a, partners(a, 0, 8, 0.06), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(octaveOffset(c.a, c.b, 0.05), c.want) << c.name;
    // A note of a counts once however many partners it has.
    Notes crowded = partners(a, 0, 7);
    crowded.push_back(a[0]);
    crowded.push_back(a[0]);
    // The nine notes of b cover seven different notes of a. Counting matched pairs instead would
    // reach 9 of 10 and pass.
    EXPECT_EQ(octaveOffset(a, crowded, 0.05), std::nullopt);
}

// The answer is an index into the list, here 1 for the second note. A match needs an onset within
// 50 ms and a real overlap: 0.99-1.0 is 10 ms away but ends as c begins. Two matches give no
// answer, and neither does a c that starts before 0.1 s.
TEST(OctaveBelow, OneMatchNotTooEarly) {
    const Note c{1.0, 1.5, 72};
    struct Case { const char* name; Notes list; std::optional<std::size_t> want; };
    const Case cases[] = {
        {"one", {{0.5, 0.7, 60}, {1.02, 1.4, 60}}, 1},
        {"onset 50 ms away", {{1.05, 1.4, 60}}, 0},
        {"onset 51 ms away", {{1.051, 1.4, 60}}, std::nullopt},
        {"touching only", {{0.99, 1.0, 60}}, std::nullopt},
        {"two", {{1.0, 1.4, 60}, {1.01, 1.4, 60}}, std::nullopt},
        {"wrong pitch", {{1.0, 1.4, 61}}, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(octaveBelow(c, k.list), k.want) << k.name;
    EXPECT_EQ(octaveBelow({0.09, 0.5, 72}, {{0.09, 0.4, 60}}), std::nullopt);
}

Modes modesWith(Notes native, Notes soft, Notes floor, Notes risk) {
    Modes m;
    m.native = std::move(native);
    m.soft = std::move(soft);
    m.floor = std::move(floor);
    m.risk4096 = std::move(risk);
    return m;
}

// A reverse pass is worth asking for when a mode heard a note that the list lacks and risk4096 has
// an onset within 50 ms at the same pitch.
TEST(NeedsReverse, AskedOnlyForAConfirmedMissingNote) {
    const Notes notes = tenNotes();  // native = notes, so s = 0
    const Note missing{1.3, 1.4, 80};
    struct Case { const char* name; Notes notes; Note soft; Notes risk; bool want; };
    // Every row but the first breaks one condition. The list already has the note if an onset at
    // that pitch is within 0.1 s, as at 1.4, or if the two overlap, as 1.0-1.31 does with an onset
    // 0.3 s away. With three notes no octave offset can be found, so the answer is no.
    const Case cases[] = {
        {"confirmed", notes, missing, {{1.35, 1.5, 80}}, true},
        {"risk4096 51 ms away", notes, missing, {{1.351, 1.5, 80}}, false},
        {"risk4096 at another pitch", notes, missing, {{1.3, 1.5, 81}}, false},
        {"lasting 0.09 s", notes, {1.3, 1.39, 80}, {{1.3, 1.5, 80}}, false},
        {"before 0.1 s", notes, {0.05, 0.3, 80}, {{0.05, 0.3, 80}}, false},
        {"notes have it 0.1 s away", [&] { Notes n = notes; n.push_back({1.4, 1.45, 80}); return n; }(), missing,
         {{1.3, 1.5, 80}}, false},
        {"notes have it overlapping", [&] { Notes n = notes; n.push_back({1.0, 1.31, 80}); return n; }(), missing,
         {{1.3, 1.5, 80}}, false},
        {"fewer than four notes", Notes(notes.begin(), notes.begin() + 3), missing, {{1.3, 1.5, 80}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(needsReverse(c.notes, modesWith(notes, {c.soft}, {}, c.risk)), c.want) << c.name;
    }
    // The octave offset moves the lookup into notes: native an octave above.
    const Notes up = partners(notes, 12, 10);
    Modes m = modesWith(up, {}, {{1.3, 1.4, 92}}, {{1.3, 1.5, 92}});
    // The offset is -12 here, so the 92 is searched for in the list as 80, while risk4096 is
    // searched at the mode's own pitch 92.
    EXPECT_TRUE(needsReverse(notes, m));
    m.floor = {{1.3, 1.4, 120}};  // 120 - 12 = 108 is still a key
    m.risk4096 = {{1.3, 1.5, 120}};
    EXPECT_TRUE(needsReverse(notes, m));
    m.floor = {{1.3, 1.4, 121}};
    m.risk4096 = {{1.3, 1.5, 121}};
    EXPECT_FALSE(needsReverse(notes, m));
}

// The written forms of the indexed searches, for comparison on random lists.
std::optional<int> plainOctaveOffset(const Notes& a, const Notes& b, double tol) {
    if (a.size() < 4 || b.empty()) return std::nullopt;
    std::optional<int> out;
    int passing = 0;
    for (int d : {0, 12, -12, 24, -24}) {
        std::size_t count = 0;
        for (const Note& x : a) {
            bool m = false;
            // d is measured from a to b, which is why the result below is -d.
            for (const Note& y : b) m = m || (y.pitch == x.pitch + d && std::fabs(y.start - x.start) <= tol);
            count += m;
        }
        // 80 % in whole numbers, free of rounding: for 10 notes, 5 * 8 = 40 reaches 4 * 10, and 5
        // * 7 = 35 does not.
        if (5 * count >= 4 * a.size()) { ++passing; out = -d; }
    }
    return passing == 1 ? out : std::nullopt;
}

bool plainNeedsReverse(const Notes& notes, const Modes& modes) {
    const auto s = plainOctaveOffset(notes, modes.native, 0.050000001);
    if (!s) return false;
    for (const Notes* l : {&modes.native, &modes.soft, &modes.floor}) {
        for (const Note& m : *l) {
            // Written as a negated condition so that a NaN time is skipped as well. The limit just
            // under 0.1 keeps 1.3-1.4, whose difference in doubles is slightly less than 0.1.
            if (!(m.start >= 0.1 && m.end - m.start >= 0.099999999 && m.pitch + *s >= 21 && m.pitch + *s <= 108)) continue;
            bool known = false;
            for (const Note& x : notes) {
                known = known || (x.pitch == m.pitch + *s &&
                                  (std::fabs(x.start - m.start) <= 0.100000001 || (x.start < m.end && m.start < x.end)));
            }
            if (known) continue;
            for (const Note& r : modes.risk4096) {
                // risk4096 shares the register of the modes, so the offset s is not applied here
                // as it is in the search through notes.
                if (r.pitch == m.pitch && std::fabs(m.start - r.start) <= 0.050000001) return true;
            }
        }
    }
    return false;
}

// Times lie on a millisecond grid, which makes distances exactly at a tolerance likely.
Notes randomNotes(std::mt19937& rng, int count, int lowPitch, int highPitch) {
    std::uniform_int_distribution<int> pitch(lowPitch, highPitch);
    std::uniform_int_distribution<int> ms(0, 3000);
    std::uniform_int_distribution<int> dur(1, 400);
    Notes out;
    for (int i = 0; i < count; ++i) {
        const double s = ms(rng) / 1000.0;
        out.push_back({s, s + dur(rng) / 1000.0, pitch(rng)});
    }
    sortNotes(out);
    return out;
}

TEST(IndexedSearches, AgreeWithTheWrittenLoops) {
    std::mt19937 rng(7);
    int offsets = 0, reverses = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Notes a = randomNotes(rng, 4 + trial % 9, 58, 63);
        Notes b = a;
        const int shift = (trial % 5 == 0) ? 12 : 0;
        // Moves the onset by -50 to +50 ms, to both sides of the 20 ms tolerance and up to the 50
        // ms ones. b is not sorted again, so the indexed searches must cope with an unordered
        // list.
        for (Note& n : b) { n.pitch += shift; n.start += (rng() % 101) / 1000.0 - 0.05; }
        const Notes extra = randomNotes(rng, trial % 6, 56, 77);
        b.insert(b.end(), extra.begin(), extra.end());
        for (double tol : {0.05, 0.050000001, 0.02}) {
            const auto want = plainOctaveOffset(a, b, tol);
            EXPECT_EQ(octaveOffset(a, b, tol), want) << trial;
            offsets += want.has_value();
        }
        const Modes m = modesWith(b, randomNotes(rng, 6, 56, 77), randomNotes(rng, 6, 56, 77), randomNotes(rng, 8, 56, 77));
        const bool want = plainNeedsReverse(a, m);
        EXPECT_EQ(needsReverse(a, m), want) << trial;
        reverses += want;
    }
    // Both answers occur, so the comparison means something.
    EXPECT_GT(offsets, 50);
    EXPECT_GT(reverses, 10);
    // There are 400 trials, so at least 11 must say yes and at least 11 no.
    EXPECT_LT(reverses, 390);
}

} // namespace
} // namespace nuvra::engine1
