/*
 * Checks how the home list is built: candidate notes that other streams vote for are added to a
 * base list when the notes around them recur elsewhere in it. HomeCase sets up the state by hand
 * and runs buildHome, while other tests call its steps in d:: directly. The faster counting paths
 * must give exactly the results of plain ones, so random generators here produce many onsets that
 * sit right on a limit. Tests over random data also demand a minimum number of hits, because equal
 * results that are all zero would show nothing.
 */
#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine1/convert/features.h"
#include "engine1/convert/home.h"
#include "engine1/convert/lists.h"

namespace {

using nuvra::engine1::Note;
using nuvra::engine1::Observation;
using nuvra::engine1::detail::ConvertState;
using nuvra::engine1::detail::HomeCandidate;
using Notes = std::vector<Note>;
namespace d = nuvra::engine1::detail;

} // namespace

namespace nuvra::engine1 {
void PrintTo(const Note& n, std::ostream* os) { *os << n.pitch << "@" << n.start << "-" << n.end; }
} // namespace nuvra::engine1

namespace {

// "ema" maps in which the dense decode finds nothing.
Observation silentObservation() {
    Observation o;
    nuvra::C11Maps m;
    // The sizes have to agree: 10 frames of 256 samples are 2560, and each map holds 88 keys per
    // frame.
    m.frames = 10;
    m.samples = 2560;
    for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) v->assign(10 * 88, 0.0f);
    o.maps["ema"] = m;
    return o;
}

// A four-note pattern (60, 64, 67, 72 at 0, 0.4, 0.8, 1.2 s) every `period`
// seconds, `reps` times, without the 67 of repetition `gap`.
Notes pattern(int reps, int gap, double period = 2.0) {
    // With period 2.0 and gap 2 the missing note is the 67 at 2 * 2 + 0.8 = 4.8 s, which the tests
    // below offer as a candidate. The notes come out in time order as long as the period exceeds
    // 1.2 s.
    const double offsets[] = {0.0, 0.4, 0.8, 1.2};
    const int pitches[] = {60, 64, 67, 72};
    Notes base;
    for (int r = 0; r < reps; ++r)
        for (int k = 0; k < 4; ++k)
            if (!(r == gap && k == 2)) base.push_back({period * r + offsets[k], period * r + offsets[k] + 0.05, pitches[k]});
    return base;
}

// The state is initialised from samples and observation, and members are initialised in
// declaration order, so those two must stay above it.
struct HomeCase {
    std::vector<short> samples;
    Observation observation = silentObservation();
    ConvertState state{samples, observation, {}};

    HomeCase(Notes base, Notes cand0, std::vector<int> votingStreams = {3}) {
        state.baseList = std::move(base);
        state.candidates[0] = cand0;
        // Each listed stream gets an exact copy of the candidates, so it contributes one vote to
        // each of them.
        for (int s : votingStreams) state.result.stream[static_cast<std::size_t>(s)] = cand0;
    }
    Notes run() {
        d::buildHome(state);
        return state.result.home;
    }
};

// Both lists are merged into a sorted copy, the order in which the home list is expected once a
// note has been added. The arguments are taken so that the caller's base stays unchanged for the
// next case.
Notes plus(Notes notes, const Notes& more) {
    notes.insert(notes.end(), more.begin(), more.end());
    nuvra::sortNotes(notes);
    return notes;
}

// The candidate at 4.8 s has exactly four context notes within 1.25 s: 4.0, 4.4, 5.2 and 6.0. The
// same surroundings recur around the other 67s. The table then adds one base note at a time: the
// same pitch blocks if it overlaps or starts within 50 ms, an octave relation blocks only by the
// start, and other intervals do not block.
TEST(HomeList, PatternGapFilled) {
    const Note missing{4.8, 4.85, 67};
    const Notes base = pattern(5, 2);
    struct Case {
        const char* what;
        Notes extraBase;
        bool added;
    };
    const Case cases[] = {
        {"the gap of a recurring pattern", {}, true},
        {"same pitch 40 ms later", {{4.84, 4.9, 67}}, false},
        {"same pitch 60 ms later, not overlapping", {{4.86, 4.9, 67}}, true},
        {"same pitch overlapping, 300 ms earlier", {{4.5, 4.81, 67}}, false},
        {"an octave up 20 ms later", {{4.82, 4.9, 79}}, false},
        {"two octaves down 50 ms earlier", {{4.75, 4.9, 43}}, false},
        {"an octave up overlapping, 100 ms earlier", {{4.7, 4.9, 79}}, true},
        {"a fifth up 20 ms later", {{4.82, 4.9, 74}}, true},
    };
    for (const Case& c : cases) {
        const Notes withExtra = plus(base, c.extraBase);
        HomeCase h(withExtra, {missing});
        EXPECT_EQ(h.run(), c.added ? plus(withExtra, {missing}) : withExtra) << c.what;
    }
}

// Streams 1, 2, 3, 4 and 7 have a vote, and one vote is enough. The seven other streams together
// count for nothing.
TEST(HomeList, StreamVotes) {
    const Note missing{4.8, 4.85, 67};
    const Notes base = pattern(5, 2);
    struct Case {
        std::vector<int> streams;
        bool added;
    };
    const Case cases[] = {{{3}, true}, {{4}, true}, {{1}, true}, {{2}, true}, {{7}, true},
                          {{0, 5, 6, 8, 9, 10, 11}, false}, {{}, false}};
    for (const Case& c : cases) {
        HomeCase h(base, {missing}, c.streams);
        EXPECT_EQ(h.run().size(), base.size() + (c.added ? 1 : 0)) << c.streams.size();
    }
}

TEST(HomeList, ContextRules) {
    // Too little context: the next repetition's 60 removed (3 entries left).
    Notes thin = pattern(5, 2);
    // Comparing doubles with == is exact here, since 2.0 * 3 + 0.0 has no rounding error. The
    // iterator is valid because that note is always present in the pattern.
    thin.erase(std::find_if(thin.begin(), thin.end(), [](const Note& n) { return n.start == 6.0; }));
    EXPECT_EQ(HomeCase(thin, {{4.8, 4.85, 67}}).run(), thin);

    // A 1.45 s pattern with the gap in its second repetition: with three
    // repetitions every reference lies 1.45 s away, too near; a fourth gives
    // one 2.9 s away.
    const Note gap{1.45 + 0.8, 1.45 + 0.85, 67};
    // The gap is at 2.25 s. With three repetitions the other 67s are at 0.8 and 3.7 s, both 1.45 s
    // away and under the 1.5 s minimum; the fourth repetition adds one at 5.15 s.
    const Notes three = pattern(3, 1, 1.45), four = pattern(4, 1, 1.45);
    EXPECT_EQ(HomeCase(three, {gap}).run(), three);
    EXPECT_EQ(HomeCase(four, {gap}).run(), plus(four, {gap}));

    // A reference more than 12 semitones from the candidate does not count.
    Notes far = pattern(5, 2);
    // The references move to 80, which is 13 semitones above the candidate. The four context notes
    // are untouched, so the pitch distance alone causes the rejection.
    for (Note& n : far) n.pitch += n.pitch == 67 ? 13 : 0;
    EXPECT_EQ(HomeCase(far, {{4.8, 4.85, 67}}).run(), far);
}

TEST(HomeList, BaseShiftHomeShiftAndRange) {
    // The pool is in the decode's register; the base list and home in the
    // base shift's.
    const Notes base = pattern(5, 2);
    // The candidate and its vote are both at 55, the register in which votes are paired. Adding
    // the base shift of 12 gives 67, the pitch that fits the gap.
    HomeCase shifted(base, {{4.8, 4.85, 55}});
    shifted.state.result.baseShift = 12;
    EXPECT_EQ(shifted.run(), plus(base, {{4.8, 4.85, 67}}));

    Notes low = base;
    low.push_back({20.0, 20.5, 32});
    low.push_back({21.0, 21.5, 33});
    low.push_back({22.0, 22.5, 21});
    HomeCase down(low, {});
    // After the shift of -12, 32 becomes 20 and 21 becomes 9, both below the lowest key 21 and
    // dropped, while 33 lands exactly on 21 and stays.
    down.state.result.homeShift = -12;
    const Notes home = down.run();
    ASSERT_EQ(home.size(), base.size() + 1);
    EXPECT_EQ(home.back(), (Note{21.0, 21.5, 21}));
    HomeCase keep(low, {});
    EXPECT_EQ(keep.run(), low);  // nothing accepted: the base list's own order
}

// The candidate has a vote but no base notes to give it a context, so it cannot enter.
TEST(HomeList, EmptyBaseGivesEmptyHome) {
    EXPECT_TRUE(HomeCase({}, {{1.0, 1.5, 60}}).run().empty());
}

// Candidates are ordered ascending by (negated votes, decode rank, negated match count, note), so
// a more negative number wins; rank -1 is candidate decode 0 and rank 0 the dense decode. In each
// case both notes overlap at the same pitch, so only the first in order survives. The expected
// winner is listed second, which means input order cannot produce the right answer by luck.
TEST(HomeList, RankingAndAcceptance) {
    const Notes base{{10.0, 10.5, 60}};
    const Note three{1.0, 1.2, 64}, two{1.0, 1.3, 64};
    struct Case {
        const char* what;
        std::vector<HomeCandidate> candidates;
        Note kept;
    };
    const Case cases[] = {
        {"more votes first", {{-2, -1, -5, two}, {-3, 0, -1, three}}, three},
        {"decode 0 before the dense decode", {{-2, 0, -1, two}, {-2, -1, -1, three}}, three},
        {"more matches first", {{-2, -1, -1, two}, {-2, -1, -2, three}}, three},
        {"earlier end first", {{-2, -1, -1, two}, {-2, -1, -1, three}}, three},
    };
    for (const Case& c : cases) {
        const Notes home = d::acceptHome(base, c.candidates, 0);
        EXPECT_EQ(home, (Notes{c.kept, base[0]})) << c.what;
    }
    // Accepted candidates block later ones; other pitches and far onsets do not.
    const std::vector<HomeCandidate> chain{{-1, -1, -1, {2.0, 2.5, 60}},
                                           {-1, -1, -1, {2.04, 2.1, 60}},  // 40 ms after the first
                                           {-1, -1, -1, {2.06, 2.1, 62}},
                                           {-1, -1, -1, {2.6, 2.7, 60}}};
    // The second note falls to the accepted first one, 40 ms away at the same pitch. The last
    // starts at 2.6 s, after the first has ended at 2.5 s, and is kept.
    EXPECT_EQ(d::acceptHome(base, chain, 0),
              (Notes{{2.0, 2.5, 60}, {2.06, 2.1, 62}, {2.6, 2.7, 60}, base[0]}));
    // Pitches leave the range only after the home shift.
    EXPECT_EQ(d::acceptHome(base, {{-1, -1, -1, {3.0, 3.5, 108}}}, -12),
              (Notes{{3.0, 3.5, 96}, {10.0, 10.5, 48}}));
}

// The last argument of contextMatches switches the bound on. It may save work but must not change
// the count.
TEST(HomeList, ContextMatchesWithAndWithoutTheBound) {
    // A random pattern repeated with dropouts, so that contexts often pair;
    // pool notes near pattern positions, some with other pitches.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grid(0, 39), pitch(0, 4), percent(0, 99), jitter(0, 30);
    long total = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<double, int>> motif;
        for (int k = 0; k < 6; ++k) motif.emplace_back(grid(random) * 0.05, 55 + 3 * pitch(random));
        Notes base;
        for (int r = 0; r < 12; ++r)
            for (const auto& [offset, p] : motif)
                if (percent(random) >= 10) base.push_back({2.0 * r + offset, 2.0 * r + offset + 0.05, p});
        nuvra::sortNotes(base);
        const d::BaseContexts contexts = d::baseContexts(base);
        for (int k = 0; k < 60; ++k) {
            const auto& [offset, p] = motif[static_cast<std::size_t>(k) % motif.size()];
            const double s = 2.0 * (k % 12) + offset + jitter(random) * 0.001;
            const int q = percent(random) < 70 ? p : 55 + 3 * pitch(random);
            const Notes context = d::onsetContext(base, s, q);
            // Contexts of fewer than four notes are turned away before matching, as plainHome does
            // too.
            if (context.size() < 4) continue;
            const int plain = d::contextMatches(base, contexts, s, q, context, false);
            EXPECT_EQ(d::contextMatches(base, contexts, s, q, context, true), plain) << round << " " << k;
            total += plain;
        }
    }
    // The standard fixes the output of mt19937 but not how the distributions use it, so another
    // standard library sees other data from the same seed. The limits on totals in this file are
    // therefore loose minimums, not exact counts.
    EXPECT_GT(total, 0);
}

// Onsets rich in ties for the pair count: a few whole-ms positions 50 and 51
// ms apart, half-ms values that round to even, duplicates, a few pitches.
double tiedOnset(std::mt19937& random) {
    // Starts 1000 and 1050 are 50 ms apart and may pair, 1000 and 1051 may not, while 1051 and
    // 1101 may again. One onset can thus have several possible partners, and a greedy choice can
    // cost a pair.
    static const int ms[] = {1000, 1050, 1051, 1100, 1101, 1150, 1000, 1049};
    static const double parts[] = {0.0, 0.0, 0.0, 0.0005, -0.0005, 0.0004, 0.0006};
    std::uniform_int_distribution<int> pick(0, 7), part(0, 6), spread(0, 400);
    if (pick(random) == 0) return 1.0 + spread(random) * 0.0005;
    return ms[pick(random)] / 1000.0 + parts[part(random)];
}

// Lists may be empty, unsorted and full of duplicates. Pitch 0 is drawn twice as often as 12, and
// the two must not pair, since an octave is a different pitch at shift 0.
TEST(HomeList, PairCountIsThePairingsSize) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> size(0, 9), pitch(0, 2);
    const int pitches[] = {0, 0, 12};
    long pairs = 0;
    for (int round = 0; round < 100000; ++round) {
        Notes a, b;
        for (Notes* list : {&a, &b}) {
            const int n = size(random);
            for (int k = 0; k < n; ++k) {
                const double s = tiedOnset(random);
                list->push_back({s, s + 0.1, pitches[pitch(random)]});
            }
        }
        const std::size_t expected = nuvra::engine1::matchedIndices(a, b, 0).size();
        ASSERT_EQ(d::pairCount(a, b), expected) << round;
        pairs += static_cast<long>(expected);
    }
    EXPECT_GT(pairs, 100000);
}

// Base lists made for ties: a motif on a 50/51 ms grid repeated with dropouts
// and duplicates, pitch steps that repeat, sometimes out of order; probes at
// and near motif onsets, some exactly 1.5 s after a base onset.
struct TiedPart {
    Notes base;
    std::vector<std::pair<double, int>> probes;
};

// The periods include 1500 and 1250 ms, so repetitions fall exactly on the 1.5 s minimum distance
// of a reference and the 1.25 s reach of a context. Grid positions go up to 30 * 51 = 1530 ms,
// which lets a motif run into its next repetition.
TiedPart tiedPart(std::mt19937& random) {
    std::uniform_int_distribution<int> motifSize(2, 6), grid(0, 30), step(0, 3), percent(0, 99), reps(3, 9),
        jitterPick(0, 5), pick(0, 1 << 20);
    const int steps[] = {0, 0, 12, 7};
    const int jitterMs[] = {0, 0, 50, -50, 51, -51};
    const int periods[] = {1500, 1250, 2000, 2600, 1300};
    const int period = periods[pick(random) % 5];
    std::vector<std::pair<int, int>> motif;  // (ms, pitch)
    const int n = motifSize(random);
    for (int k = 0; k < n; ++k) motif.emplace_back(grid(random) * (percent(random) < 50 ? 50 : 51), 60 + steps[step(random)]);
    TiedPart p;
    const int r = reps(random);
    for (int i = 0; i < r; ++i)
        for (const auto& [ms, key] : motif) {
            if (percent(random) < 15) continue;
            // The time is summed in whole milliseconds and divided once, so equal positions give
            // identical doubles and ties stay true ties.
            const double s = (i * period + ms) / 1000.0;
            p.base.push_back({s, s + 0.04, key});
            if (percent(random) < 5) p.base.push_back(p.base.back());
        }
    // About a third of the lists stay out of time order, because the counting must not depend on a
    // sorted base.
    if (percent(random) < 30)
        std::shuffle(p.base.begin(), p.base.end(), random);
    else
        nuvra::sortNotes(p.base);
    for (int k = 0; k < 40; ++k) {
        const auto& [ms, key] = motif[static_cast<std::size_t>(pick(random)) % motif.size()];
        const int i = pick(random) % r;
        const int at = i * period + ms + jitterMs[jitterPick(random)];
        const double s = percent(random) < 20 ? at / 1000.0 + 1.5 : at / 1000.0;
        // One probe in five is moved by -6, 6 or 1 semitones, which takes it off the motif's own
        // pitch.
        p.probes.emplace_back(s, key + (percent(random) < 20 ? steps[step(random)] - 6 : 0));
    }
    return p;
}

TEST(HomeList, FastContextMatchesEqualThePlainOnTies) {
    std::mt19937 random(5);
    long total = 0, nonZero = 0;
    for (int round = 0; round < 1500; ++round) {
        const TiedPart part = tiedPart(random);
        const d::BaseContexts contexts = d::baseContexts(part.base);
        for (const auto& [s, q] : part.probes) {
            const Notes context = d::onsetContext(part.base, s, q);
            // The limit here is three and not the four used when building the home list, so
            // shorter contexts are compared as well.
            if (context.size() < 3) continue;
            const int plain = d::contextMatches(part.base, contexts, s, q, context, false);
            ASSERT_EQ(d::contextMatches(part.base, contexts, s, q, context, true), plain) << round << " " << s;
            total += plain;
            nonZero += plain > 0;
        }
    }
    EXPECT_GT(nonZero, 1000);
    EXPECT_GT(total, 5000);
}

// The phase as written, over a pool of candidate decode 0 alone (the dense
// decode of silent maps is empty).
Notes plainHome(const ConvertState& state) {
    const Notes& base = state.baseList;
    const Notes& pool = state.candidates[0];
    const auto& r = state.result;
    std::vector<int> votes(pool.size(), 0);
    // matchedIndices returns a set, so a stream adds at most one vote to a candidate and the total
    // cannot exceed five.
    for (int k : {3, 4, 1, 2, 7})
        for (int i : nuvra::engine1::matchedIndices(pool, r.stream[static_cast<std::size_t>(k)], 0)) ++votes[static_cast<std::size_t>(i)];
    const d::BaseContexts contexts = d::baseContexts(base);
    // Both times are rounded to milliseconds before the inclusive comparison, so a distance is
    // judged in whole milliseconds and not by the tiny errors of a subtraction.
    auto near = [](double x, double y) { return std::abs(d::roundMs(x) - d::roundMs(y)) <= 50; };
    std::vector<HomeCandidate> candidates;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const Note n = pool[i];
        // From here on the pitch is in the base list's register, while the votes above were paired
        // in the pool's own.
        const int q = n.pitch + r.baseShift;
        if (votes[i] < 1 || q < 21 || q > 108 || base.empty()) continue;
        bool skip = false;
        for (const Note& b : base) {
            if (b.pitch == q && (near(b.start, n.start) || (b.end > n.start && n.end > b.start))) skip = true;
            // For a multiple of 12 the remainder is 0 whether the difference is positive or
            // negative, so octaves above and below are both caught.
            if ((b.pitch - q) % 12 == 0 && near(b.start, n.start)) skip = true;
        }
        if (skip) continue;
        const Notes context = d::onsetContext(base, n.start, q);
        if (context.size() < 4) continue;
        const int count = d::contextMatches(base, contexts, n.start, q, context, false);
        if (count >= 1) candidates.push_back({-votes[i], -1, -count, {n.start, n.end, q}});
    }
    // The context, matching and acceptance helpers are the real ones, so this reference checks the
    // voting, filtering and shifting around them; the helpers have their own tests.
    return d::acceptHome(base, candidates, r.homeShift);
}

TEST(HomeList, FastPhaseEqualsThePlainOnTies) {
    std::mt19937 random(9);
    std::uniform_int_distribution<int> percent(0, 99), shift(0, 2);
    long added = 0;
    for (int round = 0; round < 300; ++round) {
        const TiedPart part = tiedPart(random);
        Notes cand0;
        for (const auto& [s, q] : part.probes) cand0.push_back({s, s + (percent(random) < 50 ? 0.04 : 0.3), q});
        Notes voted;
        for (const Note& n : cand0)
            if (percent(random) < 80) voted.push_back(n);
        // No stream is filled by the constructor. Stream 7 then holds the whole pool and stream 3
        // about 80 percent of it, which gives candidates different vote counts and exercises the
        // ranking.
        HomeCase h(part.base, cand0, {});
        h.state.result.stream[3] = voted;
        h.state.result.stream[7] = cand0;
        h.state.result.baseShift = shift(random) == 0 ? 12 : 0;
        h.state.result.homeShift = shift(random) == 0 ? -12 : 0;
        // With a base shift of 12 the pool is lowered by 12, so adding the shift brings each note
        // back to the register of the base. The two streams are lowered by the same amount below,
        // or they would no longer pair with the pool.
        if (h.state.result.baseShift == 12)
            for (Note& n : h.state.candidates[0]) n.pitch -= 12;
        for (Note& n : h.state.result.stream[3]) n.pitch -= h.state.result.baseShift;
        for (Note& n : h.state.result.stream[7]) n.pitch -= h.state.result.baseShift;
        const Notes expected = plainHome(h.state);
        ASSERT_EQ(h.run(), expected) << round;
        // Base pitches are 60 to 72 and stay on the keyboard after a shift of -12, so the growth
        // in size is the number of accepted candidates.
        added += static_cast<long>(expected.size()) - static_cast<long>(part.base.size());
    }
    EXPECT_GT(added, 50);
}

// A context entry reuses Note: start is the offset from the given time, end is 0 and pitch is the
// interval. The 64 at 2.2 s becomes (-0.8, 0, 4). An offset of exactly 1.25 s is still included,
// one of exactly 50 ms is not.
TEST(HomeList, OnsetContextEntries) {
    const Notes base{{1.0, 1.1, 60}, {2.2, 2.3, 64}, {2.95, 3.0, 67}, {3.05, 3.1, 62}, {4.25, 4.3, 72}, {4.26, 4.3, 50}};
    // From 3.0 s, pitch 60: 1.75 s and 1.26 s are too far, 50 ms too near.
    const Notes context = d::onsetContext(base, 3.0, 60);
    EXPECT_EQ(context, (Notes{{-0.8, 0.0, 4}, {1.25, 0.0, 12}}));
}

} // namespace
