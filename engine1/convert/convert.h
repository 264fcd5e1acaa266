// Engine 1.0 conversion: turns the driver's observation of a part into the
// leader input that every decision pass reads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/acoustic.h"

namespace nuvra::engine1 {

struct LeaderInput {
    std::vector<Note> home;
    std::vector<Note> link;
    std::vector<Note> raw;
    std::array<std::vector<Note>, 12> stream;
    std::array<std::vector<Note>, 4> front;
    std::int32_t linkShift = 0;
    std::int32_t baseShift = 0;
    std::int32_t homeShift = 0;
    std::vector<std::vector<double>> octaveEvidence; // 25 values per note of candidate decode 0
};

LeaderInput convert(const std::vector<short>& samples, const Observation& observation,
                    const std::filesystem::path& modelDir, Acoustic& acoustic,
                    const std::function<bool()>& cancelled);

} // namespace nuvra::engine1
