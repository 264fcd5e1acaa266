#include "engine1/acoustic/spectrum.h"

#include <cmath>
#include <numbers>

namespace nuvra::engine1 {

namespace {

// The plain complex product; when both parts come out NaN, std::complex's
// product (with its infinity recovery) decides, as the library would.
inline std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    if (std::isnan(re) && std::isnan(im)) [[unlikely]] return a * b;
    return {re, im};
}

} // namespace

FftPlan::FftPlan(std::int32_t length, std::int32_t size)
    : windowLength(length), fftSize(size) {
    const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::size_t l = length > 0 ? static_cast<std::size_t>(length) : 0;
    buffer.assign(n, {0.0, 0.0});
    twiddles.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        twiddles[k] = {std::cos(angle), std::sin(angle)};
    }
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
}

std::vector<double> magnitudes(FftPlan& plan, const std::vector<std::int16_t>& samples,
                               std::int32_t centre, std::int32_t firstBin, std::int32_t endBin) {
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

} // namespace nuvra::engine1
