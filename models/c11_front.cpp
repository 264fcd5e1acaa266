#include "models/c11_front.h"

#include "models/c11_front_detail.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuvra {
namespace {

constexpr std::array<int, kC11FftSizes> kFftSizes{4096, 1024, 512};
constexpr std::array<double, kC11Harmonics> kHarmonics{0.5, 1, 2, 3, 4, 5, 6, 7};
constexpr double kSampleRate = 22050.0;
constexpr double kHalfWidthRatio = 0.019440643702144822; // 2^(1/36) - 1
constexpr double kFloor = 1e-4;

// h[0..20] of the symmetric 41-tap half-band filter; the tiny even taps are
// part of the filter, not zeros, and are used as they stand.
constexpr std::array<float, 21> kHalfBand{
    0.50025874f,    0.31670034f,     1.9069297e-17f, -0.1009302f,    -1.7820207e-17f,
    0.055288285f,   1.58846e-17f,    -0.03434018f,   -1.3459678e-17f, 0.02202312f,
    1.0781132e-17f, -0.013989973f,   -8.091013e-18f, 0.008556559f,   5.606451e-18f,
    -0.0048948345f, -3.4941453e-18f, 0.0025089667f,  1.8542999e-18f, -0.0010514588f,
    -7.158971e-19f};
constexpr int kHalfTaps = 20;

// Centre frequency of pitch bin g for harmonic multiplier H; this order of
// operations fixes the filter edges.
double binFrequency(int g, double harmonic) {
    double e = (double(g % 3 - 1) / 3.0 + double(g / 3 + 21) + double(-69)) / 12.0;
    return std::pow(2.0, e) * 440.0 * harmonic;
}

FrontFilter buildFilter(int n, double f) {
    FrontFilter filter;
    const int bins = n / 2 + 1;
    const double binWidth = kSampleRate / n;
    const double hw = std::max(binWidth, kHalfWidthRatio * f);
    std::vector<double> u(static_cast<std::size_t>(bins));
    double sum = 0.0;
    for (int i = 0; i < bins; ++i) {
        double freq = double(i) * kSampleRate / n;
        u[std::size_t(i)] = std::max(0.0, 1.0 - std::fabs(freq - f) / hw);
        sum += u[std::size_t(i)];
    }
    if (f >= 11025.0 - binWidth || sum <= 0.0) return filter;
    int first = 0;
    while (!(u[std::size_t(first)] > 0.0)) ++first;
    int last = bins - 1;
    while (!(u[std::size_t(last)] > 0.0)) --last;
    const double norm = std::max(sum, 1e-12);
    filter.firstBin = first;
    for (int i = first; i <= last; ++i)
        filter.weights.push_back(double(float(u[std::size_t(i)] / norm)));
    return filter;
}

FrontTable buildTable(int n) {
    FrontTable t;
    t.fftSize = n;
    t.window.resize(std::size_t(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // 0.5 - cos * 0.5, not 0.5 * (1 - cos): the rounding is part of the window.
        t.window[std::size_t(i)] = 0.5 - std::cos(2.0 * std::numbers::pi * double(i) / n) * 0.5;
        sum += t.window[std::size_t(i)];
    }
    t.scale = 2.0 / sum;
    t.twiddles.resize(std::size_t(n / 2));
    for (int j = 0; j < n / 2; ++j) {
        double angle = double(j) * (-2.0 * std::numbers::pi) / n;
        t.twiddles[std::size_t(j)] = {std::cos(angle), std::sin(angle)};
    }
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    t.bitReverse.resize(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        t.bitReverse[std::size_t(i)] = r;
    }
    t.filters.reserve(std::size_t(kC11Harmonics) * kC11Bins);
    for (int h = 0; h < kC11Harmonics; ++h)
        for (int g = 0; g < kC11Bins; ++g)
            t.filters.push_back(buildFilter(n, binFrequency(g, kHarmonics[std::size_t(h)])));
    return t;
}

// --- Per-window computation ---------------------------------------------------
//
// Frames are processed four at a time: each point of the transform holds one
// 4-lane vector, lane f for frame t0 + f, so every butterfly, magnitude and
// filter weight is applied to four frames in one vector operation. Each lane
// sees exactly the operations of the radix-2 transform the tables describe,
// with the same operands, so the doubles are those of a frame-at-a-time
// transform: butterflies are only regrouped (two stages per pass, held in
// registers), and a product or sum with an operand known to be 0 or 1 is
// left out where that gives the same value (up to the sign of a zero, which
// no magnitude sees).
constexpr int kBlock = 4;
typedef double V4 __attribute__((vector_size(kBlock * sizeof(double))));
typedef std::int64_t M4 __attribute__((vector_size(kBlock * sizeof(double))));
typedef std::uint64_t U4 __attribute__((vector_size(kBlock * sizeof(double))));
// Filters (and their logs) go kRun bins at a time, so that each step has
// that many independent sums in flight.
constexpr int kRun = 8;
// Stages up to this span run on one L1-sized piece at a time.
constexpr int kLocalSpan = 256;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
// Wider vectors where the CPU has them; no fused multiply-add either way.
#define NUVRA_FRONT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NUVRA_FRONT_CLONES
#endif

// Without AVX the compiler gives V4 only 16-byte alignment; the wrapper
// keeps the buffers aligned for the AVX code.
struct alignas(32) Lanes {
    V4 v;
};

struct Buffers {
    std::vector<Lanes> re, im, mag;
};

// Vectors go by reference: by value their calling convention would depend
// on whether AVX is enabled.
[[gnu::always_inline]] inline void select(V4& out, const M4& mask, const V4& a, const V4& b) {
    out = (V4)((mask & (M4)a) | (~mask & (M4)b));
}

[[gnu::always_inline]] inline void vsqrt(V4& x) {
#if defined(__SSE2__)
    // std::sqrt keeps an errno path that stops the compiler vectorising it.
    typedef double V2 __attribute__((vector_size(2 * sizeof(double))));
    const V2 lo = (V2)_mm_sqrt_pd((__m128d)V2{x[0], x[1]});
    const V2 hi = (V2)_mm_sqrt_pd((__m128d)V2{x[2], x[3]});
    x = V4{lo[0], lo[1], hi[0], hi[1]};
#else
    for (int f = 0; f < kBlock; ++f) x[f] = std::sqrt(x[f]);
#endif
}

// Windowed frames t0..t0+3 in bit-reversed order, with the first two stages
// of butterflies done on the way. Point i holds sample k = bitReverse[i] of
// each frame, as (sample * 2^-15) * w[k]: the scaling is exact and the window
// product rounds once. The inputs are real, so in these stages every
// imaginary operand is 0: span 2 uses the twiddle (1, -0) and leaves sums and
// differences; in span 4 the second butterfly's product v * w reduces to
// (vr wr, vr wi).
NUVRA_FRONT_CLONES
void loadFrames(const FrontTable& table, const std::int16_t* window, int t0, Buffers& buf) {
    const int n = table.fftSize;
    const long long first = (long long)kC11Hop * t0 - n / 2;
    const bool inside = first >= 0 && t0 + kBlock <= kC11Frames &&
                        first + (long long)kC11Hop * (kBlock - 1) + n <= (long long)kC11WindowSamples;
    const double wr = table.twiddles[std::size_t(n / 4)].real();
    const double wi = table.twiddles[std::size_t(n / 4)].imag();
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    for (int i = 0; i < n; i += 4) {
        V4 x[4];
        for (int q = 0; q < 4; ++q) {
            const int k = table.bitReverse[std::size_t(i + q)];
            V4 s;
            if (inside) {
                const std::int16_t* p = window + first + k;
                s = V4{double(p[0]), double(p[kC11Hop]), double(p[2 * kC11Hop]), double(p[3 * kC11Hop])};
            } else {
                for (int f = 0; f < kBlock; ++f) {
                    const long long idx = first + (long long)kC11Hop * f + k;
                    const bool present = t0 + f < kC11Frames && idx >= 0 && idx < (long long)kC11WindowSamples;
                    s[f] = present ? double(window[idx]) : 0.0;
                }
            }
            x[q] = (s * 0x1p-15) * table.window[std::size_t(k)];
        }
        const V4 a0 = x[0] + x[1], a1 = x[0] - x[1];
        const V4 a2 = x[2] + x[3], a3 = x[2] - x[3];
        const V4 tr = a3 * wr, ti = a3 * wi;
        re[i].v = a0 + a2;
        re[i + 2].v = a0 - a2;
        re[i + 1].v = a1 + tr;
        re[i + 3].v = a1 - tr;
        im[i].v = V4{};
        im[i + 2].v = V4{};
        im[i + 1].v = ti;
        im[i + 3].v = -ti;
    }
}

// The complex product v * w = (vr wr - vi wi, vr wi + vi wr) as the standard
// library forms it.
[[gnu::always_inline]] inline void times(const V4& vr, const V4& vi, double wr, double wi, V4& tr, V4& ti) {
    tr = vr * wr - vi * wi;
    ti = vr * wi + vi * wr;
}

// Spans `span` and 2 * span over points [begin, end) in one pass: each group
// of four points goes through its two butterflies of the first span and then
// its two of the second, as the radix-2 stages would combine them. When
// 2 * span is the transform size only bins 0..n/2 are kept.
NUVRA_FRONT_CLONES
void twoStages(const FrontTable& table, int span, int begin, int end, Buffers& buf) {
    const int n = table.fftSize;
    const int half = span / 2;
    const int stride1 = n / span, stride2 = stride1 / 2;
    const bool last = 2 * span == n;
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    const std::complex<double>* tw = table.twiddles.data();
    for (int start = begin; start < end; start += 2 * span) {
        for (int j = 0; j < half; ++j) {
            const std::complex<double> w1 = tw[std::size_t(j) * std::size_t(stride1)];
            const std::complex<double> w2 = tw[std::size_t(j) * std::size_t(stride2)];
            const std::complex<double> w3 = tw[std::size_t(j + half) * std::size_t(stride2)];
            const std::size_t a = std::size_t(start + j), b = a + std::size_t(half);
            const std::size_t c = a + std::size_t(span), d = c + std::size_t(half);
            V4 tr, ti;
            // First span: (a, b) and (c, d) with w1.
            times(re[b].v, im[b].v, w1.real(), w1.imag(), tr, ti);
            const V4 ar = re[a].v + tr, ai = im[a].v + ti;
            const V4 br = re[a].v - tr, bi = im[a].v - ti;
            times(re[d].v, im[d].v, w1.real(), w1.imag(), tr, ti);
            const V4 cr = re[c].v + tr, ci = im[c].v + ti;
            const V4 dr = re[c].v - tr, di = im[c].v - ti;
            // Second span: (a, c) with w2 and (b, d) with w3.
            times(cr, ci, w2.real(), w2.imag(), tr, ti);
            re[a].v = ar + tr;
            im[a].v = ai + ti;
            if (!last || j == 0) {
                re[c].v = ar - tr;
                im[c].v = ai - ti;
            }
            times(dr, di, w3.real(), w3.imag(), tr, ti);
            re[b].v = br + tr;
            im[b].v = bi + ti;
            if (!last) {
                re[d].v = br - tr;
                im[d].v = bi - ti;
            }
        }
    }
}

// One radix-2 stage of span n, the last: only bins 0..n/2 are kept.
NUVRA_FRONT_CLONES
void lastStage(const FrontTable& table, Buffers& buf) {
    const int n = table.fftSize;
    const int half = n / 2;
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    const std::complex<double>* tw = table.twiddles.data();
    for (int j = 0; j < half; ++j) {
        const std::size_t u = std::size_t(j), v = u + std::size_t(half);
        V4 tr, ti;
        times(re[v].v, im[v].v, tw[u].real(), tw[u].imag(), tr, ti);
        const V4 ur = re[u].v, ui = im[u].v;
        re[u].v = ur + tr;
        im[u].v = ui + ti;
        if (j == 0) {
            re[v].v = ur - tr;
            im[v].v = ui - ti;
        }
    }
}

// Radix-2 decimation in time on frames loaded by loadFrames (spans 2 and 4
// done); the remaining spans go two at a time.
void transform(const FrontTable& table, Buffers& buf) {
    const int n = table.fftSize;
    const int local = std::min(kLocalSpan, n);
    int span = 8;
    for (int piece = 0; piece < n; piece += local)
        for (span = 8; 2 * span <= local; span *= 4) twoStages(table, span, piece, piece + local, buf);
    for (; 2 * span <= n; span *= 4) twoStages(table, span, 0, n, buf);
    if (span == n) lastStage(table, buf);
}

// |X| * scale as sqrt(re^2 + im^2) * scale, not hypot: the two differ by at
// most two units in the last place, which storeLogs's slack covers.
NUVRA_FRONT_CLONES
void magnitudes(const FrontTable& table, Buffers& buf) {
    const std::size_t count = std::size_t(table.fftSize / 2 + 1);
    const double scale = table.scale;
    for (std::size_t i = 0; i < count; ++i) {
        const V4 r = buf.re[i].v, m = buf.im[i].v;
        V4 h = r * r + m * m;
        vsqrt(h);
        buf.mag[i].v = h * scale;
    }
}

// ln v for positive normal v, to within 1e-14: v = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with s = (m - 1) / (m + 1) by its
// series up to s^17 (|s| <= 0.1716, so the rest is below 3e-16; Estrin's
// scheme, for a short dependency chain), and e ln 2 in two parts.
[[gnu::always_inline]] inline void vlog(const V4& v, V4& out) {
    const U4 bits = (U4)v;
    // Offsetting by the bits of sqrt(1/2) puts m in [sqrt(1/2), sqrt(2)).
    // Logical shifts only: a 64-bit arithmetic shift has no vector
    // instruction before AVX-512.
    constexpr std::uint64_t kLow = 0x3fe6a09e667f3bcdULL;
    const U4 eb = (bits - kLow + (std::uint64_t(1023) << 52)) >> 52; // e + 1023
    const V4 m = (V4)(bits - ((eb - 1023) << 52));
    const V4 s = (m - 1.0) / (m + 1.0);
    const V4 z = s * s;
    const V4 z2 = z * z;
    const V4 z4 = z2 * z2;
    const V4 p01 = 2.0 + z * (2.0 / 3);
    const V4 p23 = 2.0 / 5 + z * (2.0 / 7);
    const V4 p45 = 2.0 / 9 + z * (2.0 / 11);
    const V4 p67 = 2.0 / 13 + z * (2.0 / 15);
    const V4 p = (p01 + z2 * p23) + z4 * ((p45 + z2 * p67) + z4 * (2.0 / 17));
    // e + 2^52 + 2^51 in the bits of a double, then the offset taken off: exact.
    const V4 ed = (V4)((M4)eb + (0x4338000000000000LL - 1023)) - 0x1.8p52;
    constexpr double ln2Hi = 0x1.62e42fefa3800p-1; // low bits zero: ed * ln2Hi is exact
    constexpr double ln2Lo = 0x1.ef35793c76730p-45;
    out = ed * ln2Hi + (s * p + ed * ln2Lo);
}

// The value of one output as the plain computation gives it: libm's hypot,
// the filter sum in bin order, std::log and the division by 2.5.
float plainValue(const FrontTable& table, const FrontFilter& filter, const Buffers& buf, int lane) {
    double sum = 0.0;
    for (std::size_t k = 0; k < filter.weights.size(); ++k) {
        const std::size_t b = std::size_t(filter.firstBin) + k;
        sum += std::hypot(buf.re[b].v[lane], buf.im[b].v[lane]) * table.scale * filter.weights[k];
    }
    const double v = filter.weights.empty() ? kFloor : sum + kFloor;
    return float((std::log(v) + 4.6) / 2.5);
}

// Output values of bins g0..g0+kRun-1 of one harmonic for the four frames of
// the block, written to rows t0..t0+frames-1 of channel c.
//
// The values come from sqrt magnitudes, vlog and the product
// with 0.4; a lane is kept only when every double within kLogSlack of its
// value rounds to the same float, and the others (about one in 10^5) are
// computed the plain way. Against the plain double the value is off by far
// less than kLogSlack: magnitudes within 2 ulp give filter sums within
// 2e-14 relative (at most 78 weights, all terms positive), so logs within
// 2e-14; vlog and std::log are each within 1e-14 of ln; the additions
// of the floor and of 4.6 and the scaling by 0.4 or 1 / 2.5 add a few ulp.
constexpr double kLogSlack = 1e-13;

NUVRA_FRONT_CLONES
void filterRun(const FrontTable& table, int h, int g0, int c, int t0, int frames, const Buffers& buf, float* out) {
    const FrontFilter* filters = &table.filters[std::size_t(h) * kC11Bins + std::size_t(g0)];
    const Lanes* mag = buf.mag.data();
    // Summed in bin order from zero, each filter in its own sum.
    V4 acc[kRun] = {};
    std::size_t common = filters[0].weights.size();
    for (int q = 1; q < kRun; ++q) common = std::min(common, filters[q].weights.size());
    for (std::size_t k = 0; k < common; ++k)
        for (int q = 0; q < kRun; ++q)
            acc[q] += mag[std::size_t(filters[q].firstBin) + k].v * filters[q].weights[k];
    for (int q = 0; q < kRun; ++q)
        for (std::size_t k = common; k < filters[q].weights.size(); ++k)
            acc[q] += mag[std::size_t(filters[q].firstBin) + k].v * filters[q].weights[k];

    typedef float F4 __attribute__((vector_size(kBlock * sizeof(float))));
    typedef std::int32_t I4 __attribute__((vector_size(kBlock * sizeof(float))));
    F4 values[kRun];
    I4 sure = I4{} - 1;
    I4 lanes[kRun];
    for (int q = 0; q < kRun; ++q) {
        // The floor added last; an empty filter's sum is 0 and gives it alone.
        V4 l;
        vlog(acc[q] + kFloor, l);
        const V4 d = (l + 4.6) * 0.4;
        values[q] = __builtin_convertvector(d - kLogSlack, F4);
        lanes[q] = values[q] == __builtin_convertvector(d + kLogSlack, F4);
        sure &= lanes[q];
    }
    if ((sure[0] & sure[1] & sure[2] & sure[3]) == 0)
        for (int q = 0; q < kRun; ++q)
            for (int f = 0; f < kBlock; ++f)
                if (!lanes[q][f]) values[q][f] = plainValue(table, filters[q], buf, f);

    // Lanes are frames; the rows want bins side by side.
    for (int half = 0; half < kRun; half += 4) {
        const F4* r = values + half;
        const F4 a = __builtin_shuffle(r[0], r[1], I4{0, 4, 1, 5});
        const F4 b = __builtin_shuffle(r[0], r[1], I4{2, 6, 3, 7});
        const F4 e = __builtin_shuffle(r[2], r[3], I4{0, 4, 1, 5});
        const F4 g = __builtin_shuffle(r[2], r[3], I4{2, 6, 3, 7});
        const F4 rows[kBlock] = {__builtin_shuffle(a, e, I4{0, 1, 4, 5}), __builtin_shuffle(a, e, I4{2, 3, 6, 7}),
                                 __builtin_shuffle(b, g, I4{0, 1, 4, 5}), __builtin_shuffle(b, g, I4{2, 3, 6, 7})};
        for (int f = 0; f < frames; ++f)
            std::memcpy(out + c11FeatureIndex(c, t0 + f, g0 + half), &rows[f], sizeof(F4));
    }
}

// Every harmonic and bin of the four frames t0..t0+3 of one transform size.
void frameBlock(const FrontTable& table, int s, const std::int16_t* window, int t0, Buffers& buf, float* out) {
    loadFrames(table, window, t0, buf);
    transform(table, buf);
    magnitudes(table, buf);
    const int frames = std::min(kBlock, kC11Frames - t0);
    for (int h = 0; h < kC11Harmonics; ++h)
        for (int g0 = 0; g0 < kC11Bins; g0 += kRun) filterRun(table, h, g0, 8 * s + h, t0, frames, buf, out);
}

} // namespace

namespace detail {
double frontLog(double v) {
    V4 x;
    vlog(V4{} + v, x);
    return x[0];
}
} // namespace detail

namespace {

void fillFlux(int s, float* out) {
    const int c = 8 * s + 1;
    const int flux = 24 + s;
    for (int g = 0; g < kC11Bins; ++g)
        out[c11FeatureIndex(flux, 0, g)] = std::max(0.0f, out[c11FeatureIndex(c, 0, g)]);
    for (int t = 1; t < kC11Frames; ++t) {
        const float* now = out + c11FeatureIndex(c, t, 0);
        const float* before = out + c11FeatureIndex(c, t - 1, 0);
        float* dst = out + c11FeatureIndex(flux, t, 0);
        for (int g = 0; g < kC11Bins; ++g) dst[g] = std::max(0.0f, now[g] - before[g]);
    }
}

// The decimation loop runs between the mode switches; the barriers keep the
// compiler from moving its loads and stores across them.
[[gnu::noinline]] void decimate(const float* x, std::size_t n, std::int16_t* y, std::size_t outCount) {
    asm volatile("" ::: "memory");
    for (std::size_t i = 0; i < outCount; ++i) {
        float acc = 0.0f;
        const long long base = 2 * (long long)i - kHalfTaps;
        for (int m = 0; m <= 2 * kHalfTaps; ++m) {
            const long long idx = base + m;
            if (idx < 0 || idx >= (long long)n) continue;
            acc += kHalfBand[std::size_t(std::abs(m - kHalfTaps))] * x[idx];
        }
        const float v = 32768.0f * acc;
        std::int16_t out = 0;
        if (!std::isnan(v)) {
            const float r = std::nearbyint(v);
            out = std::int16_t(std::clamp(r, -32768.0f, 32767.0f));
        }
        y[i] = out;
    }
    asm volatile("" ::: "memory");
}

std::once_flag tablesOnce;
const std::vector<FrontTable>* tables = nullptr; // built once, never freed

} // namespace

std::vector<float> c11Mono(const float* left, const float* right, std::size_t n) {
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) mono[i] = (left[i] + right[i]) * 0.5f;
    return mono;
}

std::vector<std::int16_t> c11Pcm(const float* samples, std::size_t n) {
    const std::size_t count = (n + 1) / 2;
    std::vector<std::int16_t> out(count);
    if (count == 0) return out;
    const int saved = std::fegetround();
    if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    decimate(samples, n, out.data(), count);
    if (saved != FE_TONEAREST) std::fesetround(saved);
    return out;
}

std::vector<FrontTable> buildFrontTables() {
    std::vector<FrontTable> result;
    for (int n : kFftSizes) result.push_back(buildTable(n));
    return result;
}

const std::vector<FrontTable>& frontTables() {
    std::call_once(tablesOnce, [] { tables = new std::vector<FrontTable>(buildFrontTables()); });
    return *tables;
}

void c11Front(const std::int16_t* window, float* out) {
    const std::vector<FrontTable>& all = frontTables();
    Buffers buf;
    for (int s = 0; s < kC11FftSizes; ++s) {
        const FrontTable& table = all[std::size_t(s)];
        const std::size_t n = std::size_t(table.fftSize);
        buf.re.assign(n, Lanes{});
        buf.im.assign(n, Lanes{});
        buf.mag.assign(n / 2 + 1, Lanes{});
        for (int t0 = 0; t0 < kC11Frames; t0 += kBlock) frameBlock(table, s, window, t0, buf, out);
        fillFlux(s, out);
    }
}

void c11Front(const std::int16_t* window, std::vector<float>& out) {
    out.resize(kC11FeatureValues);
    c11Front(window, out.data());
}

std::vector<float> c11Front(const std::int16_t* window) {
    std::vector<float> out(kC11FeatureValues);
    c11Front(window, out.data());
    return out;
}

} // namespace nuvra
