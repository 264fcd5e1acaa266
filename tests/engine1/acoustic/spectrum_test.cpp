/*
 * Checks the windowed FFT magnitudes against a direct DFT within a tolerance, a textbook radix-2
 * transform for equal values, and a plain element-by-element transform for equal bits. An FftPlan
 * carries the window, twiddle and bit-reversal tables plus a work buffer; magnitudes() gathers a
 * frame around a centre sample, windows it, transforms it in that buffer and returns a range of
 * bins. Because the buffer belongs to the plan, its contents must be compared before another call
 * on the same plan overwrites them. The bit tests all go through expectPlainBits, which computes
 * the plain result once and holds each lane width and the public entry to it.
 */
#include "engine1/acoustic/spectrum.h"
#include "engine1/acoustic/spectrum_detail.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <complex>
#include <numbers>
#include <functional>
#include <random>
#include <string>

namespace nuvra::engine1 {
namespace {

// The frame and its DFT written out directly, in double.
std::vector<double> directMagnitudes(const std::vector<std::int16_t>& x, int l, int n, int centre,
                                     int first, int end) {
    // Starting from zeros means that padding beyond the window, and positions whose sample index
    // falls outside x, need no handling of their own.
    std::vector<double> frame(n, 0.0);
    for (int i = 0; i < l && i < n; ++i) {
        // Integer division puts floor(l/2) samples before the centre: l = 5 starts at centre - 2,
        // and l = 512 at centre - 256. The index is signed so that a frame starting before sample
        // 0 gives negative values that the range check can reject.
        const long index = static_cast<long>(centre) - l / 2 + i;
        // Dividing by l - 1 makes the window symmetric, with a zero at both ends. It also requires
        // l >= 2, as l = 1 would compute 0/0; the callers here keep to that.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (l - 1));
        if (index >= 0 && index < static_cast<long>(x.size())) frame[i] = x[index] * w;
    }
    std::vector<double> out;
    for (int k = first; k < end; ++k) {
        std::complex<double> s = 0.0;
        // Each bin costs n complex exponentials, so 1025 bins of a 2048-point frame take about two
        // million; larger transforms are better checked against the radix-2 reference below.
        for (int t = 0; t < n; ++t) s += frame[t] * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
        out.push_back(std::abs(s));
    }
    return out;
}

// A plan small enough to check by hand: window length and transform size differ, so a table built
// from the wrong one of the two shows up in its size or its values.
TEST(FftPlan, Tables) {
    const FftPlan plan(5, 8);
    EXPECT_EQ(plan.windowLength, 5);
    EXPECT_EQ(plan.fftSize, 8);
    EXPECT_EQ(plan.buffer.size(), 8u);
    // Indices are reversed over three bits, as 8 = 2^3: 1 is 001 and becomes 100 = 4, while 3 is
    // 011 and becomes 110 = 6.
    EXPECT_EQ(plan.bitReverse, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    ASSERT_EQ(plan.twiddles.size(), 4u);
    // Half a circle of twiddles, exp(-2 pi i k / 8) for k = 0 to 3, is enough because a butterfly
    // gets the other half by subtracting. Equality here does not tell -0.0 from +0.0.
    EXPECT_EQ(plan.twiddles[0], std::complex<double>(1.0, -0.0));
    // The cosine of the nearest double to pi/2 is a tiny nonzero number, so the real part needs a
    // tolerance while the imaginary part is exactly -1.
    EXPECT_NEAR(plan.twiddles[2].real(), 0.0, 1e-15);
    EXPECT_EQ(plan.twiddles[2].imag(), -1.0);
    EXPECT_DOUBLE_EQ(plan.twiddles[1].imag(), -std::sqrt(0.5));
    ASSERT_EQ(plan.window.size(), 5u);
    // With length 5 the window is 0.5 - 0.5 cos(2 pi i / 4), which gives 0, 0.5, 1, 0.5, 0.
    EXPECT_EQ(plan.window[0], 0.0);
    EXPECT_EQ(plan.window[4], 0.0);
    EXPECT_DOUBLE_EQ(plan.window[2], 1.0);
    EXPECT_DOUBLE_EQ(plan.window[1], 0.5);

    // Size zero is a legal plan whose tables are all empty; bit reversal must not write an entry
    // for index 0 here.
    const FftPlan empty(0, 0);
    EXPECT_TRUE(empty.buffer.empty() && empty.twiddles.empty() && empty.bitReverse.empty() && empty.window.empty());
}

TEST(Magnitudes, MatchADirectDftOnRandomFrames) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> x(6000);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    struct Case { int l, n, centre, first, end; };
    // The frames cover the interior and both ends. Centre 10 with length 1536 starts at -758;
    // centre 5990 with length 301 starts at 5840 and runs 141 samples past the end; centre -20
    // with length 63 starts at -51 and reaches just the first 12 samples. A window of length 2 is
    // zero at both points, so that whole spectrum is zero.
    for (const Case c : {Case{512, 512, 3000, 0, 257}, Case{1536, 2048, 2500, 0, 1025}, Case{1536, 2048, 10, 3, 40},
                         Case{301, 1024, 5990, 100, 1024}, Case{2, 2, 5, 0, 2}, Case{63, 64, -20, 0, 64}}) {
        FftPlan plan(c.l, c.n);
        const std::vector<double> got = magnitudes(plan, x, c.centre, c.first, c.end);
        const std::vector<double> want = directMagnitudes(x, c.l, c.n, c.centre, c.first, c.end);
        ASSERT_EQ(got.size(), want.size());
        // Rounding error in a bin follows the size of the whole frame rather than of that bin, so
        // the tolerance scales with the largest magnitude. The absolute part keeps the check
        // usable when the spectrum is zero.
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
    // Each entry builds on the one for j / 2, so j must ascend, and n must be a power of two. For
    // n = 8, rev[3] is rev[1] >> 1 = 2 plus 4 for the odd bit, giving 6.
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
        // Storing the input in bit-reversed order lets the stages below work in place and leaves
        // the bins in natural order.
        buf[rev[i]] = {v, 0.0};
    }
    // Stages double in span, each joining pairs of finished transforms of length e / 2 into one of
    // length e.
    for (int e = 2; e <= n; e *= 2) {
        for (int b = 0; b < n; b += e) {
            for (int i = 0; i < e / 2; ++i) {
                // The shared table is for length n, so a stage of span e steps through it by n /
                // e: with n = 8, e = 4 and i = 1 the factor is tw[2] = -i. Both t and u have to be
                // read before either slot is overwritten.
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
    // Beyond the interior frame, centre 700 with length 1536 starts at -68, and centre 19000 with
    // length 3072 runs 536 samples past the end. Three of the cases compare all n bins, including
    // the mirrored upper half.
    for (const Case c : {Case{512, 512, 3000, 0, 512}, Case{1536, 2048, 700, 0, 2048},
                         Case{3072, 16384, 19000, 0, 16384}, Case{2048, 8192, 9000, 17, 4000}}) {
        FftPlan plan(c.l, c.n);
        const std::vector<double> got = magnitudes(plan, x, c.centre, c.first, c.end);
        const std::vector<double> want = referenceMagnitudes(x, c.l, c.n, c.centre, c.first, c.end);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k]) << c.n << " bin " << k + c.first;
    }
}

// The symmetric window sums to (L - 1) / 2, so a constant 100 gives 100 * 255.5 in bin 0 for L =
// 512. The result is thus neither divided by the length nor normalised by the window.
TEST(Magnitudes, ConstantSignalUsesTheUnscaledWindowSum) {
    const std::vector<std::int16_t> x(2000, 100);
    FftPlan plan(512, 512);
    const std::vector<double> m = magnitudes(plan, x, 1000, 0, 3);
    EXPECT_NEAR(m[0], 100 * 255.5, 1e-8);
    // Bin 1 picks up half the window sum from the window's cosine. The match is approximate,
    // within 1%, because the cosine has period 511 while the transform has 512 points.
    EXPECT_NEAR(m[1], 100 * 255.5 / 2, 0.01 * 100 * 255.5 / 2);
    // Zero padding: 1536 window samples in a 2048-point transform.
    FftPlan padded(1536, 2048);
    EXPECT_NEAR(magnitudes(padded, x, 1000, 0, 1)[0], 100 * 767.5, 1e-7);
}

TEST(Magnitudes, ReadsZerosOutsideTheSamples) {
    // Only the sample at index 0 is inside the frame: |X[k]| = |x0 w[L/2 - c]| for all k.
    const std::vector<std::int16_t> x{1000, 0, 0, 0};
    FftPlan plan(9, 16);
    // The frame starts at 2 - 4 = -2, which puts x[0] at frame index 2 with weight 0.5. A lone
    // impulse changes just the phase from bin to bin, so each magnitude is 500.
    const std::vector<double> m = magnitudes(plan, x, 2, 0, 16);
    const double w2 = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 2 / 8);  // frame index 4 - 2
    for (double v : m) EXPECT_NEAR(v, 1000 * w2, 1e-9);
    // Odd length: floor(9/2) = 4 samples before the centre, so centre 4 puts x[0] at w[0] = 0.
    for (double v : magnitudes(plan, x, 4, 0, 16)) EXPECT_EQ(v, 0.0);
    // Past the end and an empty vector read zeros.
    for (double v : magnitudes(plan, x, 100, 0, 16)) EXPECT_EQ(v, 0.0);
    for (double v : magnitudes(plan, {}, 0, 0, 16)) EXPECT_EQ(v, 0.0);
    // The end bin is exclusive, so equal bounds give no values, and reversed bounds do the same
    // instead of failing.
    EXPECT_TRUE(magnitudes(plan, x, 2, 5, 5).empty());
    EXPECT_TRUE(magnitudes(plan, x, 2, 6, 5).empty());
}

// The middle call fills the plan's buffer with a different frame, and its result is dropped on
// purpose. Exact equality afterwards shows that a call depends on nothing left behind by the one
// before.
TEST(Magnitudes, PlanIsReusable) {
    std::vector<std::int16_t> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(8000 * std::sin(0.3 * i));
    FftPlan plan(1024, 2048);
    const auto first = magnitudes(plan, x, 2000, 0, 1025);
    magnitudes(plan, x, 100, 0, 1025);
    EXPECT_EQ(magnitudes(plan, x, 2000, 0, 1025), first);
}

// The transform exactly as first written, element by element, on a plan's own
// tables; the calculator is a reorganised form of it that must give the same bits.
struct PlainResult {
    // The whole spectrum after the last stage, n values whatever bin range was asked for.
    std::vector<std::complex<double>> buffer;
    // Just the bins from firstBin up to, but not including, endBin.
    std::vector<double> magnitudes;
};

// Takes the sizes and tables from the plan's vectors, so a window replaced by a test reaches this
// transform and the tested one alike. It works in its own buffer and leaves the plan as it was.
PlainResult plainTransform(const FftPlan& plan, const std::vector<std::int16_t>& samples, std::int32_t centre,
                           std::int32_t firstBin, std::int32_t endBin) {
    auto multiply = [](std::complex<double> a, std::complex<double> b) -> std::complex<double> {
        const double re = a.real() * b.real() - a.imag() * b.imag();
        const double im = a.real() * b.imag() + a.imag() * b.real();
        // The plain formula can lose an infinity: (0 + 1i) * (inf + inf i) gives NaN in both
        // parts, where the library product can still return an infinite value. Falling back just
        // when both parts are NaN keeps that behaviour.
        if (std::isnan(re) && std::isnan(im)) return a * b;
        return {re, im};
    };
    const std::int64_t n = static_cast<std::int64_t>(plan.buffer.size());
    const std::int64_t l = static_cast<std::int64_t>(plan.window.size());
    const std::int64_t count = static_cast<std::int64_t>(samples.size());
    // 64-bit arithmetic keeps centre - l / 2 + i from overflowing for any 32-bit centre.
    const std::int64_t origin = static_cast<std::int64_t>(centre) - l / 2;
    std::vector<std::complex<double>> buf(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        double v = 0.0;
        const std::int64_t index = origin + i;
        // The i < l test must come before the window is read. A window longer than the transform
        // is cut off at n, yet still sets the origin through its full length.
        if (i < l && index >= 0 && index < count) v = samples[static_cast<std::size_t>(index)] * plan.window[i];
        buf[plan.bitReverse[i]] = {v, 0.0};
    }
    for (std::int64_t e = 2; e <= n; e *= 2) {
        const std::int64_t h = e / 2;
        for (std::int64_t b = 0; b < n; b += e) {
            for (std::int64_t i = 0; i < h; ++i) {
                const std::complex<double> t = multiply(plan.twiddles[i * (n / e)], buf[b + i + h]);
                const std::complex<double> u = buf[b + i];
                buf[b + i] = u + t;
                buf[b + i + h] = u - t;
            }
        }
    }
    PlainResult r;
    for (std::int32_t k = firstBin; k < endBin; ++k) r.magnitudes.push_back(std::hypot(buf[k].real(), buf[k].imag()));
    r.buffer = std::move(buf);
    return r;
}

// The same bits; NaN matches any NaN, as payloads may differ between
// compilations of one operation.
bool sameBits(double a, double b) {
    // NaN has to be settled before the bit comparison, which in turn separates +0 from -0 where ==
    // would call them equal.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Call this straight after the transform under test, since it reads the spectrum left in
// plan.buffer. A failed ASSERT leaves just this helper, so a caller that goes on must check for a
// fatal failure itself.
void expectSameResult(const FftPlan& plan, const std::vector<double>& got, const PlainResult& want,
                      const std::string& label) {
    ASSERT_EQ(got.size(), want.magnitudes.size()) << label;
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_TRUE(sameBits(got[k], want.magnitudes[k]))
            << label << " bin " << k << " from the first: " << got[k] << " vs " << want.magnitudes[k];
    }
    ASSERT_EQ(plan.buffer.size(), want.buffer.size()) << label;
    for (std::size_t k = 0; k < want.buffer.size(); ++k) {
        ASSERT_TRUE(sameBits(plan.buffer[k].real(), want.buffer[k].real()) &&
                    sameBits(plan.buffer[k].imag(), want.buffer[k].imag()))
            << label << " buffer " << k << ": " << plan.buffer[k] << " vs " << want.buffer[k];
    }
}

// The lane widths this machine can run; each is checked on its own.
std::vector<detail::Lanes> laneWidths() {
    // Two lanes are tested on any machine; four are added when the runtime check reports them, so
    // a machine without them skips that width rather than failing.
    std::vector<detail::Lanes> out{detail::Lanes::two};
    if (detail::fourLanes()) out.push_back(detail::Lanes::four);
    return out;
}

std::string laneName(detail::Lanes lanes) { return lanes == detail::Lanes::two ? "two lanes " : "four lanes "; }

// Every magnitude and every part of the buffer the call leaves, the sign of
// zero included.
void expectPlainBits(FftPlan& plan, const std::vector<std::int16_t>& x, std::int32_t centre, std::int32_t first,
                     std::int32_t end, const std::string& label) {
    const PlainResult want = plainTransform(plan, x, centre, first, end);
    for (const detail::Lanes lanes : laneWidths()) {
        // The filler wipes out the previous width's spectrum; without it, a width that left part
        // of the buffer unwritten could pass on correct values from the run before.
        std::fill(plan.buffer.begin(), plan.buffer.end(), std::complex<double>(7.0, 7.0));
        const std::vector<double> got = detail::magnitudesWith(lanes, plan, x, centre, first, end);
        expectSameResult(plan, got, want, laneName(lanes) + label);
        // The ASSERTs in the helper return to here rather than end the test, so this stops further
        // widths from adding failures to the first.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // And the public entry, whichever lanes it takes.
    const std::vector<double> got = magnitudes(plan, x, centre, first, end);
    expectSameResult(plan, got, want, label);
}

std::vector<std::int16_t> randomSamples(std::size_t count, std::uint32_t seed) {
    // A fixed seed makes each run of a build use the same samples, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> x(count);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    return x;
}

TEST(Magnitudes, KeepThePlainTransformBitForBit) {
    const std::size_t count = 40000;
    std::vector<std::pair<std::string, std::vector<std::int16_t>>> signals;
    signals.emplace_back("random", randomSamples(count, 3));
    signals.emplace_back("silence", std::vector<std::int16_t>(count, 0));
    signals.emplace_back("+32767", std::vector<std::int16_t>(count, 32767));
    signals.emplace_back("-32768", std::vector<std::int16_t>(count, -32768));
    // Negative samples under the window's zeros give -0 frame values.
    signals.emplace_back("-1", std::vector<std::int16_t>(count, -1));
    std::vector<std::int16_t> alternating(count);
    // Full-scale samples flipping sign each step put the signal's energy at the top frequency, the
    // opposite extreme from the constant signals.
    for (std::size_t i = 0; i < count; ++i) alternating[i] = i % 2 ? 32767 : -32768;
    signals.emplace_back("alternating", alternating);
    std::vector<std::int16_t> impulses(count, 0);
    // The spacing is odd, so successive impulses fall on even and odd indices in turn and
    // alternate in sign: +32767 at 0, -32768 at 997.
    for (std::size_t i = 0; i < count; i += 997) impulses[i] = static_cast<std::int16_t>(i % 2 ? -32768 : 32767);
    signals.emplace_back("impulses", impulses);
    signals.emplace_back("empty", std::vector<std::int16_t>{});

    struct Size { std::int32_t n; std::vector<std::int32_t> lengths; };
    // The sizes in use and their windows, the smallest sizes, windows of one
    // and two samples, odd windows, N/2 + 1 (both window zeros meet in the
    // first stage) and windows longer than the transform.
    const std::vector<Size> sizes{
        {2, {1, 2}}, {8, {1, 2, 5, 8}}, {16, {1, 2, 9, 16, 20}}, {32, {3, 17, 32}},
        {512, {512, 257, 1, 2}}, {1024, {1024, 301, 513}}, {2048, {1536, 1025, 2048}},
        {4096, {4096, 1000}}, {8192, {2048, 1024, 1537, 4097, 8192}}, {16384, {3072, 8193}}};
    for (const Size& size : sizes) {
        for (const std::int32_t l : size.lengths) {
            FftPlan plan(l, size.n);
            const std::int32_t half = l / 2;
            // A frame covers centre - half to centre - half + l - 1. For l = 512, centre 255
            // starts at -1 and 256 starts at 0, while centre 39743 ends at 39998, one short of the
            // last sample. Centres -l and last + l + 1 leave the frame with no samples at all.
            const std::int32_t last = static_cast<std::int32_t>(count) - 1;
            // Inside, overlapping either end, just touching either end, and outside.
            for (const std::int32_t centre : {20000, 0, half - 1, half, last, last - (l - half), -l, last + l + 1}) {
                for (const auto& [name, x] : signals) {
                    expectPlainBits(plan, x, centre, 0, size.n,
                                    name + " " + std::to_string(l) + "/" + std::to_string(size.n) + " centre " +
                                        std::to_string(centre));
                }
            }
        }
    }
}

TEST(Magnitudes, KeepThePlainTransformOnRandomFrames) {
    std::mt19937 rng(23);
    const std::vector<std::int16_t> x = randomSamples(50000, 29);
    for (const std::int32_t n : {16, 64, 512, 2048, 8192, 16384}) {
        // Lengths run from 1 to a quarter beyond the transform, up to 2560 for n = 2048, so some
        // windows may be cut off. Centres reach n beyond either end of the samples.
        std::uniform_int_distribution<std::int32_t> length(1, n + n / 4);
        std::uniform_int_distribution<std::int32_t> centre(-n, 50000 + n);
        for (int trial = 0; trial < 6; ++trial) {
            const std::int32_t l = length(rng);
            FftPlan plan(l, n);
            std::uniform_int_distribution<std::int32_t> bin(0, n);
            std::int32_t first = bin(rng);
            std::int32_t end = bin(rng);
            // Ordering the two random bins keeps the range valid; when they are equal, the
            // expected result has no magnitudes and the buffer is still compared.
            if (first > end) std::swap(first, end);
            expectPlainBits(plan, x, centre(rng), first, end,
                            "random " + std::to_string(l) + "/" + std::to_string(n));
        }
    }
}

TEST(Magnitudes, KeepThePlainTransformForUnusualWindows) {
    // Windows are plain data a caller may set. An all-zero window makes every
    // frame value a zero whose sign is the sample's, so every sign of zero in
    // the buffer shows; zeros among ones put -0 and +0 beside other values;
    // huge and non-finite values must keep the plain product's overflow and
    // NaN behaviour.
    const std::vector<std::int16_t> x = randomSamples(5000, 41);
    // The function maps a window index to the value stored there.
    struct Case { std::string name; std::function<double(std::size_t)> value; };
    const std::vector<Case> cases{
        {"all zeros", [](std::size_t) { return 0.0; }},
        {"zeros among ones", [](std::size_t i) { return i % 3 == 0 ? 0.0 : 1.0; }},
        {"negative zeros", [](std::size_t i) { return i % 2 ? -0.0 : 0.5; }},
        {"huge", [](std::size_t i) { return i % 5 == 0 ? 1e300 : 1.0; }},
        {"just below the overflow bound", [](std::size_t) { return 0x1p497; }},
        {"infinite", [](std::size_t i) { return i == 7 ? std::numeric_limits<double>::infinity() : 1.0; }},
        {"NaN", [](std::size_t i) { return i == 3 ? std::numeric_limits<double>::quiet_NaN() : 1.0; }}};
    for (const Case& c : cases) {
        // The shortest window has 8 points, so the special values at indices 3 and 7 are present
        // in each size. Around centre 2500 even 4097 samples lie within the 5000, so no part of a
        // window falls outside the signal.
        for (const auto& [l, n] : {std::pair{8, 16}, std::pair{9, 16}, std::pair{16, 16}, std::pair{257, 512},
                                  std::pair{512, 512}, std::pair{2048, 8192}, std::pair{4097, 8192}}) {
            FftPlan plan(l, n);
            // The window is replaced after construction, keeping its length; the other tables stay
            // those the constructor made.
            for (std::size_t i = 0; i < plan.window.size(); ++i) plan.window[i] = c.value(i);
            expectPlainBits(plan, x, 2500, 0, n, c.name + " " + std::to_string(l) + "/" + std::to_string(n));
        }
    }
}

} // namespace
} // namespace nuvra::engine1
