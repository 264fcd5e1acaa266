/*
 * Judges by level whether a separated part is there at all. framePowers reduces a signal to mean
 * powers, measurePresence slides a window over two such lists and keeps the best part-to-reference
 * difference, and partAbsent holds that against a fixed limit. The lists are matched by index, so
 * both must start at the same instant.
 */
#include "pipeline/presence.h"

#include <algorithm>
#include <cmath>

namespace nuvra {
namespace {

constexpr float kNone = -200.0f;
constexpr double kFloorPower = 1e-20;
constexpr double kQuietDb = -50.0;
constexpr float kAbsentDb = -24.0f;

double finiteOrZero(float x) {
    const double v = x;
    return std::isfinite(v) ? v : 0.0;
}

double windowMean(std::span<const double> powers, std::size_t start, std::size_t w) {
    double sum = 0.0;
    for (std::size_t k = start; k < start + w; ++k) sum += powers[k];
    return sum / static_cast<double>(w);
}

} // namespace

std::vector<double> framePowers(const float* left, const float* right, std::size_t n) {
    // Rounds up: 10000 samples give 3 frames, the last holding 1180 samples and divided by 1180.
    // No samples give no frames.
    const std::size_t frames = (n + kPowerFrame - 1) / kPowerFrame;
    std::vector<double> powers(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t begin = i * kPowerFrame;
        const std::size_t end = std::min(begin + kPowerFrame, n);
        double sum = 0.0;
        for (std::size_t j = begin; j < end; ++j) {
            const double l = finiteOrZero(left[j]);
            if (right) {
                const double r = finiteOrZero(right[j]);
                sum += (l * l + r * r) * 0.5;
            } else {
                sum += l * l;
            }
        }
        powers[i] = sum / static_cast<double>(end - begin);
    }
    return powers;
}

Presence measurePresence(std::span<const double> part, std::span<const double> reference) {
    const std::size_t m = std::min(part.size(), reference.size());
    if (m == 0) return {kNone};
    // Signals shorter than a full window get one window over their whole common length.
    const std::size_t w = std::min(m, kPresenceWindow);
    float best = kNone;
    // Each window is summed afresh (no running sum) so rounding does not drift.
    for (std::size_t i = 0; i + w <= m; ++i) {
        const double p = windowMean(part, i, w);
        const double r = windowMean(reference, i, w);
        // The negated form also skips a NaN, and log10 never sees zero.
        if (!(r > kFloorPower)) continue;
        const double refDb = 10.0 * std::log10(r);
        const double partDb = p > kFloorPower ? 10.0 * std::log10(p) : -200.0;
        // Near-silent stretches do not count, as their ratio says little. A part at -40 dB against
        // -22 dB gives -18 and is present; if no window qualifies, the result stays -200 and
        // partAbsent is true.
        if (refDb > kQuietDb && partDb >= kQuietDb) {
            // The difference and the comparison are single precision.
            const float diff = static_cast<float>(partDb) - static_cast<float>(refDb);
            best = std::max(best, diff);
        }
    }
    return {best};
}

bool partAbsent(const Presence& presence) { return presence.db < kAbsentDb; }

float rmsDbfs(const float* samples, std::size_t n) {
    if (n == 0) return kNone;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = samples[i];
        sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));
    // A NaN fails the comparison and gives -200.
    return rms > 1e-10 ? static_cast<float>(20.0 * std::log10(rms)) : kNone;
}

} // namespace nuvra
