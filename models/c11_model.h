// The C11 transcription model: runs "c11.onnx" over a whole 22 050 Hz part in
// 8 s windows joined by cross-fades and gives the five frame-wise key maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/maps.h"
#include "models/c11_device.h"

namespace nuvra {

inline constexpr std::size_t kC11WindowAdvance = 132352; // 517 frames
inline constexpr int kC11AdvanceFrames = 517;
inline constexpr int kC11FadeFrames = 173;
inline constexpr int kC11MaxBatch = 16;

// True when dir / "c11.onnx" is a regular file (links followed).
bool isC11ModelDir(const std::filesystem::path& dir);

class C11Model {
public:
    // batch: windows per model run, clamped to 1..16 unless the model fixes it.
    C11Model(const std::filesystem::path& dir, int threads, C11Device device, int batch);
    ~C11Model();
    C11Model(C11Model&& other) noexcept;
    C11Model& operator=(C11Model&& other) noexcept;
    C11Model(const C11Model&) = delete;
    C11Model& operator=(const C11Model&) = delete;

    // n samples of 22 050 Hz mono; empty callables mean no reports / no cancel.
    C11Maps analyse(const std::int16_t* pcm, std::size_t n, const std::function<void(float)>& progress,
                    const std::function<bool()>& cancelled);

    // "cpu" or "coreml".
    std::string device() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// What a value of NUVRA_C11_MEM (null when unset) leaves enabled.
struct C11MemorySettings {
    bool arena = false;
    bool pattern = false;
};
C11MemorySettings c11MemorySettings(const char* value);

// The Core ML flag word from NUVRA_C11_COREML_FLAGS (null when unset) and
// whether the system is macOS 12 or later.
std::uint32_t c11CoreMlFlags(const char* value, bool macos12OrLater);

} // namespace detail

} // namespace nuvra
