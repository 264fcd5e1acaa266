#include "engine1/convert/chord_restore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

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
// Distance reported when no kept note shares the pitch. Real distances are not capped, so they can
// exceed it.
constexpr double kNone = 10.0;

// Pitches are kept as indices pitch + kPitchOffset into 256-entry tables.
constexpr int kPitchOffset = 64;
constexpr int kPitchSlots = 256;

// Intervals t = -12..12 sit at bit (rank) 0, 1, 2, ... in the candidates'
// order, by |t| and then t: 0, -1, 1, -2, 2, ...
constexpr int rankOf(int t) { return t == 0 ? 0 : (t < 0 ? -2 * t - 1 : 2 * t); }
constexpr int intervalAt(int rank) { return rank == 0 ? 0 : (rank % 2 == 1 ? -(rank + 1) / 2 : rank / 2); }

// One byte per candidate: counts of matching pitches summed over offsets.
// Bytes hold them while every cluster has at most kLaneLimit pitches
// (5 offsets x 51 <= 255); larger clusters count bit by bit.
constexpr std::size_t kLaneWords = 4;
using Lanes = std::array<std::uint64_t, kLaneWords>;
constexpr std::size_t kLaneLimit = 51;

inline void addLane(Lanes& lanes, int rank) {
    lanes[static_cast<std::size_t>(rank / 8)] += std::uint64_t{1} << (8 * (rank % 8));
}
inline int laneAt(const Lanes& lanes, int rank) {
    return static_cast<int>((lanes[static_cast<std::size_t>(rank / 8)] >> (8 * (rank % 8))) & 0xffu);
}

// min(M / 5, 1) * M / U as written, looked up for the small counts.
constexpr int kScoreM = 32, kScoreU = 128;
double writtenScore(int M, int U) { return std::min(M / 5.0, 1.0) * M / U; }
const std::vector<double>& scoreTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(std::size_t{kScoreM} * kScoreU, 0.0);
        for (int M = 0; M < kScoreM; ++M)
            for (int U = 1; U < kScoreU; ++U) t[std::size_t(M) * kScoreU + std::size_t(U)] = writtenScore(M, U);
        return t;
    }();
    return table;
}

struct Reach {
    Lanes lanes;
    std::uint32_t bits;
};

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

    std::size_t basePitchesMax = 0;  // most pitches in one cluster

    // Clusters j whose five neighbours j - 2 .. j + 2 hold the same pitch
    // sets share a neighbourhood id; with the same offsets matching in time
    // they give one row the same best candidate, so it is worked out once per
    // row and id. Chain positions near d's own clusters have none. Kept only
    // where ids repeat.
    static constexpr std::uint32_t kNoNeighbourhood = UINT32_MAX;
    bool reuseNeighbourhoods = false;
    std::vector<std::uint32_t> neighbourhood;       // per kept-chain position
    std::vector<std::uint32_t> chainNeighbourhood;  // per position of the row's chain
    struct Found {
        std::uint32_t row = 0;     // the row it was found for, 0 = none yet
        std::uint8_t offsets = 0;  // O, as bits o + 2
        bool supports = false;
        int rank = 0, M = 0, K = 0, Z = 0;
        double best = 0.0;         // 0: no candidate qualifies
    };
    std::vector<Found> found;  // per neighbourhood id
    std::uint32_t rows = 0;

    // What one cluster gives at one offset of a row depends only on its
    // pitch set: per offset and set id, its scan, made once per row. Kept
    // only where sets repeat; d's own clusters get ids past the kept ones.
    struct Scan {
        std::uint32_t row = 0;  // the row it was made for, 0 = none yet
        std::uint32_t met = 0, landing = 0;
        Lanes counts{};
    };
    bool reuseScans = false;
    std::vector<std::uint32_t> setOf;  // per cluster
    std::size_t sets = 0;              // distinct sets of the kept chain
    std::array<std::vector<Scan>, kOffsets> scans;

    // Per offset o: bit rank(t) of reach[o][b] says b - t is a kept pitch of
    // cluster c + o other than d's, and byte rank(t) of its lanes holds the
    // same. Only slots lo..hi of an offset are ever set.
    std::array<std::array<Reach, kPitchSlots>, kOffsets> reach{};
    std::array<int, kOffsets> reachLo{}, reachHi{};
    // Bit rank(t) of atD[b] says b - t is d's pitch.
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
    for (const Cluster& e : x.clusters) x.basePitchesMax = std::max<std::size_t>(x.basePitchesMax, e.end - e.begin);
    x.basePitches = x.pitches.size();
    x.identity.resize(x.baseClusters);
    for (std::size_t i = 0; i < x.baseClusters; ++i) x.identity[i] = static_cast<std::uint32_t>(i);

    std::map<std::string, std::uint32_t> setIds;  // a cluster's pitch slots as bytes
    x.setOf.resize(x.baseClusters);
    for (std::size_t i = 0; i < x.baseClusters; ++i) {
        const Cluster& e = x.clusters[i];
        std::string set(x.pitches.begin() + e.begin, x.pitches.begin() + e.end);
        x.setOf[i] = setIds.try_emplace(std::move(set), static_cast<std::uint32_t>(setIds.size())).first->second;
    }
    x.sets = setIds.size();
    x.reuseScans = 4 * x.sets <= x.baseClusters;
    std::map<std::array<int, kOffsets>, std::uint32_t> ids;
    x.neighbourhood.resize(x.baseClusters);
    for (std::size_t i = 0; i < x.baseClusters; ++i) {
        std::array<int, kOffsets> around{};
        for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
            const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + o;
            around[static_cast<std::size_t>(o + kOffsetReach)] =
                k < 0 || k >= static_cast<std::ptrdiff_t>(x.baseClusters) ? -1 : static_cast<int>(x.setOf[static_cast<std::size_t>(k)]);
        }
        x.neighbourhood[i] = ids.try_emplace(around, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    x.reuseNeighbourhoods = 4 * ids.size() <= x.baseClusters;
    if (x.reuseNeighbourhoods) x.found.resize(ids.size());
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
    // Positions whose neighbours are all kept-chain clusters keep their ids.
    const std::uint32_t* hood = nullptr;
    if (x.reuseNeighbourhoods) {
        hood = x.neighbourhood.data();
        if (chain == &x.spliced) {
            const std::size_t spliceBegin = static_cast<std::size_t>(
                std::find(x.spliced.begin(), x.spliced.end(), static_cast<std::uint32_t>(x.baseClusters)) -
                x.spliced.begin());
            const std::size_t spliceEnd = spliceBegin + (x.clusters.size() - x.baseClusters);
            x.chainNeighbourhood.assign(x.spliced.size(), Index::kNoNeighbourhood);
            for (std::size_t k = 0; k < x.spliced.size(); ++k) {
                if (k + kOffsetReach < spliceBegin || k >= spliceEnd + kOffsetReach)
                    x.chainNeighbourhood[k] = x.neighbourhood[x.spliced[k]];
            }
            hood = x.chainNeighbourhood.data();
        }
    }
    const std::uint32_t thisRow = ++x.rows;
    if (x.reuseScans) {
        const std::size_t fresh = x.clusters.size() - x.baseClusters;
        x.setOf.resize(x.baseClusters);
        for (std::size_t k = 0; k < fresh; ++k) x.setOf.push_back(static_cast<std::uint32_t>(x.sets + k));
        for (auto& scans : x.scans)
            if (scans.size() < x.sets + fresh) scans.resize(x.sets + fresh);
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
    std::size_t largest = x.basePitchesMax;
    for (std::size_t k = x.baseClusters; k < x.clusters.size(); ++k)
        largest = std::max<std::size_t>(largest, x.clusters[k].end - x.clusters[k].begin);
    const bool lanes = largest <= kLaneLimit;
    for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
        const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
        auto& reach = x.reach[oi];
        for (int b = x.reachLo[oi]; b < x.reachHi[oi]; ++b) reach[static_cast<std::size_t>(b)] = {};
        x.reachLo[oi] = kPitchSlots;
        x.reachHi[oi] = 0;
        if (ci + o < 0 || ci + o >= N) continue;
        ownValid[oi] = true;
        const Cluster& own = cl[id[ci + o]];
        dc[oi] = own.time - Tc;
        tolerance[oi] = kTimingSlope * std::abs(dc[oi]) + kTimingSlack;
        for (std::uint32_t p = own.begin; p < own.end; ++p) {
            const int a = pitchAt[p];
            if (a == pdSlot) continue;
            ++ownCount[oi];
            for (int t = -kMaxInterval; t <= kMaxInterval; ++t) {
                const int b = a + t;
                if (b < 0 || b >= kPitchSlots) continue;
                Reach& r = reach[static_cast<std::size_t>(b)];
                r.bits |= 1u << rankOf(t);
                addLane(r.lanes, rankOf(t));
                x.reachLo[oi] = std::min(x.reachLo[oi], b);
                x.reachHi[oi] = std::max(x.reachHi[oi], b + 1);
            }
        }
    }
    for (int b = 0; b < kPitchSlots; ++b) {
        const int t = b - pdSlot;
        x.atD[static_cast<std::size_t>(b)] = t >= -kMaxInterval && t <= kMaxInterval ? 1u << rankOf(t) : 0u;
    }

    const double* scores = scoreTable().data();
    std::array<double, 10> V{};
    double sumAll = 0.0, sumSupport = 0.0;
    std::array<std::uint32_t, kOffsets> met{}, onD{};
    std::array<int, kOffsets> offsets{};
    std::array<const Cluster*, kOffsets> others{};
    const auto account = [&](const Index::Found& f) {
        const double best = f.best;
        const int bestT = intervalAt(f.rank);
        V[0] += 1;
        V[1] = std::max(V[1], best);
        sumAll += best;
        if (f.supports) {
            V[2] = std::max(V[2], best);
            if (bestT == 0) V[5] = std::max(V[5], best);
            if (bestT != 0) V[9] = std::max(V[9], best);
            if (f.Z != 0) V[6] = std::max(V[6], best);
            V[7] = std::max(V[7], static_cast<double>(f.M));
            V[8] = std::max(V[8], static_cast<double>(f.K));
            sumSupport += best;
        } else {
            V[3] = std::max(V[3], best);
        }
    };
    for (int j = 0; j < N; ++j) {
        const double Tj = cl[id[j]].time;
        if (!(std::abs(Tj - Tc) >= kMinDistance)) continue;

        // A neighbourhood met before in this row, with the same O, gives what
        // it gave then.
        Index::Found* known = nullptr;
        std::uint8_t inO = 0;
        if (hood && hood[j] != Index::kNoNeighbourhood) {
            for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
                const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
                if (!ownValid[oi] || j + o < 0 || j + o >= N) continue;
                if (std::abs(dc[oi] - (cl[id[j + o]].time - Tj)) <= tolerance[oi])
                    inO |= static_cast<std::uint8_t>(1u << oi);
            }
            known = &x.found[hood[j]];
            if (known->row == thisRow && known->offsets == inO) {
                if (known->best != 0.0) account(*known);
                continue;
            }
            *known = {};
            known->row = thisRow;
            known->offsets = inO;
        }

        // O in ascending order, and per offset the intervals at which some
        // pitch of cluster j + o meets one of cluster c + o, other than d's.
        // m > 0 exactly there, so only an interval met at two offsets can
        // give K_t >= 2, and every such interval is a candidate.
        int count = 0, sizes = 0;
        std::uint32_t seen = 0, twice = 0;
        Lanes sumM{}, sumZ{};
        std::uint32_t landingSelf = 0;
        bool selfSeen = false;
        for (int o = -kOffsetReach; o <= kOffsetReach; ++o) {
            const std::size_t oi = static_cast<std::size_t>(o + kOffsetReach);
            if (!ownValid[oi] || j + o < 0 || j + o >= N) continue;
            const Cluster& other = cl[id[j + o]];
            const double dj = other.time - Tj;
            if (!(std::abs(dc[oi] - dj) <= tolerance[oi])) continue;
            // Per candidate t: m counts the pitches b with b - t in R, and u
            // is R plus every other b but one landing on d's pitch.
            std::uint32_t m = 0, landing = 0;
            Lanes counts{};
            Index::Scan* kept = x.reuseScans ? &x.scans[oi][x.setOf[id[j + o]]] : nullptr;
            if (kept && kept->row == thisRow) {
                m = kept->met;
                landing = kept->landing;
                counts = kept->counts;
            } else {
                const auto& reach = x.reach[oi];
                for (std::uint32_t p = other.begin; p < other.end; ++p) {
                    const Reach& r = reach[pitchAt[p]];
                    m |= r.bits;
                    for (std::size_t w = 0; w < kLaneWords; ++w) counts[w] += r.lanes[w];
                    landing |= x.atD[pitchAt[p]];
                }
                if (kept) *kept = {thisRow, m, landing, counts};
            }
            for (std::size_t w = 0; w < kLaneWords; ++w) sumM[w] += counts[w];
            if (o == 0) {
                sumZ = counts;
                landingSelf = landing;
                selfSeen = true;
            }
            twice |= seen & m;
            seen |= m;
            sizes += ownCount[oi] + static_cast<int>(other.end - other.begin);
            const std::size_t ki = static_cast<std::size_t>(count++);
            met[ki] = m;
            onD[ki] = landing;
            others[ki] = &other;
            offsets[ki] = o;
        }
        if (twice == 0) continue;

        // Landings per candidate as a bit-sliced count (at most 5: three planes).
        std::uint32_t land0 = 0, land1 = 0, land2 = 0;
        for (int k = 0; k < count; ++k) {
            const std::uint32_t v = onD[static_cast<std::size_t>(k)];
            const std::uint32_t carry0 = land0 & v;
            land0 ^= v;
            land2 |= land1 & carry0;
            land1 ^= carry0;
        }
        double best = 0.0;
        int bestRank = 0, bestM = 0;
        // Candidates in their order: bit positions are ranks. K_t >= 2 holds
        // on every bit of `twice`, so M_t >= 2 too.
        for (std::uint32_t left = twice; left != 0; left &= left - 1) {
            const int r = std::countr_zero(left);
            int M = 0;
            const int landings =
                static_cast<int>(((land0 >> r) & 1u) + 2 * ((land1 >> r) & 1u) + 4 * ((land2 >> r) & 1u));
            if (lanes) {
                M = laneAt(sumM, r);
            } else {
                for (int k = 0; k < count; ++k) {
                    const auto& reach = x.reach[static_cast<std::size_t>(offsets[static_cast<std::size_t>(k)] + kOffsetReach)];
                    const Cluster& other = *others[static_cast<std::size_t>(k)];
                    for (std::uint32_t p = other.begin; p < other.end; ++p)
                        M += static_cast<int>((reach[pitchAt[p]].bits >> r) & 1u);
                }
            }
            const int U = sizes - landings - M;
            const double score = M < kScoreM && U > 0 && U < kScoreU ? scores[M * kScoreU + U] : writtenScore(M, U);
            if (score > best) {
                best = score;
                bestRank = r;
                bestM = M;
            }
        }
        if (best == 0.0) continue;
        // K_t and Z_t of the best candidate only.
        int bestK = 0, bestZ = 0;
        for (int k = 0; k < count; ++k) bestK += static_cast<int>((met[static_cast<std::size_t>(k)] >> bestRank) & 1u);
        if (lanes) {
            bestZ = laneAt(sumZ, bestRank);
        } else {
            for (int k = 0; k < count; ++k) {
                if (offsets[static_cast<std::size_t>(k)] != 0) continue;
                const Cluster& other = *others[static_cast<std::size_t>(k)];
                for (std::uint32_t p = other.begin; p < other.end; ++p)
                    bestZ += static_cast<int>((x.reach[kOffsetReach][pitchAt[p]].bits >> bestRank) & 1u);
            }
        }
        // Cluster j holds d's pitch + t exactly when offset 0 lands on d there.
        bool supports = ((landingSelf >> bestRank) & 1u) != 0;
        if (!selfSeen) {
            const Cluster& self = cl[id[j]];
            for (std::uint32_t p = self.begin; p < self.end; ++p) supports |= ((x.atD[pitchAt[p]] >> bestRank) & 1u) != 0;
        }
        Index::Found f;
        f.best = best;
        f.rank = bestRank;
        f.M = bestM;
        f.K = bestK;
        f.Z = bestZ;
        f.supports = supports;
        if (known) {
            f.row = thisRow;
            f.offsets = inO;
            *known = f;
        }
        account(f);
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
