// The note records shared by every subsystem and the one note order that
// every sort, set and set difference over notes uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace nuvra {

namespace engine1 {

// Engine 1.0's note: times in seconds, MIDI pitch 21..108.
struct Note {
    double start;
    double end;
    std::int32_t pitch;
};

} // namespace engine1

// The note of the C11 decoder and of single-part evidence.
struct Note {
    double start;
    double end;
    std::int32_t pitch;
    float velocity;
};

inline constexpr float kNoteVelocity = 80.0f / 127.0f;

namespace detail {
// Lexicographic on (start, end, pitch) with `<` only, so a NaN time falls
// through to the next key.
template <class A>
constexpr bool notePrecedes(const A& a, const A& b) {
    if (a.start < b.start) return true;
    if (b.start < a.start) return false;
    if (a.end < b.end) return true;
    if (b.end < a.end) return false;
    return a.pitch < b.pitch;
}
} // namespace detail

namespace engine1 {
constexpr bool operator<(const Note& a, const Note& b) { return detail::notePrecedes(a, b); }
constexpr bool operator==(const Note& a, const Note& b) {
    return a.start == b.start && a.end == b.end && a.pitch == b.pitch;
}
} // namespace engine1

// Velocity takes no part in order or equality.
constexpr bool operator<(const Note& a, const Note& b) { return detail::notePrecedes(a, b); }
constexpr bool operator==(const Note& a, const Note& b) {
    return a.start == b.start && a.end == b.end && a.pitch == b.pitch;
}

// Sorts under the note order (unstable: equivalent notes may swap).
template <class N>
void sortNotes(std::vector<N>& notes) {
    std::sort(notes.begin(), notes.end());
}

// Appends the multiset difference a − b (both sorted) to out.
template <class N>
void appendDifference(const std::vector<N>& a, const std::vector<N>& b, std::vector<N>& out) {
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
}

} // namespace nuvra
