#include "models/c11_front.h"

#include "common/maps.h"
#include "models/c11_front_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace nuvra {
namespace {

constexpr float kEmpty = -1.8441361f; // float((ln 1e-4 + 4.6) / 2.5)

// The features computed the plain way: one frame at a time, a complex
// radix-2 transform with std::complex arithmetic, hypot, one log per value.
// The library's blocked version must give the same floats.
std::vector<float> straightFront(const std::int16_t* window) {
    const std::vector<FrontTable>& tables = frontTables();
    std::vector<float> out(kC11FeatureValues, 0.0f);
    for (int s = 0; s < kC11FftSizes; ++s) {
        const FrontTable& table = tables[std::size_t(s)];
        const int n = table.fftSize;
        std::vector<std::complex<double>> a(static_cast<std::size_t>(n));
        std::vector<double> m(static_cast<std::size_t>(n / 2 + 1));
        for (int t = 0; t < kC11Frames; ++t) {
            for (int i = 0; i < n; ++i) {
                const int k = table.bitReverse[std::size_t(i)];
                const long long idx = 256LL * t - n / 2 + k;
                const double sample =
                    idx >= 0 && idx < (long long)kC11WindowSamples ? double(window[idx]) : 0.0;
                a[std::size_t(i)] = {(sample * std::pow(2.0, -15)) * table.window[std::size_t(k)], 0.0};
            }
            for (int span = 2; span <= n; span *= 2) {
                const int half = span / 2, stride = n / span;
                for (int start = 0; start < n; start += span)
                    for (int j = 0; j < half; ++j) {
                        const std::complex<double> u = a[std::size_t(start + j)];
                        const std::complex<double> v =
                            a[std::size_t(start + j + half)] * table.twiddles[std::size_t(j * stride)];
                        a[std::size_t(start + j)] = u + v;
                        a[std::size_t(start + j + half)] = u - v;
                    }
            }
            for (int b = 0; b <= n / 2; ++b)
                m[std::size_t(b)] = std::hypot(a[std::size_t(b)].real(), a[std::size_t(b)].imag()) * table.scale;
            for (int h = 0; h < kC11Harmonics; ++h)
                for (int g = 0; g < kC11Bins; ++g) {
                    const FrontFilter& f = table.filters[std::size_t(h * kC11Bins + g)];
                    double v = 1e-4;
                    if (!f.weights.empty()) {
                        double sum = 0.0;
                        for (std::size_t k = 0; k < f.weights.size(); ++k)
                            sum += m[std::size_t(f.firstBin) + k] * f.weights[k];
                        v = sum + 1e-4;
                    }
                    out[c11FeatureIndex(8 * s + h, t, g)] = float((std::log(v) + 4.6) / 2.5);
                }
        }
        const int c = 8 * s + 1;
        for (int t = 0; t < kC11Frames; ++t)
            for (int g = 0; g < kC11Bins; ++g) {
                const float now = out[c11FeatureIndex(c, t, g)];
                const float d = t == 0 ? now : now - out[c11FeatureIndex(c, t - 1, g)];
                out[c11FeatureIndex(24 + s, t, g)] = d > 0.0f ? d : 0.0f;
            }
    }
    return out;
}

std::vector<std::int16_t> noiseWindow(unsigned seed, int amplitude) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude);
    std::vector<std::int16_t> w(kC11WindowSamples);
    for (auto& x : w) x = std::int16_t(dist(rng));
    return w;
}

// Music-like: a few partials over quiet noise, so the spectrum spans a wide
// dynamic range and the small magnitudes are exercised too.
std::vector<std::int16_t> toneWindow(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<std::int16_t> w(kC11WindowSamples);
    for (std::size_t i = 0; i < w.size(); ++i) {
        double t = double(i) / 22050.0;
        double x = 9000 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                   4000 * std::sin(2 * std::numbers::pi * 661.3 * t + 0.3) +
                   900 * std::sin(2 * std::numbers::pi * 3150.0 * t) + noise(rng);
        w[i] = std::int16_t(std::lrint(x * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * t))));
    }
    return w;
}

std::size_t countDifferences(const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return d;
}

// Must stay the first test: it makes the first calls of the process.
TEST(C11Front, ConcurrentFirstCallsAgree) {
    const auto window = noiseWindow(7, 20000);
    constexpr int kThreads = 6;
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { results[std::size_t(i)] = c11Front(window.data()); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(results[0].size(), kC11FeatureValues);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(countDifferences(results[0], results[std::size_t(i)]), 0u);
    EXPECT_EQ(countDifferences(results[0], straightFront(window.data())), 0u);
}

TEST(C11Front, ZeroWindowGivesConstants) {
    const std::vector<std::int16_t> window(kC11WindowSamples, 0);
    const auto out = c11Front(window.data());
    ASSERT_EQ(out.size(), kC11FeatureValues);
    std::size_t wrong = 0;
    for (int c = 0; c < kC11Channels; ++c)
        for (int t = 0; t < kC11Frames; ++t)
            for (int g = 0; g < kC11Bins; ++g)
                wrong += out[c11FeatureIndex(c, t, g)] != (c < 24 ? kEmpty : 0.0f);
    EXPECT_EQ(wrong, 0u);
}

TEST(C11Front, MatchesStraightComputation) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> window;
    };
    const Case cases[] = {{"full-scale noise", noiseWindow(1, 32767)},
                          {"-60 dB noise", noiseWindow(2, 30)},
                          {"tones over noise", toneWindow(3)}};
    for (const Case& c : cases) {
        const auto fast = c11Front(c.window.data());
        const auto straight = straightFront(c.window.data());
        EXPECT_EQ(countDifferences(fast, straight), 0u) << c.name;
    }
}

// Signals at the edges of what the front end sees, each through one of the
// three entry points; the buffers start dirty (NaN, wrong size) so that a
// value left unwritten shows.
TEST(C11Front, MatchesStraightComputationAtTheEdges) {
    std::vector<std::int16_t> square(kC11WindowSamples);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? std::int16_t(32767) : std::int16_t(-32768);
    // Logarithmic sweep from 20 Hz to 11 kHz at full scale.
    std::vector<std::int16_t> sweep(kC11WindowSamples);
    const double seconds = double(kC11WindowSamples) / 22050.0, rate = std::log(11000.0 / 20.0) / seconds;
    for (std::size_t i = 0; i < sweep.size(); ++i) {
        const double t = double(i) / 22050.0;
        const double phase = 2 * std::numbers::pi * 20.0 * (std::exp(rate * t) - 1.0) / rate;
        sweep[i] = std::int16_t(std::lrint(32000 * std::sin(phase)));
    }
    std::mt19937 rng(4);
    std::normal_distribution<double> gauss(0.0, 6000.0);
    std::vector<std::int16_t> white(kC11WindowSamples);
    for (auto& x : white) x = std::int16_t(std::clamp(std::lrint(gauss(rng)), -32768L, 32767L));
    // The last window of a part: 100 000 samples, then the zeros the caller pads with.
    std::vector<std::int16_t> shortWindow = white;
    std::fill(shortWindow.begin() + 100000, shortWindow.end(), std::int16_t{0});
    // The quietest input there is: a few samples of one unit.
    std::vector<std::int16_t> lsb(kC11WindowSamples, 0);
    for (std::size_t i = 0; i < lsb.size(); i += 997) lsb[i] = i % 2 ? std::int16_t(1) : std::int16_t(-1);
    std::vector<std::int16_t> impulse(kC11WindowSamples, 0);
    impulse[88200] = 1;

    struct Case {
        const char* name;
        const std::vector<std::int16_t>& window;
        int entry; // 0 returns a vector, 1 fills a pointer, 2 fills a vector, 3 the portable kernels
    };
    const std::vector<std::int16_t> silence(kC11WindowSamples, 0);
    const Case cases[] = {{"silence", silence, 1},       {"full-scale square", square, 0},
                          {"sine sweep", sweep, 1},      {"white noise", white, 2},
                          {"short window", shortWindow, 1}, {"one-unit samples", lsb, 2},
                          {"one-unit impulse", impulse, 0}, {"full-scale square, portable kernels", square, 3},
                          {"white noise, portable kernels", white, 3}, {"one-unit samples, portable kernels", lsb, 3}};
    for (const Case& c : cases) {
        std::vector<float> got;
        if (c.entry == 0) {
            got = c11Front(c.window.data());
        } else if (c.entry == 1) {
            got.assign(kC11FeatureValues, std::numeric_limits<float>::quiet_NaN());
            c11Front(c.window.data(), got.data());
        } else if (c.entry == 2) {
            got.assign(12345, std::numeric_limits<float>::quiet_NaN());
            c11Front(c.window.data(), got);
        } else {
            got.assign(kC11FeatureValues, std::numeric_limits<float>::quiet_NaN());
            detail::c11FrontPortable(c.window.data(), got.data());
        }
        ASSERT_EQ(got.size(), kC11FeatureValues) << c.name;
        EXPECT_EQ(countDifferences(got, straightFront(c.window.data())), 0u) << c.name;
    }
}

// Windows of one stream, kC11StreamAdvance samples apart, as the C11 model
// and the observer cut them: each must be c11Front's own, whether the stream
// takes frames over from the window before or not. The audio changes all the
// time, so a frame taken over from the wrong place, or a flux formed from the
// wrong frame before, shows as a difference. The buffers start as NaN, so a
// value left unwritten shows too.
TEST(C11FrontStream, GivesEachWindowItsOwnFeatures) {
    const std::size_t advance = kC11StreamAdvance;
    const std::size_t length = 3 * advance + 100000; // the last window ends in zeros
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<std::int16_t> pcm(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = double(i) / 22050.0;
        const double x = 8000 * std::sin(2 * std::numbers::pi * (196.0 + 30.0 * t) * t) +
                         3000 * std::sin(2 * std::numbers::pi * 1244.5 * t) * std::sin(2 * std::numbers::pi * 0.9 * t) +
                         noise(rng);
        pcm[i] = std::int16_t(std::lrint(x));
    }
    const auto windowAt = [&](std::size_t start) {
        std::vector<std::int16_t> w(kC11WindowSamples, 0);
        for (std::size_t i = 0; i < w.size() && start + i < length; ++i) w[i] = pcm[start + i];
        return w;
    };
    std::vector<std::int16_t> changed = windowAt(2 * advance);
    changed[kC11WindowSamples - advance - 1] ^= 1; // the overlap's last sample

    struct Step {
        const char* name;
        std::vector<std::int16_t> window;
        bool follows; // the window before's overlap matches
    };
    const Step steps[] = {
        {"first window", windowAt(0), false},
        {"second window", windowAt(advance), true},
        {"one sample changed in the overlap", changed, false},
        {"the window after the changed one", windowAt(3 * advance), true},
        {"a window from elsewhere", windowAt(advance / 2), false},
        {"the same window again", windowAt(advance / 2), false},
        {"its follower", windowAt(advance / 2 + advance), true},
    };
    C11FrontStream stream;
    std::vector<float> got(kC11FeatureValues);
    for (const Step& step : steps) {
        std::fill(got.begin(), got.end(), std::numeric_limits<float>::quiet_NaN());
        stream.next(step.window.data(), got.data());
        EXPECT_EQ(stream.tookOver(), step.follows) << step.name;
        EXPECT_EQ(countDifferences(got, c11Front(step.window.data())), 0u) << step.name;
    }
    // The vector entry point resizes and fills.
    std::vector<float> resized(7, 0.0f);
    stream.next(windowAt(3 * advance).data(), resized);
    EXPECT_EQ(countDifferences(resized, c11Front(windowAt(3 * advance).data())), 0u);
}

TEST(C11Front, SineAtKeyCentrePeaksInMiddleBin) {
    // From about 220 Hz up; lower, a 4096-point bin (5.4 Hz) is wider than a
    // third of a semitone and a side bin's filter can take the peak.
    for (int midi : {57, 69, 81, 96, 105}) {
        const int key = midi - kLowestPitch;
        const double f = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
        std::vector<std::int16_t> window(kC11WindowSamples);
        for (std::size_t i = 0; i < window.size(); ++i)
            window[i] = std::int16_t(std::lrint(16000 * std::sin(2 * std::numbers::pi * f * double(i) / 22050.0)));
        const auto out = c11Front(window.data());
        const int t = kC11Frames / 2;
        int best = 0;
        for (int g = 1; g < kC11Bins; ++g)
            if (out[c11FeatureIndex(1, t, g)] > out[c11FeatureIndex(1, t, best)]) best = g;
        EXPECT_EQ(best, 3 * key + 1) << "MIDI " << midi;
    }
}

TEST(C11Front, HighHarmonicsAreEmpty) {
    // Harmonic 7 of the top key lies far above 11 025 Hz for every size.
    const auto window = noiseWindow(11, 32767);
    const auto out = c11Front(window.data());
    for (int s = 0; s < kC11FftSizes; ++s) {
        EXPECT_TRUE(frontTables()[std::size_t(s)].filters[7 * kC11Bins + 263].weights.empty());
        for (int t : {0, 345, 689}) EXPECT_EQ(out[c11FeatureIndex(8 * s + 7, t, 263)], kEmpty);
    }
}

TEST(C11Front, Tables) {
    const auto& tables = frontTables();
    ASSERT_EQ(tables.size(), 3u);
    const int sizes[] = {4096, 1024, 512};
    for (int s = 0; s < 3; ++s) {
        const FrontTable& t = tables[std::size_t(s)];
        const int n = sizes[s];
        ASSERT_EQ(t.fftSize, n);
        ASSERT_EQ(t.window.size(), std::size_t(n));
        ASSERT_EQ(t.twiddles.size(), std::size_t(n / 2));
        ASSERT_EQ(t.bitReverse.size(), std::size_t(n));
        ASSERT_EQ(t.filters.size(), std::size_t(8 * 264));
        EXPECT_EQ(t.window[0], 0.0);
        EXPECT_EQ(t.window[std::size_t(n / 2)], 1.0);
        EXPECT_NEAR(t.scale, 4.0 / n, 1e-15); // the periodic Hann sums to n / 2
        EXPECT_EQ(t.bitReverse[1], n / 2);
        for (int i = 0; i < n; ++i) EXPECT_EQ(t.bitReverse[std::size_t(t.bitReverse[std::size_t(i)])], i);
        EXPECT_DOUBLE_EQ(t.twiddles[std::size_t(n / 4)].imag(), -1.0);
        for (int h = 0; h < 8; ++h)
            for (int g = 0; g < 264; ++g) {
                const FrontFilter& f = t.filters[std::size_t(h * 264 + g)];
                const double harmonic = h == 0 ? 0.5 : h;
                const double centre = 440.0 * std::pow(2.0, ((g % 3 - 1) / 3.0 + (g / 3 + 21) + -69) / 12.0) * harmonic;
                if (centre >= 11025.0 - 22050.0 / n) {
                    EXPECT_TRUE(f.weights.empty()) << n << " " << h << " " << g;
                    continue;
                }
                ASSERT_FALSE(f.weights.empty()) << n << " " << h << " " << g;
                double sum = 0.0;
                for (double w : f.weights) {
                    EXPECT_GT(w, 0.0);
                    EXPECT_EQ(w, double(float(w)));
                    sum += w;
                }
                EXPECT_NEAR(sum, 1.0, 1e-6);
                // The triangle's peak lies at the centre frequency.
                const double lo = f.firstBin * 22050.0 / n;
                const double hi = (f.firstBin + double(f.weights.size()) - 1) * 22050.0 / n;
                EXPECT_LE(lo, centre);
                EXPECT_GE(hi, centre);
            }
    }
}

// Every table value as its definition computes it, bit for bit: the order of
// operations in the window, the twiddles and the filters is part of the output.
TEST(C11Front, TablesBitForBit) {
    const auto& tables = frontTables();
    const double pi = std::numbers::pi;
    const double harmonics[8] = {0.5, 1, 2, 3, 4, 5, 6, 7};
    for (int s = 0; s < 3; ++s) {
        const FrontTable& t = tables[std::size_t(s)];
        const int n = t.fftSize;
        std::size_t wrong = 0;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = 0.5 - std::cos(2 * pi * i / n) * 0.5;
            wrong += t.window[std::size_t(i)] != w;
            sum += w;
        }
        EXPECT_EQ(wrong, 0u) << "window " << n;
        EXPECT_EQ(t.scale, 2 / sum) << n;
        wrong = 0;
        for (int j = 0; j < n / 2; ++j) {
            const double angle = (double)j * (-2 * pi) / n;
            wrong += t.twiddles[std::size_t(j)] != std::complex<double>(std::cos(angle), std::sin(angle));
        }
        EXPECT_EQ(wrong, 0u) << "twiddles " << n;
        wrong = 0;
        for (int h = 0; h < 8; ++h)
            for (int g = 0; g < 264; ++g) {
                const double e = ((g % 3 - 1) / 3.0 + (g / 3 + 21) + -69) / 12.0;
                const double f = std::pow(2.0, e) * 440 * harmonics[h];
                const double hw = std::max(22050.0 / n, 0.019440643702144822 * f);
                std::vector<double> u(std::size_t(n / 2 + 1));
                double S = 0.0;
                for (int i = 0; i <= n / 2; ++i) {
                    u[std::size_t(i)] = std::max(0.0, 1 - std::fabs((double)i * 22050 / n - f) / hw);
                    S += u[std::size_t(i)];
                }
                FrontFilter want;
                if (!(f >= 11025 - 22050.0 / n || S <= 0)) {
                    int lo = 0, hi = n / 2;
                    while (u[std::size_t(lo)] <= 0) ++lo;
                    while (u[std::size_t(hi)] <= 0) --hi;
                    want.firstBin = lo;
                    for (int i = lo; i <= hi; ++i)
                        want.weights.push_back(float(u[std::size_t(i)] / std::max(S, 1e-12)));
                }
                const FrontFilter& got = t.filters[std::size_t(h * 264 + g)];
                wrong += got.firstBin != want.firstBin || got.weights != want.weights;
            }
        EXPECT_EQ(wrong, 0u) << "filters " << n;
    }
}

// The blocked version's magnitude: only close to hypot, which the slack of
// the float check must cover.
TEST(C11FrontKernels, MagnitudeIsCloseToHypot) {
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Transform values run from about 1e-27 (products with the tiny
    // cosine of pi/2) up to the window length.
    std::uniform_int_distribution<int> exponent(-55, 12);
    for (bool fma : {false, true}) {
        double worst = 0.0;
        for (int i = 0; i < 2000000; ++i) {
            const double re = std::ldexp(unit(rng), exponent(rng));
            const double im = i % 3 == 0 ? 0.0 : std::ldexp(unit(rng), exponent(rng));
            const double want = std::hypot(re, im);
            if (re * re + im * im <= 0x1p-120) continue;
            worst = std::max(worst, std::fabs(detail::frontMagnitude(re, im, fma) - want) / want);
        }
        EXPECT_LT(worst, 2e-15) << "fma " << fma;
        EXPECT_EQ(detail::frontMagnitude(0.0, 0.0, fma), 0.0);
        EXPECT_EQ(detail::frontMagnitude(-0.0, 0.0, fma), 0.0);
        EXPECT_EQ(detail::frontMagnitude(0x1p-61, 0.0, fma), 0.0); // p = 2^-122: cut to 0
    }
}

// The blocked version's own logs, scaled as the features are: only close to
// the plain value, within the bound the float check adds to its slack (up to
// the plain value's own rounding, under 4e-15).
TEST(C11FrontKernels, ScaledLogIsCloseToLibmLog) {
    std::mt19937_64 rng(6);
    // Filter sums run from the floor 1e-4 up to a few units.
    std::uniform_real_distribution<double> exponent(std::log(1e-4), std::log(1e3));
    for (bool fma : {false, true}) {
        double worst = 0.0;
        auto check = [&](double v) {
            worst = std::max(worst, std::fabs(detail::frontScaledLog(v, fma) - (std::log(v) + 4.6) / 2.5));
        };
        for (int i = 0; i < 2000000; ++i) check(std::exp(exponent(rng)));
        for (double v : {1e-4, 0.5, 1.0, 1.4142135623730951, 0.7071067811865476, 2.0, 1e3}) check(v);
        for (double v = 0.5; v < 2.0; v = std::nextafter(v, 3.0) + 1e-3) check(v);
        EXPECT_LT(worst, detail::frontScaledLogError(fma) + 4e-15) << "fma " << fma;
        EXPECT_GT(worst, 0.0) << "fma " << fma; // the kernel, not libm, was measured
    }
}

// --- c11Pcm -------------------------------------------------------------------

const float kTaps[21] = {0.50025874f,     0.31670034f,   1.9069297e-17f, -0.1009302f,     -1.7820207e-17f,
                         0.055288285f,    1.58846e-17f,  -0.03434018f,   -1.3459678e-17f, 0.02202312f,
                         1.0781132e-17f,  -0.013989973f, -8.091013e-18f, 0.008556559f,    5.606451e-18f,
                         -0.0048948345f,  -3.4941453e-18f, 0.0025089667f, 1.8542999e-18f, -0.0010514588f,
                         -7.158971e-19f};

// The definition, spelled out; run under round-to-nearest.
std::vector<std::int16_t> straightPcm(const std::vector<float>& x) {
    std::vector<std::int16_t> y((x.size() + 1) / 2);
    for (std::size_t i = 0; i < y.size(); ++i) {
        float acc = 0.0f;
        for (int m = 0; m <= 40; ++m) {
            long long idx = 2 * (long long)i - 20 + m;
            if (idx >= 0 && idx < (long long)x.size()) acc += kTaps[std::abs(m - 20)] * x[std::size_t(idx)];
        }
        float v = 32768.0f * acc;
        y[i] = std::isnan(v) ? 0 : std::int16_t(std::fmax(-32768.0f, std::fmin(32767.0f, std::rint(v))));
    }
    return y;
}

std::vector<float> randomAudio(unsigned seed, std::size_t n, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

TEST(C11Pcm, LengthsAndDefinition) {
    // Past 4 096 samples the decimation works in pieces: the sizes around it and one
    // of several pieces cross the pieces' edges.
    for (std::size_t n : {0u, 1u, 2u, 3u, 20u, 21u, 41u, 42u, 1001u, 4095u, 4096u, 4097u, 20001u}) {
        const auto x = randomAudio(unsigned(n) + 5, n, 1.2f); // beyond 1 so the clamp is reached
        const auto y = c11Pcm(x.data(), n);
        EXPECT_EQ(y.size(), (n + 1) / 2) << n;
        EXPECT_EQ(y, straightPcm(x)) << n;
    }
    const float one = 0.25f;
    EXPECT_EQ(c11Pcm(&one, 1), std::vector<std::int16_t>{std::int16_t(std::lrint(32768.0f * (0.50025874f * 0.25f)))});
    EXPECT_TRUE(c11Pcm(nullptr, 0).empty());
}

TEST(C11Pcm, ConstantInputClampsAwayFromTheEnds) {
    const std::vector<float> ones(401, 1.0f);
    const auto y = c11Pcm(ones.data(), ones.size());
    ASSERT_EQ(y.size(), 201u);
    for (std::size_t i = 10; i < 191; ++i) EXPECT_EQ(y[i], 32767) << i;
    // The end outputs are centred on the first and last samples: only the
    // centre tap and one side (about 0.75 of the gain) find input.
    EXPECT_GT(y.front(), 24000);
    EXPECT_LT(y.front(), 25000);
    EXPECT_EQ(y.front(), y.back());
    const std::vector<float> minus(400, -1.0f);
    EXPECT_EQ(c11Pcm(minus.data(), minus.size())[100], -32768);
}

TEST(C11Pcm, NanClearsItsSpan) {
    auto x = randomAudio(9, 200, 0.5f);
    for (auto& v : x) v = std::copysign(0.1f + std::fabs(v), v); // no output is near 0
    x[101] = std::numeric_limits<float>::quiet_NaN();
    const auto y = c11Pcm(x.data(), x.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const bool covered = std::llabs(2 * (long long)i - 101) <= 20;
        if (covered)
            EXPECT_EQ(y[i], 0) << i;
        else
            EXPECT_EQ(y[i], straightPcm(x)[i]) << i;
    }
}

TEST(C11Pcm, SameUnderEveryRoundingModeAndRestoresIt) {
    const auto x = randomAudio(3, 4001, 0.9f);
    const auto expected = straightPcm(x);
    const int saved = std::fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const auto y = c11Pcm(x.data(), x.size());
        const int after = std::fegetround();
        std::fesetround(saved);
        EXPECT_EQ(after, mode);
        EXPECT_EQ(y, expected) << mode;
    }
}

TEST(C11Mono, AddsThenHalvesInSinglePrecision) {
    const float big = std::numeric_limits<float>::max();
    // (l + r) * 0.5 overflows where l * 0.5 + r * 0.5 would not.
    const std::vector<float> left{1.0f, -3.0f, big, 1e-45f, 0.1f};
    const std::vector<float> right{2.0f, 3.0f, big, 0.0f, 0.2f};
    const auto mono = c11Mono(left.data(), right.data(), left.size());
    ASSERT_EQ(mono.size(), left.size());
    EXPECT_EQ(mono[0], 1.5f);
    EXPECT_EQ(mono[1], 0.0f);
    EXPECT_TRUE(std::isinf(mono[2]));
    EXPECT_EQ(mono[3], 0.0f); // the smallest subnormal halves to zero (ties to even)
    EXPECT_EQ(mono[4], (0.1f + 0.2f) * 0.5f);
    EXPECT_TRUE(c11Mono(nullptr, nullptr, 0).empty());
}

} // namespace
} // namespace nuvra
