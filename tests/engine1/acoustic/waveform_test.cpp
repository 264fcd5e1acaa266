/*
 * Tests the conversion of float channels at some sample rate into one 16-bit channel at 22050 Hz.
 * The expected path is to check the dimensions, average the channels in double, resample when the
 * rate differs, then scale by 32768, round and clamp. Expected values are worked out
 * independently, from the filter taps or an ideal sine, and the error cases pin down which check
 * speaks first when several would fail.
 */
#include "engine1/acoustic/waveform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "common/errors.h"
#include "engine1/acoustic/resample.h"

namespace nuvra::engine1 {
namespace {

using ::testing::ElementsAre;

// Returns the text of an Error, or "no error" when f finishes. Other exception types pass through
// and fail the test, so a case cannot succeed on the wrong kind of error.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(Waveform, At22050OneChannelConvertsOnly) {
    const std::vector<float> x{1.0f, -1.0f, 0.5f, 0.25f, -0.00001f, 2.0f};
    // Scaling is by 32768: 1.0 would give 32768 and is clamped to 32767, -1.0 fits exactly as
    // -32768, and -0.00001 gives about -0.33, which rounds to 0. Input beyond full scale, such as
    // 2.0, is clamped and not refused.
    EXPECT_THAT(waveform({x.data()}, x.size(), 22050), ElementsAre(32767, -32768, 16384, 8192, 0, 32767));
}

TEST(Waveform, MixesChannelsInDoubleAndDividesByTheirCount) {
    const std::vector<float> a{0.5f, 0.25f, 1.0f, 0.1f};
    const std::vector<float> b{-0.5f, -0.25f, 1.0f, 0.2f};
    const std::vector<float> c{0.0f, 0.0f, 1.0f, 0.3f};
    // The last value is about 0.15 * 32768 = 4915.2. That is far enough from a half step that
    // writing 0.1 as a double, not as the float the channel holds, still rounds to 4915.
    EXPECT_THAT(waveform({a.data(), b.data()}, a.size(), 22050),
                ElementsAre(0, 0, 32767, std::lrint((0.1 + double(0.2f)) / 2 * 32768.0 - 0.0)));
    const auto three = waveform({a.data(), b.data(), c.data()}, a.size(), 22050);
    const double mix = (double(0.1f) + double(0.2f) + double(0.3f)) / 3.0;
    EXPECT_EQ(three[3], std::rint(mix * 32768.0));
    // Only a double sum keeps the half step that a float sum rounds away
    // (a tie to even): 8192.5 + 2^-11 rounds up, 8192.5 would round down.
    const std::vector<float> half{0.5f + 0x1p-15f}, tiny{0x1p-25f};
    // Confirms the inputs do what the case needs: floats just above 0.5 are 2^-24 apart, so adding
    // 2^-25 lands midway and falls back to the first value.
    EXPECT_EQ(static_cast<float>(half[0] + tiny[0]), half[0]);
    EXPECT_THAT(waveform({half.data(), tiny.data()}, 1, 22050), ElementsAre(8193));
    // Opposite signs cancel at any rate.
    std::vector<float> up(4410), down(4410);
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<float>(std::sin(i * 0.01));
        down[i] = -up[i];
    }
    // 22050 takes the direct path and the other two go through the filter. Negating a float is
    // exact, so the mix is zero before any filtering.
    for (std::int32_t rate : {22050, 44100, 48000}) {
        for (std::int16_t v : waveform({up.data(), down.data()}, up.size(), rate)) ASSERT_EQ(v, 0) << rate;
    }
}

TEST(Waveform, ResamplesWithTheDoubleFilterAndFullScale) {
    // 44 100 Hz reduces to 1/2: 41 taps with beta 8, output ceil(frames / 2).
    std::vector<float> x(1001);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.6 * std::sin(0.05 * i));
    const std::vector<std::int16_t> y = waveform({x.data()}, x.size(), 44100);
    ASSERT_EQ(y.size(), 501u);
    const std::vector<double> taps = detail::kaiserTaps(1, 2, 8.0);
    ASSERT_EQ(taps.size(), 41u);
    // The first two and last two outputs use a filter that hangs over an end of the input, while
    // 250 has all its taps on real samples.
    for (std::size_t j : {0u, 1u, 250u, 499u, 500u}) {
        double acc = 0.0;
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(x.size()); ++k) {
            // Output j sits at input position 2j, and 20 is the delay of the 41-tap filter. For j
            // = 0 this uses samples 0 to 20; for j = 500 it uses 980 to 1000, and missing samples
            // count as zero.
            const std::int64_t t = 2 * static_cast<std::int64_t>(j) + 20 - k;
            if (t >= 0 && t <= 40) acc += double(x[k]) * taps[t];
        }
        EXPECT_EQ(y[j], std::rint(acc * 32768.0)) << j;
    }
    EXPECT_EQ(waveform({x.data()}, 7, 8000).size(), 20u);  // ceil(7 * 441 / 160)
}

TEST(Waveform, SineAt48000KeepsFrequencyAndLevel) {
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    }
    const std::vector<std::int16_t> y = waveform({x.data()}, x.size(), 48000);
    // The rates reduce to 147/320, and 96000 * 147 / 320 = 44100.
    ASSERT_EQ(y.size(), 44100u);
    double worst = 0.0;
    // The ends are left out because the filter there runs into missing samples. The ideal sine has
    // no time offset, so a filter delay left uncorrected would fail as well as a wrong level.
    for (std::size_t j = 2000; j < 42000; ++j) {
        const double ideal = 16384.0 * std::sin(2.0 * std::numbers::pi * 440.0 * j / 22050.0);
        worst = std::max(worst, std::fabs(y[j] - ideal));
    }
    EXPECT_LT(worst, 4.0);
}

TEST(Waveform, Errors) {
    const std::vector<float> x(100, 0.1f);
    const float* ok = x.data();
    // The channels are bare pointers, so frames is all that tells the callee how far to read; it
    // must not exceed the 100 samples behind ok.
    struct Case { std::vector<const float*> channels; std::uint64_t frames; std::int32_t rate; const char* message; };
    const std::vector<Case> cases{
        {{ok}, 100, 0, "invalid audio dimensions"},
        {{nullptr}, 100, 0, "invalid audio dimensions"},  // dimensions are checked first
        {{ok}, 100, -44100, "invalid audio dimensions"},
        {{ok}, 0, 44100, "invalid audio dimensions"},
        {{}, 100, 44100, "invalid audio dimensions"},
        {{ok, nullptr}, 100, 44100, "invalid audio channel"},
        {{nullptr}, 100, 768001, "invalid audio channel"},  // the mix comes before the rate limit
        {{ok}, 100, 768001, "resample ratio"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { waveform(c.channels, c.frames, c.rate); }), c.message) << c.rate;
    }
    EXPECT_EQ(waveform({ok}, 100, 768000).size(), 3u);  // ceil(100 * 147 / 5120)

    std::vector<float> bad = x;
    // One bad sample in the middle is enough to refuse the input, and the two rates check this
    // both with and without resampling.
    bad[50] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(messageOf([&] { waveform({bad.data()}, bad.size(), 22050); }), "nonfinite audio");
    bad[50] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(messageOf([&] { waveform({bad.data()}, bad.size(), 44100); }), "nonfinite audio");
}

TEST(Waveform, FromAReadFile) {
    qx::wav::Audio audio{44100, {std::vector<float>(1000, 0.25f), std::vector<float>(1000, 0.75f)}};
    const std::vector<std::int16_t> y = waveform(audio);
    ASSERT_EQ(y.size(), 500u);
    // The mean of 0.25 and 0.75 is 0.5, or 16384. Index 250 is far from both ends, so the filter
    // sees nothing but the constant there.
    EXPECT_EQ(y[250], 16384);
    EXPECT_EQ(y, waveform({audio.channels[0].data(), audio.channels[1].data()}, 1000, 44100));
    // Channels of unequal length are refused and not cut to the shortest.
    audio.channels[1].resize(999);
    EXPECT_EQ(messageOf([&] { waveform(audio); }), "invalid audio channel");
    EXPECT_EQ(messageOf([] { waveform(qx::wav::Audio{22050, {}}); }), "invalid audio dimensions");
    EXPECT_EQ(messageOf([] { waveform(qx::wav::Audio{0, {{0.5f}}}); }), "invalid audio dimensions");
}

} // namespace
} // namespace nuvra::engine1
