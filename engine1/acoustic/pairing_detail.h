// Seam for tests: the two forms of one pitch's assignment, so that the sparse
// form is checked against the written one on the same rows and columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvra::engine1::detail {

// Rows are one pitch's onsets of a (whole ms), columns those of b, followed
// by dummy columns up to max(n, m). A pair within the window costs its
// distance minus `weight`; every other pair costs 0. Both return p, where
// p[j] is the row (1-based, 0 = none) that column j (1-based) ends with.

// The potential-based method exactly as written: every column each step.
std::vector<std::size_t> assignPlain(const std::vector<std::int64_t>& rows,
                                     const std::vector<std::int64_t>& cols, std::int64_t weight);

// The same steps, the same ties and the same p, touching only the columns
// within the window of each visited row.
std::vector<std::size_t> assignSparse(const std::vector<std::int64_t>& rows,
                                      const std::vector<std::int64_t>& cols, std::int64_t weight);

} // namespace nuvra::engine1::detail
