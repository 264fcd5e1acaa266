// Hand-painted C11 maps for the decoder and note tests: all zero until painted.
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include "common/maps.h"

namespace nuvra::test {

// The painting methods overwrite cells and return the object, so calls chain and the last one wins
// on a shared cell.
struct PaintedMaps {
    C11Maps maps;

    explicit PaintedMaps(std::int32_t frames, std::int64_t samples = -1) {
        maps.frames = frames;
        // Only a negative count means the default of 256 samples a frame; 0 stays 0. A count below
        // frames * 256 can cut the last note short.
        maps.samples = samples < 0 ? std::int64_t{frames} * 256 : samples;
        const std::size_t cells = static_cast<std::size_t>(frames) * kKeys;
        for (auto* m : {&maps.attack, &maps.held, &maps.end, &maps.offset, &maps.attackLogit})
            m->assign(cells, 0.0f);
    }

    static float& at(std::vector<float>& map, std::int32_t frame, int key) {
        // One row of kKeys values per frame, without a range check: key kKeys would be key 0 of
        // the next frame.
        return map[static_cast<std::size_t>(frame) * kKeys + static_cast<std::size_t>(key)];
    }

    // An isolated attack value with its logit.
    PaintedMaps& onset(std::int32_t frame, int key, float attack, float logit = 0.0f) {
        at(maps.attack, frame, key) = attack;
        // Written even when no logit is given, so logit() has to come after onset() on the same
        // cell.
        at(maps.attackLogit, frame, key) = logit;
        return *this;
    }
    // Held value over frames [from, to).
    PaintedMaps& held(int key, std::int32_t from, std::int32_t to, float value) {
        for (std::int32_t f = from; f < to; ++f) at(maps.held, f, key) = value;
        return *this;
    }
    PaintedMaps& end(std::int32_t frame, int key, float value) {
        at(maps.end, frame, key) = value;
        return *this;
    }
    PaintedMaps& offset(std::int32_t frame, int key, float value) {
        at(maps.offset, frame, key) = value;
        return *this;
    }
    PaintedMaps& logit(std::int32_t frame, int key, float value) {
        at(maps.attackLogit, frame, key) = value;
        return *this;
    }
};

} // namespace nuvra::test
