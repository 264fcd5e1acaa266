// Engine 1.0's acoustic observer: runs the acoustic model chain of a model
// directory over 8 s tiles of 22 050 Hz 16-bit audio and gathers named maps,
// onset sites, embeddings, guide rows and block features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/maps.h"
#include "common/note.h"

namespace nuvra::engine1 {

enum class Provider : std::int32_t { cpu = 0, directML = 1 };

struct Observation {
    std::map<std::string, C11Maps> maps;
    std::vector<std::pair<std::int32_t, std::int32_t>> sites; // (frame, key)
    std::vector<float> embeddings;                            // 96 per site
    std::vector<float> guide;                                 // 128 per tile
    std::vector<float> block2;
    std::vector<float> block6;
    std::vector<float> block10;
    std::map<std::size_t, std::size_t> blockRows; // flat position -> row offset
    bool compactBlocks = false;
    std::vector<std::pair<std::vector<float>, std::vector<float>>> deferredInputs; // (x8, fine) per tile
};

using CancelTest = std::function<bool()>;
using ProgressSink = std::function<void(float)>;

class Acoustic {
public:
    Acoustic(const std::filesystem::path& modelDir, int threads);
    Acoustic(const std::filesystem::path& modelDir, int threads, const std::filesystem::path& coremlCache);
    Acoustic(const std::filesystem::path& modelDir, int threads, const std::filesystem::path& coremlCache,
             Provider provider);
    ~Acoustic();
    Acoustic(const Acoustic&) = delete;
    Acoustic& operator=(const Acoustic&) = delete;
    Acoustic(Acoustic&&) = delete;
    Acoustic& operator=(Acoustic&&) = delete;

    Provider provider() const;
    bool pipelines(std::size_t samples) const;
    // Continues on a fresh CPU state without cache; sessions load again.
    void fallback();

    Observation analyse(const std::vector<short>& samples, bool variants, bool sites, const CancelTest& cancelled,
                        const ProgressSink& progress);
    Observation selected(const std::vector<short>& samples, const CancelTest& cancelled,
                         const ProgressSink& progress);
    void complete(Observation& observation, std::size_t samples, const CancelTest& cancelled,
                  const ProgressSink& progress);
    std::vector<Note> harmonic(const std::vector<short>& samples, std::size_t index, const CancelTest& cancelled,
                               const ProgressSink& progress);

    struct Impl;
    // For tests: the state behind the observer.
    const Impl& state() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nuvra::engine1
