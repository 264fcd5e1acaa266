/*
 * Checks the conversion of 16-bit audio between sample rates. resample reduces the ratio up /
 * down, designs a Kaiser-windowed sinc of 20 max(up, down) + 1 taps that sum to up, convolves and
 * rounds back to 16 bits. A beta of 8 runs in float with fused steps and scales results that are
 * too loud down to the peak, while beta 5 runs in double and clips. The tests follow these stages
 * from gcd and Bessel series to the final rounding in toPcm16, mostly against references computed
 * here.
 */
#include "engine1/acoustic/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.h"

namespace nuvra::engine1 {
namespace {

using ::testing::ElementsAre;

std::vector<std::int16_t> sine(std::size_t n, double rate, double hz, double amplitude) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(std::lrint(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate)));
    }
    return out;
}

// Amplitude and phase of one frequency over [first, last) by correlation.
std::pair<double, double> tone(const std::vector<std::int16_t>& y, double rate, double hz,
                               std::size_t first, std::size_t last) {
    double c = 0.0, s = 0.0;
    for (std::size_t j = first; j < last; ++j) {
        const double a = 2.0 * std::numbers::pi * hz * j / rate;
        c += y[j] * std::cos(a);
        s += y[j] * std::sin(a);
    }
    const double n = static_cast<double>(last - first);
    // For y = A sin(a + p), c sums to about n/2 A sin p and s to about n/2 A cos p, so the scaled
    // length gives A and atan2(c, s) gives p. A partial period at the end leaves an error that
    // shrinks with n.
    return {2.0 * std::hypot(c, s) / n, std::atan2(c, s)};
}

// Other exception types pass through and fail the test instead of being reported as a message.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(ResampleGcd, BinaryMethodReducesRatios) {
    // 48000 to 22050 thus reduces to 147 / 320, the ratio used again in the tap and length tests.
    EXPECT_EQ(detail::steinGcd(22050, 48000), 150);
    EXPECT_EQ(detail::steinGcd(3103, 3483), 1);
    EXPECT_EQ(detail::steinGcd(2797, 3524), 1);
    EXPECT_EQ(detail::steinGcd(4, 2), 2);
    EXPECT_EQ(detail::steinGcd(768000, 768000), 768000);
    EXPECT_EQ(detail::steinGcd(1, 768000), 1);
}

TEST(ResampleBessel, SeriesMatchesI0AndStopsAfter48Terms) {
    EXPECT_EQ(detail::besselI0(0.0), 1.0);
    for (double x : {0.5, 3.0, 5.0, 8.0}) {
        EXPECT_NEAR(detail::besselI0(x), std::cyl_bessel_i(0.0, x), 1e-14 * std::cyl_bessel_i(0.0, x)) << x;
    }
    // At large arguments the 48-term cap cuts the series visibly short.
    // I0(200) is about e^200 / sqrt(400 pi); t_48 is still far from the peak term.
    const double asymptotic = std::exp(200.0) / std::sqrt(400.0 * std::numbers::pi);
    // The terms are ((x/2)^n / n!)^2, largest near n = x/2 = 100 here. At n = 48 the term is about
    // 6.5e69, while the full sum is about 2e85.
    EXPECT_LT(detail::besselI0(200.0), 1e-6 * asymptotic);
    EXPECT_GT(detail::besselI0(200.0), 1e50);
}

TEST(ResampleTaps, WindowedSincNormalisedToUp) {
    struct Case { std::int64_t up, down; double beta; };
    for (const Case c : {Case{1, 2, 8.0}, Case{147, 320, 8.0}, Case{2, 1, 5.0}, Case{3, 2, 5.0}}) {
        const std::vector<double> taps = detail::kaiserTaps(c.up, c.down, c.beta);
        // The window spans ten zero crossings of the sinc on each side: 147 / 320 gives m = 320, k
        // = 3200 and 6401 taps.
        const std::int64_t m = std::max(c.up, c.down), k = 10 * m;
        ASSERT_EQ(taps.size(), static_cast<std::size_t>(20 * m + 1));
        double sum = 0.0, raw = 0.0;
        std::vector<double> reference(taps.size());
        for (std::int64_t i = -k; i <= k; ++i) {
            const double x = std::numbers::pi * i / m;
            const double s = i == 0 ? 1.0 : std::sin(x) / x;
            const double r = static_cast<double>(i) / k;
            // At the ends r is exactly 1 or -1, so the root is taken of 0 and not of a negative
            // number. The window's usual division by I0(beta) is left out because it cancels when
            // raw is divided out.
            reference[i + k] = s * std::cyl_bessel_i(0.0, c.beta * std::sqrt(1.0 - r * r));
            raw += reference[i + k];
        }
        for (std::size_t i = 0; i < taps.size(); ++i) {
            sum += taps[i];
            EXPECT_NEAR(taps[i], reference[i] / raw * c.up, 1e-13) << i;
            EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]);
        }
        EXPECT_NEAR(sum, static_cast<double>(c.up), 1e-12);
    }
}

TEST(ResampleTaps, DesignKeepsItsOrderOfOperations) {
    // Bit for bit: the window is not divided by I0(beta) (which only the
    // rounding could show), the sum runs in ascending i, and each tap is
    // (h / S) * up, not h * (up / S).
    struct Case { std::int64_t up, down; double beta; };
    for (const Case c : {Case{1, 2, 8.0}, Case{147, 320, 8.0}, Case{3103, 3483, 8.0}, Case{3, 2, 5.0}}) {
        const std::int64_t m = std::max(c.up, c.down), k = 10 * m;
        std::vector<double> h;
        for (std::int64_t i = -k; i <= k; ++i) {
            const double x = std::numbers::pi * static_cast<double>(i) / static_cast<double>(m);
            const double s = i == 0 ? 1.0 : std::sin(x) / x;
            const double r = static_cast<double>(i) / static_cast<double>(k);
            // Uses the same series as the taps under test, because std::cyl_bessel_i may differ in
            // the last bits, which the exact comparison would catch.
            h.push_back(s * detail::besselI0(c.beta * std::sqrt(1.0 - r * r)));
        }
        double sum = 0.0;
        for (double v : h) sum += v;
        const std::vector<double> taps = detail::kaiserTaps(c.up, c.down, c.beta);
        ASSERT_EQ(taps.size(), h.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            ASSERT_EQ(taps[i], h[i] / sum * static_cast<double>(c.up)) << c.up << "/" << c.down << " tap " << i;
        }
    }
}

TEST(ResampleLengths, CeilOfScaledLengthAfterReduction) {
    const std::vector<std::int16_t> x(1001, 100);
    EXPECT_EQ(resample(x, 4, 2, 5.0).size(), 2002u);
    // The taps follow the reduced terms: unreduced, 4 / 2 would give 81 taps where 2 / 1 has 41.
    EXPECT_EQ(resample(x, 2, 1, 5.0), resample(x, 4, 2, 5.0));
    EXPECT_EQ(resample(x, 3, 2, 5.0).size(), 1502u);   // ceil(1501.5)
    EXPECT_EQ(resample(x, 147, 320, 8.0).size(), 460u);  // ceil(459.8)
    EXPECT_EQ(resample(x, 3103, 3483, 8.0).size(), 892u);
    EXPECT_EQ(resample(x, 3, 3, 5.0), x);
    EXPECT_TRUE(resample({}, 2, 1, 8.0).empty());
    EXPECT_TRUE(resample({}, 3, 7, 5.0).empty());
}

TEST(ResampleConvolution, ImpulseGivesTheTapsAtTheAlignedTime) {
    // Output j lies at input time j * down / up: with up 1, down 2 an impulse
    // at input 40 reappears at output 20 with the centre tap.
    std::vector<std::int16_t> x(81, 0);
    x[40] = 10000;
    const std::vector<double> taps = detail::kaiserTaps(1, 2, 5.0);
    const std::vector<std::int16_t> y = resample(x, 1, 2, 5.0);
    ASSERT_EQ(y.size(), 41u);
    for (std::size_t j = 0; j < y.size(); ++j) {
        // The tap index for input i is j * down + k - up * i, here with k = 20 and i = 40. It runs
        // from 0 to 40 for j = 10 to 30, and outside that the impulse has no share in the output.
        const std::int64_t t = 2 * static_cast<std::int64_t>(j) + 20 - 40;
        const double expected = t >= 0 && t <= 40 ? std::rint(10000.0 * taps[t]) : 0.0;
        EXPECT_EQ(y[j], expected) << j;
    }
    EXPECT_EQ(y[20], std::rint(10000.0 * taps[20]));
}

TEST(ResampleSine, KeepsFrequencyAndLevel48000To22050) {
    const double amplitude = 12000.0;
    const std::vector<std::int16_t> x = sine(48000, 48000.0, 1000.0, amplitude);
    for (double beta : {8.0, 5.0}) {
        const std::vector<std::int16_t> y = resample(x, 22050, 48000, beta);
        ASSERT_EQ(y.size(), 22050u);
        // Away from the ends, the output is the same sine sampled at 22 050 Hz.
        double worst = 0.0;
        // The filter reaches 3200 / 320 = 10 output samples to each side, so a margin of 1000
        // keeps the edges of the input out of the comparison.
        for (std::size_t j = 1000; j < 21000; ++j) {
            const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * j / 22050.0);
            worst = std::max(worst, std::fabs(y[j] - ideal));
        }
        // The pass band ripple of the shorter window (beta 5) is about 0.15 %.
        EXPECT_LT(worst, 0.002 * amplitude) << beta;
        const auto [level, phase] = tone(y, 22050.0, 1000.0, 1050, 21000);
        EXPECT_NEAR(level, amplitude, 0.002 * amplitude) << beta;
        // A phase near 0 shows that the filter adds no delay: 1e-3 rad at 1000 Hz is 0.16
        // microseconds, far below one output sample.
        EXPECT_NEAR(phase, 0.0, 1e-3) << beta;
    }
}

TEST(ResamplePeak, Beta8ScalesTheOutputToItsPeakBeta5Clips) {
    // A full-scale square wave overshoots 32 767 once filtered (Gibbs).
    std::vector<std::int16_t> x(4000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 40) % 2 ? -32768 : 32767;

    const std::vector<std::int16_t> scaled = resample(x, 3, 2, 8.0);
    int top = 0, bottom = 0;
    for (std::int16_t v : scaled) {
        top = std::max<int>(top, v);
        bottom = std::min<int>(bottom, v);
    }
    EXPECT_EQ(std::max(top, -bottom), 32767);
    EXPECT_GE(bottom, -32767);  // scaled, so -32 768 cannot be reached

    const std::vector<std::int16_t> clipped = resample(x, 3, 2, 5.0);
    int atTop = 0, atBottom = 0;
    for (std::int16_t v : clipped) {
        atTop += v == 32767;
        atBottom += v == -32768;
    }
    EXPECT_GT(atTop, 10);
    EXPECT_GT(atBottom, 10);

    // A quiet input is not scaled: the float path agrees with the double
    // path to within a rounding step.
    std::vector<std::int16_t> quiet = x;
    // A quarter of full scale leaves room for the overshoot, so the peak stays below the limit and
    // no scaling starts.
    for (auto& v : quiet) v = static_cast<std::int16_t>(v / 4);
    const std::vector<std::int16_t> f = resample(quiet, 3, 2, 8.0);
    // 8.000001 is not equal to 8, so it takes the double path with nearly the same window.
    const std::vector<std::int16_t> d = resample(quiet, 3, 2, 8.000001);
    ASSERT_EQ(f.size(), d.size());
    for (std::size_t i = 0; i < f.size(); ++i) ASSERT_LE(std::abs(f[i] - d[i]), 1) << i;
}

TEST(ResamplePeak, EqualTermsBeta8ScalesMinus32768) {
    const std::vector<std::int16_t> x{-32768, 0, 32767, 1000, -1};
    // Every value is scaled by 32 767 / 32 768 (in float32), not only the peak.
    EXPECT_THAT(resample(x, 5, 5, 8.0), ElementsAre(-32767, 0, 32766, 1000, -1));
    EXPECT_THAT(resample({100, -32767}, 5, 5, 8.0), ElementsAre(100, -32767));
    EXPECT_THAT(resample(x, 5, 5, 5.0), ElementsAre(-32768, 0, 32767, 1000, -1));
}

TEST(ResampleFusedChain, Beta8AccumulatesWithFma) {
    // The float path must equal a float32 fma chain over float taps.
    const std::int64_t up = 2, down = 3;
    const std::vector<double> h = detail::normalisedTaps(up, down, 8.0);
    std::vector<float> taps(h.size());
    for (std::size_t i = 0; i < h.size(); ++i) taps[i] = static_cast<float>(h[i]) * static_cast<float>(up);
    std::vector<std::int16_t> x(200);
    // The unsigned subtraction wraps for small i, and the narrowing brings back the signed value:
    // i = 1 gives 7919 - 10000 = -2081. Values stay within -10000 to 10010, too quiet for peak
    // scaling.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>((i * 7919) % 20011 - 10000);
    const std::vector<std::int16_t> y = resample(x, 2, 3, 8.0);
    const std::int64_t k = 30;
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(y.size()); ++j) {
        float acc = 0.0f;
        // Inputs are added in ascending order, since each fma rounds to float and another order
        // could end in other bits. For j = 10 the index t is 60 - 2i, so inputs 0 to 30 take part.
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(x.size()); ++i) {
            const std::int64_t t = j * down + k - up * i;
            if (t >= 0 && t <= 2 * k) acc = std::fma(static_cast<float>(x[i]), taps[t], acc);
        }
        ASSERT_EQ(y[j], static_cast<std::int16_t>(std::rint(acc))) << j;
    }
}

TEST(ResampleErrors, Messages) {
    const std::vector<std::int16_t> x(10, 1);
    EXPECT_EQ(messageOf([&] { resample(x, 0, 1, 5.0); }), "resample ratio");
    EXPECT_EQ(messageOf([&] { resample(x, 1, 0, 8.0); }), "resample ratio");
    EXPECT_EQ(messageOf([&] { resample(x, 768001, 1, 5.0); }), "resample ratio");
    EXPECT_EQ(messageOf([&] { resample(x, 1, -3, 5.0); }), "resample ratio");
    // The ratio is checked before the empty input is answered.
    EXPECT_EQ(messageOf([&] { resample({}, 0, 1, 5.0); }), "resample ratio");
    EXPECT_EQ(resample(x, 768000, 768000, 5.0), x);
    // A NaN beta takes the double path; its taps are NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(messageOf([&] { resample(x, 2, 1, nan); }), "nonfinite audio");
    // Equal terms need no filter, so the NaN beta does no harm here.
    EXPECT_EQ(resample(x, 2, 2, nan), x);
}

TEST(ToPcm16, RoundsTiesToEvenAndClamps) {
    EXPECT_THAT(toPcm16({0.5, 1.5, 2.5, -0.5, -2.5, 40000.0, -40000.0, 32767.4, -32768.4}, 1.0),
                ElementsAre(0, 2, 2, 0, -2, 32767, -32768, 32767, -32768));
    // The second argument multiplies: 1.0 becomes 32768 and is clamped, and 1/65536 becomes 0.5, a
    // tie that goes to 0.
    EXPECT_THAT(toPcm16({1.0, -1.0, 0.5, 1.0 / 65536.0}, 32768.0), ElementsAre(32767, -32768, 16384, 0));
    EXPECT_TRUE(toPcm16({}, 1.0).empty());
}

TEST(ToPcm16, NonfiniteIsRefusedBeforeScaling) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {nan, inf, -inf}) {
        EXPECT_EQ(messageOf([&] { toPcm16({0.0, bad}, 1.0); }), "nonfinite audio");
        EXPECT_EQ(messageOf([&] { toPcm16({bad}, 0.0); }), "nonfinite audio");
    }
    // Finite values that overflow only once scaled are clamped, not refused.
    EXPECT_THAT(toPcm16({1e308}, 1e10), ElementsAre(32767));
}

} // namespace
} // namespace nuvra::engine1
