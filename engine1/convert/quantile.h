// The one quantile rule of conversion and the decision passes: a linear
// interpolation between neighbours of a sorted copy, written from whichever
// neighbour is nearer so the rounding matches the trained layouts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nuvra::engine1 {

// Ascending, NaN last: a total order, so a NaN value never breaks the sort.
inline bool quantileBefore(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Quantile q of an ascending-sorted series (the order above); 0 when empty.
inline double sortedQuantile(const std::vector<double>& v, double q) {
    const std::size_t m = v.size();
    if (m == 0) return 0.0;
    const double p = static_cast<double>(m - 1) * q;
    const std::size_t i = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(i);
    const double lo = v[i];
    const double hi = v[std::min(i + 1, m - 1)];
    return f < 0.5 ? lo + f * (hi - lo) : hi - (1.0 - f) * (hi - lo);
}

// Median of an ascending-sorted series: the mean of its two middle values
// (one value twice when odd); 0 when empty. Not sortedQuantile(v, 0.5): the
// rounding differs for an even count.
inline double sortedMedian(const std::vector<double>& v) {
    const std::size_t m = v.size();
    if (m == 0) return 0.0;
    return (v[m / 2] + v[(m - 1) / 2]) * 0.5;
}

// Quantile q of the series, from a sorted copy.
inline double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end(), quantileBefore);
    return sortedQuantile(values, q);
}

} // namespace nuvra::engine1
