// Shared pieces of the pulse, restore and octave-vote tests: fixture
// directories and a working state over a hand-built observation.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::test {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(NUVRA_FIXTURE_ROOT) / "convert_votes" / name;
}

// An observation and a state that reads it; fill both before running a phase.
struct Bench {
    std::vector<short> samples;
    Observation observation;
    detail::ConvertState state;
    explicit Bench(const std::string& dir) : state(samples, observation, fixture(dir)) {}
};

// The message of the E that fn throws; "no exception" or "another exception" otherwise.
template <class E, class F>
std::string thrown(F&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception&) {
        return "another exception";
    }
    return "no exception";
}

inline std::vector<int> pitchesOf(const std::vector<Note>& notes) {
    std::vector<int> out;
    for (const Note& n : notes) out.push_back(n.pitch);
    return out;
}

// n notes of `pitch`, one every `gap` seconds from `first`, each `length` long.
inline std::vector<Note> run(int n, int pitch, double first = 1.0, double gap = 0.5, double length = 0.3) {
    std::vector<Note> out;
    for (int i = 0; i < n; ++i) out.push_back({first + gap * i, first + gap * i + length, pitch});
    return out;
}

} // namespace nuvra::engine1::test
