#include "engine1/acoustic/decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"

namespace nuvra::engine1 {
namespace {

constexpr int kFrame = 256;
constexpr double kRate = 22050.0;

// Quiet maps of `frames` frames; notes are placed with onset().
C11Maps quiet(int frames, std::int64_t samples) {
    C11Maps m;
    m.frames = frames;
    m.samples = samples;
    const std::size_t cells = static_cast<std::size_t>(frames) * kKeys;
    m.attack.assign(cells, 0.0f);
    m.held.assign(cells, 0.0f);
    m.end.assign(cells, 0.0f);
    m.offset.assign(cells, 0.0f);
    m.attackLogit.assign(cells, 0.0f);
    return m;
}

// An onset at frame f of MIDI pitch p starting at (f + offset) * 256
// samples, held for `held` frames after the onset.
void onset(C11Maps& m, int f, int pitch, float offset, int held = 0) {
    const int k = pitch - kLowestPitch;
    m.attack[f * kKeys + k] = 0.9f;
    m.offset[f * kKeys + k] = offset;
    for (int j = 1; j <= held; ++j) m.held[(f + j) * kKeys + k] = 0.9f;
}

TEST(Decode, NoNotesGiveAnEmptyList) {
    EXPECT_TRUE(decode(quiet(0, 0), 0.5, 0.5, false).empty());
    EXPECT_TRUE(decode(quiet(40, 40 * kFrame), 0.5, 0.5, true).empty());
}

TEST(Decode, RoundsOntoTheMillisecondGrid) {
    struct Case { const char* what; double startSamples; std::int64_t samples; double start, end; };
    const std::vector<Case> cases{
        // 1.0004 s to 1.0006 s (the end cut by the map's sample count).
        {"1.0004 to 1.0006", 1.0004 * kRate, 22063, 1.000, 1.001},
        {"end rounds onto start", 1.0004 * kRate, 22059, 1.000, 1.001},
        {"end rounds 1 ms after start", 1.0004 * kRate, 22081, 1.000, 1.001},
        {"end 2 ms after start stays", 1.0004 * kRate, 22103, 1.000, 1.002},
        {"12.5 ms ties to 12", 275.625, 100000, 0.012, 0.036},
        {"17.5 ms ties to 18", 385.875, 100000, 0.018, 0.041},
        {"7.5 ms ties to 8", 165.375, 100000, 0.008, 0.031},
    };
    for (const Case& c : cases) {
        const int f = static_cast<int>(c.startSamples / kFrame);
        const float offset = static_cast<float>(c.startSamples / kFrame - f);
        // Exact for the ties (dyadic sample positions), within float steps otherwise.
        ASSERT_NEAR((static_cast<double>(offset) + f) * kFrame, c.startSamples, 1e-3) << c.what;
        C11Maps m = quiet(f + 10, c.samples);
        onset(m, f, 60, offset);
        const std::vector<Note> notes = decode(m, 0.5, 0.5, false);
        ASSERT_EQ(notes.size(), 1u) << c.what;
        EXPECT_EQ(notes[0].start, c.start) << c.what;
        EXPECT_EQ(notes[0].end, c.end) << c.what;
        EXPECT_EQ(notes[0].pitch, 60) << c.what;
    }
}

TEST(Decode, KeepOrderKeepsTheDecodersOrderOtherwiseNoteOrder) {
    // Same start: the decoder orders by pitch, the note order by end first.
    C11Maps m = quiet(60, 60 * kFrame);
    onset(m, 10, 60, 0.25f, 20);  // held: ends later
    onset(m, 10, 64, 0.25f);
    onset(m, 30, 50, 0.0f);
    const std::vector<Note> kept = decode(m, 0.5, 0.5, true);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].pitch, 60);
    EXPECT_EQ(kept[1].pitch, 64);
    EXPECT_EQ(kept[2].pitch, 50);
    EXPECT_LT(kept[1].end, kept[0].end);
    const std::vector<Note> sorted = decode(m, 0.5, 0.5, false);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].pitch, 64);
    EXPECT_EQ(sorted[1].pitch, 60);
    EXPECT_EQ(sorted[2].pitch, 50);
    EXPECT_EQ(decode(m, 0.5, 0.5, false), sorted);
    for (const Note& n : sorted) {
        EXPECT_EQ(n.start * 1000.0, std::rint(n.start * 1000.0));
        EXPECT_EQ(n.end * 1000.0, std::rint(n.end * 1000.0));
    }
}

TEST(Decode, PassesTheDecodersErrorsThrough) {
    C11Maps m = quiet(4, 4 * kFrame);
    m.held.push_back(0.0f);
    try {
        decode(m, 0.5, 0.5, false);
        ADD_FAILURE();
    } catch (const nuvra::Error& e) {
        EXPECT_STREQ(e.what(), "nuvra::c11Decode: map size does not match frames");
    }
    m = quiet(0, 0);
    m.frames = -1;
    EXPECT_THROW(decode(m, 0.5, 0.5, true), nuvra::Error);
}

} // namespace
} // namespace nuvra::engine1
