/*
 * Tests the echo pass, which adds repeats of a note that the audio supports but the note list
 * lacks. The steps are tested in the order data takes: spectral flux gives peaks, peaks become
 * records with a time and a unit descriptor, notes are attached to records, and similar records
 * then vote on which pitches a record should also have. Hand-built flux and records put each
 * threshold just inside and just outside its limit. The last tests run the whole pass on synthetic
 * tones.
 */
#include "engine1/passes/echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine1/passes/echo_detail.h"
#include "tests/engine1/passes/alone_support.h"

namespace nuvra::engine1 {
namespace {

using namespace detail;

TEST(FluxPeaks, FindsRisesAndTheMiddleOfPlateaus) {
    struct Case {
        const char* name;
        std::vector<double> flux;
        std::vector<std::int32_t> peaks;
    };
    // A plateau reports its middle frame, rounded down: frames 2 to 4 give 3, and frames 2 and 3
    // give 2. It must be followed by a fall, so one that reaches the end or rises again gives no
    // peak of its own. With a largest value of 100 the floor is 4.5, which drops 4 and keeps 5.
    const std::vector<Case> cases{
        {"plateau of three", {0, 1, 5, 5, 5, 1, 0}, {3}},
        {"plateau of two", {0, 1, 5, 5, 1, 0}, {2}},
        {"a run to the last frame", {0, 1, 5, 5}, {}},
        {"a plateau that rises again", {0, 2, 2, 5, 0}, {3}},
        {"below 0.045 of the largest", {0, 100, 0, 4, 0, 0}, {1}},
        {"at 0.045 of the largest", {0, 100, 0, 5, 0, 0}, {1, 3}},
        {"frame 0 is never a peak", {9, 0, 0}, {}},
        {"no flux", {0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(fluxPeaks(c.flux), c.peaks) << c.name;
}

TEST(SuppressPeaks, KeepsThoseMoreThan21FramesFromAStrongerOne) {
    std::vector<double> flux(100, 0.0);
    flux[30] = 10.0;
    flux[51] = 5.0;
    flux[52] = 5.0;
    flux[80] = 10.0;
    flux[90] = 10.0;  // equal flux: the later is kept first
    // Frame 51 is 21 frames from the stronger 30 and goes; frame 52 is 22 away and stays.
    EXPECT_EQ(suppressPeaks(flux, {51, 30}), (std::vector<std::int32_t>{30}));
    EXPECT_EQ(suppressPeaks(flux, {52, 30}), (std::vector<std::int32_t>{30, 52}));
    // The result is in frame order whatever the order of the input. Of 80 and 90, ten frames apart
    // with equal flux, only 90 survives.
    EXPECT_EQ(suppressPeaks(flux, {80, 90, 52, 30}), (std::vector<std::int32_t>{30, 52, 90}));
}

TEST(FallsOnBothSides, NeedsADropBeforeAnythingHigher) {
    struct Case {
        const char* name;
        std::vector<double> flux;
        bool passes;
    };
    // The peak is 1.0 at frame 2, so each side must drop by 0.022 before it meets anything higher.
    // 0.97 is low enough, 0.98 and 0.99 are not. In the third case the walk left passes 0.99 and
    // meets 1.2 before any sufficient drop.
    const std::vector<Case> cases{
        {"falls both ways", {0.5, 0.99, 1.0, 0.99, 0.97}, true},
        {"never falls on the right", {0.5, 0.99, 1.0, 0.99, 0.99}, false},
        {"higher on the left first", {1.2, 0.99, 1.0, 0.5, 0.0}, false},
        {"never falls on the left", {0.98, 0.99, 1.0, 0.5, 0.0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fallsOnBothSides(c.flux, 2, 0.022), c.passes) << c.name;
}

TEST(SpectralFlux, RisesAtAnOnsetOnly) {
    // Silence, then a tone at 1 s (frame 200.45): frames that see only
    // silence give 0; the flux peaks within 30 ms after the onset.
    const std::vector<std::int16_t> s = decayingTones(2.0, {1.0}, 57);
    const std::vector<double> flux = spectralFlux(s);
    // One frame starts every 110 samples and a partial last step still counts: 44100 samples give
    // 401 frames.
    ASSERT_EQ(flux.size(), (s.size() + 109) / 110);
    // The check stops ten frames short of the onset because a frame near it may already take in
    // some of the tone.
    EXPECT_TRUE(std::all_of(flux.begin(), flux.begin() + 190, [](double v) { return v == 0.0; }));
    const auto peak = std::max_element(flux.begin(), flux.end()) - flux.begin();
    EXPECT_GE(peak, 199);
    EXPECT_LE(peak, 206);
    EXPECT_EQ(spectralFlux(std::vector<std::int16_t>(1100, 0)), std::vector<double>(10, 0.0));
}

TEST(EchoRecords, NeedRoomAroundThePeakAndARise) {
    struct Case {
        std::int32_t frame;
        bool sound;
        bool record;
    };
    // A peak needs 14 frames before it and 23 after it: of 100 frames, 14 is the first that passes
    // and 76 the last. The case at 40 has room but no sound, so the flux spike alone makes no
    // record.
    const std::vector<Case> cases{{13, true, false}, {14, true, true}, {76, true, true}, {77, true, false},
                                  {40, false, false}};
    for (const Case& c : cases) {
        // 100 frames; one flux spike, and a tone starting at that frame.
        std::vector<double> flux(100, 0.0);
        flux[static_cast<std::size_t>(c.frame)] = 1.0;
        std::vector<double> onsets;
        // Frame times 110 over the rate puts the first sample of the tone exactly at the start of
        // the frame.
        if (c.sound) onsets.push_back(110.0 * c.frame / 22050.0);
        const std::vector<std::int16_t> s = decayingTones(11000 / 22050.0, onsets, 69);
        const std::vector<EchoRecord> records = echoRecords(s, flux);
        ASSERT_EQ(records.size(), c.record ? 1u : 0u) << c.frame;
        if (!c.record) continue;
        // Frame 14 starts at sample 1540, or 69.84 ms, and is stored as 70.
        EXPECT_EQ(records[0].timeMs, static_cast<std::int32_t>(std::rint(c.frame * 110.0 * 1000.0 / 22050.0)));
        EXPECT_EQ(records[0].flux, 1.0);
        ASSERT_EQ(records[0].descriptor.size(), kDescriptorLength);
        double squares = 0.0;
        for (double v : records[0].descriptor) squares += v * v;
        // Unit length lets a plain dot product of two descriptors serve as their cosine.
        EXPECT_NEAR(squares, 1.0, 1e-12);
        EXPECT_TRUE(records[0].notes.empty());
    }
}

EchoRecord at(std::int32_t ms) { return {ms, 1.0, {}, {}}; }

TEST(AttachNotes, TakesNotesNearTheNearestRecord) {
    std::vector<EchoRecord> records{at(1000), at(2000), at(3000), at(3100)};
    const std::vector<Note> notes{
        {1.055, 1.355, 60},  // 55 ms late: in
        {1.056, 1.356, 61},  // 56 ms late: out
        {0.95, 1.45, 62},    // 500 ms long: in
        {2.0, 2.501, 63},    // 501 ms long: out, so the later 63 is taken
        {2.01, 2.065, 63},
        {3.05, 3.15, 65},    // halfway between two records: the earlier
        {1.02, 1.22, 66},
        {0.99, 1.09, 66},    // the earlier 66 wins
    };
    // The return value is the earliest note start in milliseconds, here 950. The last check below
    // gets 500 for a note at 200 ms, so the result is not simply that start.
    EXPECT_EQ(attachNotes(records, notes), 950.0);
    // A missing pitch gives a pair that no expected timing equals, so the test fails with values
    // instead of dereferencing end().
    const auto timing = [&](std::size_t r, std::int32_t p) -> std::pair<int, int> {
        const auto found = records[r].notes.find(p);
        if (found == records[r].notes.end()) return {-999, -999};
        return {found->second.offsetMs, found->second.durationMs};
    };
    EXPECT_EQ(records[0].notes.size(), 3u);
    EXPECT_EQ(timing(0, 60), std::make_pair(55, 300));
    EXPECT_EQ(timing(0, 62), std::make_pair(-50, 500));
    EXPECT_EQ(timing(0, 66), std::make_pair(-10, 100));
    EXPECT_EQ(records[1].notes.size(), 1u);
    // A note that is too long does not claim its pitch: the 501 ms one is passed over and the
    // later 63 is stored, 10 ms after the record.
    EXPECT_EQ(timing(1, 63), std::make_pair(10, 55));
    EXPECT_EQ(timing(2, 65), std::make_pair(50, 100));
    EXPECT_TRUE(records[3].notes.empty());

    std::vector<EchoRecord> none{at(1000)};
    EXPECT_EQ(attachNotes(none, {{0.2, 0.3, 60}}), 500.0);
}

// A record whose descriptor has cosine c with the unit vector e0.
EchoRecord holder(std::int32_t ms, double c, std::map<std::int32_t, EchoTiming> notes, double flux = 1.0) {
    EchoRecord r{ms, flux, std::vector<double>(kDescriptorLength, 0.0), std::move(notes)};
    // The rest of the length goes into the second component, so the vector stays a unit vector: a
    // cosine of 0.96 leaves 0.28. The record under test is e0 itself, so its dot product with this
    // one is c. This needs c between -1 and 1.
    r.descriptor[0] = c;
    r.descriptor[1] = std::sqrt(1.0 - c * c);
    return r;
}

struct Holder {
    double cosine;
    bool holds;
    std::int32_t offsetMs = 0;
    std::int32_t durationMs = 200;
    std::int32_t timeMs = 0;  // 0: spread out before firstMs + 45
    double flux = 1.0;
};

// P at 2000 ms (cosine 1 with e0) and its holders; they lie at or before
// firstMs + 45 = 545 ms unless told, so they propose nothing themselves.
std::vector<EchoRecord> around(const std::vector<Holder>& holders, std::int32_t pTime = 2000) {
    std::vector<EchoRecord> records;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const Holder& h = holders[i];
        // A candidate without 64 still holds a note, of another pitch.
        std::map<std::int32_t, EchoTiming> notes;
        if (h.holds) {
            notes[64] = {h.offsetMs, h.durationMs};
        } else {
            // A record without notes is no candidate at all. Holding 70 keeps this one in the
            // vote, where it counts against 64; without it, two of three would turn into two of
            // two.
            notes[70] = {0, 100};
        }
        // Holders without a time of their own stand at 10, 60, 110 ms and so on. Seven of them
        // reach 310 ms, well below the 545 ms limit and far from P.
        const std::int32_t ms = h.timeMs != 0 ? h.timeMs : static_cast<std::int32_t>(10 + 50 * i);
        records.push_back(holder(ms, h.cosine, notes, h.flux));
    }
    // P has no notes, so it can receive a proposal but never support one.
    records.push_back(holder(pTime, 1.0, {}));
    std::sort(records.begin(), records.end(), [](const EchoRecord& a, const EchoRecord& b) { return a.timeMs < b.timeMs; });
    return records;
}

// At 100 s the end of the part cuts no proposal unless a case passes a shorter length.
const std::size_t kLongPart = 100 * 22050;

std::vector<Note> proposed64(const std::vector<EchoRecord>& records, const std::vector<Note>& notes = {},
                             std::size_t samples = kLongPart) {
    std::vector<Note> out;
    for (const Note& n : echoProposals(records, notes, 500.0, samples)) {
        // Candidates that hold 70 can carry that pitch too, and a proposal for it would blur the
        // cases about 64.
        if (n.pitch == 64) out.push_back(n);
    }
    return out;
}

TEST(EchoProposals, AcceptAPitchOnlyWhenSimilarOnsetsAgree) {
    const std::vector<Note> at2000{{2.0, 2.2, 64}};
    struct Case {
        const char* name;
        std::vector<Holder> holders;
        std::vector<Note> want;
    };
    // In the names, w is the best cosine among holders of 64 and v the best among the others. Two
    // of three fail although w leads by 0.01, three of five pass although w trails by 0.003, and
    // exactly half fails even with a lead of 0.09. The best holder must also reach 0.925. In the
    // case of seven, the cut to five turns three of seven into three of five.
    const std::vector<Case> cases{
        {"two of three, w 0.96 against v 0.95", {{0.96, true}, {0.955, true}, {0.95, false}}, {}},
        {"three of five, w 0.975 against v 0.978",
         {{0.975, true}, {0.974, true}, {0.973, true}, {0.978, false}, {0.977, false}}, at2000},
        {"two of four", {{0.99, true}, {0.98, true}, {0.9, false}, {0.89, false}}, {}},
        {"w 0.9249", {{0.9249, true}, {0.92, true}, {0.91, true}}, {}},
        {"w 0.925", {{0.925, true}, {0.92, true}, {0.91, true}}, at2000},
        {"only the best five count",
         {{0.99, true}, {0.98, true}, {0.97, true}, {0.96, false}, {0.95, false}, {0.94, false}, {0.93, false}}, at2000},
        {"cosines below 0.87", {{0.869, true}, {0.869, true}, {0.869, true}}, {}},
        {"174 ms away", {{0.99, true, 0, 200, 1826}, {0.99, true, 0, 200, 1826}}, {}},
        {"175 ms away", {{0.99, true, 0, 200, 1825}, {0.99, true, 0, 200, 1825}}, at2000},
        {"flux too far apart", {{0.99, true, 0, 200, 0, 0.3}, {0.99, true, 0, 200, 0, 3.34}}, {}},
        {"flux just within", {{0.99, true, 0, 200, 0, 0.31}, {0.99, true, 0, 200, 0, 3.3}}, at2000},
        {"even medians tie to even",
         {{0.99, true, 1, 100}, {0.98, true, 2, 101}, {0.97, true, 3, 200}, {0.96, true, 9, 300}},
         {{2.002, 2.152, 64}}},
    };
    // P has flux 1, which must lie between 0.3 and 3.33 times the candidate's flux: 3.34 gives a
    // lower bound of 1.002 and fails, 3.3 gives 0.99 and passes. For the medians, offsets 1, 2, 3,
    // 9 give 2.5 and round to 2, and durations 100, 101, 200, 300 give 150.5 and round to 150,
    // hence 2.002 to 2.152.
    for (const Case& c : cases) EXPECT_EQ(proposed64(around(c.holders)), c.want) << c.name;
}

TEST(EchoProposals, EchoNotesMustStartLateAndLastLongEnough) {
    const std::vector<Holder> three{{0.99, true}, {0.99, true}, {0.99, true}};
    std::vector<Holder> early = three;
    for (Holder& h : early) h.timeMs = 10;
    EXPECT_EQ(proposed64(around(early, 600)), std::vector<Note>{});  // starts at firstMs + 100
    // One millisecond of offset moves the start from 600 to 601 ms, past the strict limit of
    // firstMs + 100.
    for (Holder& h : early) h.offsetMs = 1;
    EXPECT_EQ(proposed64(around(early, 600)), (std::vector<Note>{{0.601, 0.801, 64}}));
    // The part ends at 2100 ms, then at 2050 ms (50 ms left: too short).
    EXPECT_EQ(proposed64(around(three), {}, 22050 * 21 / 10), (std::vector<Note>{{2.0, 2.1, 64}}));
    // A proposal is cut at the end of the part. The first length shortens 200 ms to 100, which is
    // kept; this one leaves about 50 ms and the note is dropped.
    EXPECT_EQ(proposed64(around(three), {}, 22050 * 205 / 100), std::vector<Note>{});
    // An input note of the pitch already covers it.
    EXPECT_EQ(proposed64(around(three), {{2.05, 2.1, 64}}), std::vector<Note>{});
}

TEST(EchoProposals, SeveralLoneNotesAtOneOnsetAreAllDiscarded) {
    // Every holder carries 60 and 64: two echo notes at one onset.
    std::vector<EchoRecord> records = around({{0.99, true}, {0.99, true}, {0.99, true}});
    for (EchoRecord& r : records) {
        // P is the record without notes and is skipped here, so it still lacks both pitches.
        if (!r.notes.empty()) r.notes[60] = {0, 200};
    }
    EXPECT_EQ(echoProposals(records, {}, 500.0, kLongPart), std::vector<Note>{});
    // A note of another pitch close by makes both near, and both stay.
    const std::vector<Note> near = echoProposals(records, {{2.06, 2.3, 50}}, 500.0, kLongPart);
    // The input note starts 60 ms after the onset, which is close enough to count as near. Only
    // the proposals are returned, not the input note.
    EXPECT_EQ(near, (std::vector<Note>{{2.0, 2.2, 60}, {2.0, 2.2, 64}}));
}

// The candidate search as written: every pair, sorted, first five kept.
std::vector<std::vector<EchoCandidate>> plainCandidates(const std::vector<EchoRecord>& records, double firstMs) {
    std::vector<std::vector<EchoCandidate>> out(records.size());
    for (std::size_t p = 0; p < records.size(); ++p) {
        // Records up to and including firstMs + 45 keep an empty list, so the result still has one
        // entry per record.
        if (!(records[p].timeMs > firstMs + 45)) continue;
        std::vector<EchoCandidate> all;
        for (std::size_t q = 0; q < records.size(); ++q) {
            const EchoRecord& P = records[p];
            const EchoRecord& Q = records[q];
            const int apart = std::abs(P.timeMs - Q.timeMs);
            // Candidates may lie before or after P; only the distance counts, and it also rules
            // out P itself.
            if (Q.notes.empty() || apart < 175 || !(0.3 * Q.flux <= P.flux && P.flux <= 3.33 * Q.flux)) continue;
            double c = 0.0;
            for (std::size_t i = 0; i < kDescriptorLength; ++i) c += P.descriptor[i] * Q.descriptor[i];
            // The cosine is stored negated so that ascending order puts the most similar first.
            if (c >= 0.87) all.push_back({-c, apart, static_cast<std::int32_t>(q)});
        }
        std::sort(all.begin(), all.end());
        if (all.size() > 5) all.resize(5);
        out[p] = all;
    }
    return out;
}

TEST(EchoCandidates, MatchThePlainSearchExactly) {
    std::mt19937 rng(7);
    // With this deviation a noise vector has a length of about 1, so sigma below is the size of
    // the noise relative to the base vector.
    std::normal_distribution<double> noise(0.0, 1.0 / std::sqrt(static_cast<double>(kDescriptorLength)));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> base(kDescriptorLength);
    for (double& v : base) v = std::abs(noise(rng));
    std::vector<EchoRecord> records;
    std::int32_t ms = 0;
    for (int r = 0; r < 301; ++r) {
        // Steps of 0 to 399 ms put neighbours on both sides of the 175 ms limit.
        ms += static_cast<std::int32_t>(uniform(rng) * 400.0);
        EchoRecord rec{ms, 0.2 + 3.0 * uniform(rng), base, {}};
        // Two records with sigma 0.2 have a cosine near 0.96 and two with 0.8 one near 0.61, so
        // pairs fall on both sides of 0.87.
        const double sigma = 0.2 + 0.6 * uniform(rng);
        for (double& v : rec.descriptor) v += sigma * noise(rng);
        if (r % 10 == 9) rec.descriptor = records.back().descriptor;  // equal cosines: ties
        double squares = 0.0;
        for (double v : rec.descriptor) squares += v * v;
        for (double& v : rec.descriptor) v /= std::sqrt(squares);
        // About four in ten records have no notes: they search for candidates but must not appear
        // as one.
        if (uniform(rng) < 0.6) rec.notes[60] = {0, 100};
        records.push_back(std::move(rec));
    }
    const auto plain = plainCandidates(records, 3000.0);
    std::size_t kept = 0;
    for (const auto& p : plain) kept += p.size();
    EXPECT_GT(kept, 300u);  // the fixture reaches the cosine threshold often
    // Both settings of the flag must give the same lists as the plain search.
    for (const bool wide : {false, true}) {
        const auto fast = echoCandidates(records, 3000.0, wide);
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t p = 0; p < plain.size(); ++p) {
            ASSERT_EQ(fast[p].size(), plain[p].size()) << p << (wide ? " wide" : "");
            for (std::size_t i = 0; i < plain[p].size(); ++i) {
                // Equality is exact, so a faster way of summing the products must still end in the
                // same bits.
                EXPECT_EQ(fast[p][i].negCosine, plain[p][i].negCosine);
                EXPECT_EQ(fast[p][i].distanceMs, plain[p][i].distanceMs);
                EXPECT_EQ(fast[p][i].recordIndex, plain[p][i].recordIndex);
            }
        }
    }
}

TEST(EchoPass, AddsTheMissingRepeat) {
    const std::vector<std::int16_t> s = decayingTones(4.0, sixOnsets(), 64);
    std::vector<Note> notes;
    for (const double t : sixOnsets()) {
        if (t != 2.3) notes.push_back({t, t + 0.3, 64});
    }
    // Reversed input makes the sorted check below meaningful: the pass has to sort once it adds a
    // note.
    std::reverse(notes.begin(), notes.end());
    const std::vector<Note> solo = echoPass(s, notes);
    ASSERT_EQ(solo.size(), notes.size() + 1);
    EXPECT_TRUE(std::is_sorted(solo.begin(), solo.end()));
    std::vector<Note> added;
    for (const Note& n : solo) {
        if (std::find(notes.begin(), notes.end(), n) == notes.end()) added.push_back(n);
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].pitch, 64);
    // The start comes from the detected peak plus a median offset in whole milliseconds, so it
    // only lies close to 2.3.
    EXPECT_NEAR(added[0].start, 2.3, 0.01);
    EXPECT_NEAR(added[0].end - added[0].start, 0.3, 0.002);

    // A note of another pitch at the missing hit: the echo is near, and stays.
    std::vector<Note> withOther = notes;
    withOther.push_back({2.3, 2.5, 52});
    EXPECT_EQ(echoPass(s, withOther).size(), withOther.size() + 1);
}

TEST(EchoPass, TrivialPartsAndCompleteNotesComeBackInInputOrder) {
    const std::vector<std::int16_t> s = decayingTones(4.0, sixOnsets(), 64);
    std::vector<Note> all;
    for (const double t : sixOnsets()) all.push_back({t, t + 0.3, 64});
    std::reverse(all.begin(), all.end());
    // Nothing is added, so the reversed list returns as it came. A caller cannot count on sorted
    // output.
    EXPECT_EQ(echoPass(s, all), all);
    EXPECT_EQ(echoPass(s, {}), std::vector<Note>{});
    // 4070 samples are 37 frames: too short to look at.
    const std::vector<std::int16_t> shortPart(s.begin(), s.begin() + 4070);
    // A record needs 14 frames before its peak and 23 after, 38 with the peak itself, one more
    // than this part has.
    EXPECT_EQ(echoPass(shortPart, all), all);
}

} // namespace
} // namespace nuvra::engine1
