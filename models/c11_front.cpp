#include "models/c11_front.h"

#include "models/c11_front_detail.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h> // declares the AVX2 and FMA builtins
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
    if (f >= 11025.0 - binWidth) return filter;
    // Only bins within hw of f can weigh anything: the others give the +0
    // of max(0, negative), which leaves the sum in bin order as it is. Two
    // bins of margin on each side are far more than the bounds' rounding.
    const int lo = std::max(0, int(std::floor((f - hw) / binWidth)) - 2);
    const int hi = std::min(bins - 1, int(std::ceil((f + hw) / binWidth)) + 2);
    std::vector<double> u;
    double sum = 0.0;
    for (int i = lo; i <= hi; ++i) {
        double freq = double(i) * kSampleRate / n;
        u.push_back(std::max(0.0, 1.0 - std::fabs(freq - f) / hw));
        sum += u.back();
    }
    if (sum <= 0.0) return filter;
    int first = 0;
    while (!(u[std::size_t(first)] > 0.0)) ++first;
    int last = int(u.size()) - 1;
    while (!(u[std::size_t(last)] > 0.0)) --last;
    const double norm = std::max(sum, 1e-12);
    filter.firstBin = lo + first;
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
typedef float F4 __attribute__((vector_size(kBlock * sizeof(float))));
typedef std::int32_t I4 __attribute__((vector_size(kBlock * sizeof(float))));
// Filters (and their logs) go kRun bins at a time, so that each step has
// that many independent sums in flight. A run is padded to its longest
// filter: runs of four waste 6 % fewer terms than runs of eight, and were
// measured faster.
constexpr int kRun = 4;
// Stages up to this span run on one L1-sized piece at a time.
constexpr int kLocalSpan = 256;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// A second build of the kernels for CPUs with AVX2 and FMA, picked at run
// time. The transform has no fused forms, so its doubles stay those of the
// tables; in the magnitudes, filter sums and logs fused forms only shrink
// errors that the float check already covers.
#define NUVRA_FRONT_FMA 1
#define NUVRA_FRONT_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define NUVRA_FRONT_FMA 0
#endif

// The helpers below are always inlined into the kernels, so no vector
// crosses a call boundary and the ABI note does not apply.
#if NUVRA_FRONT_FMA
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// out = a * b + c, rounded once where Fma (the approximate paths only).
template <bool Fma>
[[gnu::always_inline]] inline void mulAdd(const V4& a, const V4& b, const V4& c, V4& out) {
#if NUVRA_FRONT_FMA
    if constexpr (Fma) {
        out = __builtin_ia32_vfmaddpd256(a, b, c);
        return;
    }
#endif
    out = a * b + c;
}

#if NUVRA_FRONT_FMA
#pragma GCC diagnostic pop
#endif

// Without AVX the compiler gives V4 only 16-byte alignment; the wrapper
// keeps the buffers aligned for the AVX code.
struct alignas(32) Lanes {
    V4 v;
};

struct Buffers {
    std::vector<Lanes> re, im, mag;
};

// The window's samples four frames' hops apart: position kQuadLead + j
// holds samples j, j + 256, j + 512 and j + 768 (0 outside the window), so
// that point k of frames t0..t0+3 is the quad at position
// kQuadLead + 256 t0 - n/2 + k. Every such base is a multiple of n/4, and
// loadFrames reads point group i/4 at k = r + a n/4 with r = bitReverse[i]
// < n/4; so within each n/4-long chunk the quads are stored in that order
// (entry chunk + j holds position chunk + bitReverse[4 j]) and the reads run
// in sequence instead of scattered. One copy per transform size.
typedef std::int16_t Quad __attribute__((vector_size(kBlock * sizeof(std::int16_t))));
constexpr std::ptrdiff_t kQuadLead = 2048; // n/2 of the largest transform
// Positions the frames read, rounded up to whole chunks of the largest size.
constexpr std::size_t kQuads =
    (std::size_t(kQuadLead) + std::size_t(kC11Hop) * (kC11Frames - 1) + 2048 + 1023) / 1024 * 1024;

constexpr std::size_t kQuadSkew = 1024 / sizeof(Quad);

// The quads in position order.
void fillQuads(const std::int16_t* window, Quad* quads) {
    const auto sample = [window](std::ptrdiff_t i) -> std::int16_t {
        return i >= 0 && i < std::ptrdiff_t(kC11WindowSamples) ? window[i] : 0;
    };
    for (std::size_t e = 0; e < kQuads; ++e) {
        const std::ptrdiff_t j = std::ptrdiff_t(e) - kQuadLead;
        if (j >= 0 && j + 3 * kC11Hop < std::ptrdiff_t(kC11WindowSamples))
            quads[e] = Quad{window[j], window[j + kC11Hop], window[j + 2 * kC11Hop], window[j + 3 * kC11Hop]};
        else
            quads[e] = Quad{sample(j), sample(j + kC11Hop), sample(j + 2 * kC11Hop), sample(j + 3 * kC11Hop)};
    }
}

// The same in the order loadFrames reads for transform size n.
void orderQuads(const Quad* quads, const std::int32_t* bitReverse, int n, Quad* ordered) {
    const std::size_t chunk = std::size_t(n / 4);
    for (std::size_t base = 0; base < kQuads; base += chunk)
        for (std::size_t e = 0; e < chunk; ++e) ordered[base + e] = quads[base + std::size_t(bitReverse[4 * e])];
}

// Windowed frames t0..t0+3 in bit-reversed order, with the first two stages
// of butterflies done on the way. Point i holds sample k = bitReverse[i] of
// each frame, as (sample * 2^-15) * w[k]: the scaling is exact and the window
// product rounds once. It is formed as sample * pointWindow[i], with
// pointWindow[i] = w[k] * 2^-15 stored in point order (read in sequence, not
// scattered): scaling by 2^-15 is exact for every w[k] (no underflow), so both
// forms round the same exact product once and give the same double. The
// inputs are real, so in these stages every imaginary operand is 0: span 2 uses the twiddle (1, -0) and leaves sums and
// differences; in span 4 the second butterfly's product v * w reduces to
// (vr wr, vr wi). Lanes of frames past the last (t0 = 688) hold whatever
// samples lie there; their results are never stored.
[[gnu::always_inline]] inline void loadFrames(const FrontTable& table, const double* pointWindow, const Quad* quads,
                                              int t0, int begin, int end, Buffers& buf) {
    const int n = table.fftSize;
    const int quarter = n / 4;
    const Quad* p = quads + kQuadLead + std::ptrdiff_t(kC11Hop) * t0 - n / 2;
    const double wr = table.twiddles[std::size_t(quarter)].real();
    const double wi = table.twiddles[std::size_t(quarter)].imag();
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    // Points i..i+3 (i a multiple of 4) hold samples r, r + n/2, r + n/4
    // and r + 3n/4 with r = bitReverse[i] < n/4, stored (see fillQuads) at
    // entry i/4 of the chunks 0, 2, 1 and 3 from p.
    for (int i = begin; i < end; i += 4) {
        const int j = i / 4;
        const int k[4] = {j, j + 2 * quarter, j + quarter, j + 3 * quarter};
        V4 x[4];
        for (int q = 0; q < 4; ++q)
            x[q] = __builtin_convertvector(__builtin_convertvector(p[k[q]], I4), V4) * pointWindow[i + q];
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

// The three twiddles of group j of a two-stage pass of span `span`, in the
// order the pass reads them: w1 = tw[j n/span], w2 = tw[j n/(2 span)] and
// w3 = tw[(j + span/2) n/(2 span)]. Read in sequence rather than at three
// strides through the table.
struct GroupTwiddles {
    double r1, i1, r2, i2, r3, i3;
};

// Pass k (span 8 * 4^k) of one transform size.
using PassTwiddles = std::vector<std::vector<GroupTwiddles>>;

PassTwiddles buildPassTwiddles(const FrontTable& table) {
    const int n = table.fftSize;
    PassTwiddles passes;
    for (int span = 8; 2 * span <= n; span *= 4) {
        const int half = span / 2, stride1 = n / span, stride2 = stride1 / 2;
        std::vector<GroupTwiddles>& pass = passes.emplace_back();
        for (int j = 0; j < half; ++j) {
            const std::complex<double> w1 = table.twiddles[std::size_t(j) * std::size_t(stride1)];
            const std::complex<double> w2 = table.twiddles[std::size_t(j) * std::size_t(stride2)];
            const std::complex<double> w3 = table.twiddles[std::size_t(j + half) * std::size_t(stride2)];
            pass.push_back({w1.real(), w1.imag(), w2.real(), w2.imag(), w3.real(), w3.imag()});
        }
    }
    return passes;
}

// Spans `span` and 2 * span over points [begin, end) in one pass: each group
// of four points goes through its two butterflies of the first span and then
// its two of the second, as the radix-2 stages would combine them. When
// 2 * span is the transform size only bins 0..n/2 are kept.
template <bool last>
[[gnu::always_inline]] inline void twoStagesOf(const GroupTwiddles* tw, int span, int begin, int end, Buffers& buf) {
    const int half = span / 2;
    Lanes* re = buf.re.data();
    Lanes* im = buf.im.data();
    for (int start = begin; start < end; start += 2 * span) {
        for (int j = 0; j < half; ++j) {
            const GroupTwiddles& w = tw[j];
            const std::size_t a = std::size_t(start + j), b = a + std::size_t(half);
            const std::size_t c = a + std::size_t(span), d = c + std::size_t(half);
            V4 tr, ti;
            // First span: (a, b) and (c, d) with w1.
            times(re[b].v, im[b].v, w.r1, w.i1, tr, ti);
            const V4 ar = re[a].v + tr, ai = im[a].v + ti;
            const V4 br = re[a].v - tr, bi = im[a].v - ti;
            times(re[d].v, im[d].v, w.r1, w.i1, tr, ti);
            const V4 cr = re[c].v + tr, ci = im[c].v + ti;
            const V4 dr = re[c].v - tr, di = im[c].v - ti;
            // Second span: (a, c) with w2 and (b, d) with w3.
            times(cr, ci, w.r2, w.i2, tr, ti);
            re[a].v = ar + tr;
            im[a].v = ai + ti;
            if (!last || j == 0) {
                re[c].v = ar - tr;
                im[c].v = ai - ti;
            }
            times(dr, di, w.r3, w.i3, tr, ti);
            re[b].v = br + tr;
            im[b].v = bi + ti;
            if (!last) {
                re[d].v = br - tr;
                im[d].v = bi - ti;
            }
        }
    }
}

[[gnu::always_inline]] inline void twoStages(const FrontTable& table, const GroupTwiddles* tw, int span, int begin,
                                             int end, Buffers& buf) {
    if (2 * span == table.fftSize)
        twoStagesOf<true>(tw, span, begin, end, buf);
    else
        twoStagesOf<false>(tw, span, begin, end, buf);
}

// One radix-2 stage of span n, the last: only bins 0..n/2 are kept.
[[gnu::always_inline]] inline void lastStage(const FrontTable& table, Buffers& buf) {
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

// The transform of frames t0..t0+3: each L1-sized piece is loaded and
// goes through its spans while it is in cache, then the spans across
// pieces follow, two at a time.
[[gnu::always_inline]] inline void transform(const FrontTable& table, const PassTwiddles& passes,
                                             const double* pointWindow, const Quad* quads, int t0, Buffers& buf) {
    const int n = table.fftSize;
    const int local = std::min(kLocalSpan, n);
    int span = 8;
    std::size_t pass = 0;
    for (int piece = 0; piece < n; piece += local) {
        loadFrames(table, pointWindow, quads, t0, piece, piece + local, buf);
        for (span = 8, pass = 0; 2 * span <= local; span *= 4, ++pass)
            twoStages(table, passes[pass].data(), span, piece, piece + local, buf);
    }
    for (; 2 * span <= n; span *= 4, ++pass) twoStages(table, passes[pass].data(), span, 0, n, buf);
    if (span == n) lastStage(table, buf);
}

// sqrt(p) for kStep vectors of p = re^2 + im^2, in place of hypot(re, im):
// p times its reciprocal square root, the single-precision estimate (12
// bits) refined by three Newton steps in double. That is within 2e-15
// relative of hypot; a p of 2^-120 or less gives 0, off by less than 1e-18.
// filterRun's slack covers both. The square-root instruction would be as
// exact but takes half as long again here; the vectors go through each step
// together so that the steps' latencies overlap.
constexpr std::size_t kStep = 8;

template <bool Fma>
[[gnu::always_inline]] inline void vmagnitudes(const V4* p, V4* out) {
#if defined(__SSE__)
    V4 y[kStep], half[kStep];
    for (std::size_t q = 0; q < kStep; ++q) {
        const F4 estimate = (F4)_mm_rsqrt_ps((__m128)__builtin_convertvector(p[q], F4));
        y[q] = __builtin_convertvector(estimate, V4);
        half[q] = p[q] * 0.5;
    }
    for (int step = 0; step < 3; ++step)
        for (std::size_t q = 0; q < kStep; ++q) {
            V4 t;
            mulAdd<Fma>(-(half[q] * y[q]), y[q], V4{} + 1.5, t);
            y[q] = y[q] * t;
        }
    // Below 2^-120 the estimate may be infinite and the product NaN: masked to 0.
    for (std::size_t q = 0; q < kStep; ++q) out[q] = (V4)((M4)(p[q] * y[q]) & (p[q] > 0x1p-120));
#else
    // No estimate instruction: the correctly rounded square root, also within the slack.
    for (std::size_t q = 0; q < kStep; ++q)
        for (int f = 0; f < kBlock; ++f) out[q][f] = std::sqrt(p[q][f]);
#endif
}

// |X| * scale for bins 0..n/2 (and on to a whole step).
template <bool Fma>
[[gnu::always_inline]] inline void magnitudes(const FrontTable& table, Buffers& buf) {
    const std::size_t count = std::size_t(table.fftSize / 2 + 1);
    const double scale = table.scale;
    const Lanes* re = buf.re.data();
    const Lanes* im = buf.im.data();
    Lanes* mag = buf.mag.data();
    // The last step runs past bin n/2 into points the filters never read.
    for (std::size_t i = 0; i < count; i += kStep) {
        V4 p[kStep], m[kStep];
        for (std::size_t q = 0; q < kStep; ++q) mulAdd<Fma>(re[i + q].v, re[i + q].v, im[i + q].v * im[i + q].v, p[q]);
        vmagnitudes<Fma>(p, m);
        for (std::size_t q = 0; q < kStep; ++q) mag[i + q].v = m[q] * scale;
    }
}

// (ln v + 4.6) / 2.5 for kRun vectors of positive normal v, within 6e-15:
// v = 2^e m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
// s = (m - 1) / (m + 1) by its series up to s^15 (|s| <= 0.1716, so the rest
// is below 1.2e-14 in ln and 5e-15 here; Estrin's scheme), and the scaling by
// 0.4 folded into the coefficients and into e ln 2. Each step runs over all
// vectors before the next, so the long dependency chains overlap.
constexpr double kPortableLogError = 6e-15;

[[gnu::always_inline]] inline void vscaledLogPortable(const V4* v, V4* out) {
    // Offsetting by the bits of sqrt(1/2) puts m in [sqrt(1/2), sqrt(2)).
    // Logical shifts only: a 64-bit arithmetic shift has no vector
    // instruction before AVX-512.
    constexpr std::uint64_t kLow = 0x3fe6a09e667f3bcdULL;
    constexpr double k = 0.4 * 2.0;
    V4 s[kRun], z[kRun], ed[kRun];
    for (int q = 0; q < kRun; ++q) {
        const U4 bits = (U4)v[q];
        const U4 eb = (bits - kLow + (std::uint64_t(1023) << 52)) >> 52; // e + 1023
        const V4 m = (V4)(bits - ((eb - 1023) << 52));
        // e + 2^52 + 2^51 in the bits of a double, then the offset taken off: exact.
        ed[q] = (V4)((M4)eb + (0x4338000000000000LL - 1023)) - 0x1.8p52;
        s[q] = (m - 1.0) / (m + 1.0);
    }
    for (int q = 0; q < kRun; ++q) z[q] = s[q] * s[q];
    for (int q = 0; q < kRun; ++q) {
        const V4 z2 = z[q] * z[q];
        const V4 p01 = k + z[q] * (k / 3);
        const V4 p23 = k / 5 + z[q] * (k / 7);
        const V4 p45 = k / 9 + z[q] * (k / 11);
        const V4 p67 = k / 13 + z[q] * (k / 15);
        const V4 p = (p01 + z2 * p23) + (z2 * z2) * (p45 + z2 * p67);
        out[q] = s[q] * p + (ed[q] * (0.4 * std::numbers::ln2) + 0.4 * 4.6);
    }
}

// The same within 3e-13, for the FMA kernels: one division and a minimax
// polynomial to s^9 in place of the series to s^15. The split of v into
// 2^e m (m in [sqrt(1/2), sqrt(2))) is exact; the rounded coefficients are
// within 2.926e-13 of 0.8 atanh(s) on |s| <= 0.1716 (bounded on a 1e-8 grid
// with a Taylor term between points); s = (m - 1) / (m + 1) has relative
// error 2^-52 (m - 1 is exact), under 3.3e-17 on the value; Horner's
// roundings under 2.1e-17; the two outer fused roundings under 4.4e-16
// each; the doubles 0.4 ln 2 (times |e| <= 14) and 0.4 * 4.6 under 5.1e-16.
constexpr double kFmaLogError = 3e-13;

#if NUVRA_FRONT_FMA
[[gnu::always_inline]] inline void vscaledLogFma(const V4* v, V4* out) {
    constexpr std::uint64_t kLow = 0x3fe6a09e667f3bcdULL; // bits of sqrt(1/2)
    // Each step over all vectors before the next, so the chains overlap.
    V4 s[kRun], z[kRun], e[kRun], p[kRun];
    for (int q = 0; q < kRun; ++q) {
        // Top bits: e + 1023; low bits: m - kLow modulo 2^52.
        const U4 t = (U4)v[q] + ((std::uint64_t(1023) << 52) - kLow);
        const V4 m = (V4)((t & 0x000fffffffffffffULL) + kLow);
        e[q] = (V4)((t >> 52) | 0x4330000000000000ULL) - (0x1p52 + 1023); // exact
        s[q] = (m - 1.0) / (m + 1.0);
    }
    for (int q = 0; q < kRun; ++q) z[q] = s[q] * s[q];
    for (int q = 0; q < kRun; ++q) mulAdd<true>(z[q], V4{} + 0x1.855321a64a994p-4, V4{} + 0x1.d35c1c13b3596p-4, p[q]);
    for (int q = 0; q < kRun; ++q) mulAdd<true>(p[q], z[q], V4{} + 0x1.47af558a25cdep-3, p[q]);
    for (int q = 0; q < kRun; ++q) mulAdd<true>(p[q], z[q], V4{} + 0x1.11111037d0241p-2, p[q]);
    for (int q = 0; q < kRun; ++q) mulAdd<true>(p[q], z[q], V4{} + 0x1.99999999c2b8ep-1, p[q]);
    for (int q = 0; q < kRun; ++q) {
        V4 c;
        mulAdd<true>(e[q], V4{} + 0.4 * std::numbers::ln2, V4{} + 0.4 * 4.6, c);
        mulAdd<true>(s[q], p[q], c, out[q]);
    }
}
#endif

template <bool Fma>
[[gnu::always_inline]] inline void vscaledLog(const V4* v, V4* out) {
#if NUVRA_FRONT_FMA
    if constexpr (Fma) {
        vscaledLogFma(v, out);
        return;
    }
#endif
    vscaledLogPortable(v, out);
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

// kRun filters of adjacent bins of one harmonic, laid out for filterRun:
// weights interleaved, each filter padded with zeros to the longest. A zero
// weight adds an exact +0 to a sum of non-negative terms, which leaves it
// unchanged, so the padding changes no sum (the magnitudes it reads past a
// filter's end are finite).
struct FilterRun {
    std::array<std::int32_t, kRun> first{};
    std::array<const FrontFilter*, kRun> filters{};
    std::size_t longest = 0;
    std::vector<double> weights; // weight k of filter q at k * kRun + q
    float empty = 0.0f;           // the value of an empty filter
};

struct FilterPlan {
    std::vector<FilterRun> runs; // entry (s * 8 + h) * (264 / kRun) + g0 / kRun
    std::array<std::size_t, kC11FftSizes> magnitudes{}; // magnitude entries the runs read, per size
    // Per size, w[bitReverse[i]] * 2^-15 at point i (see loadFrames).
    std::array<std::vector<double>, kC11FftSizes> pointWindow;
    std::array<PassTwiddles, kC11FftSizes> passes;
};

FilterPlan buildPlan(const std::vector<FrontTable>& tables) {
    FilterPlan plan;
    for (std::size_t s = 0; s < tables.size(); ++s) {
        const FrontTable& table = tables[s];
        plan.passes[s] = buildPassTwiddles(table);
        for (int i = 0; i < table.fftSize; ++i)
            plan.pointWindow[s].push_back(table.window[std::size_t(table.bitReverse[std::size_t(i)])] * 0x1p-15);
        // magnitudes() fills whole steps.
        plan.magnitudes[s] = (std::size_t(table.fftSize / 2 + 1) + kStep - 1) / kStep * kStep;
        for (int h = 0; h < kC11Harmonics; ++h)
            for (int g0 = 0; g0 < kC11Bins; g0 += kRun) {
                FilterRun run;
                for (int q = 0; q < kRun; ++q) {
                    const FrontFilter& f = table.filters[std::size_t(h) * kC11Bins + std::size_t(g0 + q)];
                    run.filters[std::size_t(q)] = &f;
                    run.first[std::size_t(q)] = f.firstBin;
                    run.longest = std::max(run.longest, f.weights.size());
                }
                run.weights.assign(run.longest * kRun, 0.0);
                run.empty = float((std::log(kFloor) + 4.6) / 2.5);
                for (int q = 0; q < kRun; ++q) {
                    const std::vector<double>& w = run.filters[std::size_t(q)]->weights;
                    for (std::size_t k = 0; k < w.size(); ++k) run.weights[k * kRun + std::size_t(q)] = w[k];
                    plan.magnitudes[s] = std::max(plan.magnitudes[s], std::size_t(run.first[std::size_t(q)]) + run.longest);
                }
                plan.runs.push_back(std::move(run));
            }
    }
    return plan;
}

// Output values of bins g0..g0+kRun-1 of one harmonic for the four frames of
// the block, written to rows t0..t0+frames-1 of channel c.
//
// The values come from sqrt magnitudes and vscaledLog; a lane is kept only
// when every double within the slack of its value rounds to the same float.
// The others (a few in 10^5) take libm's log of the same filter sum, kept
// under the same test with kLogSlack, and the rest of those (a few in 10^6)
// are computed the plain way. Against the plain double the value is off by
// far less than kLogSlack before the fast log's own error: magnitudes
// within 2e-15 relative (or 1e-20 absolute, against the floor of 1e-4) give
// filter sums within 2e-14 relative (at most 78 weights, all terms
// non-negative, each sum rounding at most 79 times), so logs within 2e-14 and
// values within 8e-15; libm's log, the additions of 4.6 and the divisions by
// 2.5 of both add under 4e-15. The portable vscaledLog is within
// kPortableLogError, which kLogSlack also covers; the FMA one adds its
// kFmaLogError.
constexpr double kLogSlack = 1e-13;

template <bool Fma>
constexpr double kFastSlack = Fma ? kLogSlack + kFmaLogError : kLogSlack;

// The value from libm's log of the fast filter sum v, when the slack settles
// its float; else the plain computation's.
float settledValue(double v, const FrontTable& table, const FrontFilter& filter, const Buffers& buf, int lane) {
    const double d = (std::log(v) + 4.6) / 2.5;
    const float low = float(d - kLogSlack);
    if (low == float(d + kLogSlack)) return low;
    return plainValue(table, filter, buf, lane);
}

// Every lane the fast check left open, settled from its filter sum.
[[gnu::noinline]] void settleLanes(const Lanes* sums, const I4* lanes, F4* values, const FrontTable& table,
                                   const FilterRun& run, const Buffers& buf) {
    for (int q = 0; q < kRun; ++q)
        for (int f = 0; f < kBlock; ++f)
            if (!lanes[q][f]) values[q][f] = settledValue(sums[q].v[f], table, *run.filters[std::size_t(q)], buf, f);
}

// Values of kRun bins (lanes are frames) into rows t0..t0+frames-1 of
// channel c, where bins lie side by side.
[[gnu::always_inline]] inline void store(const F4* values, int c, int g0, int t0, int frames, float* out) {
    for (int half = 0; half < kRun; half += 4) {
        const F4* r = values + half;
        const F4 a = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const F4 b = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const F4 e = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const F4 g = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        const F4 rows[kBlock] = {__builtin_shufflevector(a, e, 0, 1, 4, 5), __builtin_shufflevector(a, e, 2, 3, 6, 7),
                                 __builtin_shufflevector(b, g, 0, 1, 4, 5), __builtin_shufflevector(b, g, 2, 3, 6, 7)};
        float* dst = out + c11FeatureIndex(c, t0, g0 + half);
        if (frames == kBlock)
            for (int f = 0; f < kBlock; ++f) std::memcpy(dst + f * kC11Bins, &rows[f], sizeof(F4));
        else
            for (int f = 0; f < frames; ++f) std::memcpy(dst + f * kC11Bins, &rows[f], sizeof(F4));
    }
}

// Flux of kRun bins of harmonic 1 from their values (lanes are frames
// t0..t0+3): max(0, now - before) in single precision, as the flux pass over
// the finished channel would form it. before[] holds frame t0 - 1 of each
// bin, 0 at the first frame: now - (+0) is now itself, so frame 0 gives
// max(0, now). Updated to the block's last stored frame.
[[gnu::always_inline]] inline void storeFlux(const F4* values, int s, int g0, int t0, int frames, float* before,
                                             float* out) {
    F4 flux[kRun];
    for (int q = 0; q < kRun; ++q) {
        const F4 earlier = __builtin_shufflevector(values[q], F4{} + before[g0 + q], 4, 0, 1, 2);
        const F4 d = values[q] - earlier;
        // std::max(0.0f, d): d where 0 < d, else +0 (NaN and -0 included).
        flux[q] = (F4)((I4)d & (F4{} < d));
        before[g0 + q] = values[q][frames - 1];
    }
    store(flux, 24 + s, g0, t0, frames, out);
}

template <bool Fma>
[[gnu::always_inline]] inline void filterRun(const FrontTable& table, const FilterRun& run, int c, int g0, int t0, int frames, const Buffers& buf,
               float* out, float* before) {
    const Lanes* m[kRun];
    for (int q = 0; q < kRun; ++q) m[q] = buf.mag.data() + run.first[std::size_t(q)];
    // Summed in bin order from zero, each filter in its own sum.
    V4 acc[kRun] = {};
    const double* w = run.weights.data();
    for (std::size_t k = 0; k < run.longest; ++k, w += kRun)
        for (int q = 0; q < kRun; ++q) mulAdd<Fma>(m[q][k].v, V4{w[q], w[q], w[q], w[q]}, acc[q], acc[q]);

    F4 values[kRun];
    if (run.longest == 0) {
        // Every filter empty: the value of the floor alone, as plainValue gives it.
        for (F4& v : values) v = F4{} + run.empty;
        store(values, c, g0, t0, frames, out);
        if (before) storeFlux(values, c / 8, g0, t0, frames, before, out);
        return;
    }
    // The floor added last; an empty filter's sum is 0 and gives it alone.
    for (int q = 0; q < kRun; ++q) acc[q] += kFloor;
    V4 d[kRun];
    vscaledLog<Fma>(acc, d);
    I4 lanes[kRun];
    I4 sure = I4{} - 1;
    for (int q = 0; q < kRun; ++q) {
        values[q] = __builtin_convertvector(d[q] - kFastSlack<Fma>, F4);
        lanes[q] = values[q] == __builtin_convertvector(d[q] + kFastSlack<Fma>, F4);
        sure &= lanes[q];
    }
#if defined(__SSE__)
    const bool allSure = _mm_movemask_ps((__m128)sure) == 0xf; // one instruction, not four extractions
#else
    const bool allSure = (sure[0] & sure[1] & sure[2] & sure[3]) != 0;
#endif
    if (!allSure) [[unlikely]] {
        // The sums through a copy: handing out the accumulators themselves
        // would keep them in memory during the sum loop.
        Lanes sums[kRun];
        for (int q = 0; q < kRun; ++q) sums[q].v = acc[q];
        settleLanes(sums, lanes, values, table, run, buf);
    }

    store(values, c, g0, t0, frames, out);
    if (before) storeFlux(values, c / 8, g0, t0, frames, before, out);
}

// Every harmonic and bin of one block's four frames, one run after another;
// harmonic 1 also gives the flux channel of its size.
template <bool Fma>
[[gnu::always_inline]] inline void filterBlock(const FrontTable& table, const FilterRun* runs, int s, int t0, int frames, const Buffers& buf,
                 float* out, float* before) {
    for (int h = 0; h < kC11Harmonics; ++h)
        for (int g0 = 0; g0 < kC11Bins; g0 += kRun)
            filterRun<Fma>(table, *runs++, 8 * s + h, g0, t0, frames, buf, out, h == 1 ? before : nullptr);
}

// Frames [begin, end) of one transform size whose values and fluxes are
// already in the output, taken over from the window before; both
// multiples of kBlock. Empty when begin == end.
struct FrameSpan {
    int begin = 0, end = 0;
};
using TakenOver = std::array<FrameSpan, kC11FftSizes>;

// The taken-over frames hold the values and fluxes the window before gave
// them, all but the flux of the first: its frame before is this window's
// own. before[] moves on to the span's last frame.
void passTakenOver(int s, FrameSpan span, float* out, float* before) {
    const int c = 8 * s + 1;
    for (int g = 0; g < kC11Bins; ++g) {
        const float d = out[c11FeatureIndex(c, span.begin, g)] - before[g];
        out[c11FeatureIndex(24 + s, span.begin, g)] = 0.0f < d ? d : 0.0f; // as storeFlux
        before[g] = out[c11FeatureIndex(c, span.end - 1, g)];
    }
}

// Every frame of one transform size, four at a time, but those of skip.
// before holds harmonic 1 of the frame before, for the flux.
template <bool Fma>
[[gnu::always_inline]] inline void frameBlocks(const FrontTable& table, const FilterPlan& plan, int s, const Quad* quads,
                                               FrameSpan skip, Buffers& buf, float* out, float* before) {
    const FilterRun* runs = plan.runs.data() + std::size_t(s) * kC11Harmonics * (kC11Bins / kRun);
    const double* pointWindow = plan.pointWindow[std::size_t(s)].data();
    const PassTwiddles& passes = plan.passes[std::size_t(s)];
    for (int t0 = 0; t0 < kC11Frames; t0 += kBlock) {
        if (t0 == skip.begin && skip.begin < skip.end) {
            passTakenOver(s, skip, out, before);
            t0 = skip.end - kBlock;
            continue;
        }
        transform(table, passes, pointWindow, quads, t0, buf);
        magnitudes<Fma>(table, buf);
        filterBlock<Fma>(table, runs, s, t0, std::min(kBlock, kC11Frames - t0), buf, out, before);
    }
}

void frameBlocksPortable(const FrontTable& table, const FilterPlan& plan, int s, const Quad* quads, FrameSpan skip,
                         Buffers& buf, float* out, float* before) {
    frameBlocks<false>(table, plan, s, quads, skip, buf, out, before);
}

#if NUVRA_FRONT_FMA
NUVRA_FRONT_FMA_TARGET
void frameBlocksFma(const FrontTable& table, const FilterPlan& plan, int s, const Quad* quads, FrameSpan skip,
                    Buffers& buf, float* out, float* before) {
    frameBlocks<true>(table, plan, s, quads, skip, buf, out, before);
}

NUVRA_FRONT_FMA_TARGET double magnitudeFma(double re, double im) {
    V4 p[kStep], m[kStep];
    for (V4& lane : p) mulAdd<true>(V4{} + re, V4{} + re, V4{} + im * im, lane);
    vmagnitudes<true>(p, m);
    return m[0][0];
}

NUVRA_FRONT_FMA_TARGET double scaledLogFma(double v) {
    V4 x[kRun], y[kRun];
    for (V4& lane : x) lane = V4{} + v;
    vscaledLog<true>(x, y);
    return y[0][0];
}
#endif

bool cpuHasFma() {
#if NUVRA_FRONT_FMA
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fma;
#else
    return false;
#endif
}

} // namespace

namespace detail {
double frontMagnitude(double re, double im, bool fma) {
#if NUVRA_FRONT_FMA
    if (fma && cpuHasFma()) return magnitudeFma(re, im);
#endif
    (void)fma;
    V4 p[kStep], m[kStep];
    for (V4& lane : p) lane = V4{} + (re * re + im * im);
    vmagnitudes<false>(p, m);
    return m[0][0];
}

double frontScaledLogError(bool fma) { return fma && cpuHasFma() ? kFmaLogError : kPortableLogError; }

double frontScaledLog(double v, bool fma) {
#if NUVRA_FRONT_FMA
    if (fma && cpuHasFma()) return scaledLogFma(v);
#endif
    (void)fma;
    V4 x[kRun], y[kRun];
    for (V4& lane : x) lane = V4{} + v;
    vscaledLog<false>(x, y);
    return y[0][0];
}
} // namespace detail

namespace {

// Sixteen outputs of the decimation at a time, each lane its own sum in the
// order of increasing m: four vectors, so that four chains of additions
// overlap.
constexpr std::size_t kPcmLanes = 16;
// Outputs per piece; the piece's inputs are split into even and odd samples.
constexpr std::size_t kPcmPiece = 2048;
constexpr std::size_t kPcmPad = kHalfTaps / 2; // 10 samples of each kind before and after

// The decimation loop runs between the mode switches; the barriers keep the
// compiler from moving its loads and stores across them.
//
// Output i reads x[2i - 20 + m]: for even m the even sample i - 10 + m/2,
// for odd m the odd sample i - 10 + (m - 1)/2. Each piece copies its even and
// odd samples apart, with zeros where the input has none, so that every
// output is a run of contiguous reads. A missing sample read as 0 adds
// h * 0 = +0 or -0 to a sum that is never -0 (it starts at +0, and under
// round-to-nearest an exact cancellation gives +0), so the sum is the one of
// the terms present, as if they alone were added.
[[gnu::noinline]] void decimate(const float* x, std::size_t n, std::int16_t* y, std::size_t outCount) {
    asm volatile("" ::: "memory");
    std::array<float, kPcmPiece + 2 * kPcmPad> even{}, odd{};
    std::array<float, kPcmPiece> sums{};
    const auto sample = [&](long long idx) { return idx >= 0 && idx < (long long)n ? x[idx] : 0.0f; };
    for (std::size_t first = 0; first < outCount; first += kPcmPiece) {
        const std::size_t count = std::min(kPcmPiece, outCount - first);
        // even[k] = x[2 (first + k - 10)], odd[k] = x[2 (first + k - 10) + 1]
        const std::size_t reads = (count + kPcmLanes - 1) / kPcmLanes * kPcmLanes + 2 * kPcmPad;
        for (std::size_t k = 0; k < reads; ++k) {
            const long long idx = 2 * ((long long)(first + k) - (long long)kPcmPad);
            even[k] = sample(idx);
            odd[k] = sample(idx + 1);
        }
        for (std::size_t i = 0; i < count; i += kPcmLanes) {
            // Four vectors of four lanes, each in the order m = 0, 1, ..., 40.
            F4 acc[4] = {};
            const auto add = [&](const float* from, float tap) {
                for (int q = 0; q < 4; ++q) {
                    F4 v;
                    std::memcpy(&v, from + 4 * q, sizeof(v));
                    acc[q] += tap * v;
                }
            };
            // m = 2p reads even[i + p], m = 2p + 1 odd[i + p].
            for (int p = 0; p < kHalfTaps; ++p) {
                add(even.data() + i + std::size_t(p), kHalfBand[std::size_t(std::abs(2 * p - kHalfTaps))]);
                add(odd.data() + i + std::size_t(p), kHalfBand[std::size_t(std::abs(2 * p + 1 - kHalfTaps))]);
            }
            add(even.data() + i + std::size_t(kHalfTaps), kHalfBand[std::size_t(kHalfTaps)]); // m = 40
            std::memcpy(sums.data() + i, acc, sizeof(acc));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const float v = 32768.0f * sums[i];
            std::int16_t out = 0;
            if (!std::isnan(v)) {
                // rint, not nearbyint: the same value without saving and restoring the
                // exception flags around each call.
                const float r = std::rint(v);
                out = std::int16_t(std::clamp(r, -32768.0f, 32767.0f));
            }
            y[first + i] = out;
        }
    }
    asm volatile("" ::: "memory");
}

std::once_flag tablesOnce;
const std::vector<FrontTable>* tables = nullptr; // built once, never freed

std::once_flag planOnce;
const FilterPlan* plan = nullptr; // built once from the tables, never freed

const FilterPlan& filterPlan() {
    std::call_once(planOnce, [] { plan = new FilterPlan(buildPlan(frontTables())); });
    return *plan;
}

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

namespace {

void frontInto(const std::int16_t* window, float* out, bool fma, const TakenOver& skip = {}) {
    const std::vector<FrontTable>& all = frontTables();
    const FilterPlan& filters = filterPlan();
    // Left uninitialised: fillQuads and orderQuads write every entry.
    // One block, the second array offset by 1 KB: at equal page offsets the
    // reordering's scattered loads would wait on its stores (4 KB aliasing).
    const std::unique_ptr<Quad[]> block(new Quad[2 * kQuads + kQuadSkew]);
    Quad* const quads = block.get();
    Quad* const ordered = block.get() + kQuads + kQuadSkew;
    fillQuads(window, quads);
    Buffers buf;
    for (int s = 0; s < kC11FftSizes; ++s) {
        const FrontTable& table = all[std::size_t(s)];
        const std::size_t n = std::size_t(table.fftSize);
        orderQuads(quads, table.bitReverse.data(), table.fftSize, ordered);
        buf.re.assign(n, Lanes{});
        buf.im.assign(n, Lanes{});
        buf.mag.assign(filters.magnitudes[std::size_t(s)], Lanes{});
        std::array<float, kC11Bins> before{}; // harmonic 1 of the frame before, for the flux
#if NUVRA_FRONT_FMA
        if (fma) {
            frameBlocksFma(table, filters, s, ordered, skip[std::size_t(s)], buf, out, before.data());
            continue;
        }
#endif
        (void)fma;
        frameBlocksPortable(table, filters, s, ordered, skip[std::size_t(s)], buf, out, before.data());
    }
}

} // namespace

void c11Front(const std::int16_t* window, float* out) { frontInto(window, out, cpuHasFma()); }

namespace detail {
void c11FrontPortable(const std::int16_t* window, float* out) { frontInto(window, out, false); }
} // namespace detail

void c11Front(const std::int16_t* window, std::vector<float>& out) {
    out.resize(kC11FeatureValues);
    c11Front(window, out.data());
}

namespace {

constexpr std::size_t kStreamOverlap = kC11WindowSamples - kC11StreamAdvance;
static_assert(kC11StreamAdvance % kC11Hop == 0 && kStreamOverlap > 0);
constexpr int kStreamFrames = int(kC11StreamAdvance / kC11Hop);

// The whole blocks of frames of a following window that read no position
// below 0 and none from kStreamOverlap on: frame t reads positions
// 256 t - n/2 to 256 t + n/2 - 1, which the window before held as its
// frame t + kStreamFrames did, with the same samples when the overlaps
// match.
constexpr FrameSpan streamSpan(int n) {
    const int first = (n / 2 + kC11Hop - 1) / kC11Hop;
    const int last = (int(kStreamOverlap) - n / 2) / kC11Hop;
    return {(first + kBlock - 1) / kBlock * kBlock, (last + 1) / kBlock * kBlock};
}

constexpr TakenOver kStreamSpans{streamSpan(kFftSizes[0]), streamSpan(kFftSizes[1]), streamSpan(kFftSizes[2])};
static_assert(kStreamSpans[0].end + kStreamFrames <= kC11Frames && kStreamSpans[1].end + kStreamFrames <= kC11Frames &&
              kStreamSpans[2].end + kStreamFrames <= kC11Frames);

// f(channel, span) for each channel of each transform size: its eight
// harmonics and its flux.
template <typename F>
void forEachStreamChannel(F f) {
    for (int s = 0; s < kC11FftSizes; ++s) {
        for (int h = 0; h < kC11Harmonics; ++h) f(8 * s + h, kStreamSpans[std::size_t(s)]);
        f(24 + s, kStreamSpans[std::size_t(s)]);
    }
}

} // namespace

void C11FrontStream::next(const std::int16_t* window, float* out) {
    const bool follows = tail_.size() == kStreamOverlap && std::equal(tail_.begin(), tail_.end(), window);
    if (follows) {
        const float* from = kept_.data();
        forEachStreamChannel([&](int c, FrameSpan span) {
            const std::size_t count = std::size_t(span.end - span.begin) * kC11Bins;
            std::copy_n(from, count, out + c11FeatureIndex(c, span.begin, 0));
            from += count;
        });
    }
    frontInto(window, out, cpuHasFma(), follows ? kStreamSpans : TakenOver{});
    tookOver_ = follows;
    // Cleared first, so that a failure below leaves nothing to take over.
    tail_.clear();
    kept_.clear();
    forEachStreamChannel([&](int c, FrameSpan span) {
        const float* from = out + c11FeatureIndex(c, span.begin + kStreamFrames, 0);
        kept_.insert(kept_.end(), from, from + std::size_t(span.end - span.begin) * kC11Bins);
    });
    tail_.assign(window + kC11StreamAdvance, window + kC11WindowSamples);
}

void C11FrontStream::next(const std::int16_t* window, std::vector<float>& out) {
    out.resize(kC11FeatureValues);
    next(window, out.data());
}

std::vector<float> c11Front(const std::int16_t* window) {
    std::vector<float> out(kC11FeatureValues);
    c11Front(window, out.data());
    return out;
}

} // namespace nuvra
