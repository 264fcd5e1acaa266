#include "stems/chunk_stft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <type_traits>

namespace qx::stems::detail {

static_assert(std::is_same_v<kiss_fft_scalar, float>, "the transform works on float32 samples");
static_assert(ChunkStft::kPadded == (ChunkStft::kFrames - 1) * ChunkStft::kHop + ChunkStft::kSize);

namespace {
// Bins per frame in the block buffer: 2049 used, padded so that the frames of
// a block fall in different cache sets (a stride near 16 KiB would alias).
constexpr std::size_t kStride = ChunkStft::kBins + 8;
constexpr std::size_t kPrefetchRows = 8;
constexpr float kUnscale = 1.0f / 4096.0f; // undoes the unscaled transform pair
// (a + jb)(c + jd) over n frames, in float32, the ordinary complex product.
// Inlined with n = kBlock for full blocks, so that the loop vectorises.
inline void multiply(const float* a, const float* b, const float* c, const float* d, float* re, float* im,
                     std::size_t n) {
    for (std::size_t f = 0; f < n; ++f) {
        re[f] = a[f] * c[f] - b[f] * d[f];
        im[f] = b[f] * c[f] + a[f] * d[f];
    }
}

} // namespace

ChunkStft::ChunkStft()
    : window(kSize), windowSquareSum(kPadded, 0.0f), padded(kPadded, 0.0f), frame(kSize, 0.0f),
      bins(kBlock * kStride, kiss_fft_cpx{0.0f, 0.0f}), overlapAdd(kPadded, 0.0f) {
    forwardConfig = kiss_fftr_alloc(static_cast<int>(kSize), 0, nullptr, nullptr);
    inverseConfig = kiss_fftr_alloc(static_cast<int>(kSize), 1, nullptr, nullptr);
    if (!forwardConfig || !inverseConfig) {
        std::free(forwardConfig);
        std::free(inverseConfig);
        throw std::bad_alloc();
    }
    // The 4098-point symmetric Hann window without its zero end points.
    for (std::size_t k = 0; k < kSize; ++k)
        window[k] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k + 1) / 4097.0)));
    for (std::size_t i = 0; i < kFrames; ++i)
        for (std::size_t k = 0; k < kSize; ++k) windowSquareSum[kHop * i + k] += window[k] * window[k];
}

ChunkStft::~ChunkStft() {
    std::free(forwardConfig);
    std::free(inverseConfig);
}

void ChunkStft::forward(const ChunkInput& input, float* output) {
    const float* w = window.data();
    for (std::size_t c = 0; c < 2; ++c) {
        std::fill(padded.begin(), padded.begin() + kLead, 0.0f);
        std::copy(input[c], input[c] + kChunk, padded.begin() + kLead);
        std::fill(padded.begin() + kLead + kChunk, padded.end(), 0.0f);
        float* re = output + 2 * c * kPlane;
        float* im = re + kPlane;
        for (std::size_t i0 = 0; i0 < kFrames; i0 += kBlock) {
            const std::size_t count = std::min(kBlock, kFrames - i0);
            for (std::size_t f = 0; f < count; ++f) {
                const float* x = padded.data() + kHop * (i0 + f);
                float* y = frame.data();
                for (std::size_t k = 0; k < kSize; ++k) y[k] = x[k] * w[k];
                kiss_fftr(forwardConfig, y, bins.data() + f * kStride);
            }
            // Bin-major planes: each bin's frames of this block are contiguous.
            for (std::size_t b = 0; b < kBins; ++b) {
                const kiss_fft_cpx* from = bins.data() + b;
                float* toRe = re + b * kFrames + i0;
                float* toIm = im + b * kFrames + i0;
                for (std::size_t f = 0; f < count; ++f) {
                    toRe[f] = from[f * kStride].r;
                    toIm[f] = from[f * kStride].i;
                }
            }
        }
    }
}

void ChunkStft::inverse(const float* spectrum, const float* masks, const ChunkOutput& output) {
    const float* w = window.data();
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::fill(overlapAdd.begin(), overlapAdd.end(), 0.0f);
            const float* xRe = spectrum + 2 * c * kPlane;
            const float* xIm = xRe + kPlane;
            const float* mRe = masks + (4 * s + 2 * c) * kPlane;
            const float* mIm = mRe + kPlane;
            for (std::size_t i0 = 0; i0 < kFrames; i0 += kBlock) {
                const std::size_t count = std::min(kBlock, kFrames - i0);
                for (std::size_t b = 0; b < kBins; ++b) {
                    const std::size_t at = b * kFrames + i0;
                    // The rows ahead lie a plane row apart, beyond what the
                    // hardware prefetcher follows; never point past a plane.
                    if (b + kPrefetchRows + 1 < kBins) {
                        const std::size_t ahead = at + kPrefetchRows * kFrames;
                        for (const float* plane : {xRe, xIm, mRe, mIm}) {
                            __builtin_prefetch(plane + ahead);
                            __builtin_prefetch(plane + ahead + kBlock - 1);
                        }
                    }
                    // The products over contiguous frames vectorise; the
                    // scatter into the frames' bin rows follows.
                    float re[kBlock], im[kBlock];
                    if (count == kBlock)
                        multiply(xRe + at, xIm + at, mRe + at, mIm + at, re, im, kBlock);
                    else
                        multiply(xRe + at, xIm + at, mRe + at, mIm + at, re, im, count);
                    kiss_fft_cpx* to = bins.data() + b;
                    for (std::size_t f = 0; f < count; ++f) to[f * kStride] = kiss_fft_cpx{re[f], im[f]};
                }
                for (std::size_t f = 0; f < count; ++f) {
                    kiss_fft_cpx* spectrumOfFrame = bins.data() + f * kStride;
                    spectrumOfFrame[kBins] = kiss_fft_cpx{0.0f, 0.0f};
                    float* y = frame.data();
                    kiss_fftri(inverseConfig, spectrumOfFrame, y);
                    float* acc = overlapAdd.data() + kHop * (i0 + f);
                    // (frame × 2^-12) × window, in that order.
                    for (std::size_t k = 0; k < kSize; ++k) acc[k] += (y[k] * kUnscale) * w[k];
                }
            }
            float* out = output[s][c];
            const float* acc = overlapAdd.data() + kLead;
            const float* norm = windowSquareSum.data() + kLead;
            for (std::size_t n = 0; n < kChunk; ++n) out[n] = acc[n] / norm[n];
        }
    }
}

} // namespace qx::stems::detail
