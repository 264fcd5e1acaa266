// Splits a 44 100 Hz stereo song into vocals, bass, drums and music with an
// ONNX mask model applied to the spectrum of 8-second chunks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "stems/errors.h"

namespace qx::stems {

struct Options {
    std::filesystem::path modelPath;
    std::int32_t threads = 0; // intra-op threads; 0 leaves the runtime's default
};

struct Stems {
    std::int32_t sampleRate = 44100;
    // [stem][channel]: stems 0 vocals, 1 bass, 2 drums, 3 music; channel 0 left.
    std::array<std::array<std::vector<float>, 2>, 4> audio;
};

class Separator {
public:
    explicit Separator(const Options& options);
    Separator(Separator&& other) noexcept;
    Separator& operator=(Separator&& other) noexcept;
    Separator(const Separator&) = delete;
    Separator& operator=(const Separator&) = delete;
    ~Separator();

    // Both channels hold `frames` samples at 44 100 Hz. The cancel test is
    // asked before each chunk, the progress sink told after each.
    Stems separate(const float* left, const float* right, std::uint64_t frames,
                   const std::function<void(float)>& progress, const std::function<bool()>& cancelled);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qx::stems
