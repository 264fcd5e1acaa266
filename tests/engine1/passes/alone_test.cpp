/*
 * Runs alone() from samples and notes to its final list and checks how its results relate: down
 * carries the octave moves, solo the notes with any recovered echo, and notes the outcome. Solo
 * keeps the input pitches even when down has moved them, so the first case expects both lists side
 * by side. Silent samples leave the echo step nothing to add, while synthetic tones give it a
 * repeat to find.
 */
#include "engine1/passes/alone.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine1/passes/merge.h"
#include "engine1/passes/octave_down_detail.h"
#include "tests/engine1/passes/alone_support.h"

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "passes_alone";
const std::filesystem::path kKit = std::filesystem::path(NUVRA_KIT_DIR) / "engine1";

TEST(Alone, AChainOfOctaveMovesLowersEachNoteOnce) {
    // 76 (six notes) is judged before 64 (five): its notes must stop at 64.
    const std::vector<Note> notes = joined({{{0.2, 0.4, 69}}, run(76, 6, 1.0, 0.5), run(64, 5, 4.0, 0.5),
                                            {{6.5, 6.8, 67}, {7.0, 7.3, 71}, {7.5, 7.8, 60}}});
    const std::vector<std::int16_t> silence(8 * 22050, 0);
    const AloneResult r = alone(silence, notes, kFixtures / "gate");
    // lowered() matches on the input pitch and stops at the first hit, so a 76 becomes 64 and is
    // not taken on to 52, while a note that came in as 64 does become 52.
    const std::vector<Note> want = lowered(notes, {76, 64}, firstMoveBound(notes));
    EXPECT_EQ(r.down, want);
    EXPECT_EQ(r.solo, notes);
    EXPECT_EQ(r.notes, want);
    const std::size_t pairs = detail::intervalPairs(detail::pitchCounts(notes)).size();
    EXPECT_EQ(r.intervalOutputs.size(), 6 * pairs);
}

TEST(Alone, TheKitKeepsAMelodyAndAddsItsEcho) {
    // Four pitches, so the interval models run; the kit's gate stays closed.
    const std::vector<std::int16_t> s = decayingTones(4.0, sixOnsets(), 64);
    std::vector<Note> notes;
    for (const double t : sixOnsets()) {
        if (t != 2.3) notes.push_back({t, t + 0.3, 64});
    }
    notes.push_back({0.5, 0.7, 60});
    notes.push_back({3.6, 3.8, 67});
    notes.push_back({3.7, 3.9, 71});
    const AloneResult r = alone(s, notes, kKit);
    // The 60 at 0.5 s sits after the melody in the list, so this equality also requires an unmoved
    // list to come back in input order.
    EXPECT_EQ(r.down, notes);
    EXPECT_FALSE(r.intervalOutputs.empty());
    ASSERT_EQ(r.solo.size(), notes.size() + 1);
    EXPECT_EQ(r.notes, r.solo);
}

TEST(Alone, PassesOnTheErrorsOfItsSteps) {
    const std::vector<Note> notes = joined({run(60, 5, 1.0, 0.5), run(62, 1, 4.0, 0.5), run(65, 1, 5.0, 0.5),
                                            run(67, 1, 6.0, 0.5)});
    const std::vector<std::int16_t> silence(8 * 22050, 0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { alone(silence, notes, kFixtures / "short"); }),
              "interval normalization missing");
}

} // namespace
} // namespace nuvra::engine1
