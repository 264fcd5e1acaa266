// Notes of one list indexed by start, for the "starts within 50 ms" and
// "overlaps" questions that the per-note rows ask of a whole list.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "common/note.h"
#include "engine1/convert/features.h"

namespace nuvra::engine1::detail {

class StartIndex {
public:
    // (start, end) pairs in any order.
    explicit StartIndex(std::vector<std::pair<double, double>> notes) {
        std::sort(notes.begin(), notes.end());
        double m = 0.0;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            starts_.push_back(notes[i].first);
            m = i == 0 ? notes[i].second : std::max(m, notes[i].second);
            maxEnd_.push_back(m);
        }
    }

    std::size_t size() const { return starts_.size(); }

    // Number of starts s with |s - t| <= kStartWindow: a run of the sorted starts,
    // since the rounded difference is monotone in s.
    std::size_t near(double t) const {
        const auto lo = std::partition_point(starts_.begin(), starts_.end(),
                                             [&](double s) { return s < t && !(std::abs(s - t) <= kStartWindow); });
        const auto hi = std::partition_point(lo, starts_.end(),
                                             [&](double s) { return s < t || std::abs(s - t) <= kStartWindow; });
        return static_cast<std::size_t>(hi - lo);
    }

    // Some note with start < u and end > t.
    bool overlaps(double t, double u) const {
        const auto before = std::lower_bound(starts_.begin(), starts_.end(), u) - starts_.begin();
        return before > 0 && maxEnd_[static_cast<std::size_t>(before - 1)] > t;
    }

private:
    std::vector<double> starts_;
    std::vector<double> maxEnd_;  // running maximum over starts_[0..i]
};

inline StartIndex startIndexOf(const std::vector<Note>& notes) {
    std::vector<std::pair<double, double>> all;
    all.reserve(notes.size());
    for (const Note& n : notes) all.emplace_back(n.start, n.end);
    return StartIndex(std::move(all));
}

// One index per pitch of notes.
inline std::map<std::int32_t, StartIndex> startIndexByPitch(const std::vector<Note>& notes) {
    std::map<std::int32_t, std::vector<std::pair<double, double>>> lists;
    for (const Note& n : notes) lists[n.pitch].emplace_back(n.start, n.end);
    std::map<std::int32_t, StartIndex> out;
    for (auto& [p, list] : lists) out.emplace(p, StartIndex(std::move(list)));
    return out;
}

} // namespace nuvra::engine1::detail
