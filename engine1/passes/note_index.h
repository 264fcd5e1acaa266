// Lookups into note lists by pitch and onset, so the passes' "is there a
// note of pitch p near t" scans touch only the few notes that can match.
// Callers still apply the exact written test to every note they are given,
// so an index changes the cost of a loop, never its result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1::detail {

// A margin that widens every window past the rounding of its bounds.
inline double windowMargin(double t) { return 1e-6 * (1.0 + std::fabs(t)); }

// Some notes of a list, by ascending start (ties by index), plus the notes
// with a non-finite time, which every window visits.
class OnsetLookup {
public:
    void add(const Note& n, std::size_t i) {
        if (std::isfinite(n.start) && std::isfinite(n.end)) {
            entries_.push_back({n.start, i});
            longest_ = std::max(longest_, n.end - n.start);
        } else {
            odd_.push_back(i);
        }
    }
    void finish() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.start < b.start || (a.start == b.start && a.index < b.index);
        });
    }
    // Every note starting in [lo, hi] (widened by the margin), and the odd ones.
    template <class F>
    void visit(double lo, double hi, F&& f) const {
        lo -= windowMargin(lo);
        hi += windowMargin(hi);
        auto first = std::lower_bound(entries_.begin(), entries_.end(), lo,
                                      [](const Entry& e, double t) { return e.start < t; });
        for (auto it = first; it != entries_.end() && it->start <= hi; ++it) f(it->index);
        for (std::size_t i : odd_) f(i);
    }
    // Every note that can start within `tolerance` of t.
    template <class F>
    void near(double t, double tolerance, F&& f) const {
        visit(t - tolerance, t + tolerance, f);
    }
    // Every note that can overlap [start, end].
    template <class F>
    void overlapping(double start, double end, F&& f) const {
        visit(start - longest_, end, f);
    }
    // Every note that can start within `tolerance` of t or overlap [start, end].
    template <class F>
    void nearOrOverlapping(double t, double tolerance, double start, double end, F&& f) const {
        visit(std::min(t - tolerance, start - longest_), std::max(t + tolerance, end), f);
    }
    bool empty() const { return entries_.empty() && odd_.empty(); }

private:
    struct Entry {
        double start;
        std::size_t index;
    };
    std::vector<Entry> entries_;
    std::vector<std::size_t> odd_;
    double longest_ = 0.0;
};

// A list indexed by pitch: per pitch the indices in list order and a start
// index; `all` indexes every note.
class PitchLookup {
public:
    explicit PitchLookup(const std::vector<Note>& list) : list_(&list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            Bucket& b = buckets_[list[i].pitch];
            b.order.push_back(i);
            b.starts.add(list[i], i);
            all_.add(list[i], i);
        }
        for (auto& [pitch, b] : buckets_) b.starts.finish();
        all_.finish();
    }

    const std::vector<Note>& list() const { return *list_; }

    // Indices of the notes of pitch p, in list order.
    const std::vector<std::size_t>& inOrder(std::int32_t p) const {
        auto it = buckets_.find(p);
        return it == buckets_.end() ? empty_ : it->second.order;
    }
    const OnsetLookup& pitch(std::int32_t p) const {
        auto it = buckets_.find(p);
        return it == buckets_.end() ? emptyStarts_ : it->second.starts;
    }
    const OnsetLookup& all() const { return all_; }

private:
    struct Bucket {
        std::vector<std::size_t> order;
        OnsetLookup starts;
    };
    const std::vector<Note>* list_;
    std::unordered_map<std::int32_t, Bucket> buckets_;
    OnsetLookup all_;
    std::vector<std::size_t> empty_;
    OnsetLookup emptyStarts_;
};

} // namespace nuvra::engine1::detail
