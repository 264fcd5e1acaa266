#include "engine1/acoustic/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace nuvra::engine1 {
namespace {

// The frame and its DFT written out directly, in double.
std::vector<double> directMagnitudes(const std::vector<std::int16_t>& x, int l, int n, int centre,
                                     int first, int end) {
    std::vector<double> frame(n, 0.0);
    for (int i = 0; i < l && i < n; ++i) {
        const long index = static_cast<long>(centre) - l / 2 + i;
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (l - 1));
        if (index >= 0 && index < static_cast<long>(x.size())) frame[i] = x[index] * w;
    }
    std::vector<double> out;
    for (int k = first; k < end; ++k) {
        std::complex<double> s = 0.0;
        for (int t = 0; t < n; ++t) s += frame[t] * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
        out.push_back(std::abs(s));
    }
    return out;
}

TEST(FftPlan, Tables) {
    const FftPlan plan(5, 8);
    EXPECT_EQ(plan.windowLength, 5);
    EXPECT_EQ(plan.fftSize, 8);
    EXPECT_EQ(plan.buffer.size(), 8u);
    EXPECT_EQ(plan.bitReverse, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    ASSERT_EQ(plan.twiddles.size(), 4u);
    EXPECT_EQ(plan.twiddles[0], std::complex<double>(1.0, -0.0));
    EXPECT_NEAR(plan.twiddles[2].real(), 0.0, 1e-15);
    EXPECT_EQ(plan.twiddles[2].imag(), -1.0);
    EXPECT_DOUBLE_EQ(plan.twiddles[1].imag(), -std::sqrt(0.5));
    ASSERT_EQ(plan.window.size(), 5u);
    EXPECT_EQ(plan.window[0], 0.0);
    EXPECT_EQ(plan.window[4], 0.0);
    EXPECT_DOUBLE_EQ(plan.window[2], 1.0);
    EXPECT_DOUBLE_EQ(plan.window[1], 0.5);

    const FftPlan empty(0, 0);
    EXPECT_TRUE(empty.buffer.empty() && empty.twiddles.empty() && empty.bitReverse.empty() && empty.window.empty());
}

TEST(Magnitudes, MatchADirectDftOnRandomFrames) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> x(6000);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    struct Case { int l, n, centre, first, end; };
    for (const Case c : {Case{512, 512, 3000, 0, 257}, Case{1536, 2048, 2500, 0, 1025}, Case{1536, 2048, 10, 3, 40},
                         Case{301, 1024, 5990, 100, 1024}, Case{2, 2, 5, 0, 2}, Case{63, 64, -20, 0, 64}}) {
        FftPlan plan(c.l, c.n);
        const std::vector<double> got = magnitudes(plan, x, c.centre, c.first, c.end);
        const std::vector<double> want = directMagnitudes(x, c.l, c.n, c.centre, c.first, c.end);
        ASSERT_EQ(got.size(), want.size());
        double scale = 0.0;
        for (double w : want) scale = std::max(scale, w);
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_NEAR(got[k], want[k], 1e-10 * scale + 1e-9) << c.l << "/" << c.n << " bin " << k + c.first;
        }
    }
}

// The radix-2 transform step by step, with the library's complex product.
std::vector<double> referenceMagnitudes(const std::vector<std::int16_t>& x, int l, int n, int centre,
                                        int first, int end) {
    std::vector<std::int32_t> rev(n, 0);
    for (int j = 1; j < n; ++j) rev[j] = (rev[j >> 1] >> 1) + (j % 2 ? n / 2 : 0);
    std::vector<std::complex<double>> tw(n / 2);
    for (int k = 0; k < n / 2; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n;
        tw[k] = {std::cos(a), std::sin(a)};
    }
    std::vector<std::complex<double>> buf(n);
    for (int i = 0; i < n; ++i) {
        const long index = static_cast<long>(centre) - l / 2 + i;
        double v = 0.0;
        if (i < l && index >= 0 && index < static_cast<long>(x.size())) {
            v = x[index] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (l - 1)));
        }
        buf[rev[i]] = {v, 0.0};
    }
    for (int e = 2; e <= n; e *= 2) {
        for (int b = 0; b < n; b += e) {
            for (int i = 0; i < e / 2; ++i) {
                const std::complex<double> t = tw[i * (n / e)] * buf[b + i + e / 2];
                const std::complex<double> u = buf[b + i];
                buf[b + i] = u + t;
                buf[b + i + e / 2] = u - t;
            }
        }
    }
    std::vector<double> out;
    for (int k = first; k < end; ++k) out.push_back(std::hypot(buf[k].real(), buf[k].imag()));
    return out;
}

TEST(Magnitudes, EqualTheLibraryProductTransformExactly) {
    // Callers compare these values against fixed thresholds, so the written-out
    // product must give the same bits as std::complex's.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> x(20000);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    struct Case { int l, n, centre, first, end; };
    for (const Case c : {Case{512, 512, 3000, 0, 512}, Case{1536, 2048, 700, 0, 2048},
                         Case{3072, 16384, 19000, 0, 16384}, Case{2048, 8192, 9000, 17, 4000}}) {
        FftPlan plan(c.l, c.n);
        const std::vector<double> got = magnitudes(plan, x, c.centre, c.first, c.end);
        const std::vector<double> want = referenceMagnitudes(x, c.l, c.n, c.centre, c.first, c.end);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k]) << c.n << " bin " << k + c.first;
    }
}

TEST(Magnitudes, ConstantSignalUsesTheUnscaledWindowSum) {
    const std::vector<std::int16_t> x(2000, 100);
    FftPlan plan(512, 512);
    const std::vector<double> m = magnitudes(plan, x, 1000, 0, 3);
    EXPECT_NEAR(m[0], 100 * 255.5, 1e-8);
    EXPECT_NEAR(m[1], 100 * 255.5 / 2, 0.01 * 100 * 255.5 / 2);
    // Zero padding: 1536 window samples in a 2048-point transform.
    FftPlan padded(1536, 2048);
    EXPECT_NEAR(magnitudes(padded, x, 1000, 0, 1)[0], 100 * 767.5, 1e-7);
}

TEST(Magnitudes, ReadsZerosOutsideTheSamples) {
    // Only the sample at index 0 is inside the frame: |X[k]| = |x0 w[L/2 - c]| for all k.
    const std::vector<std::int16_t> x{1000, 0, 0, 0};
    FftPlan plan(9, 16);
    const std::vector<double> m = magnitudes(plan, x, 2, 0, 16);
    const double w2 = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 2 / 8);  // frame index 4 - 2
    for (double v : m) EXPECT_NEAR(v, 1000 * w2, 1e-9);
    // Odd length: floor(9/2) = 4 samples before the centre, so centre 4 puts x[0] at w[0] = 0.
    for (double v : magnitudes(plan, x, 4, 0, 16)) EXPECT_EQ(v, 0.0);
    // Past the end and an empty vector read zeros.
    for (double v : magnitudes(plan, x, 100, 0, 16)) EXPECT_EQ(v, 0.0);
    for (double v : magnitudes(plan, {}, 0, 0, 16)) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(magnitudes(plan, x, 2, 5, 5).empty());
    EXPECT_TRUE(magnitudes(plan, x, 2, 6, 5).empty());
}

TEST(Magnitudes, PlanIsReusable) {
    std::vector<std::int16_t> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(8000 * std::sin(0.3 * i));
    FftPlan plan(1024, 2048);
    const auto first = magnitudes(plan, x, 2000, 0, 1025);
    magnitudes(plan, x, 100, 0, 1025);
    EXPECT_EQ(magnitudes(plan, x, 2000, 0, 1025), first);
}

} // namespace
} // namespace nuvra::engine1
