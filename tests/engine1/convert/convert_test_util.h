// Small helpers shared by the conversion tests.
#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/maps.h"
#include "engine1/acoustic/acoustic.h"

namespace nuvra::engine1 {
// Readable notes in test failures.
inline void PrintTo(const Note& n, std::ostream* os) { *os << "(" << n.start << ", " << n.end << ", " << n.pitch << ")"; }
} // namespace nuvra::engine1

namespace nuvra::engine1::test {

// Seconds at the start of frame f.
inline double frameTime(int f) { return f * 256.0 / 22050.0; }

// The message of what fn throws, or "no exception".
template <class F>
std::string message(F&& fn) {
    try {
        std::forward<F>(fn)();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// 16-bit little-endian samples of a fixture file.
inline std::vector<short> readS16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<short> samples;
    for (char b[2]; in.read(b, 2);)
        samples.push_back(static_cast<short>(static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8)));
    return samples;
}

inline Observation withEma(C11Maps ema) {
    Observation o;
    o.maps["ema"] = std::move(ema);
    return o;
}

} // namespace nuvra::engine1::test
