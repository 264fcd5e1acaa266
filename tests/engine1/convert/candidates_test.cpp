/*
 * Exercises the step that turns four decodes of a recording into one selected note list with an
 * octave shift, working against small model fixtures on disk. A candidate is a decode paired with
 * one of five shifts, so scores and priors come as 20 values. classifyOctave fills the features,
 * note set class and register estimate in ConvertState. chooseCandidate reads the decodes,
 * features and estimate from that same state and leaves the chosen decode, applied shift and
 * selected notes there. The tests write those inputs by hand, so the choice is checked without
 * running the classifier first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine1/convert/convert_detail.h"
#include "tests/engine1/convert/convert_test_util.h"
#include "tests/models/c11_test_maps.h"

namespace nuvra::engine1::detail {
namespace {

using nuvra::test::PaintedMaps;
using test::message;

const std::filesystem::path kRoot = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "convert_candidates";
// Prior of a candidate that may not be chosen. It is finite, so it can be added to a logit without
// making a NaN, and its exponential underflows to 0. The priors are compared with it exactly.
constexpr double kExcluded = -1e8;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Notes a second apart at the given pitches.
std::vector<Note> notesAt(const std::vector<int>& pitches, double first = 0.5) {
    std::vector<Note> out;
    for (std::size_t i = 0; i < pitches.size(); ++i) {
        // With the default start, notes begin at 0.5, 1.5, 2.5 and so on, each lasting half its
        // one-second slot, so the list is already in time order without overlaps.
        const double t = first + static_cast<double>(i);
        out.push_back({t, t + 0.5, pitches[i]});
    }
    return out;
}

// Four distinct decodes of four notes that every shift fits.
std::array<std::vector<Note>, 4> distinctDecodes() {
    // The pitches run from 60 to 68, so even -24 and +24 stay at 36 to 92, inside the piano's 21
    // to 108. Only the last pitch differs between the lists, which is enough to keep them from
    // counting as repeats.
    return {notesAt({60, 62, 64, 65}), notesAt({60, 62, 64, 66}), notesAt({60, 62, 64, 67}),
            notesAt({60, 62, 64, 68})};
}

struct Fixture {
    std::vector<short> samples;
    Observation observation;
    // Must stay below samples and observation: members are initialised in declaration order, and
    // this constructor is handed both.
    ConvertState state;

    explicit Fixture(const std::string& dir, PaintedMaps ema = PaintedMaps(2000))
        : observation(test::withEma(ema.maps)), state(samples, observation, kRoot / dir) {}
};

// Scores stand for the shifts 0, +12, -12, +24 and -24, in that order. The best score among shifts
// that fit wins only if (best + 0.01) / (score of no shift + 0.01) reaches 1.25; otherwise the
// estimate is 0.
TEST(RegisterEstimate, ScoresExclusionsAndTheRatio) {
    struct Case {
        const char* what;
        std::vector<double> scores;
        std::vector<int> pitches;
        std::int32_t expected;
    };
    const std::vector<int> middle{60, 62, 64, 65};
    // Worked values: scores 0.3 and 0.5 give 0.51 / 0.31, about 1.65, so +12 is taken, while 0.4
    // and 0.45 give about 1.12 and stay at 0. A shift fits when all notes land in 21 to 108: 84 +
    // 24 is 108 and passes, 85 + 24 does not. A shift that does not fit is dropped before the best
    // is picked, so -12 can still win when -24 falls off. Fewer than four notes give no shift at
    // all.
    const std::vector<Case> cases{
        {"0.51 / 0.31", {0.3, 0.5, 0.1, 0.1, 0.1}, middle, 12},
        {"0.46 / 0.41", {0.4, 0.45, 0.1, 0.1, 0.1}, middle, 0},
        {"ratio exactly 1.25", {0.39, 0.49, 0.1, 0.1, 0.1}, middle, 12},
        {"ratio just below 1.25", {0.07, 0.09, 0.0, 0.0, 0.0}, middle, 0},
        {"infinite ratio", {-0.01, 0.5, 0.1, 0.1, 0.1}, middle, 12},
        {"ratio not a number", {-kInf, kInf, 0.1, 0.1, 0.1}, middle, 0},
        {"first of equal scores", {0.2, 0.5, 0.5, 0.1, 0.1}, middle, 12},
        {"-12", {0.1, 0.1, 0.6, 0.1, 0.1}, {45, 50, 60, 70}, -12},
        {"-12 with MIDI 30", {0.1, 0.1, 0.6, 0.1, 0.1}, {30, 50, 60, 70}, 0},
        {"+24 up to MIDI 84", {0.1, 0.1, 0.1, 0.6, 0.1}, {60, 70, 80, 84}, 24},
        {"+24 with MIDI 85", {0.1, 0.1, 0.1, 0.6, 0.1}, {60, 70, 80, 85}, 0},
        {"-24 down to MIDI 45", {0.1, 0.1, 0.1, 0.1, 0.6}, {45, 50, 60, 70}, -24},
        {"-24 with MIDI 44: -12 still fits", {0.1, 0.1, 0.3, 0.1, 0.6}, {44, 50, 60, 70}, -12},
        {"MIDI 100 blocks both up shifts", {0.3, 0.5, 0.1, 0.6, 0.1}, {60, 70, 80, 100}, 0},
        {"three notes", {0.1, 0.9, 0.9, 0.9, 0.9}, {60, 62, 64}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(registerEstimateFromScores(c.scores, notesAt(c.pitches)), c.expected) << c.what;
}

TEST(ClassifyOctave, ClassAndEstimateFromTheForests) {
    struct Case {
        const char* dir;
        int notes;           // decode 0: this many notes in 2 s
        float upLogit;       // attack logit an octave above each note (its own is 1)
        int expectedClass;
        std::int32_t expectedEstimate;
    };
    const std::vector<Case> cases{
        {"neutral", 13, 3, 0, 0},
        {"cls_stump", 13, 1, 3, 0},  // 6.5 notes per second
        {"cls_stump", 12, 1, 0, 0},  // 6.0: not above 6
        {"cls_tie", 4, 1, 1, 0},
        {"reg_stump", 4, 3, 0, 12},  // the octave above is stronger
        {"reg_stump", 4, 1, 0, 0},
        {"reg6", 4, 1, 0, 12},
        {"reg_overflow", 4, 1, 0, 0},  // +inf / -inf is not a number: no shift
    };
    for (const Case& c : cases) {
        // 200 frames of maps over two seconds of samples. The length matters because the note
        // density is taken per second.
        PaintedMaps ema(200, 2 * 22050);
        std::vector<Note> decode0;
        for (int i = 0; i < c.notes; ++i) {
            // Onsets 13 frames apart keep the six-frame notes separate, and the longest case, 13
            // notes, ends at frame 167 of 200.
            const int frame = 5 + 13 * i;
            const int pitch = 60 + i % 5;
            decode0.push_back({test::frameTime(frame), test::frameTime(frame + 6), pitch});
            // Map columns count from MIDI 21, so pitch - 21 is the note's own key and pitch - 9
            // the key an octave above it.
            ema.logit(frame, pitch - 21, 1.0f).logit(frame, pitch - 9, c.upLogit);
        }
        Fixture fx(c.dir, ema);
        fx.state.candidates = {decode0, decode0, decode0, {}};
        classifyOctave(fx.state);
        EXPECT_EQ(fx.state.features.size(), 252u) << c.dir;
        // Feature 27 is notes per second: 13 notes in 2 s give 6.5, just past the class stump's
        // limit of 6.
        EXPECT_EQ(fx.state.features[27], c.notes * 0.5) << c.dir;
        EXPECT_EQ(fx.state.noteSetClass, c.expectedClass) << c.dir << " " << c.notes;
        EXPECT_EQ(fx.state.registerEstimate, c.expectedEstimate) << c.dir << " " << c.upLogit;
        ASSERT_TRUE(fx.state.registerForest.has_value());
    }
}

TEST(ClassifyOctave, RefusesForestsOfTheWrongShape) {
    struct Case {
        const char* dir;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{{"cls_width", "tree input width"}, {"reg3", "vector"}}) {
        Fixture fx(c.dir);
        fx.state.candidates = distinctDecodes();
        EXPECT_EQ(message([&] { classifyOctave(fx.state); }), c.expected) << c.dir;
    }
    // A short register forest is refused as an index error, before any use.
    Fixture fx("reg3");
    EXPECT_THROW(classifyOctave(fx.state), std::out_of_range);
    // A missing directory is reported as a bad table, the same way as unusable contents, not as a
    // file error.
    Fixture absent("no-such-directory");
    EXPECT_EQ(message([&] { classifyOctave(absent.state); }), "invalid tree table");
}

TEST(CandidatePriors, RepeatsAndExclusions) {
    std::vector<double> allowed;
    // Candidate 5 * c + k is decode c with shift k. Leaving decode 0 costs 1 and shifting costs 2,
    // so candidate 6 has -3.
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 5; ++k) allowed.push_back(-(c != 0 ? 1.0 : 0.0) - 2.0 * (k != 0 ? 1.0 : 0.0));
    struct Case {
        const char* what;
        std::array<std::vector<Note>, 4> decodes;
        std::vector<std::pair<int, double>> changed;  // candidates whose prior differs from `allowed`
    };
    const std::vector<Note> three = notesAt({60, 62, 64});
    // In the short-list case three notes may not be shifted, which rules out 1 to 4 and 6 to 9.
    // Candidate 5 goes for another reason: it equals decode 0 moved up 12, and a list counts as
    // seen even when it was itself excluded. An empty decode loses its four shifts but keeps its
    // unshifted candidate 15.
    const std::vector<Case> cases{
        {"distinct decodes", distinctDecodes(), {}},
        {"decodes 0 and 2 equal",
         {notesAt({60, 62, 64, 65}), notesAt({60, 62, 64, 66}), notesAt({60, 62, 64, 65}), notesAt({61, 62, 64, 65})},
         {{10, kExcluded}, {11, kExcluded}, {12, kExcluded}, {13, kExcluded}, {14, kExcluded}}},
        {"a short shifted list is seen, then repeated unshifted",
         {three, notesAt({72, 74, 76}), notesAt({60, 62, 64, 66}), notesAt({60, 62, 64, 67})},
         {{1, kExcluded}, {2, kExcluded}, {3, kExcluded}, {4, kExcluded},
          {5, kExcluded}, {6, kExcluded}, {7, kExcluded}, {8, kExcluded}, {9, kExcluded}}},
        {"MIDI 100 cannot move up",
         {notesAt({60, 62, 64, 100}), notesAt({60, 62, 64, 66}), notesAt({60, 62, 64, 67}), notesAt({60, 62, 64, 68})},
         {{1, kExcluded}, {3, kExcluded}}},
        {"an empty decode",
         {distinctDecodes()[0], distinctDecodes()[1], distinctDecodes()[2], {}},
         {{16, kExcluded}, {17, kExcluded}, {18, kExcluded}, {19, kExcluded}}},
    };
    for (const Case& c : cases) {
        std::vector<double> expected = allowed;
        for (const auto& [j, p] : c.changed) expected[static_cast<std::size_t>(j)] = p;
        const CandidateScores prior = candidatePriors(c.decodes);
        EXPECT_EQ(std::vector<double>(prior.begin(), prior.end()), expected) << c.what;
    }
}

// Probability of candidate 5 with logit y on it and zero elsewhere, the
// priors of four distinct decodes.
double candidate5(double y) {
    // The other 19 candidates by prior: decode 0 unshifted (0), its four shifts (-2), two more
    // unshifted decodes (-1) and twelve shifted ones (-3).
    const double others = 1 + 4 * std::exp(-2.0) + 2 * std::exp(-1.0) + 12 * std::exp(-3.0);
    return std::exp(y - 1) / (std::exp(y - 1) + others);
}

TEST(CandidateProbabilities, NormalisedFeaturesThroughTheThreeHeads) {
    const CandidateScores prior = candidatePriors(distinctDecodes());
    struct Case {
        const char* dir;
        double feature29;
        double expected5;
    };
    // The heads' probabilities are averaged, not their logits. In "split" one head puts 20 on
    // candidate 5 and two put 0, giving about (1 + 2 * 0.113) / 3 = 0.41; averaging logits would
    // give nearly 1. In "mixed" the result is about (2 + 0.4) / 3 = 0.8.
    const std::vector<Case> cases{
        {"neutral", 0, candidate5(0)},
        {"norm", 3, candidate5(2)},       // (3 - 2) / 0.5
        {"norm", 10, candidate5(5)},      // 16, clamped to 5
        {"norm", -100, candidate5(-5)},   // clamped to -5
        {"split", 0, (candidate5(20) + 2 * candidate5(0)) / 3},
        {"mixed", 0, (2 * candidate5(20) + 0.4) / 3},
    };
    for (const Case& c : cases) {
        std::vector<double> features(252, 0.0);
        features[29] = c.feature29;
        const CandidateScores p = candidateProbabilities(kRoot / c.dir, features, prior);
        EXPECT_NEAR(p[5], c.expected5, 1e-6) << c.dir << " " << c.feature29;
        double sum = 0;
        for (double v : p) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12) << c.dir;
    }
    // The fixture for the choice floor lands on it exactly.
    EXPECT_EQ(candidateProbabilities(kRoot / "p7500", std::vector<double>(252, 0.0), prior)[5], 0.75);
    // Zero logits: the priors alone.
    const CandidateScores p = candidateProbabilities(kRoot / "neutral", std::vector<double>(252, 0.0), prior);
    EXPECT_NEAR(p[0], 1 / (1 + 4 * std::exp(-2.0) + 3 * std::exp(-1.0) + 12 * std::exp(-3.0)), 1e-12);

    std::vector<double> nan(252, 0.0);
    // The clamp to -5 and 5 does not absorb a NaN, so it reaches the head's output and is refused
    // there.
    nan[29] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message([&] { candidateProbabilities(kRoot / "norm", nan, prior); }), "bad head output");
    EXPECT_EQ(message([&] { candidateProbabilities(kRoot / "noslices", std::vector<double>(252, 0.0), prior); }),
              "invalid selector table");
}

TEST(ChooseCandidate, ChoiceAppliedShiftAndSelectedList) {
    struct Case {
        const char* dir;
        std::array<std::vector<Note>, 4> decodes;
        std::int32_t estimate;
        int chosen;
        std::int32_t applied;
    };
    const auto d = distinctDecodes();
    const std::array<std::vector<Note>, 4> shortFirst{notesAt({60, 62, 64}), d[1], d[2], d[3]};
    const std::array<std::vector<Note>, 4> high{notesAt({60, 62, 64, 100}), d[1], d[2], d[3]};
    // The best candidate only names a decode: 7 / 5 gives decode 1, and its own -12 is ignored.
    // Below 0.75 the choice falls back to decode 0, so "split" at about 0.41 stays and "mixed" at
    // about 0.8 moves. The shift comes from the register estimate and drops to 0 if the chosen
    // decode has fewer than four notes or would leave the keyboard.
    const std::vector<Case> cases{
        {"neutral", d, 0, 0, 0},
        {"bias5", d, 0, 1, 0},
        {"bias7", d, 0, 1, 0},  // the best candidate's shift is not used
        {"p7499", d, 0, 0, 0},
        {"p7500", d, 0, 1, 0},  // exactly 0.75 is enough
        {"p7501", d, 0, 1, 0},
        {"split", d, 0, 0, 0},
        {"mixed", d, 0, 1, 0},
        {"neutral", d, 12, 0, 12},
        {"neutral", high, 24, 0, 0},  // 100 + 24 is off the keyboard
        {"neutral", shortFirst, 12, 0, 0},
        {"bias5", shortFirst, 12, 1, 12},  // checked on the chosen decode
        {"neutral", high, 12, 0, 0},
        {"neutral", high, -12, 0, -12},
    };
    for (const Case& c : cases) {
        Fixture fx(c.dir);
        fx.state.candidates = c.decodes;
        // classifyOctave is not run here, so the 252 features the heads read must be supplied.
        fx.state.features.assign(252, 0.0);
        fx.state.registerEstimate = c.estimate;
        chooseCandidate(fx.state);
        EXPECT_EQ(fx.state.chosenCandidate, c.chosen) << c.dir << " " << c.estimate;
        EXPECT_EQ(fx.state.appliedShift, c.applied) << c.dir << " " << c.estimate;
        // Built from the untouched case data, so a wrong decode, a missing shift or a shift
        // applied twice would show.
        std::vector<Note> expected = c.decodes[static_cast<std::size_t>(c.chosen)];
        for (Note& n : expected) n.pitch += c.applied;
        EXPECT_EQ(fx.state.selected, expected) << c.dir << " " << c.estimate;
    }
}

} // namespace
} // namespace nuvra::engine1::detail
