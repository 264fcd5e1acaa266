/*
 * Checks the path from samples to a verdict on whether a part is there. framePowers turns one or
 * two channels into a mean power per 4410-sample frame, measurePresence compares two such lists
 * over windows of up to 20 frames and gives a level difference in dB, and partAbsent puts a
 * threshold on that. rmsDbfs is a separate loudness measure over raw samples that shares the -200
 * floor. The inputs are chosen so that the expected values can be worked out by hand.
 */
#include "pipeline/presence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using nuvra::framePowers;
using nuvra::measurePresence;
using nuvra::partAbsent;
using nuvra::Presence;
using nuvra::rmsDbfs;

// The last frame is divided by its own length: one sample of 3 gives 9, not 9 / 4410. An exact
// multiple of 4410 adds no empty frame, and a null pointer is accepted with length 0.
TEST(FramePowers, FramesOf4410WithShortLastFrame) {
    std::vector<float> mono(4411, 2.0f);
    mono[4410] = 3.0f;
    EXPECT_EQ(framePowers(mono.data(), nullptr, 4411), (std::vector<double>{4.0, 9.0}));
    EXPECT_EQ(framePowers(mono.data(), nullptr, 4410), (std::vector<double>{4.0}));
    EXPECT_TRUE(framePowers(nullptr, nullptr, 0).empty());
}

// The squares are averaged, not the samples: 1 and 0 give 0.5, where mixing down first would give
// 0.25. A null right channel means mono, so the power is then not halved.
TEST(FramePowers, StereoAveragesBothChannels) {
    const std::vector<float> ones(8820, 1.0f), zeros(8820, 0.0f);
    EXPECT_EQ(framePowers(ones.data(), zeros.data(), 8820), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(framePowers(zeros.data(), ones.data(), 8820), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(framePowers(ones.data(), nullptr, 8820), (std::vector<double>{1.0, 1.0}));
    // A mean over the frame, not a sum: 3 samples of (3^2 + 1^2) / 2.
    const std::vector<float> l = {3, 3, 3}, r = {1, -1, 1};
    EXPECT_EQ(framePowers(l.data(), r.data(), 3), (std::vector<double>{5.0}));
}

TEST(FramePowers, NonFiniteSamplesCountAsZero) {
    std::vector<float> left(4410, 1.0f), right(4410, 1.0f);
    left[7] = std::numeric_limits<float>::quiet_NaN();
    right[9] = std::numeric_limits<float>::infinity();
    left[11] = -std::numeric_limits<float>::infinity();
    const auto stereo = framePowers(left.data(), right.data(), 4410);
    ASSERT_EQ(stereo.size(), 1u);
    // Two bad samples on the left and one on the right each lose half of their 1.0, hence 1.5. The
    // divisor stays 4410 because bad samples still count towards the length.
    EXPECT_DOUBLE_EQ(stereo[0], (4410.0 - 1.5) / 4410.0);
    const auto mono = framePowers(left.data(), nullptr, 4410);
    EXPECT_DOUBLE_EQ(mono[0], 4408.0 / 4410.0);
}

TEST(MeasurePresence, PartEqualToLoudReferenceIsZero) {
    std::vector<double> mix(30, 1e-3);
    mix[4] = 1e-9; // quiet somewhere does not matter
    EXPECT_EQ(measurePresence(mix, mix).db, 0.0f);
}

// 1e-6 is -60 dB, too quiet for a reference, so even a part equal to it gets the floor instead of
// 0. Empty lists and an all-zero part, whose logarithm would be minus infinity, end there too.
TEST(MeasurePresence, QuietOrMissingReferenceGivesMinus200) {
    const std::vector<double> quiet(30, 1e-6), loud(30, 1.0);
    EXPECT_EQ(measurePresence(loud, quiet).db, -200.0f);
    EXPECT_EQ(measurePresence(quiet, quiet).db, -200.0f);
    EXPECT_EQ(measurePresence({}, loud).db, -200.0f);
    EXPECT_EQ(measurePresence(loud, {}).db, -200.0f);
    EXPECT_EQ(measurePresence(std::vector<double>(30, 0.0), loud).db, -200.0f);
}

TEST(MeasurePresence, FewerThan20FramesIsOneWindow) {
    // P = 1/3, R = 1.
    EXPECT_FLOAT_EQ(measurePresence(std::vector<double>{1, 0, 0}, std::vector<double>{1, 1, 1}).db,
                    static_cast<float>(10 * std::log10(1.0 / 3)));
}

TEST(MeasurePresence, BestWindowOfTwenty) {
    // Window 0 (frames 0..19): P = 0.095; window 1 (frames 1..20): P = 0.2.
    std::vector<double> part(21, 0.1);
    // The sums are 19 * 0.1 = 1.9 for window 0 and 1.9 + 2.1 = 4.0 for window 1, each divided by
    // 20.
    part[0] = 0;
    part[20] = 2.1;
    std::vector<double> reference(25, 1.0);
    for (std::size_t i = 21; i < 25; ++i) reference[i] = 1e6; // beyond the part: ignored
    EXPECT_FLOAT_EQ(measurePresence(part, reference).db, static_cast<float>(10 * std::log10(0.2)));
    // The reference's level is subtracted window by window.
    std::vector<double> louder(21, 1.0);
    louder[20] = 401.0; // window 1: R = 20.95
    const float window0 = static_cast<float>(10 * std::log10(0.095)) - 0.0f;
    const float window1 = static_cast<float>(10 * std::log10(0.2)) - static_cast<float>(10 * std::log10(20.95));
    // Window 0 wins with about -10.2 dB against about -20.2, although the part is louder in window
    // 1. The maximum is taken over the differences, not over the part's level alone.
    EXPECT_FLOAT_EQ(measurePresence(part, louder).db, std::max(window0, window1));
}

TEST(MeasurePresence, MinusFiftyEdges) {
    // 10 log10(1e-5) is -50 exactly: a part at -50 counts, a reference at -50 does not.
    ASSERT_EQ(10 * std::log10(1e-5), -50.0);
    EXPECT_FLOAT_EQ(measurePresence(std::vector<double>{1e-5}, std::vector<double>{1e-4}).db, -10.0f);
    EXPECT_EQ(measurePresence(std::vector<double>{1e-4}, std::vector<double>{1e-5}).db, -200.0f);
    EXPECT_EQ(measurePresence(std::vector<double>{0.999e-5}, std::vector<double>{1e-4}).db, -200.0f);
    EXPECT_FLOAT_EQ(measurePresence(std::vector<double>{1e-4}, std::vector<double>{1.001e-5}).db,
                    static_cast<float>(-40.0) - static_cast<float>(10 * std::log10(1.001e-5)));
}

// The limit itself still counts as present. The -200 floor falls below it, so a missing or too
// quiet reference also reads as absent.
TEST(PartAbsent, BelowMinus24) {
    EXPECT_FALSE(partAbsent(Presence{-24.0f}));
    EXPECT_TRUE(partAbsent(Presence{-24.01f}));
    EXPECT_FALSE(partAbsent(Presence{0.0f}));
    EXPECT_TRUE(partAbsent(Presence{-200.0f}));
}

// 2e-10 is about -194 dB and is reported as it is, while 5e-11 would be about -206 and is held at
// -200. Unlike in framePowers, a NaN is not counted as zero, which would give about -3 dB here,
// but sends the whole result to the floor.
TEST(RmsDbfs, Loudness) {
    struct Case { std::vector<float> x; float db; };
    const Case cases[] = {
        {std::vector<float>(100, 1.0f), 0.0f},
        {{1, -1, 1, -1}, 0.0f},
        {{0.6f, 0.8f}, static_cast<float>(20 * std::log10(std::sqrt((0.6 * 0.6 + 0.8 * 0.8) / 2)))},
        {std::vector<float>(10, 0.5f), static_cast<float>(20 * std::log10(0.5))},
        {std::vector<float>(10, 2e-10f), static_cast<float>(20 * std::log10(static_cast<double>(2e-10f)))},
        {std::vector<float>(10, 5e-11f), -200.0f},
        {std::vector<float>(10, 0.0f), -200.0f},
        {{1, std::numeric_limits<float>::quiet_NaN()}, -200.0f},
    };
    // The message reads x[0], so each case needs at least one sample; the empty input is checked
    // on its own below.
    for (const auto& c : cases) EXPECT_FLOAT_EQ(rmsDbfs(c.x.data(), c.x.size()), c.db) << c.x.size() << " " << c.x[0];
    EXPECT_EQ(rmsDbfs(nullptr, 0), -200.0f);
}

} // namespace
