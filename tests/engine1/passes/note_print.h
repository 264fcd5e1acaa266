// Readable notes in test failures.
#pragma once

#include <ostream>

#include "common/note.h"

namespace nuvra::engine1 {
inline void PrintTo(const Note& n, std::ostream* os) { *os << "(" << n.start << ", " << n.end << ", " << n.pitch << ")"; }
} // namespace nuvra::engine1
