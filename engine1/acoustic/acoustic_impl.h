// The observer's private state; visible to its own sources and tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

namespace detail {

// Calls each(j, a) for the tiles j that hold frame f, a being f's frame in tile j.
template <class Each>
void tilesOfFrame(std::int64_t f, std::int64_t tiles, Each each) {
    const std::int64_t last = std::min(tiles - 1, f / kTileStride);
    for (std::int64_t j = std::max<std::int64_t>(f / kTileStride, 1) - 1; j <= last; ++j) {
        const std::int64_t a = f - kTileStride * j;
        if (a <= kTileFrames - 1) each(j, a);
    }
}

// Onset sites of the "ema" attack map and their embeddings, found tile by
// tile: after tile t only the frames whose neighbours are final are scanned,
// and they read the "hidden" outputs of tiles t - 1 and t alone, so a run
// never holds more than two of them.
class SiteScan {
public:
    SiteScan(std::int64_t frames, std::int64_t tiles) : frames_(frames), tiles_(tiles) {}

    // After tile t: frames below 517 t + 516 (tile t + 1 changes 517 t + 517
    // on), all of them after the last tile.
    std::int64_t endAfter(std::int64_t tile) const {
        const std::int64_t limit = kTileStride * tile + 516;
        return (limit < frames_ && tile != tiles_ - 1) ? limit : frames_;
    }

    // `attack` is the map as accumulated up to tile t; `previousHidden` is
    // tile t - 1's "hidden" (null for tile 0). onSite(frame, key, value) runs
    // after each site's embedding is appended.
    template <class OnSite>
    void tileDone(std::int64_t tile, const std::vector<float>& attack, const float* previousHidden,
                  const float* hidden, std::vector<std::pair<std::int32_t, std::int32_t>>& sites,
                  std::vector<float>& embeddings, OnSite onSite) {
        const std::int64_t to = endAfter(tile);
        for (std::int64_t f = scanned_; f < to; ++f) {
            for (int k = 0; k < kKeys; ++k) {
                const float v = attack[static_cast<std::size_t>(f) * kKeys + k];
                if (!(v >= 0.02f)) continue;
                if (f > 0 && !(v > attack[static_cast<std::size_t>(f - 1) * kKeys + k])) continue;
                if (f < frames_ - 1 && !(v >= attack[static_cast<std::size_t>(f + 1) * kKeys + k])) continue;
                sites.emplace_back(static_cast<std::int32_t>(f), k);
                embed(f, k, tile, previousHidden, hidden, embeddings);
                onSite(f, k, v);
            }
        }
        scanned_ = to;
    }

private:
    void embed(std::int64_t f, int k, std::int64_t tile, const float* previousHidden, const float* hidden,
               std::vector<float>& embeddings) const {
        std::array<double, kEmbeddingValues> sum{};
        double weights = 0.0;
        tilesOfFrame(f, tiles_, [&](std::int64_t j, std::int64_t a) {
            double w = j == 0 ? 1.0 : std::min((a + 1) / 173.0, 1.0);
            if (j < tiles_ - 1) w = std::min(w, (690 - a) / 173.0);
            const float* row = (j == tile ? hidden : previousHidden) +
                               (static_cast<std::size_t>(a) * kKeys + k) * kEmbeddingValues;
            for (int c = 0; c < kEmbeddingValues; ++c) sum[c] += w * row[c];
            weights += w;
        });
        for (int c = 0; c < kEmbeddingValues; ++c) embeddings.push_back(static_cast<float>(sum[c] / weights));
    }

    std::int64_t frames_, tiles_, scanned_ = 0;
};

// Strong-site block rows of one kind, gathered in fixed chunks while a run
// goes: a vector grown by doubling holds the old rows and their copy at once
// at each reallocation. The rows move into one exact-size vector at the end,
// each chunk released as soon as it is copied.
class RowChunks {
public:
    // 32 768 rows are 37.7 MB: above the C library's largest mmap threshold
    // (32 MB), so a chunk's untouched tail is not resident and a freed chunk
    // goes back to the system at once instead of staying in the heap.
    explicit RowChunks(std::size_t chunkRows = 32768) : chunkValues_(chunkRows * kRowValues) {}

    std::size_t size() const { return size_; }

    void append(const float* row) {
        if (chunks_.empty() || chunks_.back().size() == chunkValues_) {
            chunks_.emplace_back();
            chunks_.back().reserve(chunkValues_);
        }
        chunks_.back().insert(chunks_.back().end(), row, row + kRowValues);
        size_ += kRowValues;
    }

    // Appends every row to `target` in order and empties this store.
    void moveInto(std::vector<float>& target) {
        target.reserve(target.size() + size_);
        for (auto& chunk : chunks_) {
            target.insert(target.end(), chunk.begin(), chunk.end());
            std::vector<float>().swap(chunk);
        }
        chunks_.clear();
        size_ = 0;
    }

private:
    std::size_t chunkValues_;
    std::vector<std::vector<float>> chunks_;
    std::size_t size_ = 0;
};

} // namespace detail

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
