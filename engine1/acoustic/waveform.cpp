/*
 * Averages the channels in double precision, reduces the ratio of engine rate to input rate, and
 * runs the filter only when the two differ. Both paths end in the same 16-bit conversion.
 */
#include "engine1/acoustic/waveform.h"

#include "common/errors.h"
#include "engine1/acoustic/resample.h"

namespace nuvra::engine1 {

namespace {
constexpr double kWaveformBeta = 8.0;
constexpr double kFullScale = 32768.0;
} // namespace

std::vector<std::int16_t> waveform(const std::vector<const float*>& channels, std::uint64_t frames,
                                   std::int32_t rate) {
    if (rate <= 0 || frames == 0 || channels.empty()) throw Error("invalid audio dimensions");

    // Double-precision mix, channel by channel, then one division.
    std::vector<double> mono(frames, 0.0);
    for (const float* channel : channels) {
        if (channel == nullptr) throw Error("invalid audio channel");
        for (std::uint64_t i = 0; i < frames; ++i) mono[i] += channel[i];
    }
    const double count = static_cast<double>(channels.size());
    for (double& v : mono) v = v / count;

    if (rate > kMaxRatioTerm) throw Error("resample ratio");
    // Dividing by the gcd keeps the filter short, since its length grows with the larger term:
    // 48000 Hz gives g = 150, hence 147/320.
    const std::int64_t g = detail::steinGcd(kEngineRate, rate);
    const std::int64_t up = kEngineRate / g;
    const std::int64_t down = rate / g;
    // Reduced terms are equal only at 1/1, when the input is already at the engine rate.
    if (up == down) return toPcm16(mono, kFullScale);
    const std::vector<double> taps = detail::kaiserTaps(up, down, kWaveformBeta);
    return toPcm16(detail::convolve(mono, taps, up, down), kFullScale);
}

} // namespace nuvra::engine1
