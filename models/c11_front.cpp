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
// transform; only independent butterflies are reordered.
constexpr int kBlock = 4;
typedef double V4 __attribute__((vector_size(kBlock * sizeof(double))));
typedef std::int64_t M4 __attribute__((vector_size(kBlock * sizeof(double))));
// The filterbank runs over kGroup frames (kSub vectors) at a time, so each
// weight feeds several independent sums.
constexpr int kSub = 4;
constexpr int kGroup = kSub * kBlock;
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
    std::vector<double> values = std::vector<double>(std::size_t(kGroup) * kC11Bins);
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

// Windowed frames t0..t0+3 in bit-reversed order: point i holds sample k =
// bitReverse[i] of each frame, as (sample * 2^-15) * w[k]; the scaling is
// exact and the window product rounds once.
NUVRA_FRONT_CLONES
void loadFrames(const FrontTable& table, const std::int16_t* window, int t0, Buffers& buf) {
    const int n = table.fftSize;
    const long long first = (long long)kC11Hop * t0 - n / 2;
    const bool inside = first >= 0 && t0 + kBlock <= kC11Frames &&
                        first + (long long)kC11Hop * (kBlock - 1) + n <= (long long)kC11WindowSamples;
    if (inside) {
        const std::int16_t* p = window + first;
        for (int i = 0; i < n; ++i) {
            const int k = table.bitReverse[std::size_t(i)];
            const V4 x{double(p[k]), double(p[k + kC11Hop]), double(p[k + 2 * kC11Hop]),
                       double(p[k + 3 * kC11Hop])};
            buf.re[std::size_t(i)].v = (x * 0x1p-15) * table.window[std::size_t(k)];
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        const int k = table.bitReverse[std::size_t(i)];
        double lane[kBlock];
        for (int f = 0; f < kBlock; ++f) {
            const long long idx = first + (long long)kC11Hop * f + k;
            const bool present = t0 + f < kC11Frames && idx >= 0 && idx < (long long)kC11WindowSamples;
            lane[f] = present ? double(window[idx]) : 0.0;
        }
        const V4 x{lane[0], lane[1], lane[2], lane[3]};
        buf.re[std::size_t(i)].v = (x * 0x1p-15) * table.window[std::size_t(k)];
    }
}

// One pass of butterflies of one span over points [begin, end). The complex
// product v * w = (vr wr - vi wi, vr wi + vi wr) is written out as the
// standard library forms it. In the last pass only bins 0..n/2 are kept.
NUVRA_FRONT_CLONES
void butterflies(const FrontTable& table, int span, int begin, int end, Buffers& buf) {
    const int n = table.fftSize;
    const int half = span / 2;
    const int stride = n / span;
    const bool last = span == n;
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    const std::complex<double>* tw = table.twiddles.data();
    for (int start = begin; start < end; start += span) {
        for (int j = 0; j < half; ++j) {
            const double wr = tw[std::size_t(j) * std::size_t(stride)].real();
            const double wi = tw[std::size_t(j) * std::size_t(stride)].imag();
            const std::size_t u = std::size_t(start + j), v = u + std::size_t(half);
            const V4 vr = re[v].v, vi = im[v].v;
            const V4 tr = vr * wr - vi * wi;
            const V4 ti = vr * wi + vi * wr;
            const V4 ar = re[u].v, ai = im[u].v;
            re[u].v = ar + tr;
            im[u].v = ai + ti;
            if (last && j != 0) continue;
            re[v].v = ar - tr;
            im[v].v = ai - ti;
        }
    }
}

// Radix-2 decimation in time on data already in bit-reversed order.
NUVRA_FRONT_CLONES
void transform(const FrontTable& table, Buffers& buf) {
    const int n = table.fftSize;
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    // Span 2 has the twiddle 1 and real inputs: the sums are exact as
    // written and the imaginary parts stay zero.
    for (int p = 0; p < n; p += 2) {
        const V4 a = re[p].v, b = re[p + 1].v;
        re[p].v = a + b;
        re[p + 1].v = a - b;
        im[p].v = V4{};
        im[p + 1].v = V4{};
    }
    const int local = std::min(kLocalSpan, n);
    for (int piece = 0; piece < n; piece += local)
        for (int span = 4; span <= local; span *= 2) butterflies(table, span, piece, piece + local, buf);
    for (int span = 2 * local; span <= n; span *= 2) butterflies(table, span, 0, n, buf);
}

// hypot(re, im) lane by lane: the square root of the sum of squares and
// one correction step (Borges, "An improved algorithm for hypot(a, b)", the
// form without fused multiply-add), which gives libm's hypot bit for bit in
// the range where no scaling is needed. The few lanes outside it (the real
// DC and Nyquist bins, zeros, extreme ratios) take std::hypot.
[[gnu::always_inline]] inline void vhypot(const V4& re, const V4& im, V4& out) {
    const M4 noSign = M4{} + 0x7fffffffffffffffLL;
    const V4 x = (V4)((M4)re & noSign);
    const V4 y = (V4)((M4)im & noSign);
    const M4 swap = x < y;
    V4 ax, ay;
    select(ax, swap, y, x);
    select(ay, swap, x, y);
    V4 h = ax * ax + ay * ay;
    vsqrt(h);
    const M4 near = h <= 2.0 * ay;
    V4 delta, t1, t2;
    select(delta, near, ay, ax);
    delta = h - delta;
    select(t1, near, ax * (2.0 * delta - ax), 2.0 * delta * (ax - 2.0 * ay));
    select(t2, near, (delta - 2.0 * (ax - ay)) * delta, (4.0 * delta - ay) * ay + delta * delta);
    h -= (t1 + t2) / (2.0 * h);
    const M4 inRange = (ax <= 0x1p511) & (ay >= 0x1p-511) & (ay > ax * 0x1p-54);
    if ((inRange[0] & inRange[1] & inRange[2] & inRange[3]) == 0)
        for (int f = 0; f < kBlock; ++f)
            if (!inRange[f]) h[f] = std::hypot(re[f], im[f]);
    out = h;
}

NUVRA_FRONT_CLONES
void magnitudes(const FrontTable& table, int sub, Buffers& buf) {
    const std::size_t count = std::size_t(table.fftSize / 2 + 1);
    const double scale = table.scale;
    for (std::size_t i = 0; i < count; ++i) {
        V4 h;
        vhypot(buf.re[i].v, buf.im[i].v, h);
        buf.mag[i * kSub + std::size_t(sub)].v = h * scale;
    }
}

// Filter sums of one harmonic over a group of frames, stored frame-major
// (as the output rows are) so that the logs run over whole rows.
NUVRA_FRONT_CLONES
void filterSums(const FrontTable& table, int h, const Buffers& buf, double* sums) {
    for (int g = 0; g < kC11Bins; ++g) {
        const FrontFilter& filter = table.filters[std::size_t(h) * kC11Bins + std::size_t(g)];
        if (filter.weights.empty()) {
            for (int f = 0; f < kGroup; ++f) sums[f * kC11Bins + g] = kFloor;
            continue;
        }
        // Summed in bin order from zero, the floor added last.
        V4 acc[kSub] = {};
        const Lanes* m = &buf.mag[std::size_t(filter.firstBin) * kSub];
        for (double w : filter.weights) {
            for (int q = 0; q < kSub; ++q) acc[q] += m[q].v * w;
            m += kSub;
        }
        for (int f = 0; f < kGroup; ++f) sums[f * kC11Bins + g] = acc[f / kBlock][f % kBlock] + kFloor;
    }
}

// ln v for positive normal v, to within a few units in the last place:
// v = 2^e m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m - 1) / (m + 1))
// by its series (Estrin's scheme, for a short dependency chain), and
// e ln 2 in two parts.
[[gnu::always_inline]] inline void vlog(V4& v) {
    const M4 bits = (M4)v;
    M4 e = (bits >> 52) - 1023;
    V4 m = (V4)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
    const M4 high = m > 1.4142135623730951;
    select(m, high, m * 0.5, m);
    e -= high; // high is -1 where set
    const V4 s = (m - 1.0) / (m + 1.0);
    const V4 z = s * s;
    const V4 z2 = z * z;
    const V4 z4 = z2 * z2;
    const V4 z8 = z4 * z4;
    const V4 p01 = 2.0 + z * (2.0 / 3);
    const V4 p23 = 2.0 / 5 + z * (2.0 / 7);
    const V4 p45 = 2.0 / 9 + z * (2.0 / 11);
    const V4 p67 = 2.0 / 13 + z * (2.0 / 15);
    const V4 p89 = 2.0 / 17 + z * (2.0 / 19);
    const V4 p = (p01 + z2 * p23) + z4 * (p45 + z2 * p67) + z8 * (p89 + z2 * (2.0 / 21));
    // e + 2^52 + 2^51 in the bits of a double, then the offset taken off: exact.
    const V4 ed = (V4)(e + 0x4338000000000000LL) - 0x1.8p52;
    constexpr double ln2Hi = 0x1.62e42fefa3800p-1; // low bits zero: ed * ln2Hi is exact
    constexpr double ln2Lo = 0x1.ef35793c76730p-45;
    v = ed * ln2Hi + (s * p + ed * ln2Lo);
}

// float((ln v + 4.6) / 2.5) for a row of values. The logs come from vlog,
// which is not libm's log; a lane is kept only when every double within
// kLogSlack of its result rounds to the same float, so that libm's log,
// which differs from vlog by far less, would give that float too. Other
// lanes (about one in 10^5) are computed with std::log.
constexpr double kLogSlack = 1e-12;

NUVRA_FRONT_CLONES
void storeLogs(const double* values, int count, float* out) {
    typedef float F4 __attribute__((vector_size(kBlock * sizeof(float))));
    for (int i = 0; i < count; i += kBlock) {
        V4 v;
        std::memcpy(&v, values + i, sizeof v);
        V4 l = v;
        vlog(l);
        // Divide by 2.5: multiplying by 0.4 rounds differently.
        const V4 d = (l + 4.6) / 2.5;
        F4 f = __builtin_convertvector(d, F4);
        const F4 below = __builtin_convertvector(d - kLogSlack, F4);
        const F4 above = __builtin_convertvector(d + kLogSlack, F4);
        typedef std::int32_t I4 __attribute__((vector_size(kBlock * sizeof(float))));
        const I4 sure = (below == f) & (above == f) & __builtin_convertvector((v >= 1e-300) & (v <= 1e300), I4);
        if ((sure[0] & sure[1] & sure[2] & sure[3]) == 0)
            for (int q = 0; q < kBlock; ++q)
                if (!sure[q]) f[q] = float((std::log(v[q]) + 4.6) / 2.5);
        std::memcpy(out + i, &f, sizeof f);
    }
}

void filterFrames(const FrontTable& table, int s, int t0, int frames, Buffers& buf, float* out) {
    double* values = buf.values.data();
    for (int h = 0; h < kC11Harmonics; ++h) {
        filterSums(table, h, buf, values);
        storeLogs(values, frames * kC11Bins, out + c11FeatureIndex(8 * s + h, t0, 0));
    }
}

} // namespace

namespace detail {
double frontLog(double v) {
    V4 x = V4{} + v;
    vlog(x);
    return x[0];
}

double frontHypot(double re, double im) {
    V4 h;
    vhypot(V4{} + re, V4{} + im, h);
    return h[0];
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

std::vector<float> c11Front(const std::int16_t* window) {
    const std::vector<FrontTable>& all = frontTables();
    std::vector<float> out(kC11FeatureValues);
    Buffers buf;
    for (int s = 0; s < kC11FftSizes; ++s) {
        const FrontTable& table = all[std::size_t(s)];
        const std::size_t n = std::size_t(table.fftSize);
        buf.re.assign(n, Lanes{});
        buf.im.assign(n, Lanes{});
        buf.mag.assign((n / 2 + 1) * kSub, Lanes{});
        for (int t0 = 0; t0 < kC11Frames; t0 += kGroup) {
            for (int sub = 0; sub < kSub; ++sub) {
                loadFrames(table, window, t0 + sub * kBlock, buf);
                transform(table, buf);
                magnitudes(table, sub, buf);
            }
            filterFrames(table, s, t0, std::min(kGroup, kC11Frames - t0), buf, out.data());
        }
        fillFlux(s, out.data());
    }
    return out;
}

} // namespace nuvra
