// The chunk transform: reconstruction under a unit mask, zero masks, the
// spectrum tensor's layout, and no allocation per chunk.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stems/chunk_stft.h"

namespace {

// Checks a chunk transform from three sides: against a double-precision account of the bin it
// drops, against single impulses whose spectrum is known in closed form, and against a plain float
// transform that must agree bit for bit. The usual path is forward, which turns two channels into
// four spectrum planes, then inverse, which multiplies them by sixteen mask planes and writes
// eight rows of samples. The replaced allocation functions share a flag and a counter with the
// last test, which raises the flag around the calls it measures.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::vector<int> probe; // global, so that its allocation cannot be elided

} // namespace

// Counts every allocation made while `counting` is set. Not inlined, so the
// compiler does not pair a new with a free it sees through.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) ++allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes at
    // alignment 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
// Both forms of new take memory that std::free accepts, so all four forms of delete can share it.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using qx::stems::detail::ChunkInput;
using qx::stems::detail::ChunkOutput;
using qx::stems::detail::ChunkStft;

constexpr std::size_t kChunk = ChunkStft::kChunk;
constexpr std::size_t kPlane = ChunkStft::kPlane;
constexpr std::size_t kFrames = ChunkStft::kFrames;

// A Hann window sampled at k + 1 out of 4097: it is symmetric and neither end is zero, k = 0 and k
// = 4095 having the same small weight. The sum of squared windows used as a divisor therefore
// stays above zero wherever a frame reaches.
double window(std::size_t k) { return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(k + 1) / 4097.0)); }

std::vector<float> noise(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(kChunk);
    for (auto& v : x) v = u(rng);
    return x;
}

struct Outputs {
    std::vector<float> storage = std::vector<float>(8 * kChunk, -7.0f); // poison: all must be written
    // The row of stem s and channel c starts at (2 * s + c) * kChunk, so stem 2, channel 1 is row
    // 5. The pointers lead into storage and hold only while it lives and is not resized.
    ChunkOutput rows() {
        ChunkOutput out;
        for (std::size_t s = 0; s < 4; ++s)
            for (std::size_t c = 0; c < 2; ++c) out[s][c] = storage.data() + (2 * s + c) * kChunk;
        return out;
    }
    const float* at(std::size_t s, std::size_t c) const { return storage.data() + (2 * s + c) * kChunk; }
};

// What the dropped Nyquist bin of each frame carried into the output, in double.
std::vector<double> nyquistPart(const std::vector<float>& x) {
    std::vector<double> padded(ChunkStft::kPadded, 0.0), sum(ChunkStft::kPadded, 0.0), norm(ChunkStft::kPadded, 0.0);
    for (std::size_t n = 0; n < kChunk; ++n) padded[ChunkStft::kLead + n] = x[n];
    for (std::size_t i = 0; i < kFrames; ++i) {
        double nyquist = 0.0;
        // At bin 2048 the transform's factor is +1 or -1 by turns, so the coefficient is the
        // alternating sum of the windowed samples, and it is real.
        for (std::size_t k = 0; k < 4096; ++k) nyquist += padded[1024 * i + k] * window(k) * (k % 2 ? -1.0 : 1.0);
        for (std::size_t k = 0; k < 4096; ++k) {
            // The inverse of that one bin is the same alternating sign over 4096. It is windowed
            // again and overlap-added like a whole frame, so dividing by norm gives its share of
            // each output sample.
            sum[1024 * i + k] += nyquist * (k % 2 ? -1.0 : 1.0) / 4096.0 * window(k);
            norm[1024 * i + k] += window(k) * window(k);
        }
    }
    std::vector<double> part(kChunk);
    for (std::size_t n = 0; n < kChunk; ++n) part[n] = sum[n + ChunkStft::kLead] / norm[n + ChunkStft::kLead];
    return part;
}

TEST(ChunkStft, UnitMaskGivesTheChunkBackApartFromTheNyquistBin) {
    ChunkStft stft;
    const std::vector<float> left = noise(1), right = noise(2);
    std::vector<float> spectrum(4 * kPlane), masks(16 * kPlane, 0.0f);
    const std::size_t unitStem = 2;
    // A mask of 1 + 0i needs ones only in the real planes, 0 for the left channel and 2 for the
    // right. For stem 2 those are planes 8 and 10 of the 16.
    for (std::size_t plane : {0u, 2u})
        std::fill_n(masks.begin() + (4 * unitStem + plane) * kPlane, kPlane, 1.0f);
    stft.forward(ChunkInput{left.data(), right.data()}, spectrum.data());
    Outputs out;
    stft.inverse(spectrum.data(), masks.data(), out.rows());

    const std::vector<float>* input[2] = {&left, &right};
    for (std::size_t c = 0; c < 2; ++c) {
        const std::vector<double> nyquist = nyquistPart(*input[c]);
        double worst = 0.0, nyquistSize = 0.0;
        for (std::size_t n = 0; n < kChunk; ++n) {
            worst = std::max(worst, std::abs(out.at(unitStem, c)[n] - ((*input[c])[n] - nyquist[n])));
            nyquistSize = std::max(nyquistSize, std::abs(nyquist[n]));
        }
        EXPECT_LT(worst, 2e-6) << "channel " << c;
        EXPECT_GT(nyquistSize, 1e-3) << "the correction must matter for this input";
    }
    for (std::size_t s = 0; s < 4; ++s) {
        if (s == unitStem) continue;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t n = 0; n < kChunk; ++n) ASSERT_EQ(out.at(s, c)[n], 0.0f) << s << " " << c << " " << n;
    }
}

TEST(ChunkStft, SilenceAndZeroMasksGiveZeros) {
    ChunkStft stft;
    std::vector<float> spectrum(4 * kPlane, -7.0f), masks(16 * kPlane);
    const std::vector<float> silence(kChunk, 0.0f);
    stft.forward(ChunkInput{silence.data(), silence.data()}, spectrum.data());
    for (float v : spectrum) ASSERT_EQ(v, 0.0f);

    // A loud chunk under zero masks: exactly zero, never 0/0.
    const std::vector<float> loud = noise(3);
    stft.forward(ChunkInput{loud.data(), loud.data()}, spectrum.data());
    std::fill(masks.begin(), masks.end(), 0.0f);
    Outputs out;
    stft.inverse(spectrum.data(), masks.data(), out.rows());
    for (float v : out.storage) ASSERT_EQ(v, 0.0f);
}

// An impulse of height h at offset k of a frame has the value h * window(k) * exp(-2 pi i b k /
// 4096) in bin b, so no second transform is needed to know the answer. The two channels differ in
// place and height, so a swap cannot pass.
TEST(ChunkStft, SpectrumPlanesAreBinMajorWithFramesContiguous) {
    ChunkStft stft;
    std::vector<float> left(kChunk, 0.0f), right(kChunk, 0.0f);
    const std::size_t at[2] = {5000, 100000};
    const float height[2] = {1.0f, 0.5f};
    left[at[0]] = height[0];
    right[at[1]] = height[1];
    std::vector<float> spectrum(4 * kPlane, -7.0f);
    stft.forward(ChunkInput{left.data(), right.data()}, spectrum.data());

    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t p = ChunkStft::kLead + at[c];
        const float* re = spectrum.data() + 2 * c * kPlane;
        const float* im = re + kPlane;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const bool covered = 1024 * i <= p && p < 1024 * i + 4096;
            // Wraps around when the frame starts after the impulse; it is used only where covered
            // holds.
            const std::size_t k = p - 1024 * i;
            for (std::size_t b = 0; b < 2048; ++b) {
                double wantRe = 0.0, wantIm = 0.0;
                if (covered) {
                    // b * k is reduced by whole turns in integers before it becomes an angle,
                    // which keeps sine and cosine accurate: b = 3, k = 2000 gives 6000 % 4096 =
                    // 1904.
                    const double phase = 2.0 * std::numbers::pi * double(b * k % 4096) / 4096.0;
                    wantRe = height[c] * window(k) * std::cos(phase);
                    wantIm = -height[c] * window(k) * std::sin(phase);
                }
                worst = std::max({worst, std::abs(re[b * kFrames + i] - wantRe), std::abs(im[b * kFrames + i] - wantIm)});
            }
        }
    }
    EXPECT_LT(worst, 1e-5);
}

// The transform written frame by frame, one frame's bins at a time, straight
// from the definition: the block-wise code must match it bit for bit.
struct Reference {
    // Given null memory arguments, kiss_fftr_alloc takes the plan from malloc, which is why the
    // destructor uses std::free. The second argument is the direction, 0 forward and 1 inverse.
    kiss_fftr_cfg forwardConfig = kiss_fftr_alloc(4096, 0, nullptr, nullptr);
    kiss_fftr_cfg inverseConfig = kiss_fftr_alloc(4096, 1, nullptr, nullptr);
    std::vector<float> w = std::vector<float>(4096), norm = std::vector<float>(ChunkStft::kPadded, 0.0f);
    Reference() {
        for (std::size_t k = 0; k < 4096; ++k) w[k] = float(window(k));
        // Float sums are rounded at each step, so a bit-for-bit match depends on adding the frames
        // in rising order, here and in inverse.
        for (std::size_t i = 0; i < kFrames; ++i)
            for (std::size_t k = 0; k < 4096; ++k) norm[1024 * i + k] += w[k] * w[k];
    }
    ~Reference() {
        std::free(forwardConfig);
        std::free(inverseConfig);
    }
    void forward(const std::vector<float>* input[2], float* spectrum) {
        std::vector<float> padded(ChunkStft::kPadded), frame(4096);
        std::vector<kiss_fft_cpx> bins(2049);
        for (std::size_t c = 0; c < 2; ++c) {
            std::fill(padded.begin(), padded.end(), 0.0f);
            std::copy(input[c]->begin(), input[c]->end(), padded.begin() + ChunkStft::kLead);
            for (std::size_t i = 0; i < kFrames; ++i) {
                for (std::size_t k = 0; k < 4096; ++k) frame[k] = padded[1024 * i + k] * w[k];
                kiss_fftr(forwardConfig, frame.data(), bins.data());
                for (std::size_t b = 0; b < 2048; ++b) {
                    spectrum[2 * c * kPlane + b * kFrames + i] = bins[b].r;
                    spectrum[(2 * c + 1) * kPlane + b * kFrames + i] = bins[b].i;
                }
            }
        }
    }
    void inverse(const float* spec, const float* masks, std::size_t s, std::size_t c, float* out) {
        std::vector<float> sum(ChunkStft::kPadded, 0.0f), frame(4096);
        std::vector<kiss_fft_cpx> bins(2049);
        const float* mask = masks + s * 4 * kPlane;
        for (std::size_t i = 0; i < kFrames; ++i) {
            for (std::size_t b = 0; b < 2048; ++b) {
                const std::size_t e = b * kFrames + i;
                const float xr = spec[2 * c * kPlane + e], xi = spec[(2 * c + 1) * kPlane + e];
                const float mr = mask[2 * c * kPlane + e], mi = mask[(2 * c + 1) * kPlane + e];
                // The complex product of bin and mask: 1 + 2i times 3 + 4i gives 3 - 8 = -5 and 6
                // + 4 = 10.
                bins[b] = kiss_fft_cpx{xr * mr - xi * mi, xi * mr + xr * mi};
            }
            // The real inverse reads 2049 bins while the spectrum stores 2048, so the last one is
            // set to zero.
            bins[2048] = kiss_fft_cpx{0.0f, 0.0f};
            kiss_fftri(inverseConfig, bins.data(), frame.data());
            // kiss_fftri leaves its result 4096 times too large, hence the factor. The window is
            // applied a second time here, which is why norm adds up squared windows.
            for (std::size_t k = 0; k < 4096; ++k) sum[1024 * i + k] += frame[k] * (1.0f / 4096.0f) * w[k];
        }
        for (std::size_t n = 0; n < kChunk; ++n) out[n] = sum[n + ChunkStft::kLead] / norm[n + ChunkStft::kLead];
    }
};

TEST(ChunkStft, ComplexMasksMatchTheFrameByFrameTransformExactly) {
    // Masks with imaginary parts, different for every stem, channel, bin and
    // frame: the blocks, the planes and both halves of the product must agree.
    ChunkStft stft;
    Reference reference;
    const std::vector<float> left = noise(5), right = noise(6);
    const std::vector<float>* input[2] = {&left, &right};
    std::vector<float> spectrum(4 * kPlane, -7.0f), want(4 * kPlane), masks(16 * kPlane);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (auto& v : masks) v = u(rng);
    stft.forward(ChunkInput{left.data(), right.data()}, spectrum.data());
    reference.forward(input, want.data());
    for (std::size_t e = 0; e < spectrum.size(); ++e) ASSERT_EQ(spectrum[e], want[e]) << e;

    Outputs out;
    stft.inverse(spectrum.data(), masks.data(), out.rows());
    std::vector<float> expected(kChunk);
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t c = 0; c < 2; ++c) {
            reference.inverse(spectrum.data(), masks.data(), s, c, expected.data());
            for (std::size_t n = 0; n < kChunk; ++n) ASSERT_EQ(out.at(s, c)[n], expected[n]) << s << " " << c << " " << n;
        }
    }
}

TEST(ChunkStft, ForwardAndInverseAllocateNothing) {
    ChunkStft stft;
    const std::vector<float> x = noise(4);
    std::vector<float> spectrum(4 * kPlane), masks(16 * kPlane, 0.5f);
    Outputs out;
    const ChunkOutput rows = out.rows();
    allocations = 0;
    // The transform, buffers and row pointers are built beforehand, so the counted span holds only
    // the two calls. The counter is read after the flag is down, because the test framework may
    // allocate too.
    counting = true;
    stft.forward(ChunkInput{x.data(), x.data()}, spectrum.data());
    stft.inverse(spectrum.data(), masks.data(), rows);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    // The counter itself works.
    counting = true;
    // probe is empty until now, so growing it must allocate. Without this control, replacements
    // that were never called would also count 0.
    probe.resize(1000);
    counting = false;
    EXPECT_GT(allocations.load(), 0);
}

} // namespace
