// Whole Engine 1.0 runs of the driver on the kit and its variants: final
// notes, the progress trace, cancellation, the recorder, the register shift.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "common/errors.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/heads.h"
#include "engine1/acoustic/waveform.h"
#include "engine1/convert/convert.h"
#include "engine1/passes/driver.h"
#include "engine1/passes/driver_detail.h"
#include "tests/engine1/passes/support.h"

namespace nuvra::engine1 {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "passes_driver";
const fs::path kKit = kFixtures / "base" / "engine1";

std::vector<short> part(const std::string& name) { return waveform(qx::wav::read(kFixtures / name)); }

// The notes each fixture WAV plays (driver_fixtures.py).
const std::vector<Note> kMelody = {
    {0.25, 0.65, 60}, {0.75, 1.15, 64}, {1.25, 1.65, 67}, {1.75, 2.55, 72}, {2.70, 3.10, 71},
    {3.20, 3.60, 69}, {3.70, 4.10, 67}, {4.20, 5.00, 65}, {5.20, 5.60, 64}, {5.75, 6.30, 62},
    {6.40, 6.80, 60}, {6.90, 7.30, 57}, {7.40, 7.80, 55}, {7.90, 8.70, 48}, {8.90, 9.30, 52},
    {9.40, 9.80, 76}, {9.90, 10.30, 79}, {10.40, 11.20, 84}, {11.40, 11.90, 45},
};

std::vector<Note> chordNotes() {
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    std::vector<Note> out;
    for (int i = 0; i < 4; ++i)
        for (int p : chords[i]) out.push_back({0.3 + 0.8 * i, 0.9 + 0.8 * i, p});
    return out;
}

const std::vector<Note> kLong = {{1.0, 1.5, 64}, {20.0, 20.5, 67}, {40.0, 40.5, 60}};

// Every played note found once at its pitch with its onset within 50 ms, and
// nothing else.
void expectPlayed(std::vector<Note> found, std::vector<Note> played) {
    auto byPitchThenStart = [](const Note& a, const Note& b) {
        return a.pitch != b.pitch ? a.pitch < b.pitch : a.start < b.start;
    };
    std::sort(found.begin(), found.end(), byPitchThenStart);
    std::sort(played.begin(), played.end(), byPitchThenStart);
    ASSERT_EQ(found.size(), played.size()) << ::testing::PrintToString(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].pitch, played[i].pitch) << i;
        EXPECT_NEAR(found[i].start, played[i].start, 0.05) << played[i].pitch << " at " << played[i].start;
        EXPECT_GT(found[i].end, found[i].start);
    }
}

// One driver run with its progress values and, per recorded label, the
// number of cancellation tests made before it.
struct DriverRun {
    Transcription result;
    std::vector<float> progress;
    std::vector<std::pair<std::string, int>> labels;
    int cancelCalls = 0;
};

DriverRun run(const fs::path& dir, const std::vector<short>& samples, bool record) {
    Acoustic acoustic(dir, 1);
    DriverRun r;
    Recorder recorder;
    if (record) recorder = [&](const std::string& label, const std::vector<Note>&) { r.labels.emplace_back(label, r.cancelCalls); };
    const auto cancelled = [&] {
        ++r.cancelCalls;
        return false;
    };
    r.result = analyse(acoustic, samples, dir, recorder, cancelled, [&](float p) { r.progress.push_back(p); });
    return r;
}

bool any(const std::vector<float>& values, float lo, float hi) {
    return std::any_of(values.begin(), values.end(), [&](float v) { return v > lo && v <= hi; });
}
bool has(const std::vector<float>& values, float v) { return std::find(values.begin(), values.end(), v) != values.end(); }

// End of `selected` with the four heads deferred: 5 of its 7 steps per tile.
constexpr float kDeferredEnd = 0.4243f;

TEST(Driver, KitMelodyEndsWithThePlayedNotesThroughEveryStage) {
    const std::vector<short> samples = part("melody.wav");
    const DriverRun r = run(kKit, samples, false);
    expectPlayed(r.result.notes, kMelody);
    EXPECT_EQ(r.result.registerShift, 0);
    EXPECT_EQ(r.result.maps.samples, static_cast<std::int64_t>(samples.size()));
    EXPECT_EQ(r.result.maps.attack.size(), static_cast<std::size_t>(r.result.maps.frames) * 88);
    EXPECT_GT(r.result.maps.frames, 0);
    EXPECT_FALSE(r.result.maps.evidence);

    const std::vector<float>& p = r.progress;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), 0.01f);
    EXPECT_EQ(p.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    // Twelve seconds are two tiles: the heads wait, and with no chords in
    // the home list they never run, so the trace jumps from 0.4243 to 0.6.
    const float lastObserved = *std::max_element(p.begin(), std::find(p.begin(), p.end(), 0.6f));
    EXPECT_NEAR(lastObserved, kDeferredEnd, 1e-4);
    EXPECT_FALSE(any(p, kDeferredEnd + 1e-4f, 0.6f - 1e-6f));
    for (float point : {0.6f, 0.65f, 0.9f, 0.97f}) EXPECT_TRUE(has(p, point)) << point;
    EXPECT_TRUE(any(p, 0.6f, 0.61f));    // the lead pass's first harmonic re-analysis
    EXPECT_FALSE(any(p, 0.61f, 0.65f - 1e-6f));
    EXPECT_TRUE(any(p, 0.65f, 0.81f));   // half speed (no two-thirds: no half-speed note qualifies)
    EXPECT_TRUE(any(p, 0.9f, 0.965f));   // reversed audio
    EXPECT_FALSE(any(p, 0.965f, 0.97f - 1e-6f));
}

TEST(Driver, ChordsInTheHomeListRunTheDeferredHeads) {
    const std::vector<short> samples = part("chords.wav");
    for (const char* dir : {"base/engine1", "heads"}) {
        const DriverRun r = run(kFixtures / dir, samples, false);
        expectPlayed(r.result.notes, chordNotes());
        EXPECT_TRUE(any(r.progress, kDeferredEnd + 1e-4f, 0.59f)) << dir;
        EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end())) << dir;
    }
}

// Streams 5, 6, 10 and 11 and the head each comes from; the "heads"
// variant's heads hear ema's onsets this many semitones up.
struct HeadStream { std::size_t index; const char* label; int steps; };
constexpr HeadStream kHeadStreams[] = {{5, "stream5", 1}, {6, "stream6", 2}, {10, "stream10", 3}, {11, "stream11", 4}};

std::vector<Note> raised(std::vector<Note> notes, int steps) {
    for (Note& n : notes) n.pitch += steps;
    return notes;
}

TEST(Driver, HeadStreamsComeFromTheirOwnHeads) {
    // Each road that fills streams 5, 6, 10 and 11: the deferred heads run
    // for chords, the recorder's full observation, and a part too long to
    // defer; a short part without chords leaves them empty.
    const fs::path dir = kFixtures / "heads";
    struct Case { const char* wav; std::vector<Note> played; bool chords; };
    const Case cases[] = {{"chords.wav", chordNotes(), true}, {"melody.wav", kMelody, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wav);
        const std::vector<short> samples = part(c.wav);
        Acoustic acoustic(dir, 1);
        Observation o = acoustic.selected(samples, {}, {});
        ASSERT_FALSE(o.deferredInputs.empty());
        LeaderInput li = convert(samples, o, dir, acoustic, {});
        for (const HeadStream& h : kHeadStreams) EXPECT_TRUE(li.stream[h.index].empty()) << h.label;
        EXPECT_EQ(detail::completeDeferredHeads(acoustic, o, samples.size(), li, {}, {}), c.chords);

        std::map<std::string, std::vector<Note>> recorded;
        analyse(acoustic, samples, dir, [&](const std::string& label, const std::vector<Note>& notes) {
            recorded[label] = notes;
        }, {}, {});
        for (const HeadStream& h : kHeadStreams) {
            SCOPED_TRACE(h.label);
            expectPlayed(recorded.at(h.label), raised(c.played, h.steps));
            if (c.chords) {
                EXPECT_EQ(li.stream[h.index], recorded.at(h.label));
            } else {
                EXPECT_TRUE(li.stream[h.index].empty());
            }
        }
    }
    const std::vector<short> samples = part("long.wav");
    Acoustic acoustic(dir, 1);
    const Observation o = acoustic.selected(samples, {}, {});
    ASSERT_TRUE(o.deferredInputs.empty());
    const LeaderInput li = convert(samples, o, dir, acoustic, {});
    for (const HeadStream& h : kHeadStreams) expectPlayed(li.stream[h.index], raised(kLong, h.steps));
}

TEST(Driver, OctaveUpCandidatesRunTheTwoThirdsSpeedPass) {
    // Tones in 48..59: at half speed the kit hears them an octave lower and
    // restores them in place; "lowup" hears those low tones an octave up,
    // so each restored note stands an octave above a native one.
    const std::vector<Note> low = {{0.5, 0.9, 48}, {1.1, 1.5, 50}, {1.7, 2.1, 52}, {2.3, 2.7, 53},
                                   {2.9, 3.3, 55}, {3.5, 3.9, 57}, {4.1, 4.5, 59}, {4.7, 5.1, 55}};
    const std::vector<short> samples = part("low.wav");
    for (const auto& [dir, twoThirds] : {std::pair{"base/engine1", false}, std::pair{"lowup", true}}) {
        const DriverRun r = run(kFixtures / dir, samples, false);
        EXPECT_TRUE(any(r.progress, 0.65f, 0.81f)) << dir;
        EXPECT_EQ(any(r.progress, 0.81f, 0.9f - 1e-6f), twoThirds) << dir;
        expectPlayed(r.result.notes, low);
    }
}

TEST(Driver, HarmonicFrontsThatHearNotesAnOctaveUpLiftThem) {
    // "fronts" hears the melody's tones of 64..67 an octave up only in the
    // harmonic re-analyses; its main observation is the kit's. Fronts 0 and
    // 1 pair those five notes an octave up and none down, so the lead pass
    // lifts them, and nothing after it brings them back.
    const std::vector<short> samples = part("melody.wav");
    const DriverRun kit = run(kKit, samples, false);
    const DriverRun lifted = run(kFixtures / "fronts", samples, false);
    expectPlayed(kit.result.notes, kMelody);
    EXPECT_EQ(lifted.result.maps.attack, kit.result.maps.attack);
    EXPECT_EQ(lifted.result.maps.held, kit.result.maps.held);
    std::vector<Note> want = kMelody;
    int moved = 0;
    for (Note& n : want)
        if (n.pitch >= 64 && n.pitch <= 67) {
            n.pitch += 12;
            ++moved;
        }
    ASSERT_EQ(moved, 5);
    expectPlayed(lifted.result.notes, want);
    // Fronts 0 and 1 (both pair the notes) and 2 (the early stop needs its
    // count too) run; front 3 as well, for its octave-down veto.
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(any(lifted.progress, 0.6f + 0.01f * n, 0.61f + 0.01f * n)) << n;
}

TEST(Driver, LongPartObservesEverythingAtOnce) {
    const DriverRun r = run(kKit, part("long.wav"), false);
    expectPlayed(r.result.notes, kLong);
    const std::vector<float>& p = r.progress;
    const auto six = std::find(p.begin(), p.end(), 0.6f);
    ASSERT_NE(six, p.end());
    EXPECT_NEAR(*std::max_element(p.begin(), six), 0.59f, 1e-6);
    EXPECT_TRUE(any(p, 0.45f, 0.58f));
}

TEST(Driver, EachHeadModelOpensOneSessionPerJob) {
    // Conversion's three env and three literal heads (estimate 0, vote 0),
    // the guard and shuffle banks of the majority pass (no shift), and the
    // both bank when the risk pass has quiet proposals (the melody); the
    // chords' loose clusters reach the cadence head, whose fourteen calls
    // share one session. No bank or head opens twice within a job.
    using Counts = std::map<std::string, std::uint64_t>;
    Counts common;
    for (const char* name : {"env-351", "env-352", "env-353", "literal-0", "literal-1", "literal-2"}) common[name] = 1;
    for (const char* bank : {"guard", "shuffle"})
        for (int k = 0; k < 4; ++k) common[bank + std::string("-") + std::to_string(k)] = 1;
    Counts melody = common;
    for (int k = 0; k < 4; ++k) melody["both-" + std::to_string(k)] = 1;
    Counts chords = common;
    chords["cadence-local"] = 1;
    for (const auto& [wav, want] : {std::pair{"melody.wav", melody}, std::pair{"chords.wav", chords}}) {
        const std::vector<short> samples = part(wav);
        const Counts before = headSessionsOpened();
        run(kKit, samples, false);
        Counts opened;
        for (const auto& [name, count] : headSessionsOpened()) {
            const auto it = before.find(name);
            if (const std::uint64_t n = count - (it == before.end() ? 0 : it->second)) opened[name] = n;
        }
        EXPECT_EQ(opened, want) << wav;
    }
}

TEST(Driver, CancelledFromTheStartLoadsNoModel) {
    // A directory that does not exist: opening any model would fail with the
    // runtime's own message instead.
    const fs::path nowhere = kFixtures / "no-such-directory";
    Acoustic acoustic(nowhere, 1);
    std::vector<float> progress;
    int calls = 0;
    const std::vector<short> samples(22050, 1000);
    const std::string message = messageOf<Error>([&] {
        analyse(acoustic, samples, nowhere, {}, [&] { return ++calls > 0; }, [&](float p) { progress.push_back(p); });
    });
    EXPECT_EQ(message, "analysis cancelled");
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(calls, 1);
}

TEST(Driver, CancelDuringAnObservationStopsAtTheNextCheck) {
    const std::vector<short> samples = part("melody.wav");
    struct Case { const char* what; float from, stageEnd; };
    const Case cases[] = {
        {"main observation", 0.2f, kDeferredEnd},
        {"harmonic re-analysis", 0.603f, 0.61f},
        {"half-speed pass", 0.7f, 0.81f},
        {"reversed-audio pass", 0.92f, 0.965f},
    };
    Acoustic acoustic(kKit, 1);
    for (const Case& c : cases) {
        std::vector<float> seen;
        const std::string message = messageOf<Error>([&] {
            analyse(acoustic, samples, kKit, {}, [&] { return !seen.empty() && seen.back() > c.from; },
                    [&](float p) { seen.push_back(p); });
        });
        EXPECT_EQ(message, "analysis cancelled") << c.what;
        ASSERT_FALSE(seen.empty()) << c.what;
        // The request is seen before anything more is reported.
        EXPECT_LT(seen.back(), c.stageEnd) << c.what;
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](float v) { return v > c.from; }), 1) << c.what;
    }
}

const std::vector<std::string> kLabels = {
    "link", "raw", "home", "stream0", "stream1", "stream2", "stream3", "stream4", "stream5", "stream6", "stream7",
    "stream8", "stream9", "stream10", "stream11", "front0", "front1", "front2", "front3", "masked", "cadence",
    "retrace", "ascend", "direction", "leader", "shuffled", "drop", "base", "guard", "risk4096", "risk2048",
    "risk3072", "pulse", "pulse-floor", "native_restored", "soft_restored", "floor_restored", "drypair", "paired",
    "replace", "control", "all", "risk-reverse", "down", "solo", "notes"};

int cancelsAt(const DriverRun& r, const std::string& label) {
    for (const auto& [l, calls] : r.labels)
        if (l == label) return calls;
    return -1;
}

TEST(Driver, RecorderSeesEveryListAndEveryReanalysisRuns) {
    // Without a recorder the chords run the half-speed pass only.
    const std::vector<short> chords = part("chords.wav");
    const DriverRun plain = run(kKit, chords, false);
    ASSERT_FALSE(any(plain.progress, 0.81f, 0.9f - 1e-6f));
    ASSERT_FALSE(any(plain.progress, 0.9f, 0.965f));

    const DriverRun r = run(kKit, chords, true);
    std::vector<std::string> labels;
    for (const auto& l : r.labels) labels.push_back(l.first);
    EXPECT_EQ(labels, kLabels);
    EXPECT_EQ(r.progress, (std::vector<float>{0.01f, 0.6f, 0.65f, 0.72f, 0.86f, 0.9f, 0.97f, 1.0f}));
    // Each observation tests cancellation at every model run; the driver's
    // own checks between two labels are at most two.
    EXPECT_GT(cancelsAt(r, "native_restored") - cancelsAt(r, "guard"), 2);           // reversed audio
    EXPECT_GT(cancelsAt(r, "drypair") - cancelsAt(r, "floor_restored"), 2 + 2 * 3);  // two speed passes
    // risk gets no reverse callback, so no observation runs inside it.
    EXPECT_EQ(cancelsAt(r, "paired") - cancelsAt(r, "drypair"), 2);
    expectPlayed(r.result.notes, chordNotes());
}

TEST(Driver, RecorderKeepsTheKitMelodysFinalNotes) {
    const std::vector<short> samples = part("melody.wav");
    const DriverRun plain = run(kKit, samples, false);
    const DriverRun recorded = run(kKit, samples, true);
    EXPECT_EQ(recorded.result.notes, plain.result.notes);
    EXPECT_EQ(recorded.result.registerShift, plain.result.registerShift);
    EXPECT_EQ(recorded.result.maps.held, plain.result.maps.held);
}

TEST(Driver, RegisterShiftIsBaseShiftPlusHomeShift) {
    // The register forest lifts the part by 12 and the home test confirms it:
    // link, base and register shifts are all 12, so counting the link shift
    // too would give 24.
    const fs::path dir = kFixtures / "register";
    const std::vector<short> samples = part("melody.wav");
    std::vector<Note> link;
    Acoustic acoustic(dir, 1);
    int calls = 0;
    const Transcription t = analyse(
        acoustic, samples, dir,
        [&](const std::string& label, const std::vector<Note>& notes) {
            if (label == "link") link = notes;
        },
        [&] { return ++calls < 0; }, {});
    EXPECT_EQ(t.registerShift, 12);
    ASSERT_EQ(link.size(), kMelody.size());
    std::vector<Note> lifted = kMelody;
    for (Note& n : lifted) n.pitch += 12;
    expectPlayed(link, lifted);
    // No progress sink: nothing is reported, but every check still runs.
    EXPECT_GT(calls, 20);
}

} // namespace
} // namespace nuvra::engine1
