#include "engine1/convert/chord_restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <set>
#include <utility>

#include "tests/engine1/convert/votes_test_util.h"

namespace nuvra::engine1 {
namespace {

using detail::restoreRow;
using Row = std::array<double, detail::kRestoreRowValues>;

// The restore row as written, with ordered sets and a fresh cluster chain.
Row plainRow(const Note& d, double P, double Gd, const std::vector<Note>& kept) {
    Row row{};
    row[0] = P;
    row[1] = Gd;
    row[2] = d.end - d.start;
    // With no kept note of d's pitch both distances stay at 10 s. The any flag lets the first such
    // note overwrite that default, so a lone neighbour 12 s away gives 12 and not 10.
    row[5] = row[6] = 10.0;
    bool any = false;
    for (const Note& k : kept) {
        if (k.pitch == d.pitch) {
            row[3] += 1;
            row[5] = any ? std::min(row[5], std::abs(k.start - d.start)) : std::abs(k.start - d.start);
            row[6] = any ? std::min(row[6], std::abs(k.end - d.start)) : std::abs(k.end - d.start);
            any = true;
            // Strict on both sides: a note that starts or ends exactly at d's start is not counted
            // as sounding.
            if (k.start < d.start && d.start < k.end) row[7] += 1;
        } else if (std::abs(k.start - d.start) <= 0.06) {
            row[4] += 1;
        }
    }
    // d is clustered together with the kept notes, because its onset can open a cluster and so
    // shift the boundaries after it.
    std::vector<std::pair<Note, bool>> context;
    for (const Note& k : kept) context.push_back({k, false});
    context.push_back({d, true});
    std::sort(context.begin(), context.end(), [](const auto& a, const auto& b) {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        return a.second < b.second;
    });
    std::vector<double> T;
    std::vector<std::set<int>> pitches;
    int c = 0;
    for (const auto& [n, flag] : context) {
        // A cluster is measured from its first onset, not from the previous note, so close onsets
        // do not chain on without end: after 1.03, 1.08 joins and 1.13 opens the next. The slack
        // above 0.06 keeps a nominal 60 ms gap together despite rounding.
        if (T.empty() || n.start > T.back() + 0.060000001) {
            T.push_back(n.start);
            pitches.emplace_back();
        }
        // d only marks its cluster. Its pitch stays out of the set, which is empty when d stands
        // alone.
        if (flag) c = static_cast<int>(T.size()) - 1;
        else pitches.back().insert(n.pitch);
    }
    const int N = static_cast<int>(T.size());
    double V[10] = {}, all = 0, support = 0;
    for (int j = 0; j < N; ++j) {
        // This also skips d's own cluster, whose distance is 0.
        if (!(std::abs(T[j] - T[c]) >= 0.4)) continue;
        std::set<int> O{0};
        std::set<std::pair<int, int>> candidates;
        for (int o = -2; o <= 2; ++o) {
            if (c + o < 0 || c + o >= N || j + o < 0 || j + o >= N) continue;
            // Offset o lines up when the step from c to c + o lasts about as long as the step from
            // j to j + o. The allowance grows with the step: half a second gives 0.12 * 0.5 +
            // 0.075 = 0.135 s. Offset 0 compares 0 with 0 and passes.
            if (!(std::abs((T[c + o] - T[c]) - (T[j + o] - T[j])) <= 0.12 * std::abs(T[c + o] - T[c]) + 0.075)) continue;
            O.insert(o);
            for (int a : pitches[c + o])
                for (int b : pitches[j + o])
                    if (a != d.pitch && std::abs(b - a) <= 12) candidates.insert({std::abs(b - a), b - a});
        }
        double best = 0;
        int bt = 0, bM = 0, bK = 0, bZ = 0;
        // Candidates come by size, the downward one first when sizes are equal. Only a strictly
        // higher score replaces the best, so a tie goes to the smallest transposition.
        for (const auto& [mag, t] : candidates) {
            int M = 0, U = 0, K = 0, Z = 0;
            for (int o : O) {
                std::set<int> R = pitches[c + o];
                // d's pitch is taken out here, and its counterpart is passed over below, so that
                // its presence in the repeat cannot change the score. Whether the repeat has it is
                // asked separately once bt is known.
                R.erase(d.pitch);
                int u = static_cast<int>(R.size()), m = 0;
                for (int b : pitches[j + o]) {
                    const int x = b - t;
                    if (x == d.pitch) continue;
                    if (R.count(x)) {
                        ++m;
                    } else {
                        R.insert(x);
                        // After the loop u is the size of the union of both pitch sets, with the
                        // repeat moved back by t.
                        ++u;
                    }
                }
                M += m;
                U += u;
                if (m > 0) ++K;
                if (o == 0) Z = m;
            }
            // A score needs two matched pitches and matches at two offsets, so one lone chord
            // cannot score. U is never below M, hence the division that follows cannot meet 0.
            if (M < 2 || K < 2) continue;
            // The overlap M / U is scaled down while fewer than five pitches match: M = 4 and U =
            // 4 give 0.8, M = 5 and U = 5 give 1.
            const double s = std::min(M / 5.0, 1.0) * M / U;
            if (s > best) {
                best = s;
                bt = t;
                bM = M;
                bK = K;
                bZ = Z;
            }
        }
        if (best == 0) continue;
        V[0] += 1;
        V[1] = std::max(V[1], best);
        all += best;
        // The repeat speaks for d when it holds d's pitch moved by the winning transposition.
        // Otherwise its score enters V[3] and the total, but not the support.
        if (pitches[j].count(d.pitch + bt)) {
            V[2] = std::max(V[2], best);
            if (bt == 0) V[5] = std::max(V[5], best);
            if (bt != 0) V[9] = std::max(V[9], best);
            if (bZ != 0) V[6] = std::max(V[6], best);
            V[7] = std::max(V[7], static_cast<double>(bM));
            V[8] = std::max(V[8], static_cast<double>(bK));
            support += best;
        } else {
            V[3] = std::max(V[3], best);
        }
    }
    // The share of all scores that supports d. Without a scoring cluster it stays 0 instead of
    // becoming 0 / 0.
    if (all != 0) V[4] = support / all;
    // V[i] lands at row[8 + i], so the tests read V[2] as r[10] and V[9] as r[17].
    for (int i = 0; i < 10; ++i) row[static_cast<std::size_t>(8 + i)] = V[i];
    return row;
}

std::vector<Note> chords(const std::vector<std::pair<double, std::vector<int>>>& clusters) {
    std::vector<Note> out;
    for (const auto& [t, ps] : clusters)
        for (int p : ps) out.push_back({t, t + 0.3, p});
    sortNotes(out);
    return out;
}

TEST(ChordRestore, NeighboursOfTheSamePitch) {
    const Note d{2.0, 2.3, 60};
    const std::vector<Note> kept{{1.0, 2.1, 60}, {2.03, 2.5, 60}, {2.05, 2.5, 64}, {2.07, 2.5, 67}};
    const Row r = restoreRow(d, 0.4, -0.2, kept);
    EXPECT_EQ(r[0], 0.4);
    EXPECT_EQ(r[1], -0.2);
    EXPECT_DOUBLE_EQ(r[2], 0.3);
    EXPECT_EQ(r[3], 2);
    EXPECT_EQ(r[4], 1) << "64 starts 50 ms after d, 67 70 ms";
    EXPECT_DOUBLE_EQ(r[5], 2.03 - 2.0);
    // The two distances come from different notes: the 60 at 2.03 is nearest by its start, the one
    // ending at 2.1 by its end.
    EXPECT_DOUBLE_EQ(r[6], 2.1 - 2.0);
    EXPECT_EQ(r[7], 1) << "the first 60 still sounds at d's start";

    const Row none = restoreRow({2.0, 2.3, 61}, 0, 0, kept);
    EXPECT_EQ(none[3], 0);
    EXPECT_EQ(none[5], 10.0);
    EXPECT_EQ(none[6], 10.0);
    EXPECT_EQ(none[7], 0);
}

TEST(ChordRestore, PatternValues) {
    // Two chords, and d (64) deleted from the second; the pair recurs 2 s later.
    const Note d{1.5, 1.8, 64};
    struct Case {
        const char* what;
        std::vector<std::pair<double, std::vector<int>>> clusters;
        bool supported;
        bool transposed;
    };
    const std::vector<Case> cases{
        {"an exact repeat with d's pitch", {{1.0, {48, 55}}, {1.5, {60, 67}}, {3.0, {48, 55}}, {3.5, {60, 64, 67}}}, true,
         false},
        {"the repeat a fifth higher", {{1.0, {48, 55}}, {1.5, {60, 67}}, {3.0, {55, 62}}, {3.5, {67, 71, 74}}}, true, true},
        {"a repeat without d's pitch", {{1.0, {48, 55}}, {1.5, {60, 67}}, {3.0, {48, 55}}, {3.5, {60, 67}}}, false, false},
    };
    for (const Case& c : cases) {
        // In the exact repeat, cluster 3.5 matches d's cluster at transposition 0 through offsets
        // -1 and 0, two pitches each. Cluster 1.0 matches at -12 through offsets 0 and 2, but it
        // has no 64 - 12 = 52.
        const Row r = restoreRow(d, 0, 0, chords(c.clusters));
        // The first chord also matches the last one an octave (or so) down,
        // without d's pitch: two clusters score, one of them never supports.
        EXPECT_EQ(r[8], 2) << c.what;
        EXPECT_DOUBLE_EQ(r[9], 0.8) << c.what << ": M = 4 of U = 4";
        EXPECT_EQ(r[10] > 0, c.supported) << c.what;
        EXPECT_GT(r[11], 0) << c.what;
        EXPECT_EQ(r[12] > 0, c.supported) << c.what;
        EXPECT_EQ(r[13] > 0, c.supported && !c.transposed) << c.what;
        // In the transposed case the winner is +7, and the repeat holds 64 + 7 = 71, so the score
        // goes to V[9] and V[5] stays 0.
        EXPECT_EQ(r[17] > 0, c.supported && c.transposed) << c.what;
        if (c.supported) {
            EXPECT_EQ(r[15], 4) << c.what;
            EXPECT_EQ(r[16], 2) << c.what;
        }
    }
}

TEST(ChordRestore, ClustersNearerThan400MsAreSkipped) {
    const Note d{1.0, 1.3, 64};
    struct Case { const char* what; double repeat; bool scored; };
    // 1.4 - 1.0 is 0.3999999999999999 in double.
    const std::vector<Case> cases{{"400 ms on the millisecond grid", 1.4, false}, {"401 ms", 1.401, true}};
    for (const Case& c : cases) {
        // The last chord follows the repeat by 0.2 s, as {48, 55} follows d's chord, and so
        // supplies the second matching offset.
        const auto kept = chords({{1.0, {60, 67}}, {1.2, {48, 55}}, {c.repeat, {60, 64, 67}}, {c.repeat + 0.2, {48, 55}}});
        const Row r = restoreRow(d, 0, 0, kept);
        EXPECT_EQ(r[10] > 0, c.scored) << c.what;
    }
    // The farthest cluster is 0.35 s away, so none is examined and all ten pattern values stay 0.
    const Row shortPassage = restoreRow(d, 0, 0, chords({{1.0, {60, 67}}, {1.2, {48, 55}}, {1.35, {60, 64}}}));
    for (std::size_t i = 8; i < 18; ++i) EXPECT_EQ(shortPassage[i], 0.0) << i;
}

TEST(ChordRestore, DOpeningAClusterMovesTheLaterBoundaries) {
    // Kept onsets every 50 ms pair up as (1.03, 1.08), (1.13, 1.18); d at 1.00
    // regroups them as (1.00, 1.03), (1.08, 1.13), (1.18).
    std::vector<std::pair<double, std::vector<int>>> clusters{{1.03, {60}}, {1.08, {64}}, {1.13, {67}}, {1.18, {72}},
                                                              {3.00, {60, 64}}, {3.05, {67, 72}}, {3.5, {60, 64}}};
    const auto kept = chords(clusters);
    const Note d{1.0, 1.2, 62};
    EXPECT_EQ(restoreRow(d, 0, 0, kept), plainRow(d, 0, 0, kept));
}

TEST(ChordRestore, MasksMatchThePlainSetsOnRandomPieces) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> step(1, 12), size(1, 4), pitch(50, 74), pick(0, 1 << 20);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<Note> notes;
        int ms = 0;
        for (int c = 0; c < 40; ++c) {
            ms += 25 * step(rng);  // a 25 ms grid: chains and boundaries that move
            for (int k = size(rng); k > 0; --k) notes.push_back({ms / 1000.0, (ms + 200) / 1000.0, pitch(rng)});
        }
        sortNotes(notes);
        // Two draws can give the same pitch at one onset. Sorting first puts equal notes side by
        // side, as std::unique requires.
        notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
        for (int probe = 0; probe < 5; ++probe) {
            const std::size_t k = static_cast<std::size_t>(pick(rng)) % notes.size();
            const Note d = notes[k];
            std::vector<Note> kept = notes;
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
            // Equality is exact, so a change to the order in which either side adds its scores can
            // fail here through rounding alone.
            ASSERT_EQ(restoreRow(d, 0.5, -0.1, kept), plainRow(d, 0.5, -0.1, kept)) << trial << " " << probe;
        }
    }
}

// Pieces made of a motif repeated with transpositions and onset jitter near
// the timing tolerance, on the millisecond grid, with cluster gaps at the
// 60 ms and 400 ms edges, duplicate pitches, and deleted notes that join a
// cluster, open one early, land on a kept pitch or lie past either end.
struct Piece {
    std::vector<Note> kept;
    std::vector<Note> deleted;
};

Piece hardPiece(std::mt19937& rng, int chordSize) {
    auto pick = [&](auto const& table) { return table[rng() % std::size(table)]; };
    auto ms = [](int v) { return v / 1000.0; };
    // Gaps between motif clusters: both sides of the 60.000001 ms chain and
    // of the 400 ms skip, and two-beat steps whose timing differences come
    // near 0.12 |dT| + 0.075.
    constexpr int kGaps[] = {0, 1, 30, 59, 60, 61, 62, 116, 117, 200, 250, 399, 400, 401};
    // Jitter of a repeat's cluster, in ms: inside, at and past the tolerance
    // for steps of one to two gaps.
    constexpr int kJitter[] = {0, 0, 0, 1, -1, 74, 75, 76, -75, 89, 90, 91, -90, 135, 136, 150};
    constexpr int kTranspose[] = {0, 0, 7, -5, 12, -12, 1};
    struct Cluster {
        int at;
        std::vector<int> pitches;
    };
    std::vector<Cluster> motif;
    const int length = 2 + static_cast<int>(rng() % 5);
    int t = 0;
    for (int c = 0; c < length; ++c) {
        t += c == 0 ? 0 : pick(kGaps);
        Cluster cl{t, {}};
        const int base = 52 + static_cast<int>(rng() % 16);
        if (chordSize > 8) {
            // A run of at least chordSize neighbouring pitches, a few left out.
            const int size = chordSize + static_cast<int>(rng() % 20);
            for (int k = 0; k < size; ++k)
                if (rng() % 8 != 0) cl.pitches.push_back(base - 30 + k);
        } else {
            const int size = 1 + static_cast<int>(rng() % static_cast<unsigned>(chordSize));
            for (int k = 0; k < size; ++k) cl.pitches.push_back(base + static_cast<int>(rng() % 13));
        }
        if (rng() % 4 == 0) cl.pitches.push_back(cl.pitches.front());  // a pitch twice
        motif.push_back(cl);
    }
    std::vector<Note> notes;
    int origin = static_cast<int>(rng() % 300);
    const int repeats = 1 + static_cast<int>(rng() % 5);
    for (int r = 0; r < repeats; ++r) {
        const int shift = r == 0 ? 0 : pick(kTranspose);
        for (const Cluster& cl : motif) {
            const int at = origin + cl.at + (r == 0 ? 0 : pick(kJitter));
            for (std::size_t k = 0; k < cl.pitches.size(); ++k) {
                const int spread = rng() % 3 == 0 ? static_cast<int>(rng() % 3) : 0;  // a few ms apart
                const int len = 100 + static_cast<int>(rng() % 3) * 150;
                notes.push_back({ms(at + spread), ms(at + spread + len), cl.pitches[k] + shift});
            }
        }
        origin += t + pick(kGaps) + static_cast<int>(rng() % 2) * 1000;
    }
    sortNotes(notes);
    Piece piece;
    for (const Note& n : notes) (rng() % 3 == 0 ? piece.deleted : piece.kept).push_back(n);
    // d's that differ from every note of the piece: an early opener, an exact
    // copy of a kept note, a kept pitch with another end, past both ends.
    if (!piece.kept.empty()) {
        const Note& k = piece.kept[rng() % piece.kept.size()];
        piece.deleted.push_back({k.start - ms(pick(kGaps) + 1), k.end, k.pitch + static_cast<int>(rng() % 3)});
        piece.deleted.push_back(k);
        piece.deleted.push_back({k.start, k.end + 0.05, k.pitch});
        // Exactly at the window's edge after some cluster's first start.
        piece.deleted.push_back({piece.kept.front().start + 0.060000001, k.end, k.pitch});
    }
    piece.deleted.push_back({-0.5, -0.2, 60});
    piece.deleted.push_back({ms(origin + 5000), ms(origin + 5300), 64});
    std::shuffle(piece.deleted.begin(), piece.deleted.end(), rng);
    return piece;
}

// A progression of a few chords repeated for a long passage, the kind in
// which the same neighbourhoods and chords come back: deletions either
// follow the repetition or fall at random, some repeats drift in time near
// the tolerance, and some deleted notes open clusters of their own.
Piece repeatingPiece(std::mt19937& rng) {
    auto ms = [](int v) { return v / 1000.0; };
    const int chords = 2 + static_cast<int>(rng() % 3);
    std::vector<std::vector<int>> progression(static_cast<std::size_t>(chords));
    for (auto& chord : progression) {
        const int root = 55 + static_cast<int>(rng() % 8);
        for (int k = 0; k < 3 + static_cast<int>(rng() % 2); ++k) chord.push_back(root + static_cast<int>(rng() % 13));
    }
    const bool periodic = rng() % 2 == 0;
    constexpr int kSteps[] = {116, 116, 116, 230};
    constexpr int kDrift[] = {0, 0, 0, 0, 40, 74, 76, 90, 91, -60};
    Piece piece;
    int at = 100;
    const int repeats = 30 + static_cast<int>(rng() % 20);
    for (int r = 0; r < repeats; ++r) {
        const int drift = rng() % 6 == 0 ? kDrift[rng() % std::size(kDrift)] : 0;
        for (int c = 0; c < chords; ++c) {
            const auto& chord = progression[static_cast<std::size_t>(c)];
            for (std::size_t k = 0; k < chord.size(); ++k) {
                const Note n{ms(at + drift), ms(at + drift + 100), chord[k]};
                const bool gone = periodic ? (k + static_cast<std::size_t>(r)) % 3 == 0 : rng() % 3 == 0;
                (gone ? piece.deleted : piece.kept).push_back(n);
            }
            at += kSteps[rng() % std::size(kSteps)] * (rng() % 40 == 0 ? 3 : 1);
        }
    }
    sortNotes(piece.kept);
    // Openers between chords, and one before the first.
    for (int i = 0; i < 4; ++i) {
        const Note& k = piece.kept[rng() % piece.kept.size()];
        piece.deleted.push_back({k.start + 0.061 + 0.001 * (rng() % 20), k.end + 0.1, k.pitch + static_cast<int>(rng() % 5)});
    }
    piece.deleted.push_back({piece.kept.front().start - 0.3, piece.kept.front().start, 60});
    std::shuffle(piece.deleted.begin(), piece.deleted.end(), rng);
    return piece;
}

TEST(ChordRestore, RepeatingPassagesAsWritten) {
    // Equal neighbourhoods and chords are worked out once per deleted note;
    // every row must still be the written one.
    std::mt19937 rng(31);
    int rows = 0, scored = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const Piece piece = repeatingPiece(rng);
        detail::RestoreRows index(piece.kept);
        for (const Note& d : piece.deleted) {
            const Row fast = index.row(d, 0.5, 0.25);
            ASSERT_EQ(fast, plainRow(d, 0.5, 0.25, piece.kept)) << "trial " << trial;
            ++rows;
            scored += fast[8] > 0;
        }
    }
    EXPECT_GT(scored, rows / 2);
}

TEST(ChordRestore, OneIndexServesEveryDeletedNote) {
    // One index answers many deleted notes in a row, as phase 6 asks it:
    // nothing of one note's clusters or tables may leak into the next.
    std::mt19937 rng(23);
    int rows = 0, scored = 0, transposed = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const Piece piece = hardPiece(rng, 4);
        detail::RestoreRows index(piece.kept);
        for (const Note& d : piece.deleted) {
            const Row fast = index.row(d, 0.25, -0.125);
            ASSERT_EQ(fast, plainRow(d, 0.25, -0.125, piece.kept)) << "trial " << trial;
            ++rows;
            scored += fast[8] > 0;
            transposed += fast[17] > 0;
        }
    }
    // The pieces reach the pattern values, transposed ones included.
    EXPECT_GT(scored, rows / 4);
    EXPECT_GT(transposed, rows / 50);
}

TEST(ChordRestore, ClustersOfManyPitchesCountAsWritten) {
    // Clusters with more pitches than one byte per offset can count (5 x 52 > 255).
    std::vector<std::pair<double, std::vector<int>>> clusters;
    std::vector<int> run;
    for (int p = 30; p <= 100; ++p) run.push_back(p);
    for (double at : {1.0, 1.2, 1.4, 1.6, 1.8, 3.0, 3.2, 3.4, 3.6, 3.8}) clusters.push_back({at, run});
    const std::vector<Note> kept = chords(clusters);
    // d amid the first five clusters: 5 x 70 matches at t = 0.
    for (const Note& d : {Note{1.4, 1.7, 64}, Note{1.39, 1.7, 64}}) {
        const Row r = restoreRow(d, 0, 0, kept);
        EXPECT_EQ(r, plainRow(d, 0, 0, kept));
        EXPECT_EQ(r[15], 350) << "M of the best supporting candidate";
    }
    EXPECT_EQ(restoreRow({3.8, 3.9, 120}, 0, 0, kept), plainRow({3.8, 3.9, 120}, 0, 0, kept));

    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        const Piece piece = hardPiece(rng, 64);
        detail::RestoreRows index(piece.kept);
        for (std::size_t k = 0; k < std::min<std::size_t>(piece.deleted.size(), 8); ++k)
            ASSERT_EQ(index.row(piece.deleted[k], 0, 0), plainRow(piece.deleted[k], 0, 0, piece.kept)) << trial;
    }
}

TEST(ChordRestore, ScoreIsTheForestOnTheRow) {
    // The "delete" forest maps value 2 (duration) 0.1 to 0.6 and 0.2 to 0.5999.
    const detail::ChordRestore restore(test::fixture("delete"));
    const std::vector<Note> kept{{1.0, 1.3, 60}};
    EXPECT_EQ(restore.score({2.0, 2.1, 62}, 0, 0, kept), 0.6);
    EXPECT_EQ(restore.score({2.0, 2.2, 62}, 0, 0, kept), 0.5999);
    // The constructor itself throws for this directory, before any row is scored.
    EXPECT_THROW(detail::ChordRestore(test::fixture("drift12")), std::runtime_error);
}

} // namespace
} // namespace nuvra::engine1
