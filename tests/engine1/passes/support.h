// Shared pieces of the decision-pass tests: readable notes in failures, the
// test melody and the message of an expected exception.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/note.h"
#include "tests/common/message_of.h"

namespace nuvra::engine1 {

inline void PrintTo(const Note& n, std::ostream* os) { *os << "(" << n.start << ", " << n.end << ", " << n.pitch << ")"; }

namespace test {

using Notes = std::vector<Note>;
using Witnesses = std::array<Notes, 3>;

// Eight notes 0.25 s apart from `first`, 0.18 s long; pitches 60..67, median 64.
inline std::vector<Note> melody(double first = 0.2) {
    const int pitches[] = {60, 62, 64, 65, 67, 65, 64, 62};
    std::vector<Note> out;
    for (int i = 0; i < 8; ++i) out.push_back({first + 0.25 * i, first + 0.25 * i + 0.18, pitches[i]});
    return out;
}

using nuvra::test::messageOf;

} // namespace test
} // namespace nuvra::engine1
