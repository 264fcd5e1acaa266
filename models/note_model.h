// The note model: two ONNX files ("frontend.onnx", "notes.onnx") that turn
// 22 050 Hz mono float samples into frame-wise note and onset posteriors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace nuvra {

inline constexpr std::size_t kNoteWindowSamples = 43844;
inline constexpr std::size_t kNoteWindowAdvance = 36164;
inline constexpr std::size_t kNoteWindowLead = 3840; // 15 frames of 256 samples
inline constexpr int kNoteWindowFrames = 172;
inline constexpr int kNoteKeptFrames = 142;
inline constexpr int kNoteFirstKeptFrame = 15;
inline constexpr int kNoteBins = 264;
inline constexpr int kNoteChannels = 8;
inline constexpr int kNoteKeys = 88;
inline constexpr std::size_t kNoteFeatureValues =
    std::size_t(kNoteWindowFrames) * kNoteBins * kNoteChannels;

// The model's operating point, read from "operating.json"; kept, not used.
struct OperatingPoint {
    float onsetThreshold = 0.0f;
    float frameThreshold = 0.0f;
    std::int32_t minFrames = 0;
    std::int32_t energyTolerance = 0;
};

// Row f, key k is element f * 88 + k; key k is MIDI pitch k + 21.
struct Posteriors {
    std::int32_t frames = 0;
    std::vector<float> note;
    std::vector<float> onset;
};

// Reads dir / "operating.json" (four numbers looked up by key, not parsed as JSON).
OperatingPoint loadOperatingPoint(std::filesystem::path const& dir);

class NoteModel {
public:
    // threads > 0 sets the intra-op thread count; 0 leaves the runtime's default.
    NoteModel(std::filesystem::path const& dir, int threads);
    ~NoteModel();
    NoteModel(NoteModel&& other) noexcept;
    NoteModel& operator=(NoteModel&& other) noexcept;
    NoteModel(NoteModel const&) = delete;
    NoteModel& operator=(NoteModel const&) = delete;

    // Empty callables mean no progress reports and no cancellation.
    Posteriors analyse(const float* samples, std::size_t n, std::function<void(float)> const& progress,
                       std::function<bool()> const& cancelled);

    // The [1, 172, 264, 8] frontend output for one window of 43 844 samples.
    std::vector<float> features(const float* window);

    OperatingPoint const& operatingPoint() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nuvra
