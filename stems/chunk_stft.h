// The short-time Fourier transform of one 8-second stereo chunk into the
// separation model's spectrum tensor, and of the model's masks back to stems.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <kissfft/kiss_fftr.h>

namespace qx::stems::detail {

// The two channels of a chunk (left, right), and the eight stem outputs
// [stem][channel] with stems 0 vocals, 1 bass, 2 drums, 3 music.
using ChunkInput = std::array<const float*, 2>;
using ChunkOutput = std::array<std::array<float*, 2>, 4>;

class ChunkStft {
public:
    static constexpr std::size_t kChunk = 352800;
    static constexpr std::size_t kSize = 4096;
    static constexpr std::size_t kHop = 1024;
    static constexpr std::size_t kFrames = 348;
    static constexpr std::size_t kBins = 2048; // the Nyquist bin 2048 is dropped
    static constexpr std::size_t kLead = 3072;
    static constexpr std::size_t kTrail = 3552;
    static constexpr std::size_t kPadded = kLead + kChunk + kTrail;
    static constexpr std::size_t kPlane = kBins * kFrames;
    // Frames transformed together, so that the bin-major planes are read and
    // written a cache line at a time instead of one value per line.
    static constexpr std::size_t kBlock = 16;

    ChunkStft();
    ~ChunkStft();
    ChunkStft(const ChunkStft&) = delete;
    ChunkStft& operator=(const ChunkStft&) = delete;

    // input[0] left, input[1] right (kChunk samples each); output: 4 planes
    // of kPlane values (left re, left im, right re, right im), bin-major.
    void forward(const ChunkInput& input, float* output);
    // Applies each stem's complex mask (4 stems × 4 planes) to the spectrum
    // and writes kChunk samples into output[stem][channel].
    void inverse(const float* spectrum, const float* masks, const ChunkOutput& output);

private:
    kiss_fftr_cfg forwardConfig = nullptr;
    kiss_fftr_cfg inverseConfig = nullptr;
    std::vector<float> window;
    std::vector<float> windowSquareSum;
    std::vector<float> padded;
    std::vector<float> frame;
    std::vector<kiss_fft_cpx> bins; // kBlock frames of kBins + 1 bins
    std::vector<float> overlapAdd;
};

} // namespace qx::stems::detail
