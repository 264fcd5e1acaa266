// The observer's private state; visible to its own sources and tests.
#pragma once

#include <map>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "engine1/acoustic/acoustic.h"

namespace nuvra::engine1 {

// Tile grid on 22 050 Hz samples.
inline constexpr std::size_t kTileSamples = 176400;
inline constexpr std::size_t kTileAdvance = 132352;
inline constexpr int kTileFrames = 690;
inline constexpr int kTileStride = 517; // frames
inline constexpr int kOverlapFrames = 173;
inline constexpr int kCoarseFrames = 173;
inline constexpr std::size_t kBlockValues = 4384512; // 173 x 88 x 288
inline constexpr std::size_t kFineValues = 5829120;  // 690 x 88 x 96
inline constexpr std::size_t kMapValues = 60720;     // 690 x 88
inline constexpr int kRowValues = 288;
inline constexpr int kEmbeddingValues = 96;
inline constexpr int kGuideValues = 128;
inline constexpr int kGainValues = 1080;

inline std::int64_t frameCount(std::size_t n) { return static_cast<std::int64_t>((n + 127) / 256 + 1); }
inline std::int64_t tileCount(std::size_t n) {
    return static_cast<std::int64_t>((std::max(n, kTileSamples) - 44049) / kTileAdvance + 1);
}

struct Acoustic::Impl {
    Impl(const std::filesystem::path& modelDir, int threads, const std::filesystem::path& coremlCache,
         Provider provider);

    std::vector<Ort::Value> runModel(const std::string& name, const char* const* inputNames, const Ort::Value* inputs,
                                     std::size_t inputCount, const char* const* outputNames, std::size_t outputCount);
    static float* tensorData(Ort::Value& tensor, std::size_t expected);
    Ort::Session& createSession(const std::string& name, bool rawOrWide);
    bool hasModel(const std::string& name) const;

    Observation analyse(const std::vector<short>& samples, bool variants, bool sites, const CancelTest& cancelled,
                        bool selected, unsigned mask, const ProgressSink& progress);

    // Destroyed in reverse: options, paths, tables, memory description, environment.
    Ort::Env env;
    Ort::MemoryInfo memory;
    std::map<std::string, Ort::Session> rawWideSessions;
    std::map<std::string, Ort::Session> sessions;
    std::filesystem::path coremlCache;
    Provider provider;
    int threads;
    std::filesystem::path modelDir;
    Ort::SessionOptions options;
};

} // namespace nuvra::engine1
