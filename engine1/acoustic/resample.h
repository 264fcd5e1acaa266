// Rational resampling of Engine 1.0's 16-bit audio with a Kaiser-windowed
// sinc filter by direct convolution, and the shared conversion to 16 bits.
#pragma once

#include <cstdint>
#include <vector>

namespace nuvra::engine1 {

inline constexpr std::int32_t kMaxRatioTerm = 768000;

// Resamples by up/down (each 1..768 000, reduced by their gcd). beta exactly
// 8.0 takes the single-precision path that scales the output down to fit
// its peak into 16 bits; any other beta clips. Throws nuvra::Error.
std::vector<std::int16_t> resample(const std::vector<std::int16_t>& pcm, std::int32_t up,
                                   std::int32_t down, double beta);

// rint(value * scale) clamped to 16 bits; throws "nonfinite audio" on a NaN
// or infinite value.
std::vector<std::int16_t> toPcm16(const std::vector<double>& values, double scale);

namespace detail {

// Binary gcd of two positive terms.
std::int64_t steinGcd(std::int64_t a, std::int64_t b);

// I0 by its power series, as the filter design sums it.
double besselI0(double x);

// h(i) / S for i = -10M..10M, M = max(up, down), in double.
std::vector<double> normalisedTaps(std::int64_t up, std::int64_t down, double beta);

// The 20M + 1 taps for the reduced ratio up/down, centred on 10M, in double.
std::vector<double> kaiserTaps(std::int64_t up, std::int64_t down, double beta);

// ceil(n * up / down).
std::int64_t resampledLength(std::int64_t n, std::int64_t up, std::int64_t down);

// Direct convolution in double precision (reduced ratio, taps from kaiserTaps).
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& taps,
                             std::int64_t up, std::int64_t down);

} // namespace detail

} // namespace nuvra::engine1
