// Reading whole WAV files into float channels and writing 32-bit float WAV
// files. Every failure is a std::runtime_error "wav: <path>: <message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/write_file.h"

namespace qx::wav {

struct Audio {
    std::int32_t sampleRate = 0;                // as stored, not validated
    std::vector<std::vector<float>> channels;   // equal lengths, full scale ±1
};

// Integer PCM of 16, 24 or 32 bits and float of 32 or 64 bits, plain or
// extensible. A trailing partial frame is ignored. A file that is not a
// regular file (a pipe, a device) must start "RIFF"…"WAVE" and is read up to
// 2^32 + 2^20 bytes.
Audio read(const std::filesystem::path& path);

// One interleaved IEEE-float file with a channel per pointer; each pointer
// covers at least `frames` samples. `staged`: the file is created fresh
// (nothing at the path is followed or kept; a directory there fails with
// "cannot create") and synced to disk before it is closed.
void writeFloat(const std::filesystem::path& path, std::int32_t sampleRate,
                std::span<const float* const> channels, std::size_t frames,
                nuvra::WriteMode mode = nuvra::WriteMode::inPlace);

// Throws std::runtime_error("wav: " + path + ": " + message).
[[noreturn]] void wavFail(const std::filesystem::path& path, const std::string& message);

namespace detail {
// The reader's work on a file already in memory; `path` only names it in errors.
Audio parse(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);
} // namespace detail

} // namespace qx::wav
