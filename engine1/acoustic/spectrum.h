// Magnitude spectrum of the 16-bit part around a chosen sample: a Hann
// window, zero padding and an unnormalised radix-2 FFT in double precision.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace nuvra::engine1 {

struct FftStages;

// Tables for one window length L and power-of-two transform size N; reused
// across calls. `buffer` is overwritten by each call, so one plan per thread.
// `twiddles` and `bitReverse` are read-only after construction: `stages` and
// the vector form rely on them.
struct FftPlan {
    FftPlan(std::int32_t windowLength, std::int32_t fftSize);

    std::int32_t windowLength;
    std::int32_t fftSize;
    std::vector<std::complex<double>> buffer;
    std::vector<std::complex<double>> twiddles;   // exp(-2 pi i k / N), k < N/2
    std::vector<std::int32_t> bitReverse;
    std::vector<double> window;                   // symmetric Hann, zero at both ends
    // The twiddles laid out stage by stage for the vector loops, shared by
    // every plan of one size; null where the plain loop does the work.
    std::shared_ptr<const FftStages> stages;
};

// |X[k]| for k = firstBin .. endBin - 1 of the frame that takes floor(L/2)
// samples before `centre`; samples outside the vector count as zero.
// 0 <= firstBin and endBin <= N are the caller's to respect.
std::vector<double> magnitudes(FftPlan& plan, const std::vector<std::int16_t>& samples,
                               std::int32_t centre, std::int32_t firstBin, std::int32_t endBin);

} // namespace nuvra::engine1
