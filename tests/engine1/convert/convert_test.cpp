/*
 * Checks the stages of the conversion on painted maps and on a melody fixture. The map tests build
 * an Observation whose keys each hold a note at their own pitch, run decodeStreams through
 * Decoded, and read from the resulting pitches which map fed each stream or candidate. The kit
 * test runs decodeStreams, classifyOctave and chooseCandidate in that order on one state, then
 * expects convert to return the same streams. Both kinds need the kit directory, whose path comes
 * from a macro.
 */
#include "engine1/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "engine1/convert/convert_detail.h"
#include "tests/engine1/convert/convert_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1 {
namespace {

using nuvra::test::PaintedMaps;
using test::message;

namespace fs = std::filesystem;
const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";
const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "convert_convert";

// Every map key that the stream table decodes, each with its own pitch.
const std::vector<std::pair<std::string, int>> kKeyPitches{
    {"ema", 60}, {"raw", 62}, {"lower", 64}, {"upper", 65}, {"focus", 66},
    {"joint", 67}, {"wide", 69}, {"rl", 70}, {"supervised", 71}};

// Maps of `frames` frames holding one note per (pitch, held frames) at frame 10.
C11Maps notesMaps(const std::vector<std::pair<int, int>>& notes, float attack) {
    PaintedMaps p(100);
    // Keys count from MIDI pitch 21, so pitch 60 is key 39. The hold starts one frame after the
    // onset, and 20 held frames reach frame 31.
    for (const auto& [pitch, held] : notes) p.onset(10, pitch - 21, attack, 2.0f).held(pitch - 21, 11, 11 + held, 0.9f);
    return p.maps;
}

Observation everyKey(float attack) {
    Observation o;
    for (const auto& [key, pitch] : kKeyPitches) o.maps[key] = notesMaps({{pitch, 20}}, attack);
    return o;
}

std::vector<int> pitches(const std::vector<Note>& notes) {
    std::vector<int> out;
    for (const Note& n : notes) out.push_back(n.pitch);
    return out;
}

// Decodes on construction, so a test can read the state at once. samples must stay declared before
// state, because members are built in declaration order and state is built from it.
struct Decoded {
    std::vector<short> samples;
    detail::ConvertState state;
    explicit Decoded(const Observation& o) : state(samples, o, kKit) { detail::decodeStreams(state); }
};

TEST(DecodeStreams, CutOffsOfEachStreamAndCandidate) {
    struct Case {
        float attack;
        std::array<std::vector<int>, 12> streams;
        std::array<std::vector<int>, 4> candidates;
    };
    // Attack strengths on either side of a cut-off show where it lies: streams 2 and 8 and
    // candidate 3 are empty at 0.95 and filled at 0.995. Streams 7, 8 and 9 all read "wide", yet
    // only stream 9 still decodes at 0.3.
    const std::vector<Case> cases{
        {0.95f,
         {{{60}, {62}, {}, {64}, {65}, {66}, {67}, {69}, {}, {69}, {70}, {71}}},
         {{{60}, {60}, {60}, {}}}},
        {0.995f,
         {{{60}, {62}, {60}, {64}, {65}, {66}, {67}, {69}, {69}, {69}, {70}, {71}}},
         {{{60}, {60}, {60}, {60}}}},
        {0.3f,  // only the 0.25 "wide" stream and the 0.2 candidate
         {{{}, {}, {}, {}, {}, {}, {}, {}, {}, {69}, {}, {}}},
         {{{}, {60}, {}, {}}}},
    };
    for (const Case& c : cases) {
        const Observation o = everyKey(c.attack);
        Decoded run(o);
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ(pitches(run.state.result.stream[i]), c.streams[i]) << c.attack << " stream " << i;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(pitches(run.state.candidates[i]), c.candidates[i]) << c.attack << " candidate " << i;
        for (const auto& front : run.state.result.front) EXPECT_TRUE(front.empty());
    }
    // The decoded note itself: onset frame 10, held to frame 31.
    const Observation o = everyKey(0.95f);
    Decoded run(o);
    ASSERT_EQ(run.state.result.stream[0].size(), 1u);
    // Frame 10 starts at 10 * 256 / 22050 = 0.1161 s and frame 31 at 0.3599 s. The expected times
    // are these values rounded to milliseconds.
    EXPECT_EQ(run.state.result.stream[0][0].start, 0.116);
    EXPECT_EQ(run.state.result.stream[0][0].end, 0.36);
}

TEST(DecodeStreams, DecoderOrderAndNoteOrder) {
    // Equal starts: the decoder orders by pitch, the note order by end first.
    Observation o = everyKey(0.95f);
    // Both notes start at frame 10, but 60 is held to frame 41 and 64 only to frame 21. Note order
    // therefore puts 64 first, while decoder order puts 60 first.
    o.maps["ema"] = notesMaps({{60, 30}, {64, 10}}, 0.95f);
    o.maps["lower"] = o.maps["ema"];
    o.maps["wide"] = o.maps["ema"];
    Decoded run(o);
    EXPECT_EQ(pitches(run.state.result.stream[0]), (std::vector<int>{60, 64}));
    EXPECT_EQ(pitches(run.state.result.stream[7]), (std::vector<int>{60, 64}));
    // Stream 3 and the candidates come in note order, unlike streams 0 and 7. A comparison of
    // stream 0 with a candidate has to sort it first.
    EXPECT_EQ(pitches(run.state.result.stream[3]), (std::vector<int>{64, 60}));
    EXPECT_EQ(pitches(run.state.candidates[0]), (std::vector<int>{64, 60}));
    EXPECT_EQ(pitches(run.state.candidates[2]), (std::vector<int>{64, 60}));
}

TEST(DecodeStreams, DeferredHeadsLeaveTheirStreamsEmpty) {
    // The attack must be 0.995 here: at 0.95 streams 2 and 8 would be empty because of their
    // cut-offs and fail the check.
    Observation o = everyKey(0.995f);
    // With a deferred input present the four head maps may be missing. Without one, a missing
    // "focus" throws, as the MissingKeys test shows.
    o.deferredInputs.push_back({{1.0f}, {2.0f}});
    for (const char* head : {"focus", "joint", "rl", "supervised"}) o.maps.erase(head);
    Decoded run(o);
    for (std::size_t i = 0; i < 12; ++i) {
        const bool head = i == 5 || i == 6 || i == 10 || i == 11;
        EXPECT_EQ(run.state.result.stream[i].empty(), head) << i;
    }
}

TEST(DecodeStreams, FrontsInNoteOrder) {
    Observation o = everyKey(0.95f);
    const std::vector<std::string> fronts{"sub", "even", "second", "odd"};
    // The low note is longer than the 70 that starts with it, so 70 comes first in note order. The
    // low pitch, 50 + j, tells which map the front was read from.
    for (std::size_t j = 0; j < fronts.size(); ++j)
        o.maps[fronts[j]] = notesMaps({{50 + static_cast<int>(j), 30}, {70, 10}}, 0.95f);
    Decoded run(o);
    for (std::size_t j = 0; j < fronts.size(); ++j)
        EXPECT_EQ(pitches(run.state.result.front[j]), (std::vector<int>{70, 50 + static_cast<int>(j)})) << fronts[j];
}

TEST(DecodeStreams, MissingKeys) {
    struct Case {
        const char* what;
        std::vector<std::string> erase;
        std::vector<std::string> add;
        bool throws;
    };
    const std::vector<Case> cases{
        {"no ema", {"ema"}, {}, true},
        {"no raw", {"raw"}, {}, true},
        {"no lower", {"lower"}, {}, true},
        {"no wide", {"wide"}, {}, true},
        {"no focus, heads not deferred", {"focus"}, {}, true},
        {"sub without odd", {}, {"sub", "even", "second"}, true},
        {"even without sub", {}, {"even", "second", "odd"}, false},
    };
    for (const Case& c : cases) {
        Observation o = everyKey(0.95f);
        for (const auto& key : c.erase) o.maps.erase(key);
        // A case that adds keys must not erase "ema", since operator[] would then insert an empty
        // entry and bring the key back.
        for (const auto& key : c.add) o.maps[key] = o.maps["ema"];
        std::vector<short> samples;
        detail::ConvertState state(samples, o, kKit);
        // The expected text, with its two spaces, is the one libc++ gives for a failed map::at;
        // another standard library words it differently.
        EXPECT_EQ(message([&] { detail::decodeStreams(state); }), c.throws ? "map::at:  key not found" : "no exception")
            << c.what;
        if (!c.throws) {
            // "sub" decides whether the fronts are read. Once it is there a missing "odd" throws;
            // without it the other front maps are ignored.
            for (const auto& front : state.result.front) EXPECT_TRUE(front.empty()) << c.what;
        }
    }
}

// The fixture melody: (MIDI pitch, start s).
const std::vector<std::pair<int, double>> kPlayed{{60, 0.5}, {64, 1.5}, {67, 2.5}, {72, 3.5}, {55, 5.6}};

std::vector<short> melody() { return test::readS16(kFixtures / "melody.s16"); }

TEST(ConvertKit, MelodyKeepsItsNotes) {
    const std::vector<short> samples = melody();
    // 8 s at 22050 samples per second. readS16 returns an empty list for a file it cannot open, so
    // a missing fixture stops the test here.
    ASSERT_EQ(samples.size(), 8u * 22050u);
    Acoustic acoustic(kKit, 4);
    const Observation o = acoustic.selected(samples, {}, {});

    detail::ConvertState state(samples, o, kKit, &acoustic);
    detail::decodeStreams(state);
    detail::classifyOctave(state);
    detail::chooseCandidate(state);
    EXPECT_EQ(state.noteSetClass, 0);
    EXPECT_EQ(state.registerEstimate, 0);
    EXPECT_EQ(state.chosenCandidate, 0);
    EXPECT_EQ(state.appliedShift, 0);
    EXPECT_EQ(state.selected, state.candidates[0]);

    // Stream 0 is the melody: each played note once, at its pitch and
    // onset, and nothing else.
    std::vector<Note> stream0 = state.result.stream[0];
    // kPlayed is listed by start time, so the notes are sorted before the two are compared index
    // by index.
    sortNotes(stream0);
    ASSERT_EQ(stream0.size(), kPlayed.size());
    for (std::size_t i = 0; i < stream0.size(); ++i) {
        EXPECT_EQ(stream0[i].pitch, kPlayed[i].first) << i;
        // 50 ms is a little over four frames of 256 / 22050 = 11.6 ms.
        EXPECT_NEAR(stream0[i].start, kPlayed[i].second, 0.05) << i;
    }

    // The public entry gives the same decodes.
    const LeaderInput r = convert(samples, o, kKit, acoustic, {});
    // The later phases of convert must leave the decoded streams as they were, order included.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(r.stream[i], state.result.stream[i]) << i;
    EXPECT_EQ(r.linkShift + r.baseShift + r.homeShift, 0);
}

} // namespace
} // namespace nuvra::engine1
