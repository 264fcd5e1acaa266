/*
 * Tests resample on its contract and on its signal quality. The first tests fix the output length,
 * the copy at equal rates and the order of the argument checks; the later ones feed sines and
 * impulses through it and compare level, timing and aliasing with theory. sine builds the inputs,
 * errorOf turns a thrown error into text, and toneAmplitude measures one frequency in an output.
 * Measurements on sines leave out 2000 samples at each end, where the abrupt start and stop
 * disturb the filter.
 */
#include "pipeline/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

using nuvra::resample;

// Sample i is the value at time i / rate with phase zero at index 0, which lets the ideal-sine
// test compare outputs without aligning them first.
std::vector<float> sine(std::size_t n, double freq, double rate, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return x;
}

std::string errorOf(const float* input, std::size_t n, double source, double target) {
    try {
        resample(input, n, source, target);
    } catch (const nuvra::Error& e) {
        return e.what();
    }
    // Returned when nothing was thrown, so a missing error shows up as a text mismatch.
    return "no error";
}

// The expected length is n * target / source, rounded. One sample at 48000 Hz becomes 0.46 samples
// at 22050 Hz, so input that is not empty can still give empty output.
TEST(Resample, OutputLengthIsRoundedHalfAwayFromZero) {
    struct Case { std::size_t n; double source, target; std::size_t m; };
    const Case cases[] = {
        {1000, 48000, 44100, 919},     // 918.75
        {48080, 48000, 44100, 44174},  // 44173.5 exactly: soxr alone gives one fewer
        {3, 44100, 22050, 2},          // 1.5
        {1, 48000, 22050, 0},          // 0.46
        {1, 22050, 44100, 2},
        {100, 44100, 96000, 218},      // 217.69
    };
    for (const auto& c : cases) {
        const auto input = sine(c.n, 440, c.source, 0.5);
        EXPECT_EQ(resample(input.data(), c.n, c.source, c.target).size(), c.m)
            << c.n << " at " << c.source << " -> " << c.target;
    }
}

TEST(Resample, TailIsFilteredSignalNotFill) {
    // The same signal followed by silence must give the same samples up to the end,
    // including the extra sample of the exact .5 case.
    const auto x = sine(48080, 3000, 48000, 0.5);
    auto padded = x;
    padded.resize(50000, 0.0f);
    const auto out = resample(x.data(), x.size(), 48000, 44100);
    const auto longer = resample(padded.data(), padded.size(), 48000, 44100);
    ASSERT_EQ(out.size(), 44174u);
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - longer[i]));
    EXPECT_LT(worst, 1e-6);
    // Shows that the true last sample is far from zero, so a zero put in its place would break the
    // 1e-6 bound above.
    EXPECT_GT(std::abs(out.back()), 1e-3f);
}

// Equal rates bypass the filter, so samples come through bit for bit and a NaN stays in its place.
// Callers that need finite samples must clean them themselves.
TEST(Resample, EqualRatesCopy) {
    const std::vector<float> input = {0.25f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    const auto out = resample(input.data(), input.size(), 12345.5, 12345.5);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 3.0f);
}

TEST(Resample, EmptyInputGivesEmptyOutput) {
    EXPECT_TRUE(resample(nullptr, 0, 48000, 44100).empty());
    EXPECT_TRUE(resample(nullptr, 0, 44100, 44100).empty());
}

TEST(Resample, RatesMustBePositive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float x[4] = {};
    const double bad[][2] = {{0, 44100}, {44100, 0}, {-48000, 44100}, {48000, -1}, {nan, 44100}, {44100, nan}, {nan, nan}};
    for (const auto& r : bad) {
        EXPECT_EQ(errorOf(x, 4, r[0], r[1]), "nuvra::resample: sample rates must be positive") << r[0] << " " << r[1];
        // Length 0 must fail as well: the rates are checked before empty input is let through. NaN
        // is among the bad rates because it compares false with everything, so a test for "<= 0"
        // would miss it.
        EXPECT_EQ(errorOf(x, 0, r[0], r[1]), "nuvra::resample: sample rates must be positive") << r[0] << " " << r[1];
    }
}

TEST(Resample, TooLongFailsBeforeReadingInput) {
    // The length check comes before the input is read, so a tiny buffer stands in.
    const float x[2] = {};
    EXPECT_EQ(errorOf(x, std::size_t{1} << 30, 48000, 44100), "nuvra::resample: input too long");
    // 2 samples to 2^31: too many output samples.
    EXPECT_EQ(errorOf(x, 2, 1, 1073741824.0), "nuvra::resample: input too long");
    // Infinity is a positive rate and passes the rate check, so the length check has to stop it.
    EXPECT_EQ(errorOf(x, 2, 1, std::numeric_limits<double>::infinity()), "nuvra::resample: input too long");
}

struct Ratio { double source, target; };

TEST(Resample, SineMatchesIdealSineAtNewRate) {
    const Ratio ratios[] = {{48000, 44100}, {44100, 22050}, {22050, 44100}, {96000, 44100}};
    for (const auto& r : ratios) {
        // The second tone is at 90% of the lower Nyquist frequency, for example 19845 Hz for 48000
        // -> 44100, close to where the filter starts to cut.
        for (const double freq : {997.0, 0.9 * std::min(r.source, r.target) / 2}) {
            // Longer than one 65 536-sample block so the block joins are covered.
            const auto n = static_cast<std::size_t>(3 * r.source);
            const auto out = resample(sine(n, freq, r.source, 0.9).data(), n, r.source, r.target);
            ASSERT_EQ(out.size(), static_cast<std::size_t>(std::llround(n * r.target / r.source)));
            double worst = 0;
            // Written as i + 2000 < size because size - 2000 would wrap around for a short
            // unsigned size.
            for (std::size_t i = 2000; i + 2000 < out.size(); ++i) {
                // Output i is taken at time i / target with no delay term, so a filter delay left
                // in the output would fail here too.
                const double ideal = 0.9 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / r.target);
                worst = std::max(worst, std::abs(out[i] - ideal));
            }
            EXPECT_LT(worst, 1e-6) << r.source << " -> " << r.target << " at " << freq << " Hz";
        }
    }
}

// Amplitude of the component at freq, Hann-windowed, away from the ends.
double toneAmplitude(const std::vector<float>& x, double freq, double rate) {
    std::complex<double> sum = 0;
    double weights = 0;
    // x must be longer than 4000 samples, or the range is empty or wraps around.
    const std::size_t begin = 2000, end = x.size() - 2000;
    for (std::size_t i = begin; i < end; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i - begin) / static_cast<double>(end - begin));
        sum += w * static_cast<double>(x[i]) * std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
        weights += w;
    }
    // A real sine of amplitude A puts only A / 2 at +freq, hence the 2; dividing by the weights
    // undoes the gain of the window. The absolute value makes the phase irrelevant.
    return 2 * std::abs(sum) / weights;
}

TEST(Resample, ToneAboveTargetBandIsAttenuated) {
    struct Case { Ratio r; double tone; };
    const Case cases[] = {{{48000, 44100}, 23000}, {{44100, 22050}, 12000}, {{96000, 44100}, 30000}};
    for (const auto& c : cases) {
        const auto n = static_cast<std::size_t>(2 * c.r.source);
        const auto out = resample(sine(n, c.tone, c.r.source, 1.0).data(), n, c.r.source, c.r.target);
        // For 48000 -> 44100 the 23000 Hz tone would appear at 21100 Hz, inside the new band.
        const double alias = c.r.target - c.tone; // where the tone folds to
        const double amplitude = toneAmplitude(out, alias, c.r.target);
        // The tiny offset keeps the logarithm finite if the amplitude is exactly zero.
        EXPECT_LT(20 * std::log10(amplitude + 1e-300), -150) << c.r.source << " -> " << c.r.target;
        // The measurement itself sees a tone that passes.
        const auto pass = resample(sine(n, 1000, c.r.source, 1.0).data(), n, c.r.source, c.r.target);
        EXPECT_NEAR(toneAmplitude(pass, 1000, c.r.target), 1.0, 1e-4);
    }
}

TEST(Resample, ImpulseLandsAtScaledTime) {
    struct Case { Ratio r; std::size_t n, k; };
    const Case cases[] = {
        {{48000, 44100}, 30000, 10001}, {{44100, 22050}, 20000, 9999}, {{22050, 44100}, 10000, 5000},
        {{32000, 44100}, 10000, 4321}, {{48000, 44100}, 100000, 70001}, // in the second block
    };
    for (const auto& c : cases) {
        std::vector<float> x(c.n, 0.0f);
        x[c.k] = 1.0f;
        const auto out = resample(x.data(), c.n, c.r.source, c.r.target);
        const double expected = static_cast<double>(c.k) * c.r.target / c.r.source;
        // For a symmetric band-limited response the centroid is its centre.
        double sum = 0, moment = 0;
        std::size_t peak = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            sum += out[i];
            moment += static_cast<double>(i) * out[i];
            if (out[i] > out[peak]) peak = i;
        }
        EXPECT_NEAR(moment / sum, expected, 0.1) << c.r.source << " -> " << c.r.target << " k " << c.k;
        // A peak sits on a whole index, so half a sample is the best possible bound: 9999 at 44100
        // -> 22050 belongs at 4999.5, and either neighbour passes.
        EXPECT_NEAR(static_cast<double>(peak), expected, 0.5);
    }
}

} // namespace
