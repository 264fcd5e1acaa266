// The song pipeline: a song-mode or single-mode job from 44 100 Hz stereo
// input to a nuvra::Analysis. Reports through a stage sink, stops through a
// cancel test; never prints or exits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "pipeline/records.h"

namespace nuvra {

class NoteModel;
class C11Model;

// The stem files, in the order they are written; each is written under its
// name with ".part" appended, then renamed into place.
inline constexpr const char* kStemFileNames[] = {"vocals.wav", "music.wav", "bass.wav", "drums.wav"};

struct InputChannels {
    std::vector<float> left;
    std::vector<float> right; // empty for a mono file: the right channel is the left one
    const float* rightData() const { return right.empty() ? left.data() : right.data(); }
};

// Reads a WAV file; left = channel 0, right = channel 1 (or channel 0 again,
// without a copy), both at 44 100 Hz. A non-finite sample reads as 0.
InputChannels readInput(const std::filesystem::path& path);

using StageSink = std::function<void(Stage, float)>;
using ProgressSink = std::function<void(float)>;
using CancelTest = std::function<bool()>;
// Told of each stem ".part" file before it is created (true) and once it is
// renamed into place or removed (false), so that a caller that ends the
// process at once can remove the one in progress and no other.
using PartFileSink = std::function<void(const std::filesystem::path&, bool)>;

Analysis analyse(const float* left, const float* right, std::size_t n, const PipelineOptions& options,
                 const StageSink& stage, const CancelTest& cancelled, const PartFileSink& partFiles = {});

PartAnalysis analysePart(PartId id, const std::vector<float>& mono, NoteModel* noteModel,
                         const ProgressSink& progress, const CancelTest& cancelled, std::optional<bool> absent);

PartAnalysis analysePartC11(PartId id, const std::vector<float>& mono, C11Model* c11Model,
                            const ProgressSink& progress, const CancelTest& cancelled, std::optional<bool> absent);

} // namespace nuvra
