/*
 * Checks the risk pass, which turns a note list, a guard list, three witness lists and a set of
 * decodes (Modes) into successive lists. Pairing brings back notes the guard dropped, octave-up
 * candidates from drypair replace notes of the guard, and control joins the two results. Quiet
 * notes then extend control to all, and only those the reversed audio confirms reach riskReverse.
 * Modes is the shared state: the reverse callback fills its softRestored list before confirmation
 * reads it. Runs of the pass feed silence, so note lists and a fixture model decide; spectral
 * features are tested on a generated tone.
 */
#include "engine1/passes/risk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <tuple>
#include <stdexcept>

#include "engine1/acoustic/spectrum.h"
#include "engine1/passes/risk_detail.h"
#include "tests/engine1/passes/support.h"

namespace nuvra::engine1 {
namespace {

namespace fs = std::filesystem;
using namespace test;

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "passes_risk";
// On silence the harmonic features are zeros, as HarmonicFeatures checks below, so a model's
// scores here depend on the note lists alone. The length is 4 s at 22050 samples a second.
const std::vector<short> kSilence(4 * 22050, 0);

// Takes the list by value, so the caller's list stays as it was. Sorting matters because the
// expected lists are compared element by element with what the pass returns.
Notes with(Notes notes, std::initializer_list<Note> extra, bool sort = true) {
    notes.insert(notes.end(), extra);
    if (sort) sortNotes(notes);
    return notes;
}

// Removes one copy only, so a doubled note keeps its twin. x must be in the list and equal in
// start, end and pitch, since erase needs a real element and not end().
Notes without(Notes notes, const Note& x) {
    notes.erase(std::find(notes.begin(), notes.end(), x));
    return notes;
}

// Forward decodes all equal to `native`, no speed-pair additions.
Modes plainModes(const Notes& native) {
    // The restored lists are left as Modes creates them; a test that needs a reversed decode sets
    // softRestored itself or through the callback.
    Modes m;
    m.native = m.soft = m.floor = m.drypair = m.risk4096 = native;
    return m;
}

TEST(Risk, TheKitKeepsACleanMelody) {
    const Notes m = melody();
    Modes modes = plainModes(m);
    int reverses = 0;
    // With equal decodes there is neither an octave-up candidate nor a quiet note to propose. Both
    // logit lists therefore stay empty and the callback, which only counts its calls, is not run.
    const RiskResult r = risk(kSilence, m, m, {m, m, m}, modes, fs::path(NUVRA_KIT_DIR) / "engine1",
                              [&](Modes&) { ++reverses; });
    EXPECT_EQ(reverses, 0);
    for (const Notes* list : {&r.paired, &r.replace, &r.control, &r.all, &r.riskReverse}) EXPECT_EQ(*list, m);
    EXPECT_TRUE(r.replaceLogits.empty());
    EXPECT_TRUE(r.bothLogits.empty());
}

// Copies count: one a in the first list cancels one of the two in the second, and the other comes
// out, sorted by start between b (0.5) and c (3). In the other direction {a, a} against {a, b}
// fails, because the second a has no partner left.
TEST(AttackDifference, MultisetDifferenceOrLostAttacks) {
    const Note a{1, 2, 60}, b{0.5, 2, 61}, c{3, 4, 62};
    EXPECT_EQ(attackDifference(Notes{a}, Notes{c, a, b, a}), (Notes{b, a, c}));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { attackDifference(Notes{a, a}, Notes{a, b}); }), "lost attacks");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { attackDifference(Notes{c}, Notes{a, b}); }), "lost attacks");
}

// Notes dropped by the guard return only with at least two of the three witnesses behind them, and
// only if the guard uses that pitch elsewhere but not close by. A guard note an octave above at
// the same onset blocks the return, while one a fifth above (69 over 62) does not. Two dropped 62s
// only 0.05 s apart leave both out.
TEST(Pairing, DroppedNotesComeBackWhenTheWitnessesAgree) {
    const Notes m = melody();
    const Note x{1.0, 1.15, 62};  // nearest guard 62 is 0.55 s away
    const Notes mx = with(m, {x});
    struct Case { const char* name; Notes notes, guard; Witnesses w; Notes want; };
    const Case cases[] = {
        {"nothing dropped", m, m, {m, m, m}, m},
        {"two witnesses agree", mx, m, {mx, mx, m}, mx},
        {"one witness", mx, m, {mx, m, m}, m},
        {"guard has the pitch 0.08 s away", with(mx, {{1.08, 1.2, 62}}), with(m, {{1.08, 1.2, 62}}), {mx, mx, mx},
         with(m, {{1.08, 1.2, 62}})},
        {"guard lacks the pitch", with(m, {{1.0, 1.15, 70}}), m, {with(m, {{1.0, 1.15, 70}}), with(m, {{1.0, 1.15, 70}}), m}, m},
        {"octave at the onset", with(mx, {{1.0, 1.2, 74}}), with(m, {{1.0, 1.2, 74}}), {mx, mx, m},
         with(m, {{1.0, 1.2, 74}})},
        {"fifth at the onset", with(mx, {{1.0, 1.2, 69}}), with(m, {{1.0, 1.2, 69}}), {mx, mx, m},
         with(mx, {{1.0, 1.2, 69}})},
        {"a second dropped note of the pitch", with(mx, {{1.05, 1.2, 62}}), m, {mx, mx, mx}, m},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::pairing(c.notes, c.guard, c.w), c.want) << c.name;
}

// Two broken inputs throw instead of giving a list: a note at 0.05 s that the guard dropped, and a
// guard note that the full list does not hold. The guard must be a subset of the notes.
TEST(Pairing, Failures) {
    const Notes m = melody();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { detail::pairing(with(m, {{0.05, 0.1, 70}}), m, {m, m, m}); }),
              "removed opening");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { detail::pairing(m, with(m, {{3.0, 3.1, 70}}), {m, m, m}); }),
              "guard contains unknown attack");
}

TEST(Risk, DuplicatedNotesAreKeptAsOften) {
    // The decoder can give two equal notes; base and guard then both hold two.
    for (double first : {0.2, 0.05}) {
        // The run with 0.05 puts the doubled first note where a dropped note throws "removed
        // opening", so losing count of the second copy would show there as an exception.
        const Notes m = melody(first);
        const Notes twice = with(m, {m[0]});
        EXPECT_EQ(detail::pairing(twice, twice, {m, m, m}), twice) << first;
        // With a replacement the restored notes go through the difference check.
        Modes modes = plainModes(m);
        // The 79 is an octave above m[4], a 67, with the same times. Having it in drypair but not
        // in native makes it a candidate, which this fixture accepts.
        modes.drypair = with(m, {{m[4].start, m[4].end, 79}});
        const RiskResult r = risk(kSilence, twice, twice, {m, m, m}, modes, kFixtures / "replace-0.125", {});
        EXPECT_EQ(r.paired, twice) << first;
        EXPECT_EQ(r.control, with(without(twice, m[4]), {{m[4].start, m[4].end, 79}})) << first;
    }
}

// A candidate can be scored and still be declined. The pitch 59, the start at 0.09 s and the clash
// with a 79 only 0.1 s later each give logits but leave the list unchanged. When two candidates
// want the same lower note, this fixture prefers the one of 0.18 s to the one of 0.14 s.
TEST(Risk, OctaveUpReplacements) {
    const Notes m = melody();
    const Note up{m[4].start, m[4].end, 79};  // an octave above the 67 at 1.2 s
    Notes low = m;
    // 47 is chosen so that the note an octave above it is 59, the pitch that the "candidate at 59"
    // case needs.
    low[4].pitch = 47;
    const Notes early = melody(0.09);
    struct Case { const char* name; const char* dir; Notes notes; Notes drypair; Notes want; std::size_t logits; };
    const Case cases[] = {
        {"score 0.125", "replace-0.125", m, with(m, {up}), with(without(m, m[4]), {up}), 8},
        {"score 0.1", "replace-0.1", m, with(m, {up}), m, 8},
        {"no candidates", "replace-0.125", m, m, m, 0},
        {"candidate at 59", "replace-0.125", low, with(low, {{m[4].start, m[4].end, 59}}), low, 8},
        {"candidate at 0.09 s", "replace-0.125", early, with(early, {{0.09, 0.27, 72}}), early, 8},
        {"candidate clashes", "replace-0.125", with(m, {{1.3, 1.5, 79}}), with(m, {up, {1.3, 1.5, 79}}),
         with(m, {{1.3, 1.5, 79}}), 8},
        {"two candidates, one note below", "replace-duration", m, with(m, {up, {1.21, 1.35, 79}}),
         with(without(m, m[4]), {up}), 16},
    };
    for (const Case& c : cases) {
        Modes modes = plainModes(c.notes);
        modes.drypair = c.drypair;
        const RiskResult r = risk(kSilence, c.notes, c.notes, {c.notes, c.notes, c.notes}, modes, kFixtures / c.dir, {});
        EXPECT_EQ(r.replace, c.want) << c.name;
        EXPECT_EQ(r.control, c.want) << c.name;
        // Each scored candidate adds 8 logits, whether accepted or not: 8 for one, 16 for two, 0
        // for none. The count thus tells a candidate the model turned down from one that was never
        // formed.
        EXPECT_EQ(r.replaceLogits.size(), c.logits) << c.name;
    }
}

TEST(Risk, SpeedEvidenceMustHoldTheForwardDecode) {
    const Notes m = melody();
    Modes modes = plainModes(m);
    // drypair may add notes to the forward decode but not lose one. Taking out m[2] makes the
    // difference between the two impossible, and the pass ends with an exception.
    modes.drypair = without(m, m[2]);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { risk(kSilence, m, m, {m, m, m}, modes, kFixtures / "neutral", {}); }),
              "lost attacks");
}

TEST(Risk, RestoredNotesJoinTheReplacedList) {
    const Notes m = melody();
    const Note up{m[4].start, m[4].end, 79};  // replaces the 67 at 1.2 s
    // The guard holds a 55 and a 70 late in the piece because pairing restores a pitch only if the
    // guard has it somewhere. Without these two, blocked and clear would not come back at all.
    const Notes guard = with(m, {{3.0, 3.2, 55}, {3.5, 3.7, 70}});
    const Note blocked{1.27, 1.4, 55};        // two octaves below the replacement, 0.07 s later
    const Note clear{2.3, 2.45, 70};
    const Notes notes = with(guard, {blocked, clear});
    Modes modes = plainModes(m);
    modes.drypair = with(m, {up});
    const RiskResult r = risk(kSilence, notes, guard, {notes, notes, m}, modes, kFixtures / "replace-0.125", {});
    EXPECT_EQ(r.paired, notes);
    EXPECT_EQ(r.replace, with(without(guard, m[4]), {up}));
    // Restored notes are checked against the replaced list, not the guard. The 55 at 1.27 lies 24
    // below the new 79 at 1.2 and is left out, while the 70 at 2.3 has nothing near it and joins.
    EXPECT_EQ(r.control, with(r.replace, {clear}));
    // Without a replacement the restored notes come back as paired.
    const RiskResult same = risk(kSilence, notes, guard, {notes, notes, m}, modes, kFixtures / "replace-0.1", {});
    EXPECT_EQ(same.control, notes);
}

TEST(ControlList, TouchingRepeatsMerge) {
    // Ten notes an octave of 12 apart in time, then two touching 60s.
    Notes base;
    // The extra second from the fourth note on opens a gap between 1.0 and 2.1 s, so the 60s
    // placed there do not overlap the base notes. The base pitches run from 70 to 79 and never
    // equal 60.
    for (int i = 0; i < 10; ++i) base.push_back({0.2 + 0.3 * i + (i >= 3 ? 1.0 : 0.0), 0.4 + 0.3 * i + (i >= 3 ? 1.0 : 0.0), 70 + i});
    const Note p{1.0, 1.2, 60}, x{1.22, 1.5, 60};
    const Notes list = with(base, {p, x});
    const Note held{0.9, 1.6, 60};
    const Notes w = with(base, {held});                    // holds 60 across 1.22, 10 of 12 matched
    const Notes onsetNear = with(w, {{1.24, 1.3, 60}});    // a fresh onset of 60 near 1.22
    const Notes merged = with(base, {{1.0, 1.5, 60}});
    // p ends at 1.2 and x starts at 1.22, a gap of 0.02 s, and merging gives one note from 1.0 to
    // 1.5. Two witnesses must hold the pitch across the join without a fresh onset there. The pair
    // stays apart when it spans only 0.2 s in all, when the gap is 0.06 s, or when witness 0
    // matches just 7 of the 12 notes.
    struct Case { const char* name; Notes list; Witnesses w; Notes want; };
    const Case cases[] = {
        {"held by all three", list, {w, w, w}, merged},
        {"one witness has an onset", list, {w, onsetNear, base}, list},
        {"the third still holds", list, {w, onsetNear, w}, merged},
        {"too short", with(base, {{1.0, 1.1, 60}, {1.12, 1.2, 60}}), {w, w, w},
         with(base, {{1.0, 1.1, 60}, {1.12, 1.2, 60}})},
        {"gap of 0.06 s", with(base, {p, {1.26, 1.5, 60}}), {w, w, w}, with(base, {p, {1.26, 1.5, 60}})},
        {"witness 0 matches too little", list, {with(Notes(base.begin(), base.begin() + 7), {held}), w, w}, list},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::controlList(c.list, c.list, c.list, c.w), c.want) << c.name;
    // t0 = first start + 0.15: a repeat just after it stays apart.
    Notes opening{{0.0, 0.2, 60}, {0.17, 0.4, 60}};
    for (int i = 0; i < 10; ++i) opening.push_back(base[i]);
    sortNotes(opening);
    // Each witness has a 60 sounding from -0.5 to 1.0, across the repeat at 0.17, and no onset of
    // 60 nearer to it than 0.0. The witnesses thus do not speak against a merge, which leaves the
    // opening limit to decide.
    const Notes wo = with(base, {{-0.5, 1.0, 60}, {0.0, 0.2, 60}});
    EXPECT_EQ(detail::controlList(opening, opening, opening, {wo, wo, wo}), opening);
}

// A melody, a quiet note that soft finds and the reversed audio confirms.
struct Quiet {
    Notes control = melody();
    Note extra{1.3, 1.5, 80};
    Modes modes;
    // soft proposes the note and risk4096 has to hold it too. Passing false leaves risk4096 equal
    // to control, which tests the case where that support is absent.
    Quiet(Note e, bool confirmInRisk = true) : extra(e) {
        modes = plainModes(control);
        modes.soft = with(control, {extra});
        if (confirmInRisk) modes.risk4096 = with(control, {extra});
    }
    // Stands in for decoding the reversed audio by writing softRestored and nothing else. The
    // counter is captured by reference, so it must outlive the returned function; the note is
    // captured by value.
    std::function<void(Modes&)> reverse(int& calls, Note restored) {
        return [&calls, restored](Modes& m) {
            ++calls;
            m.softRestored = {restored};
        };
    }
};

TEST(Risk, QuietAdditionsAndTheirConfirmation) {
    struct Case {
        const char* name;
        Note extra;
        bool inRisk;
        Note restored;
        bool called, inAll, confirmed;
    };
    // A restored note confirms only with enough overlap and a close end. 1.41-1.6 shares just 0.09
    // s with 1.3-1.5, and 1.3-1.66 covers the note fully but ends 0.16 s late. A note missing from
    // risk4096 is not scored at all and the callback is not run. That filter belongs to risk,
    // since quietProposals on its own still scores such notes in Categories.
    const Case cases[] = {
        {"confirmed", {1.3, 1.5, 80}, true, {1.3, 1.5, 80}, true, true, true},
        {"restored overlap 0.09 s", {1.3, 1.5, 80}, true, {1.41, 1.6, 80}, true, true, false},
        {"restored ends 0.16 s later", {1.3, 1.5, 80}, true, {1.3, 1.66, 80}, true, true, false},
        {"risk4096 lacks it", {1.3, 1.5, 80}, false, {1.3, 1.5, 80}, false, false, false},
        // The opening chord: confirmed, but declined instead of ending the job.
        {"with the first note", {0.2, 0.38, 80}, true, {0.2, 0.38, 80}, true, true, false},
    };
    for (const Case& c : cases) {
        Quiet q(c.extra, c.inRisk);
        int calls = 0;
        const RiskResult r = risk(kSilence, q.control, q.control, {q.control, q.control, q.control}, q.modes,
                                  kFixtures / "both-accept", q.reverse(calls, c.restored));
        EXPECT_EQ(calls, c.called ? 1 : 0) << c.name;
        EXPECT_EQ(r.control, q.control) << c.name;
        EXPECT_EQ(r.all, c.inAll ? with(q.control, {c.extra}) : q.control) << c.name;
        EXPECT_EQ(r.riskReverse, c.confirmed ? with(q.control, {c.extra}) : q.control) << c.name;
        EXPECT_EQ(r.bothLogits.size(), c.inAll ? 4u : 0u) << c.name;
    }
}

TEST(Risk, AdditionsBeforeALateFirstNote) {
    for (const auto& [start, kept] : {std::pair{0.5, false}, std::pair{0.6, false}, std::pair{0.7, true}}) {
        Quiet q({start, start + 0.2, 80});
        q.control = melody(0.6);
        // The constructor built its decodes around the default melody, so they must be made again
        // once control starts at 0.6. Otherwise the old melody's notes would differ from control
        // and count as new ones.
        q.modes = plainModes(q.control);
        q.modes.soft = with(q.control, {q.extra});
        q.modes.risk4096 = q.modes.soft;
        // Filling softRestored beforehand lets the test pass an empty callback. The additions at
        // 0.5 and 0.6 enter all but are not confirmed, as they do not come after the first note at
        // 0.6.
        q.modes.softRestored = {q.extra};
        const RiskResult r = risk(kSilence, q.control, q.control, {q.control, q.control, q.control}, q.modes,
                                  kFixtures / "both-accept", {});
        EXPECT_EQ(r.all, with(q.control, {q.extra})) << start;
        EXPECT_EQ(r.riskReverse, kept ? r.all : q.control) << start;
    }
}

TEST(ConfirmedAdditions, AnAdditionTheProposalsCannotMakeEndsThePass) {
    // Each addition is heard by risk4096 and confirmed by the reversed soft
    // decode at its native pitch, so only the start and pitch checks decide.
    struct Case { const char* name; int u; double start; int pitch; bool illegal; };
    const Case cases[] = {
        {"starts before 0.1 s", 0, 0.0999, 80, true},
        {"starts at 0.1 s", 0, 0.1, 80, false},
        {"native pitch 20", 0, 1.0, 20, true},
        {"native pitch 21", 0, 1.0, 21, false},
        {"native pitch 108", 0, 1.0, 108, false},
        {"native pitch 109", 0, 1.0, 109, true},
        {"u +12: 120 is native 108", 12, 1.0, 120, false},
        {"u +12: 32 is native 20", 12, 1.0, 32, true},
        {"u -12: 9 is native 21", -12, 1.0, 9, false},
        {"u -12: 97 is native 109", -12, 1.0, 97, true},
    };
    // Control starts at 0.05 so that an addition at 0.0999 or 0.1 still comes after the first
    // note. With a later opening it would be declined quietly and the exception would not be
    // tested.
    const Notes control = melody(0.05);
    for (const Case& c : cases) {
        const Note x{c.start, c.start + 0.2, c.pitch};
        Modes modes = plainModes(control);
        // The decodes use native pitches and all uses control pitches, with u as the difference.
        // For u = 12 an addition at 120 is looked up as 108, the top allowed pitch, and one at 32
        // becomes 20, which is just below the lowest, 21.
        modes.risk4096 = with(control, {{x.start, x.end, c.pitch - c.u}});
        modes.softRestored = {{x.start, x.end, c.pitch - c.u}};
        const Notes all = with(control, {x});
        if (c.illegal) {
            EXPECT_EQ(messageOf<std::runtime_error>([&] { detail::confirmedAdditions(control, all, modes, c.u); }),
                      "illegal quiet proposal")
                << c.name;
        } else {
            EXPECT_EQ(detail::confirmedAdditions(control, all, modes, c.u), all) << c.name;
        }
    }
}

TEST(QuietProposals, Categories) {
    const Notes control = melody();  // the 67 at 1.2-1.38 is the near note below
    struct Case { const char* name; int source; Note m; int category; };
    // Source 0 is native, 1 is soft and 2 is floor, the order of the lists array below. A note of
    // about 0.05 s is category 2 from soft or floor, and one from native is 4. For a soft note of
    // 0.2 s, 55 is category 3 when alone but 0 beside the 67 at 1.2, and the high 74 is 0 even
    // alone.
    const Case cases[] = {
        {"short, near a note", 1, {1.23, 1.28, 55}, 2},
        {"long, near a note", 1, {1.23, 1.43, 55}, 0},
        {"long, alone", 1, {2.5, 2.7, 55}, 3},
        {"long, alone, high", 1, {2.5, 2.7, 74}, 0},
        {"floor, near", 2, {1.23, 1.43, 55}, 1},
        {"floor, short and high", 2, {2.5, 2.55, 74}, 2},
        {"from native", 0, {2.5, 2.55, 55}, 4},
    };
    FftPlan plan(2048, 8192);
    for (const Case& c : cases) {
        Modes modes = plainModes(control);
        Notes* lists[3] = {&modes.native, &modes.soft, &modes.floor};
        *lists[c.source] = with(control, {c.m});
        for (int k = 0; k < 5; ++k) {
            // The stale value shows that quietProposals replaces the content of logits rather than
            // adding to it: one proposal must leave exactly 4 entries, not 5.
            std::vector<float> logits{9.0f};
            const Notes all = quietProposals(plan, kSilence, modes, control, 0,
                                             kFixtures / ("both-category-" + std::to_string(k)), logits);
            // Each fixture lets one category through, so running all five shows the category from
            // outside: the note is added for its own k and for no other.
            EXPECT_EQ(all, k == c.category ? with(control, {c.m}) : control) << c.name << " " << k;
            EXPECT_EQ(logits.size(), 4u) << c.name;
        }
    }
}

TEST(QuietProposals, OneProposalPerOnsetAndPitch) {
    const Notes control = melody();
    Modes modes = plainModes(control);
    const Note m{1.23, 1.43, 55};
    modes.soft = with(control, {m});
    // Three entries share start 1.23 and pitch 55, two of them equal. They count as one proposal,
    // and soft's version is kept, hence 4 logits and no acceptance by the category 2 fixture.
    modes.floor = with(control, {m, {1.23, 1.3, 55}});  // same (start, pitch), category 2 from floor
    FftPlan plan(2048, 8192);
    std::vector<float> logits;
    EXPECT_EQ(quietProposals(plan, kSilence, modes, control, 0, kFixtures / "both-category-0", logits),
              with(control, {m}));
    EXPECT_EQ(logits.size(), 4u);
    EXPECT_EQ(quietProposals(plan, kSilence, modes, control, 0, kFixtures / "both-category-2", logits), control);
    // A soft note of the same pitch as a native one close by is category 4
    // (and the native one too; the first of them takes the slot).
    modes.native = with(control, {{1.3, 1.4, 55}});
    // Now there are two proposals, 1.23 and 1.3, both in category 4 and 0.07 s apart, so they
    // compete for one slot. The one at 1.3 wins although it starts later, so "first" here is not
    // the order in time.
    EXPECT_EQ(quietProposals(plan, kSilence, modes, control, 0, kFixtures / "both-category-0", logits), control);
    EXPECT_EQ(logits.size(), 8u);
    EXPECT_EQ(quietProposals(plan, kSilence, modes, control, 0, kFixtures / "both-category-4", logits),
              with(control, {{1.3, 1.4, 55}}));
}

TEST(QuietProposals, HigherScoreWinsTheSlot) {
    const Notes control = melody();
    Modes modes = plainModes(control);
    // The notes last 0.15 and 0.22 s. They are separate proposals, but too close to be added
    // together, so the score decides; this fixture favours the longer one even though it starts
    // later.
    const Note shorter{2.5, 2.65, 80}, longer{2.58, 2.8, 80};  // 0.08 s apart
    modes.soft = with(control, {shorter, longer});
    FftPlan plan(2048, 8192);
    std::vector<float> logits;
    EXPECT_EQ(quietProposals(plan, kSilence, modes, control, 0, kFixtures / "both-duration", logits),
              with(control, {longer}));
    // Pitches follow the offset: native an octave below control.
    Modes low = plainModes(control);
    for (Note& n : low.native) n.pitch -= 12;
    low.soft = with(low.native, {{2.5, 2.7, 58}});
    // floor must move down with native. Left at control's pitches, its notes would differ from the
    // lowered native ones and turn into proposals themselves.
    low.floor = low.native;
    EXPECT_EQ(quietProposals(plan, kSilence, low, control, 12, kFixtures / "both-accept", logits),
              with(control, {{2.5, 2.7, 70}}));
    // Nothing new: no bank run, control returned.
    EXPECT_EQ(quietProposals(plan, kSilence, plainModes(control), control, 0, kFixtures / "both-accept", logits),
              control);
    EXPECT_TRUE(logits.empty());
}

// Pins the column order that the model reads, so a moved or resized block must show up here. The
// checks name the columns up to 224, and the size check covers the total of 277. A match block of
// 8 without a match reads 0, 0, 0, 0, 2, 2, 0, 0.
TEST(QuietProposals, RowLayout) {
    const Notes control = melody();
    Modes modes = plainModes(control);
    const Note m{1.3, 1.5, 80};
    modes.soft = with(control, {m});
    modes.softRestored = {{1.32, 1.52, 80}, {1.3, 1.45, 68}};
    const auto proposals = detail::gatherProposals(modes, control, 0);
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].category, 0);
    FftPlan plan(2048, 8192);
    const auto rows = detail::proposalRows(plan, kSilence, modes, control, proposals, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<double>& r = rows[0];
    ASSERT_EQ(r.size(), 277u);
    auto expectBlock = [&](std::size_t at, std::vector<double> want, const char* what) {
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r[at + i], want[i], 1e-12) << what << " " << i;
    };
    // The 67 at 1.2-1.38 is the only note sounding at 1.3, so lowest and highest both give 80 - 67
    // = 13. It started 0.1 s earlier, which is too far to count as a shared onset.
    expectBlock(0, {0.2, 1, 0, 13, 13, 0, 0, 2, 0, 0, 0}, "context in native");
    expectBlock(23, {0.25, 1, 0, 0, 0, 3}, "native values");
    expectBlock(29, {1, 1, 1, 1, 0, 0, 1, 1}, "soft");
    expectBlock(37, {0, 0, 0, 0, 2, 2, 0, 0}, "floor");
    expectBlock(45, std::vector<double>(52, 0.0), "harmonic");
    expectBlock(97, {0, 0, 0, 0, 2, 2, 0, 0}, "native restored");
    // 1.3-1.5 and 1.32-1.52 share 0.18 s. Divided by either length of 0.2 that is 0.9, and by the
    // joint span of 0.22 it is the fourth value. Start and end each differ by 0.02.
    expectBlock(105, {0.9, 0.9, 0.9, 0.18 / 0.22, 0.02, 0.02, 1, 1}, "soft restored");
    expectBlock(113, {0, 0, 0, 0, 2, 2, 0, 0}, "floor restored");
    expectBlock(121, {0.75, 1, 0.75, 0.75, 0, 0.05, 1, 1}, "soft restored an octave below");
    expectBlock(129, {0, 0, 0, 0, 2, 2, 0, 0}, "soft restored an octave above");
    expectBlock(137, std::vector<double>(52, 0.0), "reversed harmonic");
    expectBlock(189, {0.2, 1, 0, 13, 13}, "context in control");
    // The first five columns mark the category, here 0, and the other eight are a match block
    // against native, which has no 80.
    expectBlock(212, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0}, "category and native match");
    // A restored note that neither overlaps nor lies within 0.25 s is ignored.
    modes.softRestored = {{1.76, 1.9, 80}};
    const auto far = detail::proposalRows(plan, kSilence, modes, control, proposals, nullptr);
    EXPECT_EQ(far[0][105 + 4], 2.0);
    modes.softRestored = {{1.74, 1.9, 80}};  // ends 0.4 s late but starts 0.44 s late: still ignored
    EXPECT_EQ(detail::proposalRows(plan, kSilence, modes, control, proposals, nullptr)[0][105 + 4], 2.0);
    modes.softRestored = {{1.52, 1.7, 80}};  // ends 0.2 s late
    // Column 105 + 5 is the distance between the ends, 1.7 - 1.5. This note starts after the
    // proposal has ended but still counts, because its start and its end each lie within 0.25 s.
    EXPECT_NEAR(detail::proposalRows(plan, kSilence, modes, control, proposals, nullptr)[0][105 + 5], 0.2, 1e-12);
}

TEST(ContextFeatures, Layout) {
    const Note c{1.0, 1.2, 60};
    const Notes list{{0.98, 1.1, 64}, {1.03, 1.5, 55}, {0.5, 1.05, 60}, {1.5, 1.6, 48}, {0.9, 1.6, 48}, {2.0, 2.2, 72}};
    const std::vector<double> f = contextFeatures(c, list);
    ASSERT_EQ(f.size(), 23u);
    EXPECT_EQ(f[0], c.end - c.start);
    EXPECT_EQ(f[1], 4.0);   // 64, 55 (starts by 1.04), 60, and the long 48
    EXPECT_EQ(f[2], 2.0);   // 64 and 55 start within 0.05 s
    EXPECT_EQ(f[3], 12.0);  // 60 - 48
    EXPECT_EQ(f[4], -4.0);  // 60 - 64
    EXPECT_EQ(f[5], 1.0);
    EXPECT_EQ(f[6], 1.0);
    // From column 7 on there are four values for each pitch offset, in the order -36, -24, -12 and
    // +12. An offset with no note gives distance 2 and zeros.
    for (int i = 7; i < 15; i += 4) {  // nothing at 24 and 36
        EXPECT_EQ(f[i], 2.0);
        EXPECT_EQ(f[i + 1], 0.0);
    }
    // At 48: 0.9-1.6 (0.1 s away) beats 1.5-1.6 (0.5 s away).
    EXPECT_DOUBLE_EQ(f[15], 0.1);
    EXPECT_DOUBLE_EQ(f[16], 0.7);
    EXPECT_DOUBLE_EQ(f[17], 1.0);           // covers all of c
    EXPECT_DOUBLE_EQ(f[18], 0.2 / 0.7);
    EXPECT_DOUBLE_EQ(f[19], 1.0);           // 72 at 2.0
    EXPECT_NEAR(f[20], 0.2, 1e-12);
    EXPECT_EQ(f[21], 0.0);
    // Equal distance (the two at 0.9 s): the shorter note wins.
    const std::vector<double> g =
        contextFeatures(c, {{1.1, 1.5, 48}, {0.9, 1.2, 48}, {0.9, 1.05, 48}});
    EXPECT_DOUBLE_EQ(g[16], 0.15);
}

// The written loops of contextFeatures, for comparison on random lists.
std::vector<double> plainContext(const Note& c, const Notes& list) {
    std::vector<double> out{c.end - c.start};
    double sounding = 0, onsets = 0, same = 0, soundingSame = 0;
    // The start values lie outside any pitch used here and are read only when a note sounds;
    // otherwise both pitch distances are 0.
    int low = 1000, high = -1000;
    for (const Note& y : list) {
        const bool s = y.start <= c.start + 0.04 && y.end > c.start - 0.025;
        if (s) {
            ++sounding;
            low = std::min(low, y.pitch);
            high = std::max(high, y.pitch);
            soundingSame += y.pitch == c.pitch;
        }
        onsets += std::fabs(y.start - c.start) <= 0.05;
        same += y.pitch == c.pitch;
    }
    out.insert(out.end(), {sounding, onsets, sounding ? double(c.pitch - low) : 0.0,
                           sounding ? double(c.pitch - high) : 0.0, same, soundingSame});
    for (int d : {-36, -24, -12, 12}) {
        const Note* best = nullptr;
        for (const Note& y : list) {
            if (y.pitch != c.pitch + d) continue;
            // Nearest start wins, then the shorter note, then the smaller overlap. The four output
            // values depend on nothing but these three, so a full tie gives the same row whichever
            // note is taken, and list order does not matter.
            auto key = [&](const Note& n) {
                return std::tuple{std::fabs(n.start - c.start), n.end - n.start,
                                  std::max(0.0, std::min(n.end, c.end) - std::max(n.start, c.start))};
            };
            if (!best || key(y) < key(*best)) best = &y;
        }
        if (!best) {
            out.insert(out.end(), {2, 0, 0, 0});
            continue;
        }
        const double ov = std::max(0.0, std::min(best->end, c.end) - std::max(best->start, c.start));
        const double dur = best->end - best->start;
        out.insert(out.end(), {std::min(std::fabs(best->start - c.start), 2.0), std::min(dur, 2.0),
                               ov / (c.end - c.start), ov / std::max(dur, 0.001)});
    }
    return out;
}

TEST(ContextFeatures, AgreesWithTheWrittenLoops) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> ms(0, 2000), dur(1, 300), pitch(40, 80);
    for (int trial = 0; trial < 300; ++trial) {
        Notes list;
        // Lists of 0 to 39 notes include the empty one, and two thirds stay unsorted, so no order
        // may be assumed. Lengths are at least 1 ms, which keeps the divisions defined. The
        // comparison below is exact, so the arithmetic must agree to the last bit.
        for (int i = 0; i < trial % 40; ++i) {
            const double s = ms(rng) / 1000.0;
            list.push_back({s, s + dur(rng) / 1000.0, pitch(rng)});
        }
        if (trial % 3 == 0) sortNotes(list);
        const double s = ms(rng) / 1000.0;
        const Note c{s, s + dur(rng) / 1000.0, pitch(rng)};
        EXPECT_EQ(contextFeatures(c, list), plainContext(c, list)) << trial;
    }
}

std::vector<short> tone(double pitch, double start, double seconds) {
    std::vector<short> s(static_cast<std::size_t>(seconds * 22050), 0);
    const double f = 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0);
    // Silence up to start, then the tone to the end of the buffer. The phase counts from sample 0;
    // for 440 Hz at 0.5 or 1 s it is a whole number of cycles, so the tone begins near zero
    // without a jump.
    for (std::size_t i = static_cast<std::size_t>(start * 22050); i < s.size(); ++i) {
        s[i] = static_cast<short>(8000.0 * std::sin(2.0 * std::numbers::pi * f * i / 22050.0));
    }
    return s;
}

TEST(HarmonicFeatures, LevelsOfTheTone) {
    const std::vector<short> a4 = tone(69, 1.0, 2.0);
    FftPlan plan(2048, 8192);
    const std::vector<double> f = harmonicFeatures(plan, a4, {1.0, 1.5, 69});
    // The 52 values are four runs of 13. Within a run, index 4 is the note's own frequency and
    // index 2 the octave below; the run from 26 compares the onset with the time before it, the
    // one from 39 the sustained part with the onset.
    ASSERT_EQ(f.size(), 52u);
    EXPECT_LE(f[4], 0.0);          // the fundamental carries the reference peak
    EXPECT_GT(f[4], -1.0);
    EXPECT_LT(f[2], -40.0);        // nothing an octave below
    EXPECT_GT(f[26 + 4], 50.0);    // onset over the silence before
    EXPECT_NEAR(f[39 + 4], 0.0, 1.0);  // sustained
    // Silence: every level is the floor over the floor.
    const std::vector<double> quiet = harmonicFeatures(plan, kSilence, {1.0, 1.5, 69});
    EXPECT_EQ(quiet, std::vector<double>(52, 0.0));
    // The cache keeps the answer: the same features again, and after others.
    EXPECT_EQ(harmonicFeatures(plan, a4, {1.0, 1.5, 69}), f);
    // Out of band (3.4 Hz for A0 / 8) reads as level 0 against the tone's peak.
    const std::vector<double> a0 = harmonicFeatures(plan, a4, {1.0, 1.5, 21});
    // Rebuilds the reference peak by hand: spectra centred 0.045 s and 0.14 s after the note's
    // start, here samples 23042 and 25137. The 4097 bins are the full half spectrum of the
    // 8192-point transform.
    const std::vector<double> onset = magnitudes(plan, a4, static_cast<std::int32_t>(std::rint(1.045 * 22050)), 0, 4097);
    const std::vector<double> sustain = magnitudes(plan, a4, static_cast<std::int32_t>(std::rint(1.14 * 22050)), 0, 4097);
    const double ref = std::max(*std::max_element(onset.begin(), onset.end()),
                                *std::max_element(sustain.begin(), sustain.end())) + 0.032768;
    EXPECT_EQ(a0[0], std::clamp(20.0 * std::log10(0.032768 / ref), -60.0, 20.0));
    EXPECT_LT(a0[0], -60.0 + 1e-9);
}

TEST(CentreSpectra, SameSpectraAsFreshCalls) {
    const std::vector<short> a4 = tone(69, 0.5, 2.0);
    FftPlan plan(2048, 8192);
    // The cache has room for 2 spectra and drops the one stored longest ago, not the one used
    // longest ago. 11025 is hit once, then 13000 pushes it out despite that hit, so it is computed
    // again and in turn pushes out 12000. Six requests with one hit make 5; dropping by last use
    // would give 4.
    detail::CentreSpectra cache(plan, a4, 2);
    for (std::int32_t c : {11025, 12000, 11025, 13000, 11025, 12000}) {
        const std::vector<double> got = cache.spectrum(c);
        EXPECT_EQ(got, magnitudes(plan, a4, c, 0, 4097)) << c;
    }
    EXPECT_EQ(cache.computed(), 5u);  // 11025 once kept, then pushed out by 12000 and 13000
}

} // namespace
} // namespace nuvra::engine1
