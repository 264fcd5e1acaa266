// The result of one job (the content of an analysis file) and the options
// of the song pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/maps.h"
#include "models/c11_device.h"

namespace nuvra {

enum class PartId : std::uint8_t { vocals = 0, music = 1, bass = 2 };

enum class Stage : std::int32_t { splitting = 0, findingNotes = 1 };

struct PartAnalysis {
    PartId id = PartId::vocals;
    bool silent = false;
    float rms = 0.0f;
    std::int32_t frames = 0;
    std::vector<float> note;
    std::vector<float> onset;
    C11Maps maps;
};

struct Analysis {
    double seconds = 0.0;
    std::uint8_t model = 0; // 0 note-model posteriors, 1 C11 maps
    std::array<PartAnalysis, 3> parts;
};

struct PipelineOptions {
    std::filesystem::path stemModel;
    std::filesystem::path noteModel;
    std::int32_t threads = 0;
    bool writeStems = false;
    std::filesystem::path stemsDir;
    bool single = false;
    C11Device c11Device = C11Device::cpu;
};

// "vocals", "music", "bass", or "?" for any other id.
std::string partName(PartId id);
// "splitting" for 0, "findingNotes" for any other value.
std::string stageName(Stage stage);

} // namespace nuvra
