/*
 * Separates a song by sending overlapping chunks, half a chunk apart, through a callback and
 * blending the results. A song longer than one chunk is first extended with mirrored audio, so
 * that each of its samples falls in two chunks. The loop adds the weighted outputs to running sums
 * and the weights themselves to a parallel sum; dividing the two at the end levels the overlaps
 * and cuts the padding off. An exception from the callback abandons the partial sums.
 */
#include "stems/demix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "stems/errors.h"

namespace qx::stems::detail {

namespace {

// The padded copy of one channel: mirrored about its first and last sample
// (neither repeated) by one hop at each end, once the song is longer than a chunk.
std::vector<float> padChannel(const float* x, std::uint64_t n) {
    // The mirrors below read up to x[kDemixHop] and back to x[n - 1 - kDemixHop], so they need n >
    // kDemixHop; this larger threshold ensures it.
    if (n <= kDemixChunk) return std::vector<float>(x, x + n);
    std::vector<float> padded(n + kDemixChunk);
    for (std::uint64_t k = 0; k < kDemixHop; ++k) padded[k] = x[kDemixHop - k];
    std::copy(x, x + n, padded.begin() + kDemixHop);
    for (std::uint64_t k = 0; k < kDemixHop; ++k) padded[kDemixHop + n + k] = x[n - 2 - k];
    return padded;
}

float finite(float v) {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return v;
}

} // namespace

std::vector<float> windowingArray() {
    const float step = static_cast<float>(1.0 / 35279.0);
    constexpr std::uint64_t last = kDemixRamp - 1, half = 17639;
    std::vector<float> weights(kDemixChunk, 1.0f);
    const std::uint64_t fadeOut = kDemixChunk - kDemixRamp;
    // Each half of a ramp is computed from its nearer end.
    for (std::uint64_t i = 0; i < kDemixRamp; ++i) {
        // The ramp runs from exactly 0 to exactly 1. Index 17639 is the last to use the rising
        // formula and gives 17639 / 35279, just under 0.5; 17640 gives 1 - 17639 / 35279, just
        // over it.
        const float fromStart = static_cast<float>(i) * step, fromEnd = static_cast<float>(last - i) * step;
        weights[i] = i <= half ? fromStart : 1.0f - fromEnd;
        weights[fadeOut + i] = i <= half ? 1.0f - fromStart : fromEnd;
    }
    return weights;
}

// Rounds up, and must agree with the loop in demix: 352800 samples take 2 chunks, while 352801 are
// padded to 705601 and take 5.
std::uint64_t chunkCount(std::uint64_t n) {
    const std::uint64_t length = n <= kDemixChunk ? n : n + kDemixChunk;
    return (length + kDemixHop - 1) / kDemixHop;
}

StemAudio demix(const float* left, const float* right, std::uint64_t frames, const InferChunk& infer,
                const std::function<void(float)>& progress, const std::function<bool()>& cancelled) {
    const std::uint64_t n = frames;
    StemAudio acc;
    if (n == 0) {
        if (progress) progress(1.0f);
        return acc;
    }
    const bool padded = n > kDemixChunk;
    const std::array<std::vector<float>, 2> input{padChannel(left, n), padChannel(right, n)};
    const std::uint64_t length = input[0].size();
    for (auto& stem : acc)
        for (auto& channel : stem) channel.assign(length, 0.0f);
    std::vector<float> weightSum(length, 0.0f);
    const std::uint64_t count = chunkCount(n);

    std::array<std::vector<float>, 2> chunk{std::vector<float>(kDemixChunk), std::vector<float>(kDemixChunk)};
    std::vector<float> outputs(8 * kDemixChunk, 0.0f);
    ChunkOutput out;
    for (std::size_t s = 0; s < 4; ++s)
        for (std::size_t c = 0; c < 2; ++c) out[s][c] = outputs.data() + (2 * s + c) * kDemixChunk;
    const ChunkInput in{chunk[0].data(), chunk[1].data()};
    const std::vector<float> baseWeights = windowingArray();
    std::vector<float> weights(kDemixChunk);

    for (std::uint64_t k = 0, h = 0; h < length; ++k, h += kDemixHop) {
        if (cancelled && cancelled()) throw Cancelled("qx::stems: separation cancelled");
        const std::uint64_t rem = length - h;
        const std::uint64_t used = std::min(rem, kDemixChunk);
        for (std::size_t c = 0; c < 2; ++c) {
            float* x = chunk[c].data();
            std::copy(input[c].begin() + h, input[c].begin() + h + used, x);
            if (rem >= kDemixChunk) continue;
            // Mirroring needs 2 * rem > kDemixChunk, or the index rem - 2 - m would wrap below
            // zero; shorter remainders get silence. With rem = 300000, x[300000] copies x[299998]
            // and x[352799] copies x[247199].
            if (rem <= kDemixHop) {
                std::fill(x + rem, x + kDemixChunk, 0.0f);
            } else {
                for (std::uint64_t m = 0; m < kDemixChunk - rem; ++m) x[rem + m] = x[rem - 2 - m];
            }
        }
        infer(in, out);

        std::copy(baseWeights.begin(), baseWeights.end(), weights.begin());
        // No earlier chunk overlaps the first one, and its ramp starts at 0, so sample 0 would
        // otherwise have a weight sum of 0.
        if (h == 0) std::fill(weights.begin(), weights.begin() + kDemixRamp, 1.0f);
        if (h + kDemixHop >= length) std::fill(weights.end() - kDemixRamp, weights.end(), 1.0f);
        for (std::size_t s = 0; s < 4; ++s) {
            for (std::size_t c = 0; c < 2; ++c) {
                float* a = acc[s][c].data() + h;
                const float* y = out[s][c];
                for (std::uint64_t j = 0; j < used; ++j) a[j] += weights[j] * y[j];
            }
        }
        float* sum = weightSum.data() + h;
        for (std::uint64_t j = 0; j < used; ++j) sum[j] += weights[j];
        if (progress) progress(static_cast<float>(k + 1) / static_cast<float>(count));
    }

    // Only the song's own samples are kept: the quotient is taken for those
    // and moved to the front (the read index never trails the write index).
    const std::uint64_t offset = padded ? kDemixHop : 0;
    for (auto& stem : acc) {
        for (auto& channel : stem) {
            float* a = channel.data();
            // Where two plateaus overlap the sum is 2, not 1, hence the division. NaN or infinite
            // values from the callback are made finite here.
            for (std::uint64_t i = 0; i < n; ++i) a[i] = finite(a[i + offset] / weightSum[i + offset]);
            channel.resize(n);
        }
    }
    return acc;
}

} // namespace qx::stems::detail
