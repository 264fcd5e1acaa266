#include "engine1/convert/chord_restore.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace nuvra::engine1::detail {

namespace {

constexpr double kNearStart = 0.06;
constexpr double kClusterWindow = 0.060000001;
constexpr double kMinDistance = 0.4;
constexpr double kTimingSlope = 0.12;
constexpr double kTimingSlack = 0.075;
constexpr int kMaxInterval = 12;
constexpr int kOffsetReach = 2;
constexpr int kOffsets = 2 * kOffsetReach + 1;
constexpr double kNone = 10.0;

// Pitches are kept as indices pitch + kPitchOffset into 256-entry tables.
constexpr int kPitchOffset = 64;
constexpr int kPitchSlots = 256;

// Intervals t = -12..12 sit at bit w = 12 - t of a 25-bit word.
constexpr int bitOf(int t) { return kMaxInterval - t; }

// Candidate intervals by |t|, then t: 0, -1, 1, -2, 2, ...
constexpr std::array<int, 2 * kMaxInterval + 1> kCandidateOrder = [] {
    std::array<int, 2 * kMaxInterval + 1> order{};
    for (int step = 0; step <= 2 * kMaxInterval; ++step)
        order[static_cast<std::size_t>(step)] = step == 0 ? 0 : (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
    return order;
}();

struct Cluster {
    double time;          // start of the first entry
    std::uint32_t begin;  // its kept pitches, ascending and distinct, in `pitches`
    std::uint32_t end;
};

} // namespace

struct RestoreRows::Index {
    std::vector<Note> kept;  // in note order
    std::vector<std::vector<std::uint32_t>> byPitch;  // kept indices of each pitch slot, in order

    // Clusters of the kept list alone; d's own clusters are appended after
    // them while its row is built and dropped afterwards.
    std::vector<Cluster> clusters;
    std::vector<std::uint8_t> pitches;
    std::size_t baseClusters = 0;
    std::size_t basePitches = 0;
    std::vector<std::uint32_t> clusterOf;  // per kept note
    std::vector<std::uint8_t> opens;       // the kept note opens its cluster
    std::vector<std::uint32_t> firstOf;    // per cluster, its first kept note
    bool unorderedStarts = false;          // a NaN start: no run of near starts

    std::vector<std::uint32_t> identity;  // the cluster chain when d joins a cluster
    std::vector<std::uint32_t> spliced;   // the chain when d opens one
    std::vector<std::uint8_t> members;

    // Per offset o: bit w of reach[o][b] says b - (12 - w) is a kept pitch
    // of cluster c + o other than d's.
    std::array<std::array<std::uint32_t, kPitchSlots>, kOffsets> reach{};
    // Bit w of atD[b] says b - (12 - w) is d's pitch.
    std::array<std::uint32_t, kPitchSlots> atD{};

    void closeCluster() {
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        pitches.insert(pitches.end(), members.begin(), members.end());
        clusters.back().end = static_cast<std::uint32_t>(pitches.size());
        members.clear();
    }
    void openCluster(double time) {
        clusters.push_back({time, static_cast<std::uint32_t>(pitches.size()), 0});
    }
};

RestoreRows::RestoreRows(const std::vector<Note>& keptList) : index_(std::make_unique<Index>()) {
    Index& x = *index_;
    x.kept = keptList;
    if (!std::is_sorted(x.kept.begin(), x.kept.end())) sortNotes(x.kept);
    const std::size_t n = x.kept.size();

    x.byPitch.resize(kPitchSlots);
    x.clusterOf.resize(n);
    x.opens.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Note& e = x.kept[i];
        const int slot = e.pitch + kPitchOffset;
        if (slot < 0 || slot >= kPitchSlots) throw std::out_of_range("kept pitch outside -64..191");
        x.byPitch[static_cast<std::size_t>(slot)].push_back(static_cast<std::uint32_t>(i));
        if (x.clusters.empty() || e.start > x.clusters.back().time + kClusterWindow) {
            if (!x.clusters.empty()) x.closeCluster();
            x.openCluster(e.start);
            x.opens[i] = 1;
            x.firstOf.push_back(static_cast<std::uint32_t>(i));
        }
        if (std::isnan(e.start)) x.unorderedStarts = true;
        x.clusterOf[i] = static_cast<std::uint32_t>(x.clusters.size() - 1);
        x.members.push_back(static_cast<std::uint8_t>(slot));
    }
    if (!x.clusters.empty()) x.closeCluster();
    x.baseClusters = x.clusters.size();
    x.basePitches = x.pitches.size();
    x.identity.resize(x.baseClusters);
    for (std::size_t i = 0; i < x.baseClusters; ++i) x.identity[i] = static_cast<std::uint32_t>(i);
}

RestoreRows::RestoreRows(RestoreRows&&) noexcept = default;
RestoreRows& RestoreRows::operator=(RestoreRows&&) noexcept = default;
RestoreRows::~RestoreRows() = default;

RestoreRow RestoreRows::row(const Note& d, double pulseAll, double guard) {
    Index& x = *index_;
    const std::vector<Note>& kept = x.kept;
    const double s = d.start;
    const int pd = d.pitch;
    const int pdSlot = pd + kPitchOffset;

    // Values 0-7. Kept notes of d's pitch in list order, as a scan would meet them.
    RestoreRow row{};
    double samePitch = 0, nearOthers = 0, sounding = 0, nearestStart = kNone, nearestEnd = kNone;
    if (pdSlot >= 0 && pdSlot < kPitchSlots) {
        bool anySame = false;
        for (std::uint32_t i : x.byPitch[static_cast<std::size_t>(pdSlot)]) {
            const Note& k = kept[i];
            samePitch += 1;
            const double ds = std::abs(k.start - s), de = std::abs(k.end - s);
            nearestStart = anySame ? std::min(nearestStart, ds) : ds;
            nearestEnd = anySame ? std::min(nearestEnd, de) : de;
            anySame = true;
            if (k.start < s && s < k.end) sounding += 1;
        }
    }
    // |s_j - s| <= 0.06 holds on one run of the start-sorted list.
    auto nearLo = kept.begin(), nearHi = kept.end();
    if (!x.unorderedStarts) {
        nearLo = std::partition_point(kept.begin(), kept.end(), [&](const Note& k) {
            return k.start < s && !(std::abs(k.start - s) <= kNearStart);
        });
        nearHi = std::partition_point(nearLo, kept.end(), [&](const Note& k) {
            return !(k.start > s) || std::abs(k.start - s) <= kNearStart;
        });
    }
    for (auto k = nearLo; k != nearHi; ++k)
        if (k->pitch != pd && std::abs(k->start - s) <= kNearStart) nearOthers += 1;
    row[0] = pulseAll;
    row[1] = guard;
    row[2] = d.end - s;
    row[3] = samePitch;
    row[4] = nearOthers;
    row[5] = nearestStart;
    row[6] = nearestEnd;
    row[7] = sounding;

    // The cluster chain with d in it. d after the kept notes equal to it
    // either joins the cluster before it, and the chain stays the kept
    // list's, or opens one, and the chain is walked again from d until a
    // kept note opens a cluster in both chains.
    const std::size_t n = kept.size();
    const std::size_t at = static_cast<std::size_t>(std::upper_bound(kept.begin(), kept.end(), d) - kept.begin());
    const std::vector<std::uint32_t>* chain = &x.identity;
    std::size_t c = 0;
    if (at > 0 && !(s > x.clusters[x.clusterOf[at - 1]].time + kClusterWindow)) {
        c = x.clusterOf[at - 1];
    } else {
        // The cluster before d is walked again too when it goes on after d.
        const bool split = at > 0 && at < n && !x.opens[at];
        const std::size_t before = at == 0 ? 0 : x.clusterOf[at - 1] + (split ? 0 : 1);
        const std::size_t from = split ? x.firstOf[before] : at;
        std::size_t resumeAt = x.baseClusters;
        for (std::size_t i = from;; ++i) {
            if (i == at) {
                if (x.clusters.size() > x.baseClusters) x.closeCluster();
                x.openCluster(s);
                c = before + (x.clusters.size() - 1 - x.baseClusters);
            }
            if (i >= n) break;
            const Note& e = kept[i];
            if (x.clusters.size() == x.baseClusters || e.start > x.clusters.back().time + kClusterWindow) {
                if (i >= at && x.opens[i]) {
                    resumeAt = x.clusterOf[i];
                    break;
                }
                if (x.clusters.size() > x.baseClusters) x.closeCluster();
                x.openCluster(e.start);
            }
            x.members.push_back(static_cast<std::uint8_t>(e.pitch + kPitchOffset));
        }
        x.closeCluster();
        x.spliced.assign(x.identity.begin(), x.identity.begin() + static_cast<std::ptrdiff_t>(before));
        for (std::size_t k = x.baseClusters; k < x.clusters.size(); ++k) x.spliced.push_back(static_cast<std::uint32_t>(k));
        x.spliced.insert(x.spliced.end(), x.identity.begin() + static_cast<std::ptrdiff_t>(resumeAt), x.identity.end());
        chain = &x.spliced;
    }
    const std::uint32_t* id = chain->data();
    const Cluster* cl = x.clusters.data();
    const std::uint8_t* pitchAt = x.pitches.data();
    const int N = static_cast<int>(chain->size());
    const int ci = static_cast<int>(c);
    const double Tc = cl[id[c]].time;

    // d's side of every offset, shared by all clusters j.
    std::array<bool, kOffsets> ownValid{};
    std::array<double, kOffsets> dc{}, tolerance{};
    std::array<int, kOffsets> ownCount{};
    for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
        const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
        auto& reach = x.reach[oi];
        reach.fill(0);
        if (ci + o < 0 || ci + o >= N) continue;
        ownValid[oi] = true;
        const Cluster& own = cl[id[ci + o]];
        dc[oi] = own.time - Tc;
        tolerance[oi] = kTimingSlope * std::abs(dc[oi]) + kTimingSlack;
        for (std::uint32_t p = own.begin; p < own.end; ++p) {
            const int a = pitchAt[p];
            if (a == pdSlot) continue;
            ++ownCount[oi];
            for (int w = 0; w <= 2 * kMaxInterval; ++w) {
                const int b = a + kMaxInterval - w;
                if (b >= 0 && b < kPitchSlots) reach[static_cast<std::size_t>(b)] |= 1u << w;
            }
        }
    }
    for (int b = 0; b < kPitchSlots; ++b) {
        const int t = b - pdSlot;
        x.atD[static_cast<std::size_t>(b)] = t >= -kMaxInterval && t <= kMaxInterval ? 1u << bitOf(t) : 0u;
    }

    std::array<double, 10> V{};
    double sumAll = 0.0, sumSupport = 0.0;
    std::array<std::uint32_t, kOffsets> shared{};
    std::array<int, kOffsets> offsets{};
    for (int j = 0; j < N; ++j) {
        const double Tj = cl[id[j]].time;
        if (!(std::abs(Tj - Tc) >= kMinDistance)) continue;

        // O in ascending order, and per offset the intervals at which some
        // pitch of cluster j + o meets one of cluster c + o. Only an interval
        // met at two offsets can give K_t >= 2.
        int count = 0;
        std::uint32_t seen = 0, twice = 0;
        for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
            const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
            if (!ownValid[oi] || j + o < 0 || j + o >= N) continue;
            const Cluster& other = cl[id[j + o]];
            const double dj = other.time - Tj;
            if (!(std::abs(dc[oi] - dj) <= tolerance[oi])) continue;
            const auto& reach = x.reach[oi];
            std::uint32_t met = 0;
            for (std::uint32_t p = other.begin; p < other.end; ++p) met |= reach[pitchAt[p]];
            twice |= seen & met;
            seen |= met;
            shared[static_cast<std::size_t>(count)] = met;
            offsets[static_cast<std::size_t>(count++)] = o;
        }
        if (twice == 0) continue;

        double best = 0.0;
        int bestT = 0, bestM = 0, bestK = 0, bestZ = 0;
        for (int t : kCandidateOrder) {
            const int w = bitOf(t);
            if (!((twice >> w) & 1u)) continue;
            int M = 0, U = 0, K = 0, Z = 0;
            for (int k = 0; k < count; ++k) {
                const int o = offsets[static_cast<std::size_t>(k)];
                const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
                const Cluster& other = cl[id[j + o]];
                const auto& reach = x.reach[oi];
                // m: pitches b with b - t in R; u: R plus every other b but the one landing on d.
                int m = 0, onD = 0;
                for (std::uint32_t p = other.begin; p < other.end; ++p) {
                    m += static_cast<int>((reach[pitchAt[p]] >> w) & 1u);
                    onD += static_cast<int>((x.atD[pitchAt[p]] >> w) & 1u);
                }
                const int u = ownCount[oi] + static_cast<int>(other.end - other.begin) - onD - m;
                M += m;
                U += u;
                if (m > 0) ++K;
                if (o == 0) Z = m;
            }
            if (M < 2 || K < 2) continue;
            const double score = std::min(M / 5.0, 1.0) * M / U;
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
        bool supports = false;
        const Cluster& self = cl[id[j]];
        for (std::uint32_t p = self.begin; p < self.end; ++p) supports |= ((x.atD[pitchAt[p]] >> bitOf(bestT)) & 1u) != 0;
        if (supports) {
            V[2] = std::max(V[2], best);
            if (bestT == 0) V[5] = std::max(V[5], best);
            if (bestT != 0) V[9] = std::max(V[9], best);
            if (bestZ != 0) V[6] = std::max(V[6], best);
            V[7] = std::max(V[7], static_cast<double>(bestM));
            V[8] = std::max(V[8], static_cast<double>(bestK));
            sumSupport += best;
        } else {
            V[3] = std::max(V[3], best);
        }
    }
    if (sumAll != 0.0) V[4] = sumSupport / sumAll;
    std::copy(V.begin(), V.end(), row.begin() + 8);

    x.clusters.resize(x.baseClusters);
    x.pitches.resize(x.basePitches);
    return row;
}

RestoreRow restoreRow(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept) {
    return RestoreRows(kept).row(d, pulseAll, guard);
}

ChordRestore::ChordRestore(const std::filesystem::path& modelDir) : forest_(modelDir / "chords.tree") {}

double ChordRestore::score(const Note& d, double pulseAll, double guard, RestoreRows& kept) const {
    const auto row = kept.row(d, pulseAll, guard);
    return forest_.predict(std::vector<double>(row.begin(), row.end()))[0];
}

double ChordRestore::score(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept) const {
    RestoreRows rows(kept);
    return score(d, pulseAll, guard, rows);
}

} // namespace nuvra::engine1::detail
