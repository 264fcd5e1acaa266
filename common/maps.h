// Frame-wise C11 evidence of one part and the single-part evidence of an
// Engine 1.0 job. Shared by the models, Engine 1.0 and the analysis file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/note.h"

namespace nuvra {

inline constexpr int kKeys = 88;
inline constexpr int kLowestPitch = 21;

struct SingleEvidence;

// Cell (frame f, key k) is element f * 88 + k of each map.
struct C11Maps {
    std::int32_t frames = 0;
    std::int64_t samples = 0;
    std::vector<float> attack;
    std::vector<float> held;
    std::vector<float> end;
    std::vector<float> offset;
    std::vector<float> attackLogit;
    std::shared_ptr<SingleEvidence> evidence;
};

struct SingleEvidence {
    std::int32_t registerShift = 0;
    std::vector<Note> accepted;
    C11Maps opening;
};

} // namespace nuvra
