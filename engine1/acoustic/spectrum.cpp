#include "engine1/acoustic/spectrum.h"

#include "engine1/acoustic/cpu.h"
#include "engine1/acoustic/spectrum_detail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

// The lane helpers below are always inlined, so no vector crosses a call
// boundary and the ABI note about AVX arguments does not apply.
#if defined(__clang__)
#if __has_warning("-Wpsabi")
#pragma clang diagnostic ignored "-Wpsabi"
#endif
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace nuvra::engine1 {

// twiddles[j * N / (2h)] for j < h at [h, 2h), for every half-span h of a
// stage, so that each stage reads its twiddles contiguously.
struct FftStages {
    std::size_t size = 0;
    std::vector<double> cos, sin;
};

namespace {

// The plain complex product; when both parts come out NaN, std::complex's
// product (with its infinity recovery) decides, as the library would.
inline std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    if (std::isnan(re) && std::isnan(im)) [[unlikely]] return a * b;
    return {re, im};
}

std::complex<double> twiddle(std::size_t k, std::size_t n) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    return {std::cos(angle), std::sin(angle)};
}

std::shared_ptr<const FftStages> stageTwiddles(std::size_t n) {
    static std::mutex mutex;
    static std::map<std::size_t, std::shared_ptr<const FftStages>> bySize;
    const std::lock_guard lock(mutex);
    auto& slot = bySize[n];
    if (!slot) {
        auto t = std::make_shared<FftStages>();
        t->size = n;
        t->cos.assign(n, 0.0);
        t->sin.assign(n, 0.0);
        for (std::size_t h = 1; h < n; h *= 2) {
            for (std::size_t j = 0; j < h; ++j) {
                const std::complex<double> w = twiddle(j * (n / (2 * h)), n);
                t->cos[h + j] = w.real();
                t->sin[h + j] = w.imag();
            }
        }
        slot = std::move(t);
    }
    return slot;
}

// The written transform, element by element. It serves plans and frames that
// the vector form below does not take.
std::vector<double> plainMagnitudes(FftPlan& plan, const std::vector<std::int16_t>& samples, std::int32_t centre,
                                    std::int32_t firstBin, std::int32_t endBin) {
    const std::int64_t n = static_cast<std::int64_t>(plan.buffer.size());
    const std::int64_t l = static_cast<std::int64_t>(plan.window.size());
    const std::int64_t count = static_cast<std::int64_t>(samples.size());
    const std::int64_t origin = static_cast<std::int64_t>(centre) - l / 2;
    auto& buf = plan.buffer;

    for (std::int64_t i = 0; i < n; ++i) {
        double v = 0.0;
        const std::int64_t index = origin + i;
        if (i < l && index >= 0 && index < count) v = samples[static_cast<std::size_t>(index)] * plan.window[i];
        buf[plan.bitReverse[i]] = {v, 0.0};
    }

    std::complex<double>* data = buf.data();
    const std::complex<double>* tw = plan.twiddles.data();
    for (std::int64_t e = 2; e <= n; e *= 2) {
        const std::int64_t h = e / 2;
        const std::int64_t stride = n / e;
        for (std::int64_t b = 0; b < n; b += e) {
            std::complex<double>* lo = data + b;
            std::complex<double>* hi = data + b + h;
            for (std::int64_t i = 0; i < h; ++i) {
                const std::complex<double> t = multiply(tw[i * stride], hi[i]);
                const std::complex<double> u = lo[i];
                lo[i] = u + t;
                hi[i] = u - t;
            }
        }
    }

    std::vector<double> out;
    if (firstBin >= endBin) return out;
    out.reserve(static_cast<std::size_t>(endBin - firstBin));
    for (std::int32_t k = firstBin; k < endBin; ++k) out.push_back(std::hypot(buf[k].real(), buf[k].imag()));
    return out;
}

// Lane types for the butterflies. Each lane does exactly the scalar operations
// of the written loop (no fused multiply-add: the build forbids contraction and
// neither SSE2 nor AVX has one), so every lane rounds as the plain loop does.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane x, copied bit for bit (an arithmetic broadcast could turn -0 into +0).
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
    V v{};
    for (std::size_t j = 0; j < sizeof(V) / sizeof(double); ++j) v[j] = x;
    return v;
}

// multiply(w, x) for lanes of finite values: never the NaN recovery.
template <class V>
struct Product {
    V re, im;
};

template <class V>
[[gnu::always_inline]] inline Product<V> product(const V& wr, const V& wi, const V& xr, const V& xi) {
    return {wr * xr - wi * xi, wr * xi + wi * xr};
}

// Lane j of y0 .. y3 to d[p_j .. p_j + 3], p_j = positions[j]: a transpose,
// moves only.
template <class V>
[[gnu::always_inline]] inline void storeByLane(double* d, const std::int32_t* positions, const V& y0, const V& y1, const V& y2,
                                               const V& y3) {
    if constexpr (sizeof(V) == sizeof(Quad)) {
        const V t0 = __builtin_shufflevector(y0, y1, 0, 4, 2, 6);
        const V t1 = __builtin_shufflevector(y0, y1, 1, 5, 3, 7);
        const V t2 = __builtin_shufflevector(y2, y3, 0, 4, 2, 6);
        const V t3 = __builtin_shufflevector(y2, y3, 1, 5, 3, 7);
        store(d + positions[0], V(__builtin_shufflevector(t0, t2, 0, 1, 4, 5)));
        store(d + positions[1], V(__builtin_shufflevector(t1, t3, 0, 1, 4, 5)));
        store(d + positions[2], V(__builtin_shufflevector(t0, t2, 2, 3, 6, 7)));
        store(d + positions[3], V(__builtin_shufflevector(t1, t3, 2, 3, 6, 7)));
    } else {
        store(d + positions[0], V(__builtin_shufflevector(y0, y1, 0, 2)));
        store(d + positions[0] + 2, V(__builtin_shufflevector(y2, y3, 0, 2)));
        store(d + positions[1], V(__builtin_shufflevector(y0, y1, 1, 3)));
        store(d + positions[1] + 2, V(__builtin_shufflevector(y2, y3, 1, 3)));
    }
}

// Real and imaginary lanes to consecutive complex values: moves only.
template <class V>
[[gnu::always_inline]] inline void storeInterleaved(double* d, const V& r, const V& i) {
    if constexpr (sizeof(V) == sizeof(Quad)) {
        store(d, V(__builtin_shufflevector(r, i, 0, 4, 1, 5)));
        store(d + 4, V(__builtin_shufflevector(r, i, 2, 6, 3, 7)));
    } else {
        store(d, V(__builtin_shufflevector(r, i, 0, 2)));
        store(d + 2, V(__builtin_shufflevector(r, i, 1, 3)));
    }
}

// u + t and u - t, part by part.
template <class V>
struct Butterfly {
    Product<V> sum, difference;
};

template <class V>
[[gnu::always_inline]] inline Butterfly<V> butterfly(const V& ur, const V& ui, const Product<V>& t) {
    return {{ur + t.re, ui + t.im}, {ur - t.re, ui - t.im}};
}

// One stage of half-span h on split real and imaginary arrays; h is a multiple
// of the lane count.
template <class V>
[[gnu::always_inline]] inline void stage(double* re, double* im, const FftStages& tw, std::size_t n,
                                         std::size_t h) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    const double* wc = tw.cos.data() + h;
    const double* ws = tw.sin.data() + h;
    for (std::size_t b = 0; b < n; b += 2 * h) {
        double* loRe = re + b;
        double* loIm = im + b;
        double* hiRe = loRe + h;
        double* hiIm = loIm + h;
        for (std::size_t i = 0; i < h; i += lanes) {
            const auto t = product(load<V>(wc + i), load<V>(ws + i), load<V>(hiRe + i), load<V>(hiIm + i));
            const V ur = load<V>(loRe + i);
            const V ui = load<V>(loIm + i);
            store(loRe + i, ur + t.re);
            store(loIm + i, ui + t.im);
            store(hiRe + i, ur - t.re);
            store(hiIm + i, ui - t.im);
        }
    }
}

// Bit reversal and the stages of half-span 1 and 2 from the real frame f.
// Position p = bitReverse[r] (r < N/4, p a multiple of 4) and the three after
// it hold frame values r, r + N/2, r + N/4 and r + 3N/4, all with imaginary
// part +0: the literal zeros below are those parts. Lanes run over r.
template <class V>
[[gnu::always_inline]] inline void firstStages(double* re, double* im, const double* f, const FftPlan& plan,
                                               std::size_t n, bool firstQuarterOnly) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    const FftStages& tw = *plan.stages;
    const V zero{};
    const V c = splat<V>(plan.twiddles[0].real());
    const V s = splat<V>(plan.twiddles[0].imag());
    const V w0r = splat<V>(tw.cos[2]), w0i = splat<V>(tw.sin[2]);
    const V w1r = splat<V>(tw.cos[3]), w1i = splat<V>(tw.sin[3]);
    const std::size_t quarter = n / 4;
    // r and r + N/8 land at p and p + 4, so one after the other fill whole
    // cache lines.
    const std::size_t eighth = n / 8;
    if (firstQuarterOnly) {
        // Frame values from N/4 on are the +0 the fill wrote, so all but a0 are
        // the same in every iteration: computed once, by the same operations.
        const auto t = product(c, s, zero, zero);  // the first stage's product, both halves
        const auto x23 = butterfly(zero, zero, t);  // x0 and x1 share its imaginary parts
        const auto u2 = product(w0r, w0i, x23.sum.re, x23.sum.im);
        const auto u3 = product(w1r, w1i, x23.difference.re, x23.difference.im);
        const V y0i = x23.sum.im + u2.im, y2i = x23.sum.im - u2.im;
        const V y1i = x23.difference.im + u3.im, y3i = x23.difference.im - u3.im;
        for (std::size_t r0 = 0; r0 < eighth; r0 += lanes) {
            for (const std::size_t r : {r0, r0 + eighth}) {
                const V a0 = load<V>(f + r);
                const V x0r = a0 + t.re;
                const V x1r = a0 - t.re;
                storeByLane<V>(re, plan.bitReverse.data() + r, x0r + u2.re, x1r + u3.re, x0r - u2.re, x1r - u3.re);
                storeByLane<V>(im, plan.bitReverse.data() + r, y0i, y1i, y2i, y3i);
            }
        }
        return;
    }
    for (std::size_t r0 = 0; r0 < eighth; r0 += lanes) {
        for (const std::size_t r : {r0, r0 + eighth}) {
            const V a0 = load<V>(f + r);
            const V a1 = load<V>(f + r + 2 * quarter);
            const V a2 = load<V>(f + r + quarter);
            const V a3 = load<V>(f + r + 3 * quarter);
            const auto x01 = butterfly(a0, zero, product(c, s, a1, zero));
            const auto x23 = butterfly(a2, zero, product(c, s, a3, zero));
            const auto y02 = butterfly(x01.sum.re, x01.sum.im, product(w0r, w0i, x23.sum.re, x23.sum.im));
            const auto y13 = butterfly(x01.difference.re, x01.difference.im,
                                       product(w1r, w1i, x23.difference.re, x23.difference.im));
            storeByLane<V>(re, plan.bitReverse.data() + r, y02.sum.re, y13.sum.re, y02.difference.re,
                           y13.difference.re);
            storeByLane<V>(im, plan.bitReverse.data() + r, y02.sum.im, y13.sum.im, y02.difference.im,
                           y13.difference.im);
        }
    }
}

// The last stage, half-span N/2, writing the complex buffer.
template <class V>
[[gnu::always_inline]] inline void lastStage(const double* re, const double* im, const FftStages& tw,
                                             std::size_t n, std::complex<double>* out) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    const std::size_t h = n / 2;
    double* lo = reinterpret_cast<double*>(out);
    double* hi = reinterpret_cast<double*>(out + h);
    for (std::size_t i = 0; i < h; i += lanes) {
        const auto t = product(load<V>(tw.cos.data() + h + i), load<V>(tw.sin.data() + h + i), load<V>(re + h + i),
                               load<V>(im + h + i));
        const V ur = load<V>(re + i);
        const V ui = load<V>(im + i);
        storeInterleaved<V>(lo + 2 * i, ur + t.re, ui + t.im);
        storeInterleaved<V>(hi + 2 * i, ur - t.re, ui - t.im);
    }
}

template <class V>
[[gnu::always_inline]] inline void transformWith(double* re, double* im, const double* f, FftPlan& plan,
                                                 std::size_t n, bool firstQuarterOnly) {
    firstStages<V>(re, im, f, plan, n, firstQuarterOnly);
    for (std::size_t h = 4; h < n / 2; h *= 2) stage<V>(re, im, *plan.stages, n, h);
    lastStage<V>(re, im, *plan.stages, n, plan.buffer.data());
}

void transformPairs(double* re, double* im, const double* f, FftPlan& plan, std::size_t n, bool firstQuarterOnly) {
    transformWith<Pair>(re, im, f, plan, n, firstQuarterOnly);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void transformQuads(double* re, double* im, const double* f, FftPlan& plan,
                                                   std::size_t n, bool firstQuarterOnly) {
    transformWith<Quad>(re, im, f, plan, n, firstQuarterOnly);
}
#endif

// The buffer ends holding the transform, as the plain loop leaves it.
// `firstQuarterOnly`: every frame value from N/4 on is the fill's +0.
void transform(double* re, double* im, const double* f, FftPlan& plan, std::size_t n, detail::Lanes lanes,
               bool firstQuarterOnly) {
#if defined(__x86_64__)
    if (lanes == detail::Lanes::four) return transformQuads(re, im, f, plan, n, firstQuarterOnly);
#endif
    (void)lanes;
    transformPairs(re, im, f, plan, n, firstQuarterOnly);
}

// Frames whose values stay below this cannot overflow in up to 2^31 points
// (each stage at most triples a part), so no product meets NaN or infinity.
constexpr double kFrameBound = 0x1p512;

// The smallest size the vector form takes: four lanes in each eighth.
constexpr std::size_t kFastSize = 32;

std::vector<double>& scratch(std::size_t size) {
    thread_local std::vector<double> s;
    if (s.size() < size) s.resize(size);
    return s;
}

} // namespace

FftPlan::FftPlan(std::int32_t length, std::int32_t size)
    : windowLength(length), fftSize(size) {
    const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::size_t l = length > 0 ? static_cast<std::size_t>(length) : 0;
    buffer.assign(n, {0.0, 0.0});
    twiddles.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) twiddles[k] = twiddle(k, n);
    bitReverse.assign(n, 0);
    for (std::size_t j = 1; j < n; ++j) {
        bitReverse[j] = (bitReverse[j >> 1] >> 1) + ((j & 1) ? static_cast<std::int32_t>(n / 2) : 0);
    }
    window.assign(l, 0.0);
    if (l >= 2) {  // a one-sample window has no period; it stays 0
        const double span = static_cast<double>(l - 1);
        for (std::size_t i = 0; i < l; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span);
        }
    }
    if (n >= kFastSize && (n & (n - 1)) == 0) stages = stageTwiddles(n);
}

bool detail::fourLanes() { return hasAvx(); }

// The written transform, reorganised: frame, bit reversal and the first stage
// in one pass, the other stages lane by lane on split arrays. Every element
// sees the same operations on the same values in the same order.
std::vector<double> detail::magnitudesWith(Lanes lanes, FftPlan& plan, const std::vector<std::int16_t>& samples,
                                           std::int32_t centre, std::int32_t firstBin, std::int32_t endBin) {
    const std::size_t n = plan.buffer.size();
    if (!plan.stages || plan.stages->size != n) return plainMagnitudes(plan, samples, centre, firstBin, endBin);
    const std::int64_t l = static_cast<std::int64_t>(plan.window.size());
    const std::int64_t count = static_cast<std::int64_t>(samples.size());
    const std::int64_t origin = static_cast<std::int64_t>(centre) - l / 2;

    // The frame, in the buffer until the transform overwrites it.
    double* frame = reinterpret_cast<double*>(plan.buffer.data());
    std::fill(frame, frame + n, 0.0);
    const std::int64_t begin = std::max<std::int64_t>(0, -origin);
    const std::int64_t end = std::min({l, static_cast<std::int64_t>(n), count - origin});
    bool bounded = true;
    for (std::int64_t i = begin; i < end; ++i) {
        const double v = samples[static_cast<std::size_t>(origin + i)] * plan.window[static_cast<std::size_t>(i)];
        frame[i] = v;
        bounded &= std::fabs(v) <= kFrameBound;
    }
    if (!bounded) return plainMagnitudes(plan, samples, centre, firstBin, endBin);

    std::vector<double>& work = scratch(2 * n);
    double* re = work.data();
    double* im = re + n;
    transform(re, im, frame, plan, n, lanes, end <= static_cast<std::int64_t>(n / 4));

    std::vector<double> out;
    if (firstBin >= endBin) return out;
    out.resize(static_cast<std::size_t>(endBin - firstBin));
    const std::complex<double>* x = plan.buffer.data();
    for (std::int32_t k = firstBin; k < endBin; ++k) {
        out[static_cast<std::size_t>(k - firstBin)] = std::hypot(x[k].real(), x[k].imag());
    }
    return out;
}

std::vector<double> magnitudes(FftPlan& plan, const std::vector<std::int16_t>& samples,
                               std::int32_t centre, std::int32_t firstBin, std::int32_t endBin) {
    const detail::Lanes lanes = detail::fourLanes() ? detail::Lanes::four : detail::Lanes::two;
    return detail::magnitudesWith(lanes, plan, samples, centre, firstBin, endBin);
}

} // namespace nuvra::engine1
