// The driver's pure pieces: the half-precision grid, the witnesses and the
// stage progress functions.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine1/passes/driver_detail.h"

namespace nuvra::engine1 {
namespace {

TEST(HalfPrecision, Grid) {
    struct Case { float in; float out; };
    // Between 0.5 and 1 the grid step is 2^-11: 0.999 is 2045.95 steps and rounds to 2046/2048,
    // while 0.99999 is 2047.98 steps and reaches 1. Near zero the step stays at 2^-24, so 1e-5 is
    // 167.77 steps and becomes 168 of them.
    const Case cases[] = {
        {0.1f, 0.0999755859375f},
        {1.0f, 1.0f},
        {1e-5f, 1.0013580322265625e-05f},
        {0.999f, 0.9990234375f},
        {0.99999f, 1.0f},
        {-0.1f, -0.0999755859375f},
        {std::ldexp(1.0f, -25), 0.0f},                    // a tie on the 2^-24 grid goes to even
        {3.0f * std::ldexp(1.0f, -25), std::ldexp(1.0f, -23)},
        {std::numeric_limits<float>::denorm_min(), 0.0f},
        {65504.0f, 65504.0f},
        {1.0f + std::ldexp(1.0f, -11), 1.0f},              // halfway between 1 and 1 + 2^-10: even
        {1.0f + 3.0f * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
    };
    for (const Case& c : cases) {
        const float got = detail::halfPrecision(c.in);
        // Comparing bits makes a zero of the wrong sign fail, which float equality would let pass.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.out)) << c.in << " -> " << got;
    }
    EXPECT_FALSE(std::signbit(detail::halfPrecision(-0.0f)));
}

TEST(HalfPrecision, CopyKeepsFramesAndDropsTheRest) {
    C11Maps ema;
    ema.frames = 2;
    ema.samples = 512;
    // Two frames of 88 values each make 176.
    ema.attack.assign(176, 0.1f);
    ema.held.assign(176, 0.999f);
    // Float equality cannot tell -0 from 0, so the sign bit is tested below to show that the copy
    // clears it.
    ema.end.assign(176, -0.0f);
    ema.offset.assign(176, 0.3f);
    ema.attackLogit.assign(176, 2.0f);
    ema.evidence = std::make_shared<SingleEvidence>();
    const C11Maps c = detail::halfPrecisionCopy(ema);
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.samples, 0);
    EXPECT_EQ(c.attack, std::vector<float>(176, 0.0999755859375f));
    EXPECT_EQ(c.held, std::vector<float>(176, 0.9990234375f));
    ASSERT_EQ(c.end.size(), 176u);
    EXPECT_FALSE(std::signbit(c.end[0]));
    EXPECT_TRUE(c.offset.empty());
    EXPECT_TRUE(c.attackLogit.empty());
    EXPECT_EQ(c.evidence, nullptr);
}

TEST(Witnesses, SortedStreamsZeroTwoOne) {
    LeaderInput li;
    li.stream[0] = {{1.0, 1.5, 60}, {0.5, 0.7, 62}};
    li.stream[2] = {{2.0, 2.5, 64}, {0.1, 0.2, 65}};
    const auto w = detail::witnesses(li);
    EXPECT_EQ(w[0], (std::vector<Note>{{0.5, 0.7, 62}, {1.0, 1.5, 60}}));
    // Stream 2 comes ahead of stream 1, so a place in the result is not a stream number.
    EXPECT_EQ(w[1], (std::vector<Note>{{0.1, 0.2, 65}, {2.0, 2.5, 64}}));
    EXPECT_TRUE(w[2].empty());
}

TEST(MakeStage, RangeCancellationAndEmptiness) {
    std::vector<float> seen;
    bool stop = false;
    int checks = 0;
    // Both lambdas capture by reference: setting stop later changes what the stage already built
    // sees.
    const std::function<bool()> cancelled = [&] { ++checks; return stop; };
    const std::function<void(float)> progress = [&](float p) { seen.push_back(p); };
    const auto stage = detail::makeStage(0.65f, 0.81f, false, cancelled, progress);
    ASSERT_TRUE(stage);
    stage(0.0f);
    stage(0.5f);
    stage(1.0f);
    // The range is mapped linearly, so 0.5 lands at about 0.73. The expected values repeat the
    // arithmetic in float because the comparison is exact.
    EXPECT_EQ(seen, (std::vector<float>{0.65f, 0.65f + (0.81f - 0.65f) * 0.5f, 0.65f + (0.81f - 0.65f) * 1.0f}));
    EXPECT_EQ(checks, 3);
    stop = true;
    // The inner handler checks the message and rethrows, since EXPECT_THROW looks only at the
    // type.
    EXPECT_THROW(
        {
            try {
                stage(0.7f);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "analysis cancelled");
                throw;
            }
        },
        Error);
    EXPECT_EQ(seen.size(), 3u); // nothing reported after the failed check
    // An empty stage results when the third argument is true or when there is no progress sink, so
    // callers must test it before calling.
    EXPECT_FALSE(detail::makeStage(0.0f, 1.0f, true, cancelled, progress));
    EXPECT_FALSE(detail::makeStage(0.0f, 1.0f, false, cancelled, {}));
}

} // namespace
} // namespace nuvra::engine1
