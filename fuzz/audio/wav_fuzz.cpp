// Any bytes: the reader either refuses them with the standard runtime error
// or gives channels of one length that the bytes could hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qx::wav::Audio audio;
    try {
        audio = qx::wav::detail::parse(std::span<const std::uint8_t>(data, size), "fuzz.wav");
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (audio.channels.empty()) __builtin_trap();
    const std::size_t frames = audio.channels[0].size();
    for (const auto& c : audio.channels)
        if (c.size() != frames) __builtin_trap();
    // Every sample takes at least two bytes of the file.
    if (frames * audio.channels.size() * 2 > size) __builtin_trap();
    return 0;
}
