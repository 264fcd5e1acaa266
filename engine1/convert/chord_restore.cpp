/*
 * Describes how a deleted note sits among the kept notes as one row of numbers and lets a forest
 * turn that row into a score. The first eight values come from a single pass over the kept notes.
 * The last ten come from grouping notes into clusters by start time and comparing the surroundings
 * of the note's cluster with those of every cluster far enough away, under transpositions of up to
 * an octave. The caller gets the raw score; no threshold is applied here.
 */
#include "engine1/convert/chord_restore.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace nuvra::engine1::detail {

namespace {

constexpr double kNearStart = 0.06;
// The small excess over 0.06 keeps a start nominally 0.06 later in the same cluster despite
// rounding.
constexpr double kClusterWindow = 0.060000001;
constexpr double kMinDistance = 0.4;
constexpr double kTimingSlope = 0.12;
constexpr double kTimingSlack = 0.075;
constexpr int kMaxInterval = 12;
constexpr int kOffsetReach = 2;
// Distance reported when no kept note shares the pitch. Real distances are not capped, so they can
// exceed it.
constexpr double kNone = 10.0;

// Pitch sets as bit masks; a pitch p sits at bit p + kPitchOffset.
constexpr int kPitchOffset = 64;
using PitchMask = std::bitset<256>;

// The range check matters for transposed pitches such as pd + bestT, which may leave the mask;
// bitset::test would throw there.
bool inMask(const PitchMask& mask, int pitch) {
    const int bit = pitch + kPitchOffset;
    return bit >= 0 && bit < static_cast<int>(mask.size()) && mask.test(static_cast<std::size_t>(bit));
}

// Clusters of the kept notes with d among them: d can open a cluster of its
// own and move every later boundary, so they are rebuilt for each d.
struct Clusters {
    std::vector<double> time;          // start of the first entry
    std::vector<PitchMask> mask;       // kept pitches
    // Holds one more entry than there are clusters: cluster i spans first[i] up to first[i + 1].
    std::vector<std::size_t> first;    // range of each cluster in `pitches`, ascending
    std::vector<int> pitches;
    int ofD = 0;
};

// Needs kept in ascending order. A cluster is measured from its first entry, not from the previous
// note, so starts 0.00, 0.05 and 0.10 give two clusters: the first two notes, then the third.
Clusters buildClusters(const Note& d, const std::vector<Note>& kept) {
    // The context order is the note order with d after kept notes equal to it.
    const std::size_t at = static_cast<std::size_t>(std::upper_bound(kept.begin(), kept.end(), d) - kept.begin());
    Clusters c;
    std::vector<int> members;
    // Duplicates are dropped so that a pitch counts once per cluster, which the union count in
    // restoreRow relies on.
    auto close = [&] {
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        c.pitches.insert(c.pitches.end(), members.begin(), members.end());
        c.first.push_back(c.pitches.size());
        members.clear();
    };
    const std::size_t n = kept.size() + 1;
    c.pitches.reserve(n);
    c.first.reserve(n + 1);
    c.time.reserve(n);
    c.mask.reserve(n);
    c.first.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        const bool isD = i == at;
        // Merges d in without copying the list: with at = 2, i = 0 and 1 read kept[0] and kept[1],
        // 2 is d, and 3 reads kept[2].
        const Note& e = isD ? d : kept[i < at ? i : i - 1];
        if (c.time.empty() || e.start > c.time.back() + kClusterWindow) {
            if (!c.time.empty()) close();
            c.time.push_back(e.start);
            c.mask.emplace_back();
        }
        // d shapes the boundaries but adds no pitch, so a cluster holding d alone has an empty
        // pitch range.
        if (isD) {
            c.ofD = static_cast<int>(c.time.size()) - 1;
        } else {
            c.mask.back().set(static_cast<std::size_t>(e.pitch + kPitchOffset));
            members.push_back(e.pitch);
        }
    }
    close();
    return c;
}

} // namespace

std::array<double, kRestoreRowValues> restoreRow(const Note& d, double pulseAll, double guard,
                                                 const std::vector<Note>& keptList) {
    std::vector<Note> sortedCopy;
    const std::vector<Note>* keptPtr = &keptList;
    if (!std::is_sorted(keptList.begin(), keptList.end())) {
        sortedCopy = keptList;
        sortNotes(sortedCopy);
        keptPtr = &sortedCopy;
    }
    const std::vector<Note>& kept = *keptPtr;

    std::array<double, kRestoreRowValues> row{};
    const double s = d.start;
    const int pd = d.pitch;
    double samePitch = 0, nearOthers = 0, sounding = 0, nearestStart = kNone, nearestEnd = kNone;
    bool anySame = false;
    for (const Note& k : kept) {
        if (k.pitch == pd) {
            samePitch += 1;
            const double ds = std::abs(k.start - s), de = std::abs(k.end - s);
            // The first match replaces kNone outright; a plain minimum would turn a real distance
            // of 14 into 10.
            nearestStart = anySame ? std::min(nearestStart, ds) : ds;
            nearestEnd = anySame ? std::min(nearestEnd, de) : de;
            anySame = true;
            if (k.start < s && s < k.end) sounding += 1;
        } else if (std::abs(k.start - s) <= kNearStart) {
            nearOthers += 1;
        }
    }
    row[0] = pulseAll;
    row[1] = guard;
    row[2] = d.end - s;
    row[3] = samePitch;
    row[4] = nearOthers;
    row[5] = nearestStart;
    row[6] = nearestEnd;
    row[7] = sounding;

    const Clusters cl = buildClusters(d, kept);
    const int N = static_cast<int>(cl.time.size());
    const int c = cl.ofD;
    const double Tc = cl.time[static_cast<std::size_t>(c)];
    auto pitchesOf = [&](int i) {
        return std::pair(cl.pitches.begin() + static_cast<std::ptrdiff_t>(cl.first[static_cast<std::size_t>(i)]),
                         cl.pitches.begin() + static_cast<std::ptrdiff_t>(cl.first[static_cast<std::size_t>(i) + 1]));
    };

    std::array<double, 10> V{};
    double sumAll = 0.0, sumSupport = 0.0;
    std::vector<int> offsets;
    for (int j = 0; j < N; ++j) {
        const double Tj = cl.time[static_cast<std::size_t>(j)];
        // This also drops d's own cluster, whose distance is 0.
        if (!(std::abs(Tj - Tc) >= kMinDistance)) continue;

        // O ascending; 0 always passes its own timing test.
        offsets.clear();
        for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
            if (c + o < 0 || c + o >= N || j + o < 0 || j + o >= N) continue;
            const double dc = cl.time[static_cast<std::size_t>(c + o)] - Tc;
            const double dj = cl.time[static_cast<std::size_t>(j + o)] - Tj;
            // The tolerance grows with the gap: for dc = 0.5 it is 0.12 * 0.5 + 0.075 = 0.135, so
            // dj may lie between 0.365 and 0.635.
            if (std::abs(dc - dj) <= kTimingSlope * std::abs(dc) + kTimingSlack) offsets.push_back(o);
        }
        // A candidate qualifies only with matches at two offsets.
        if (offsets.size() < 2) continue;
        std::array<bool, 2 * kMaxInterval + 1> candidate{};
        // Marks the transpositions that map at least one own pitch onto a pitch of the other side;
        // any other would score no match. d's pitch is left out so that it cannot support itself.
        for (int o : offsets) {
            const auto [a0, a1] = pitchesOf(c + o);
            const auto [b0, b1] = pitchesOf(j + o);
            for (auto a = a0; a != a1; ++a) {
                if (*a == pd) continue;
                for (auto b = b0; b != b1; ++b)
                    if (std::abs(*b - *a) <= kMaxInterval) candidate[static_cast<std::size_t>(*b - *a + kMaxInterval)] = true;
            }
        }

        double best = 0.0;
        int bestT = 0, bestM = 0, bestK = 0, bestZ = 0;
        // Candidates by |t|, then t: 0, -1, 1, -2, 2, ...
        for (int step = 0; step <= 2 * kMaxInterval; ++step) {
            const int t = step == 0 ? 0 : (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
            if (!candidate[static_cast<std::size_t>(t + kMaxInterval)]) continue;
            // M counts matched pitches, U the union of both pitch sets, K the offsets with a
            // match, and Z the matches at offset 0.
            int M = 0, U = 0, K = 0, Z = 0;
            for (int o : offsets) {
                const PitchMask& own = cl.mask[static_cast<std::size_t>(c + o)];
                // R: the pitches of d's cluster without d's own pitch, then the new ones.
                int u = static_cast<int>(own.count()) - (inMask(own, pd) ? 1 : 0);
                int m = 0;
                const auto [b0, b1] = pitchesOf(j + o);
                for (auto b = b0; b != b1; ++b) {
                    const int x = *b - t;
                    if (x == pd) continue;
                    if (inMask(own, x)) {
                        ++m;
                    } else {
                        ++u;  // distinct b give distinct x, so x is new to R
                    }
                }
                M += m;
                U += u;
                if (m > 0) ++K;
                if (o == 0) Z = m;
            }
            if (M < 2 || K < 2) continue;
            // Overlap share, damped below five matches: M = 3 and U = 6 give 0.6 * 3 / 6 = 0.3. U
            // is at least M, so the divisor cannot be 0 here.
            const double score = std::min(M / 5.0, 1.0) * M / U;
            // The strict comparison leaves ties with the earlier candidate, hence the smaller
            // transposition, and the downward one of a pair.
            if (score > best) {
                best = score;
                bestT = t;
                bestM = M;
                bestK = K;
                bestZ = Z;
            }
        }
        if (best == 0.0) continue;
        V[0] += 1;
        V[1] = std::max(V[1], best);
        sumAll += best;
        // Asks whether the matching cluster contains d's transposed pitch: with pd = 64 and bestT
        // = 5 it looks for 69. If so the recurrence supports d; if not, its score goes to V[3] as
        // counter-evidence.
        if (inMask(cl.mask[static_cast<std::size_t>(j)], pd + bestT)) {
            V[2] = std::max(V[2], best);
            if (bestT == 0) V[5] = std::max(V[5], best);
            if (bestT != 0) V[9] = std::max(V[9], best);
            if (bestZ != 0) V[6] = std::max(V[6], best);
            // These maxima are taken independently, so they may come from different clusters than
            // the best score.
            V[7] = std::max(V[7], static_cast<double>(bestM));
            V[8] = std::max(V[8], static_cast<double>(bestK));
            sumSupport += best;
        } else {
            V[3] = std::max(V[3], best);
        }
    }
    // Score-weighted share of supporting clusters; it stays 0 when no cluster matched.
    if (sumAll != 0.0) V[4] = sumSupport / sumAll;
    std::copy(V.begin(), V.end(), row.begin() + 8);
    return row;
}

ChordRestore::ChordRestore(const std::filesystem::path& modelDir) : forest_(modelDir / "chords.tree") {}

double ChordRestore::score(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept) const {
    const auto row = restoreRow(d, pulseAll, guard, kept);
    return forest_.predict(std::vector<double>(row.begin(), row.end()))[0];
}

} // namespace nuvra::engine1::detail
