// Engine 1.0's input audio: every channel mixed to mono, resampled to
// 22 050 Hz and converted to 16-bit samples.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/wav.h"

namespace nuvra::engine1 {

inline constexpr std::int32_t kEngineRate = 22050;

// channels: one pointer per channel to `frames` samples in -1..1.
// Throws nuvra::Error ("invalid audio dimensions", "invalid audio channel",
// "resample ratio", "nonfinite audio").
std::vector<std::int16_t> waveform(const std::vector<const float*>& channels, std::uint64_t frames,
                                   std::int32_t rate);

// The same over every channel of a read file, with channel 0's frame count
// and the file's rate. A channel shorter than channel 0 counts as a missing
// channel ("invalid audio channel") rather than being read past its end.
inline std::vector<std::int16_t> waveform(const qx::wav::Audio& audio) {
    const std::uint64_t frames = audio.channels.empty() ? 0 : audio.channels[0].size();
    std::vector<const float*> channels;
    for (const std::vector<float>& c : audio.channels) channels.push_back(c.size() >= frames ? c.data() : nullptr);
    return waveform(channels, frames, audio.sampleRate);
}

} // namespace nuvra::engine1
