/*
 * Changes the sample rate of 16-bit audio by the ratio up / down, using a sinc low-pass filter
 * under a Kaiser window. resample reduces the ratio, builds the filter taps, convolves and then
 * rounds and clips back to 16 bits. beta selects the arithmetic as well as the window: exactly 8.0
 * runs in float with fused accumulation and lowers the level of loud results, while other values
 * run in double and simply clip. Results depend on rounding at each step, so changing a type or
 * the order of a sum can change output samples.
 */
#include "engine1/acoustic/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/errors.h"

namespace nuvra::engine1 {

namespace {

constexpr double kPeakScaledBeta = 8.0;  // selects the single-precision, peak-scaled path
constexpr int kTapPeriods = 10;        // half-width in periods of the lower cut-off
constexpr int kBesselTerms = 48;
constexpr double kBesselTolerance = 1e-18;

} // namespace

namespace detail {

std::vector<double> normalisedTaps(std::int64_t up, std::int64_t down, double beta) {
    const std::int64_t m = std::max(up, down);
    // The filter reaches K = k steps to each side: a ratio of 1 to 2 gives m = 2, k = 20 and 41
    // taps.
    const std::int64_t k = kTapPeriods * m;
    std::vector<double> h(static_cast<std::size_t>(2 * k + 1));
    const double md = static_cast<double>(m);
    const double kd = static_cast<double>(k);
    for (std::int64_t i = -k; i <= k; ++i) {
        // The limit of sin(x) / x at the centre, where the formula would divide 0 by 0.
        double s = 1.0;
        if (i != 0) {
            const double x = std::numbers::pi * static_cast<double>(i) / md;
            s = std::sin(x) / x;
        }
        const double r = static_cast<double>(i) / kd;
        // r stays within -1 and 1, so the root is never taken of a negative number. The usual
        // division by I0(beta) is not needed, because scaling the taps to a sum of 1 cancels any
        // constant factor.
        const double w = besselI0(beta * std::sqrt(1.0 - r * r));
        h[static_cast<std::size_t>(i + k)] = s * w;
    }
    double sum = 0.0;  // ascending i, as designed
    for (double v : h) sum += v;
    for (double& v : h) v = v / sum;
    return h;
}

} // namespace detail

namespace {

// Output j sums x[k] * taps[j * down + K - up * k] over ascending k.
template <class T, class Step>
[[gnu::always_inline]] inline std::vector<T> convolveWith(const std::vector<T>& x, const std::vector<T>& taps,
                                                          std::int64_t up, std::int64_t down, Step step) {
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const std::int64_t half = static_cast<std::int64_t>(taps.size() / 2);
    const std::int64_t length = detail::resampledLength(n, up, down);
    std::vector<T> y(static_cast<std::size_t>(length));
    for (std::int64_t j = 0; j < length; ++j) {
        // Positions are on a grid up times finer than the input: input k sits at up * k and output
        // j at j * down. Adding half turns the distance between them into a tap index.
        const std::int64_t centre = j * down + half;
        const std::int64_t low = centre - 2 * half;  // j * down - K
        // Rounds up to the first input within the filter's reach; samples before the start or past
        // the end count as zero. For up = 2, down = 3 (K = 30) and j = 20, centre is 90 and low
        // 30, so k runs from 15 to at most 45 and t from 60 down to 0.
        const std::int64_t first = low <= 0 ? 0 : (low + up - 1) / up;
        const std::int64_t last = std::min(n - 1, centre / up);
        T acc = 0;
        std::int64_t t = centre - up * first;
        for (std::int64_t k = first; k <= last; ++k, t -= up) acc = step(x[k], taps[t], acc);
        y[static_cast<std::size_t>(j)] = acc;
    }
    return y;
}

// acc = fma(x, tap, acc) per term. The result is the same with or without
// the instruction; where the processor has it, the loop uses it inline
// instead of calling the library.
std::vector<float> convolveFusedPortable(const std::vector<float>& x, const std::vector<float>& taps,
                                         std::int64_t up, std::int64_t down) {
    return convolveWith(x, taps, up, down, [](float s, float t, float acc) { return std::fma(s, t, acc); });
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// convolveWith is forced inline so that its loop is compiled for this target. Call this only after
// the CPU check, since a processor without the instruction cannot execute it.
__attribute__((target("fma"))) std::vector<float> convolveFusedInstruction(const std::vector<float>& x,
                                                                           const std::vector<float>& taps,
                                                                           std::int64_t up, std::int64_t down) {
    return convolveWith(x, taps, up, down, [](float s, float t, float acc) { return std::fma(s, t, acc); });
}

std::vector<float> convolveFused(const std::vector<float>& x, const std::vector<float>& taps, std::int64_t up,
                                 std::int64_t down) {
    // Queried once and kept, as the answer cannot change while the process runs.
    static const bool hasFma = __builtin_cpu_supports("fma");
    return hasFma ? convolveFusedInstruction(x, taps, up, down) : convolveFusedPortable(x, taps, up, down);
}
#else
std::vector<float> convolveFused(const std::vector<float>& x, const std::vector<float>& taps, std::int64_t up,
                                 std::int64_t down) {
    return convolveFusedPortable(x, taps, up, down);
}
#endif

// Must run before the ratio is reduced: later steps divide by both terms, so neither may be zero
// or negative.
void checkTerm(std::int32_t term) {
    if (term < 1 || term > kMaxRatioTerm) throw Error("resample ratio");
}

// Clamps first because converting an out-of-range double to an integer is undefined. NaN would
// pass through the clamp, so callers must rule it out.
std::int16_t clampRounded(double r) {
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

} // namespace

namespace detail {

// Binary method using shifts and subtraction, for non-negative inputs. For 12 and 18 one shared
// factor of 2 is set aside, leaving 6 and 9; a becomes 3, b goes 9, 6, 3, 0, and 3 shifted back by
// one gives 6.
std::int64_t steinGcd(std::int64_t a, std::int64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0) a >>= 1;
    do {
        while ((b & 1) == 0) b >>= 1;
        if (a > b) std::swap(a, b);
        b -= a;
    } while (b != 0);
    return a << shift;
}

// Sums the power series of the modified Bessel function I0, deriving each term from the previous
// one. For x = 2 the terms are 1, 1, 0.25 and about 0.028. It stops once a term is negligible or
// the term limit is reached.
double besselI0(double x) {
    const double v = x * x;
    double sum = 1.0;
    double t = 1.0;
    for (int m = 1; m <= kBesselTerms; ++m) {
        t = t * v / (4.0 * m * m);
        sum += t;
        if (t < kBesselTolerance) break;
    }
    return sum;
}

std::vector<double> kaiserTaps(std::int64_t up, std::int64_t down, double beta) {
    std::vector<double> taps = detail::normalisedTaps(up, down, beta);
    const double u = static_cast<double>(up);
    // Only about one tap in up meets an input sample, so taps summing to 1 would lower the level
    // by that factor. Multiplying by up restores it.
    for (double& t : taps) t = t * u;
    return taps;
}

std::int64_t resampledLength(std::int64_t n, std::int64_t up, std::int64_t down) {
    // Division rounded up, so a partial last step still yields a sample: 5 samples at 2 / 3 give
    // 12 / 3 = 4. The sum needs non-negative n.
    return (n * up + down - 1) / down;
}

std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& taps,
                             std::int64_t up, std::int64_t down) {
    return convolveWith(x, taps, up, down,
                        [](double s, double t, double acc) { return acc + s * t; });
}

} // namespace detail

std::vector<std::int16_t> toPcm16(const std::vector<double>& values, double scale) {
    std::vector<std::int16_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) throw Error("nonfinite audio");
        // Rounds before clipping, with ties to even in the default rounding mode: 2.5 becomes 2,
        // and 40000 becomes 32767.
        out[i] = clampRounded(std::rint(v * scale));
    }
    return out;
}

std::vector<std::int16_t> resample(const std::vector<std::int16_t>& pcm, std::int32_t up,
                                   std::int32_t down, double beta) {
    checkTerm(up);
    checkTerm(down);
    const std::int64_t g = detail::steinGcd(up, down);
    const std::int64_t u = up / g;
    const std::int64_t d = down / g;

    if (!(beta == kPeakScaledBeta)) {  // NaN takes this path too
        std::vector<double> x(pcm.begin(), pcm.end());
        // After reduction the terms are equal only when both are 1, so the samples come back
        // unchanged without filtering.
        if (u == d) return toPcm16(x, 1.0);
        return toPcm16(detail::convolve(x, detail::kaiserTaps(u, d, beta), u, d), 1.0);
    }

    // Single precision: float taps, fused accumulation, then peak scaling.
    std::vector<float> x(pcm.begin(), pcm.end());
    std::vector<float> y;
    if (u == d) {
        y = std::move(x);
    } else {
        const std::vector<double> h = detail::normalisedTaps(u, d, kPeakScaledBeta);
        std::vector<float> taps(h.size());
        const float uf = static_cast<float>(u);
        // Each tap is narrowed to float before the multiplication, whereas kaiserTaps multiplies
        // in double; the two orders can round differently.
        for (std::size_t i = 0; i < h.size(); ++i) taps[i] = static_cast<float>(h[i]) * uf;
        y = convolveFused(x, taps, u, d);
    }
    // Starting at full scale keeps the factor at 1 or below, so quiet audio is never raised. A
    // peak of 65534 halves every sample. This also applies without a rate change: a single -32768
    // makes the peak 32768 and comes out as -32767.
    float peak = 32767.0f;
    for (float v : y) {
        const float a = std::fabs(v);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    const float scale = 32767.0f / peak;
    std::vector<std::int16_t> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Tests the unscaled sample: NaN is skipped by the peak search, and an infinite peak would
        // turn the scale into 0 and silence the finite samples.
        if (!std::isfinite(y[i])) throw Error("nonfinite audio");
        const float r = std::rint(y[i] * scale);
        out[i] = static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
    }
    return out;
}

} // namespace nuvra::engine1
