// The C11 front end: mono mix, 44 100 -> 22 050 Hz 16-bit decimation, and the
// 27-channel feature tensor of one 8 s window that the C11 model family reads.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvra {

inline constexpr std::size_t kC11WindowSamples = 176400; // 8 s at 22 050 Hz
inline constexpr int kC11Hop = 256;
inline constexpr int kC11Frames = 690;
inline constexpr int kC11Bins = 264; // 88 keys, 3 bins per key
inline constexpr int kC11Harmonics = 8;
inline constexpr int kC11FftSizes = 3;
inline constexpr int kC11Channels = 27;
inline constexpr std::size_t kC11FeatureValues =
    std::size_t(kC11Channels) * kC11Frames * kC11Bins;

// Value of channel c, frame t, bin g is at (c * 690 + t) * 264 + g.
inline constexpr std::size_t c11FeatureIndex(int channel, int frame, int bin) {
    return (std::size_t(channel) * kC11Frames + std::size_t(frame)) * kC11Bins + std::size_t(bin);
}

// One triangular filter over FFT bins 0..n/2; empty weights = empty filter.
struct FrontFilter {
    std::int32_t firstBin = 0;
    std::vector<double> weights;
};

// Tables of one FFT size (4096, 1024 or 512).
struct FrontTable {
    std::int32_t fftSize = 0;
    std::vector<double> window;
    double scale = 0.0;
    std::vector<std::complex<double>> twiddles;
    std::vector<std::int32_t> bitReverse;
    std::vector<FrontFilter> filters; // entry h * 264 + g
};

// (left[i] + right[i]) * 0.5 in single precision; reads nothing when n == 0.
std::vector<float> c11Mono(const float* left, const float* right, std::size_t n);

// 44 100 Hz mono floats -> (n + 1) / 2 samples at 22 050 Hz, 16-bit.
std::vector<std::int16_t> c11Pcm(const float* samples, std::size_t n);

// Feature tensor (kC11FeatureValues floats) of the 176 400 samples at window.
// Safe to call from several threads at once.
std::vector<float> c11Front(const std::int16_t* window);

// The same tensor written to out[0, kC11FeatureValues), every value set.
// Writing into memory the caller keeps (a model's input batch, one buffer
// for every tile) spares a fresh 19.7 MB and its page faults per window.
void c11Front(const std::int16_t* window, float* out);

// The same into out, resized to kC11FeatureValues.
void c11Front(const std::int16_t* window, std::vector<float>& out);

// The hop of the C11 model's windows and of Engine 1.0's tiles: 517 frames.
inline constexpr std::size_t kC11StreamAdvance = 132352;

// Features of windows that follow one another kC11StreamAdvance samples
// apart in one stream of samples, each exactly as c11Front gives it. A frame
// that reads only samples the window before also held (compared, not
// assumed) is copied from that window's features instead of computed again:
// about a quarter of the frames when the windows do follow. One stream per
// thread; it keeps about 4.7 MB between windows.
class C11FrontStream {
public:
    // The features of window into out[0, kC11FeatureValues), every value set.
    void next(const std::int16_t* window, float* out);
    // The same into out, resized to kC11FeatureValues.
    void next(const std::int16_t* window, std::vector<float>& out);
    // Whether the last next() took frames over from the window before.
    bool tookOver() const { return tookOver_; }

private:
    std::vector<std::int16_t> tail_; // the last window from kC11StreamAdvance on
    std::vector<float> kept_;        // its frames that the next window may take over
    bool tookOver_ = false;
};

// The three tables in the order 4096, 1024, 512, built once on first use.
const std::vector<FrontTable>& frontTables();

// Builds the tables afresh (frontTables() keeps one copy for the process).
std::vector<FrontTable> buildFrontTables();

} // namespace nuvra
