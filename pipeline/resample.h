// Float resampling of one channel from one sample rate to another: linear
// phase, about 180 dB stop band, a 2 % transition band below the lower Nyquist.
#pragma once

#include <cstddef>
#include <vector>

namespace nuvra {

// Gives llround(n * targetRate / sourceRate) samples; output sample i lies at
// input time i * sourceRate / targetRate. Throws nuvra::Error on a rate that is
// not positive or on more than 2^30 - 1 input or output samples.
std::vector<float> resample(const float* input, std::size_t n, double sourceRate, double targetRate);

} // namespace nuvra
