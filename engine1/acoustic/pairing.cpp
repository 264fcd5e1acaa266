#include "engine1/acoustic/pairing.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace nuvra::engine1 {

namespace {

// Whole milliseconds as a 32-bit value. An onset with no such value (NaN,
// infinite, out of range) is put far from every onset of the other side,
// so it never pairs and no conversion of it is undefined.
constexpr std::int64_t kFarRow = -(std::int64_t{1} << 60);
constexpr std::int64_t kFarColumn = std::int64_t{1} << 60;
std::int64_t onsetMs(const Note& n, std::int64_t far) {
    const double ms = std::rint(1000.0 * n.start);
    if (!(ms >= -2147483648.0 && ms <= 2147483647.0)) return far;
    return static_cast<std::int64_t>(ms);
}

// Potentials grow with the row count times the pair weight, which overflows
// 32 bits for long lists of one pitch; 64-bit sums and a larger "infinity"
// give the same assignment wherever the 32-bit form stays in range.
using Cost = std::int64_t;
constexpr Cost kInfinity = std::numeric_limits<Cost>::max() / 4;

// Rows are a's notes, columns b's notes and then dummies up to max(n, m).
// Returns p: p[j] = the row assigned to column j (1-based, 0 = none).
std::vector<std::size_t> assign(const std::vector<std::int64_t>& rows,
                                const std::vector<std::int64_t>& cols, Cost weight) {
    const std::size_t n = rows.size();
    const std::size_t m = cols.size();
    const std::size_t width = std::max(n, m);
    auto cost = [&](std::size_t i, std::size_t j) -> Cost {
        if (j > m) return 0;  // dummy column
        const std::int64_t d = std::llabs(rows[i - 1] - cols[j - 1]);
        return d <= kPairWindowMs ? d - weight : 0;
    };

    std::vector<Cost> u(n + 1, 0), v(width + 1, 0), minv(width + 1);
    std::vector<std::size_t> p(width + 1, 0), way(width + 1, 0);
    std::vector<char> used(width + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInfinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            Cost delta = kInfinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= width; ++j) {
                if (used[j]) continue;
                const Cost cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {  // strict: the lowest column wins ties
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= width; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    return p;
}

} // namespace

std::map<int, int> pairNotes(const std::vector<Note>& a, const std::vector<Note>& b,
                             std::int32_t offset) {
    std::map<int, int> result;
    if (a.empty() || b.empty()) return result;
    const Cost weight = 51 * (static_cast<Cost>(a.size()) + 1);

    std::set<std::int32_t> pitches;
    for (const Note& n : a) pitches.insert(n.pitch);
    for (std::int32_t pitch : pitches) {
        const std::int64_t target = static_cast<std::int64_t>(pitch) + offset;
        std::vector<int> rowIndex, colIndex;
        std::vector<std::int64_t> rows, cols;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].pitch == pitch) {
                rowIndex.push_back(static_cast<int>(i));
                rows.push_back(onsetMs(a[i], kFarRow));
            }
        }
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (b[j].pitch == target) {
                colIndex.push_back(static_cast<int>(j));
                cols.push_back(onsetMs(b[j], kFarColumn));
            }
        }
        if (cols.empty()) continue;
        const std::vector<std::size_t> p = assign(rows, cols, weight);
        for (std::size_t j = 1; j <= cols.size(); ++j) {
            if (p[j] == 0) continue;
            if (std::llabs(rows[p[j] - 1] - cols[j - 1]) <= kPairWindowMs) {
                result[rowIndex[p[j] - 1]] = colIndex[j - 1];
            }
        }
    }
    return result;
}

} // namespace nuvra::engine1
