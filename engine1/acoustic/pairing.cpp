#include "engine1/acoustic/pairing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <functional>
#include <set>

#include "engine1/acoustic/pairing_detail.h"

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

// Whether most row-column pairs lie within the window, as when every onset of
// a pitch falls within 50 ms of every other: then the written scan over every
// column is faster than keeping the sparse form's ordered keys.
bool mostlyWithinWindow(const std::vector<std::int64_t>& rows, std::vector<std::int64_t> cols) {
    std::sort(cols.begin(), cols.end());
    std::size_t within = 0;
    for (const std::int64_t r : rows) {
        within += static_cast<std::size_t>(std::upper_bound(cols.begin(), cols.end(), r + kPairWindowMs) -
                                           std::lower_bound(cols.begin(), cols.end(), r - kPairWindowMs));
    }
    return 4 * within >= rows.size() * std::max(rows.size(), cols.size());
}

// Moves each row along the path of `way` from the free column j0 back to
// column 0, whose row is the one being placed.
void augment(std::vector<std::size_t>& p, const std::vector<std::size_t>& way, std::size_t j0) {
    do {
        const std::size_t j1 = way[j0];
        p[j0] = p[j1];
        j0 = j1;
    } while (j0 != 0);
}

} // namespace

namespace detail {

std::vector<std::size_t> assignPlain(const std::vector<std::int64_t>& rows,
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
        augment(p, way, j0);
    }
    return p;
}

// The written steps with three bookkeeping changes, none of which changes a
// comparison:
// - Deltas are summed into D instead of being subtracted from every minv:
//   a column's key is minv + D, and the used columns' potentials take their
//   share (D at the end minus D when they were used) once the row is placed.
// - A visited row i0 offers every column whose cost with it is 0 the same
//   key A = D - u[i0] less that column's v. The phase keeps the least A and
//   the first visit that reached it; the best such column is the unused one
//   of largest v, lowest index first, kept in an ordered set.
// - Only the columns within the window of i0 get keys of their own, in a heap.
// A column's minv is then the lesser of its own key and the shared one, and
// way[j] the visit that reached it first.
std::vector<std::size_t> assignSparse(const std::vector<std::int64_t>& rows,
                                      const std::vector<std::int64_t>& cols, Cost weight) {
    const std::size_t n = rows.size();
    const std::size_t m = cols.size();
    const std::size_t width = std::max(n, m);

    // Each row's window: the real columns within 50 ms and their costs.
    std::vector<std::size_t> windowStart(n + 2, 0);
    std::vector<std::pair<std::size_t, Cost>> window;
    {
        std::vector<std::pair<std::int64_t, std::size_t>> byOnset(m);
        for (std::size_t j = 1; j <= m; ++j) byOnset[j - 1] = {cols[j - 1], j};
        std::sort(byOnset.begin(), byOnset.end());
        for (std::size_t i = 1; i <= n; ++i) {
            windowStart[i] = window.size();
            const std::int64_t r = rows[i - 1];
            auto it = std::lower_bound(byOnset.begin(), byOnset.end(),
                                       std::pair<std::int64_t, std::size_t>{r - kPairWindowMs, 0});
            for (; it != byOnset.end() && it->first <= r + kPairWindowMs; ++it)
                window.emplace_back(it->second, std::llabs(r - it->first) - weight);
        }
        windowStart[n + 1] = window.size();
    }

    std::vector<Cost> u(n + 1, 0), v(width + 1, 0);
    std::vector<std::size_t> p(width + 1, 0), way(width + 1, 0);
    // Every column by (-v, index); a phase walks it past the columns it used.
    std::set<std::pair<Cost, std::size_t>> byPotential;
    for (std::size_t j = 1; j <= width; ++j) byPotential.emplace_hint(byPotential.end(), 0, j);

    // Per-phase state, valid where the stamp is the current phase.
    std::vector<std::size_t> usedIn(width + 1, 0), keyIn(width + 1, 0);
    std::vector<Cost> own(width + 1), usedAt(width + 1);
    std::vector<std::size_t> ownWay(width + 1), ownVisit(width + 1);
    std::vector<std::size_t> usedList;
    using Entry = std::pair<Cost, std::size_t>;
    std::vector<Entry> heap;
    const auto later = std::greater<Entry>();

    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t phase = i;
        p[0] = i;
        std::size_t j0 = 0;
        Cost d = 0;
        Cost shared = 0;
        std::size_t sharedWay = 0, sharedVisit = 0, visit = 0;
        auto cursor = byPotential.begin();
        usedList.clear();
        heap.clear();
        for (;;) {
            usedIn[j0] = phase;
            usedAt[j0] = d;
            usedList.push_back(j0);
            const std::size_t i0 = p[j0];
            const Cost a = d - u[i0];
            ++visit;
            if (visit == 1 || a < shared) {
                shared = a;
                sharedWay = j0;
                sharedVisit = visit;
            }
            for (std::size_t w = windowStart[i0]; w < windowStart[i0 + 1]; ++w) {
                const auto [j, c] = window[w];
                if (usedIn[j] == phase) continue;
                const Cost key = c + a;
                if (keyIn[j] != phase || key < own[j]) {
                    keyIn[j] = phase;
                    own[j] = key;
                    ownWay[j] = j0;
                    ownVisit[j] = visit;
                    heap.emplace_back(key - v[j], j);
                    std::push_heap(heap.begin(), heap.end(), later);
                }
            }
            // Drop heap entries of used columns and superseded keys.
            while (!heap.empty()) {
                const auto [k, j] = heap.front();
                if (usedIn[j] != phase && k == own[j] - v[j]) break;
                std::pop_heap(heap.begin(), heap.end(), later);
                heap.pop_back();
            }
            while (usedIn[cursor->second] == phase) ++cursor;
            const auto [negV, js] = *cursor;
            std::size_t j1 = js;
            Cost best = shared + negV;
            if (!heap.empty()) {
                const auto [k, jh] = heap.front();
                if (k < best || (k == best && jh < js)) {
                    j1 = jh;
                    best = k;
                }
            }
            const bool ownFirst = keyIn[j1] == phase &&
                                  (own[j1] < shared || (own[j1] == shared && ownVisit[j1] < sharedVisit));
            way[j1] = ownFirst ? ownWay[j1] : sharedWay;
            d = best;
            j0 = j1;
            if (p[j0] == 0) break;
        }
        for (const std::size_t j : usedList) {
            const Cost delta = d - usedAt[j];
            if (delta == 0) continue;
            u[p[j]] += delta;
            if (j == 0) continue;  // v[0] is never read
            byPotential.erase({-v[j], j});
            v[j] -= delta;
            byPotential.emplace(-v[j], j);
        }
        augment(p, way, j0);
    }
    return p;
}

} // namespace detail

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
        const std::vector<std::size_t> p = mostlyWithinWindow(rows, cols)
                                               ? detail::assignPlain(rows, cols, weight)
                                               : detail::assignSparse(rows, cols, weight);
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
