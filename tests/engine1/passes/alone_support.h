// Small helpers shared by the tests of the alone sequence.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "common/note.h"
#include "tests/common/message_of.h"

namespace nuvra::engine1 {

inline void PrintTo(const Note& n, std::ostream* os) {
    *os << "{" << n.start << ", " << n.end << ", " << n.pitch << "}";
}

using nuvra::test::messageOf;

// Notes of one pitch, `count` of them, 0.3 s long, `step` apart from `from`.
inline std::vector<Note> run(std::int32_t pitch, int count, double from, double step) {
    std::vector<Note> out;
    for (int i = 0; i < count; ++i) out.push_back({from + step * i, from + step * i + 0.3, pitch});
    return out;
}

inline std::vector<Note> joined(std::initializer_list<std::vector<Note>> parts) {
    std::vector<Note> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every note of `pitches` after `after` lowered by 12 (by input pitch), sorted.
inline std::vector<Note> lowered(std::vector<Note> notes, const std::vector<std::int32_t>& pitches, double after) {
    for (Note& n : notes) {
        for (const std::int32_t p : pitches) {
            if (n.pitch == p && n.start > after) {
                n.pitch = p - 12;
                break;
            }
        }
    }
    sortNotes(notes);
    return notes;
}

// A part of `seconds` at 22 050 Hz holding decaying harmonic tones of MIDI
// `pitch` (5 harmonics at 1/k, 80 ms decay, 0.4 s long) at the given onsets.
inline std::vector<std::int16_t> decayingTones(double seconds, const std::vector<double>& onsets, int pitch) {
    const double rate = 22050.0;
    std::vector<double> mix(static_cast<std::size_t>(seconds * rate), 0.0);
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    for (const double onset : onsets) {
        const auto first = static_cast<std::size_t>(std::lround(onset * rate));
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.4 * rate) && first + i < mix.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            for (int k = 1; k <= 5; ++k) v += std::sin(2.0 * std::numbers::pi * f0 * k * t) / k;
            mix[first + i] += 8000.0 * std::exp(-t / 0.08) * v;
        }
    }
    std::vector<std::int16_t> out(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(mix[i]));
    return out;
}

// The six onsets of the echo part: 0.8 s and every 0.5 s after.
inline std::vector<double> sixOnsets() { return {0.8, 1.3, 1.8, 2.3, 2.8, 3.3}; }

} // namespace nuvra::engine1
