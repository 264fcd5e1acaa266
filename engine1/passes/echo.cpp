/*
 * Finds strong onsets in the samples, describes each by a vector of spectra, and copies notes
 * between onsets whose vectors are nearly parallel. Data runs from spectralFlux through fluxPeaks
 * and suppressPeaks into echoRecords; attachNotes then hangs the given notes on the records, and
 * echoProposals asks echoCandidates for each record's best matches and lets them vote pitch by
 * pitch. The records are the shared state: they must stay ascending in time, because attachNotes
 * searches them by bisection, and attachNotes must run before echoCandidates, which reads the
 * attached notes to tell which records can serve as evidence. Times inside the pass are whole
 * milliseconds and return to seconds only in the finished notes.
 */
#include "engine1/passes/echo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

#include "engine1/acoustic/cpu.h"
#include "engine1/acoustic/spectrum.h"
#include "engine1/passes/alone_detail.h"
#include "engine1/passes/echo_detail.h"

namespace nuvra::engine1 {

namespace detail {

namespace {

constexpr std::int64_t kHop = 110;
constexpr double kSampleRate = 22050.0;
// Equals kFramesBefore + 1 + kFramesAfter (14 + 1 + 23), the shortest part in which echoRecords
// can accept a peak, namely frame 14 of 38.
constexpr std::size_t kMinimumFrames = 38;
constexpr std::size_t kLag = 4;
constexpr std::int32_t kFluxBins = 169;   // bins 1 .. 169
constexpr std::int32_t kShapeBins = 681;  // bins 1 .. 681
constexpr double kPeakShare = 0.045;
constexpr double kFallShare = 0.022;
// 21 frames of 110 samples are about 105 ms, so two kept peaks lie at least 22 frames, about 110
// ms, apart.
constexpr std::int64_t kSuppressFrames = 21;
constexpr std::int64_t kFramesBefore = 14;
constexpr std::int64_t kFramesAfter = 23;
constexpr double kOnsetWindowMs = 55.0;
constexpr double kShortestMs = 55.0;
constexpr double kLongestMs = 500.0;
constexpr double kOpeningMs = 500.0;
constexpr double kProposerMs = 45.0;
constexpr double kEchoAfterFirstMs = 100.0;
constexpr std::int32_t kApartMs = 175;
constexpr double kNearNoteMs = 70.0;
constexpr double kMinimumCosine = 0.87;
constexpr std::size_t kTile = 4;
constexpr std::size_t kColumnBlocks = 8;  // packed column blocks (0.7 MB) kept in cache together

// Rounds up, so a last partial hop still counts as a frame: 4070 samples give 37 frames and 4071
// give 38.
std::size_t frameCount(std::size_t samples) { return (samples + kHop - 1) / static_cast<std::size_t>(kHop); }

// The result is a whole number kept in double, so later sums and window comparisons on it are
// exact.
double milliseconds(double seconds) { return std::rint(1000.0 * seconds); }

// Each block scaled to unit length (norm floored at 1e-9).
void unitBlock(double* v, std::size_t length) {
    // The floor keeps an all-zero block at zero instead of dividing by zero.
    double squares = 0.0;
    for (std::size_t i = 0; i < length; ++i) squares += v[i] * v[i];
    const double norm = std::max(std::sqrt(squares), 1e-9);
    for (std::size_t i = 0; i < length; ++i) v[i] /= norm;
}

// The two bounds are not exact reciprocals, so the order of the arguments matters: fluxes 3 and 10
// match as (3, 10), since 0.3 * 10 <= 3, but not as (10, 3), since 10 > 3.33 * 3. Callers
// therefore test each direction on its own.
bool fluxesMatch(const EchoRecord& p, const EchoRecord& q) {
    return 0.3 * q.flux <= p.flux && p.flux <= 3.33 * q.flux;
}

std::int32_t distanceMs(const EchoRecord& p, const EchoRecord& q) {
    return static_cast<std::int32_t>(std::abs(static_cast<std::int64_t>(p.timeMs) - q.timeMs));
}

// Bounded best five under the candidate order.
void offer(std::vector<EchoCandidate>& kept, const EchoCandidate& c) {
    // The list stays sorted, so its back is the worst entry and a full list needs just that one
    // comparison. Ties end at the record index, so the five survivors do not depend on the order
    // in which pairs are offered, which the tiled loop in echoCandidates relies on.
    if (kept.size() == kEchoCandidates && !(c < kept.back())) return;
    if (kept.size() == kEchoCandidates) kept.pop_back();
    kept.insert(std::upper_bound(kept.begin(), kept.end(), c), c);
}

// Two doubles side by side (SSE2 on x86-64, NEON on arm64); lane-wise
// products and sums round exactly as scalar ones.
using Lanes = double __attribute__((vector_size(2 * sizeof(double))));

// Descriptors b0..b3 interleaved as (b0, b1), (b2, b3) per index.
void packTile(const std::array<const double*, kTile>& b, std::vector<Lanes>& packed) {
    // Each index takes two Lanes, so the four doubles of index i lie next to each other.
    // dotTileWide relies on this layout when it reads them as one group starting at double 4 * i.
    packed.resize(2 * kDescriptorLength);
    for (std::size_t i = 0; i < kDescriptorLength; ++i) {
        packed[2 * i] = Lanes{b[0][i], b[1][i]};
        packed[2 * i + 1] = Lanes{b[2][i], b[3][i]};
    }
}

// 4 x 4 dot products; each sum runs over i in order, as a single dot would.
void dotTileBaseline(const std::array<const double*, kTile>& a, const std::vector<Lanes>& packed,
                     double (&out)[kTile][kTile]) {
    Lanes acc[kTile][2] = {};
    for (std::size_t i = 0; i < kDescriptorLength; ++i) {
        const Lanes low = packed[2 * i];
        const Lanes high = packed[2 * i + 1];
        for (std::size_t x = 0; x < kTile; ++x) {
            const Lanes ax = Lanes{a[x][i], a[x][i]};
            acc[x][0] += ax * low;
            acc[x][1] += ax * high;
        }
    }
    for (std::size_t x = 0; x < kTile; ++x) {
        // Column y sits in pair y / 2, lane y % 2: y = 3 is the second lane of the high pair,
        // which packTile filled from b3.
        for (std::size_t y = 0; y < kTile; ++y) out[x][y] = acc[x][y / 2][y % 2];
    }
}

#if defined(__x86_64__)
// The same sums four lanes wide. AVX brings no fused multiply-add here, so
// every lane rounds exactly as the baseline does.
using Wide = double __attribute__((vector_size(4 * sizeof(double))));

// The target attribute lets this one function use AVX while the rest of the file keeps the
// baseline instruction set, so it may run only after a check of the CPU; echoCandidates makes that
// check through wideSums.
__attribute__((target("avx"))) void dotTileWide(const std::array<const double*, kTile>& a,
                                                const std::vector<Lanes>& packed, double (&out)[kTile][kTile]) {
    Wide acc[kTile] = {};
    const double* b = reinterpret_cast<const double*>(packed.data());
    for (std::size_t i = 0; i < kDescriptorLength; ++i) {
        Wide bv;
        // The vector's storage is only sure to be aligned for two-lane elements, so the four
        // doubles are copied in rather than read through a Wide pointer, which would assume
        // 32-byte alignment.
        std::memcpy(&bv, b + 4 * i, sizeof bv);
        for (std::size_t x = 0; x < kTile; ++x) {
            const double v = a[x][i];
            acc[x] += Wide{v, v, v, v} * bv;
        }
    }
    for (std::size_t x = 0; x < kTile; ++x) {
        for (std::size_t y = 0; y < kTile; ++y) out[x][y] = acc[x][y];
    }
}
#endif

bool wideSums() { return hasAvx(); }

void dotTile(const std::array<const double*, kTile>& a, const std::vector<Lanes>& packed,
             double (&out)[kTile][kTile], bool wide) {
#if defined(__x86_64__)
    if (wide) {
        dotTileWide(a, packed, out);
        return;
    }
#endif
    dotTileBaseline(a, packed, out);
}

// Needs a non-empty list, as k - 1 would wrap around at zero. For an odd count both indices name
// the middle element; for an even count the two middle ones are averaged, so {-10, 5} gives -2.5.
double median(std::vector<std::int32_t> v) {
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return (static_cast<double>(v[(k - 1) / 2]) + static_cast<double>(v[k / 2])) / 2.0;
}

bool holdsNear(const std::vector<Note>& list, const Note& n) {
    return std::any_of(list.begin(), list.end(), [&](const Note& m) { return nearSamePitch(m, n); });
}

} // namespace

// Exact comparison of the cosines is deliberate in effect: any tolerance here would break the
// strict ordering that upper_bound in offer needs.
bool operator<(const EchoCandidate& a, const EchoCandidate& b) {
    if (a.negCosine != b.negCosine) return a.negCosine < b.negCosine;
    if (a.distanceMs != b.distanceMs) return a.distanceMs < b.distanceMs;
    return a.recordIndex < b.recordIndex;
}

std::vector<double> spectralFlux(const std::vector<std::int16_t>& samples) {
    const std::size_t frames = frameCount(samples.size());
    std::vector<double> flux(frames, 0.0);
    FftPlan plan(512, 512);
    // ring[j mod 4] holds frame j - 4 until frame j replaces it; zeros at first.
    std::array<std::array<float, kFluxBins>, kLag> ring{};
    // The first four frames compare against the zeros in the ring, so their whole magnitude counts
    // as a rise and sound at the very start of the part yields flux.
    for (std::size_t j = 0; j < frames; ++j) {
        const auto centre = static_cast<std::int32_t>(kHop * static_cast<std::int64_t>(j));
        const std::vector<double> s = magnitudes(plan, samples, centre, 1, kFluxBins + 1);
        std::array<float, kFluxBins>& earlier = ring[j % kLag];
        double sum = 0.0;
        for (std::int32_t b = 0; b < kFluxBins; ++b) {
            const auto now = static_cast<float>(s[static_cast<std::size_t>(b)]);
            // Only rises count, so a decaying sound adds nothing. The earlier value must be read
            // before the next line overwrites the slot, which frame j + 4 will read in turn.
            sum += std::max(0.0f, now - earlier[static_cast<std::size_t>(b)]);  // difference in float
            earlier[static_cast<std::size_t>(b)] = now;
        }
        flux[j] = sum;
    }
    return flux;
}

std::vector<std::int32_t> fluxPeaks(const std::vector<double>& flux) {
    std::vector<std::int32_t> peaks;
    const auto frames = static_cast<std::int64_t>(flux.size());
    if (frames == 0) return peaks;
    const double m = *std::max_element(flux.begin(), flux.end());
    // Silence has no peaks; without this exit the threshold would be zero.
    if (!(m > 0.0)) return peaks;
    const double threshold = kPeakShare * m;
    std::int64_t k = 1;
    while (k < frames - 1) {
        // Tests for the first frame of a rise. Starting at frame 1 keeps flux[k - 1] valid and
        // means frame 0 is never a peak.
        if (!(flux[k] >= threshold && flux[k] > flux[k - 1])) {
            ++k;
            continue;
        }
        std::int64_t e = k;
        while (e + 1 < frames && flux[e + 1] == flux[k]) ++e;
        if (e == frames - 1) break;  // a run to the end is no peak
        // A plateau counts only if the flux drops after it: equal values at frames 10 to 13 give
        // (10 + 13) / 2 = 11. If the flux climbs instead, the scan resumes at e + 1, which is then
        // tested as a rise itself.
        if (flux[e + 1] < flux[k]) peaks.push_back(static_cast<std::int32_t>((k + e) / 2));
        k = e + 1;
    }
    return peaks;
}

std::vector<std::int32_t> suppressPeaks(const std::vector<double>& flux, std::vector<std::int32_t> peaks) {
    // Strongest first, and at equal flux the later frame first, so a peak is judged only against
    // those that outrank it.
    std::sort(peaks.begin(), peaks.end(), [&](std::int32_t a, std::int32_t b) {
        if (flux[a] != flux[b]) return flux[a] > flux[b];
        return a > b;
    });
    const auto frames = static_cast<std::int64_t>(flux.size());
    std::vector<bool> taken(flux.size(), false);
    std::vector<std::int32_t> kept;
    for (const std::int32_t j : peaks) {
        const std::int64_t from = std::max<std::int64_t>(0, j - kSuppressFrames);
        const std::int64_t to = std::min<std::int64_t>(frames - 1, j + kSuppressFrames);
        bool near = false;
        for (std::int64_t i = from; i <= to && !near; ++i) near = taken[static_cast<std::size_t>(i)];
        if (near) continue;
        // Only kept peaks are marked, so a dropped peak suppresses nothing. With strengths 1.0,
        // 0.8 and 0.6 at frames 100, 115 and 130, frame 115 falls to 100, while 130 stays because
        // it is 30 frames from 100.
        taken[static_cast<std::size_t>(j)] = true;
        kept.push_back(j);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

bool fallsOnBothSides(const std::vector<double>& flux, std::int32_t j, double fall) {
    const double peak = flux[j];
    // Walks away from the peak until the flux either exceeds it, which fails, or has dropped by
    // `fall`, which passes. Reaching the edge of the part without either also fails; values equal
    // to the peak just continue the walk.
    const auto passes = [&](std::int64_t step) {
        for (std::int64_t i = j + step; i >= 0 && i < static_cast<std::int64_t>(flux.size()); i += step) {
            if (flux[i] > peak || peak - flux[i] >= fall) return flux[i] <= peak;
        }
        return false;
    };
    return passes(-1) && passes(1);
}

std::vector<EchoRecord> echoRecords(const std::vector<std::int16_t>& samples, const std::vector<double>& flux) {
    std::vector<EchoRecord> records;
    const std::vector<std::int32_t> kept = suppressPeaks(flux, fluxPeaks(flux));
    if (kept.empty()) return records;
    // The required fall is relative to the largest flux of the part, not to the peak itself, so
    // weak peaks face the harder test: one at 0.045 of the maximum must lose 0.022 of it, nearly
    // half its height.
    const double fall = kFallShare * *std::max_element(flux.begin(), flux.end());
    const auto frames = static_cast<std::int64_t>(flux.size());
    FftPlan plan(1536, 2048);
    for (const std::int32_t j : kept) {
        if (!(j >= kFramesBefore && j + kFramesAfter < frames)) continue;
        if (!fallsOnBothSides(flux, j, fall)) continue;
        const std::int64_t centre = kHop * j;
        // The spectra are taken 1100 samples (10 frames, about 50 ms) before the peak and 660
        // samples (6 frames, about 30 ms) after it, so their difference shows what the onset
        // added.
        const std::vector<double> pre = magnitudes(plan, samples, static_cast<std::int32_t>(centre - 1100), 1, kShapeBins + 1);
        const std::vector<double> post = magnitudes(plan, samples, static_cast<std::int32_t>(centre + 660), 1, kShapeBins + 1);
        std::vector<double> d(kDescriptorLength);
        double* rise = d.data();
        double* root = rise + kShapeBins;
        double* shape = root + kShapeBins;
        double* late = shape + kShapeBins;
        double riseSum = 0.0;
        double postSum = 0.0;
        for (std::size_t b = 0; b < static_cast<std::size_t>(kShapeBins); ++b) {
            const float r = std::max(0.0f, static_cast<float>(post[b]) - static_cast<float>(pre[b]));  // float
            rise[b] = r;
            root[b] = std::sqrt(rise[b]);
            shape[b] = post[b];
            riseSum += rise[b];
            postSum += post[b];
        }
        // Drops onsets where the added energy is at most a quarter of what sounds afterwards, and
        // silent ones, where both sums are zero. Testing here spares the third spectrum for
        // rejected peaks.
        if (riseSum <= 0.25 * postSum) continue;
        const std::vector<double> after = magnitudes(plan, samples, static_cast<std::int32_t>(centre + 1870), 1, kShapeBins + 1);
        std::copy(after.begin(), after.end(), late);
        // Scaling the blocks first gives each non-zero block the same weight however loud it is.
        // With four non-zero blocks the joint scaling then halves them, so the dot product of two
        // such descriptors is the mean of their four block cosines.
        for (std::size_t block = 0; block < 4; ++block) unitBlock(d.data() + block * kShapeBins, kShapeBins);
        unitBlock(d.data(), kDescriptorLength);
        // Frame 100 starts at 498.87 ms and becomes 499. As kept peaks are about 110 ms apart,
        // rounding cannot give two records the same time.
        const auto timeMs = static_cast<std::int32_t>(std::rint(static_cast<double>(j) * 110.0 * 1000.0 / kSampleRate));
        records.push_back({timeMs, flux[j], std::move(d), {}});
    }
    return records;
}

double attachNotes(std::vector<EchoRecord>& records, const std::vector<Note>& notes) {
    std::vector<Note> sorted = notes;
    sortNotes(sorted);
    if (sorted.empty()) return kOpeningMs;
    // The start of the first note in sorted order, but no earlier than 500 ms. Proposing records
    // and echo notes must both lie beyond this point by their own margins.
    const double firstMs = std::max(milliseconds(sorted.front().start), kOpeningMs);
    if (records.empty()) return firstMs;
    for (const Note& n : sorted) {
        const double noteMs = milliseconds(n.start);
        auto next = std::lower_bound(records.begin(), records.end(), noteMs,
                                     [](const EchoRecord& r, double ms) { return r.timeMs < ms; });
        // At equal distance the earlier record.
        if (next == records.end() ||
            (next != records.begin() && noteMs - std::prev(next)->timeMs <= next->timeMs - noteMs)) {
            --next;
        }
        const double offsetMs = noteMs - next->timeMs;
        // Only the nearest record is considered. With records at 1000 and 1120 ms, a note at 1050
        // joins the first with offset 50, while one at 1060 ties, picks the first and is left out,
        // being 60 ms away.
        if (!(offsetMs >= -kOnsetWindowMs && offsetMs <= kOnsetWindowMs)) continue;
        const double durationMs = milliseconds(n.end) - noteMs;
        if (!(durationMs >= kShortestMs && durationMs <= kLongestMs)) continue;
        // emplace leaves an existing entry alone, so when two notes of one pitch reach the same
        // record, the first in note order supplies the timing.
        next->notes.emplace(n.pitch, EchoTiming{static_cast<std::int32_t>(offsetMs), static_cast<std::int32_t>(durationMs)});
    }
    return firstMs;
}

std::vector<std::vector<EchoCandidate>> echoCandidates(const std::vector<EchoRecord>& records, double firstMs,
                                                       bool wide) {
    // The request for wide sums holds only if the CPU has AVX; otherwise dotTile takes the
    // baseline path.
    wide = wide && wideSums();
    const std::size_t count = records.size();
    std::vector<std::vector<EchoCandidate>> kept(count);
    std::vector<bool> proposes(count);
    std::vector<bool> holds(count);
    std::vector<std::size_t> members;  // records that take part at all
    for (std::size_t i = 0; i < count; ++i) {
        // A record can propose, serve as evidence, or both. Records that do neither are left out
        // of `members`, which shrinks the quadratic pair loop.
        proposes[i] = records[i].timeMs > firstMs + kProposerMs;
        holds[i] = !records[i].notes.empty();
        if (proposes[i] || holds[i]) members.push_back(i);
    }
    // Cheap tests first; the cosine only for pairs that pass them.
    const auto wants = [&](std::size_t p, std::size_t q) {
        return proposes[p] && holds[q] && distanceMs(records[p], records[q]) >= kApartMs &&
               fluxesMatch(records[p], records[q]);
    };
    // Stands in for the missing descriptors when the member count is not a multiple of four. Those
    // lanes are computed but not used, as `need` stays false for them.
    const std::vector<double> zeros(kDescriptorLength, 0.0);
    const std::size_t m = members.size();
    // Each unordered pair once: P·Q and Q·P are the same products in the same
    // order. Tiles over the upper triangle; a few packed column blocks at a
    // time, so each row block is read once for all of them, from cache.
    const auto descriptor = [&](std::size_t k) { return k < m ? records[members[k]].descriptor.data() : zeros.data(); };
    std::array<std::vector<Lanes>, kColumnBlocks> packed;
    // Each turn covers 32 columns against the rows from 0 up to those columns. With 40 members the
    // first turn takes columns 0 to 31 and the second takes 32 to 39 against rows 0 to 39.
    for (std::size_t sj = 0; sj < m; sj += kTile * kColumnBlocks) {
        // Must start false on each turn, because the packed buffers are reused for the next
        // columns.
        std::array<bool, kColumnBlocks> packedReady{};
        for (std::size_t bi = 0; bi < std::min(m, sj + kTile * kColumnBlocks); bi += kTile) {
            std::array<const double*, kTile> a{};
            for (std::size_t x = 0; x < kTile; ++x) a[x] = descriptor(bi + x);
            for (std::size_t c = 0; c < kColumnBlocks; ++c) {
                const std::size_t bj = sj + kTile * c;
                if (bj >= m || bj < bi) continue;
                bool any = false;
                bool need[kTile][kTile][2] = {};
                for (std::size_t x = 0; x < kTile; ++x) {
                    for (std::size_t y = 0; y < kTile; ++y) {
                        // Skips padding, the diagonal and the lower half of a tile that lies on
                        // the diagonal, so each pair is seen once and no record is matched with
                        // itself.
                        if (bi + x >= m || bj + y >= m || bi + x >= bj + y) continue;
                        const std::size_t p = members[bi + x];
                        const std::size_t q = members[bj + y];
                        need[x][y][0] = wants(p, q);
                        need[x][y][1] = wants(q, p);
                        any = any || need[x][y][0] || need[x][y][1];
                    }
                }
                if (!any) continue;
                if (!packedReady[c]) {
                    std::array<const double*, kTile> b{};
                    for (std::size_t y = 0; y < kTile; ++y) b[y] = descriptor(bj + y);
                    packTile(b, packed[c]);
                    packedReady[c] = true;
                }
                double dots[kTile][kTile];
                dotTile(a, packed[c], dots, wide);
                for (std::size_t x = 0; x < kTile; ++x) {
                    for (std::size_t y = 0; y < kTile; ++y) {
                        const double cosine = dots[x][y];
                        // Both descriptors have unit length, so the dot product is the cosine.
                        // Written as a negated >=, the test also rejects a NaN.
                        if (!(need[x][y][0] || need[x][y][1]) || !(cosine >= kMinimumCosine)) continue;
                        const std::size_t p = members[bi + x];
                        const std::size_t q = members[bj + y];
                        const std::int32_t apart = distanceMs(records[p], records[q]);
                        // One product may serve both directions, each filed under the record that
                        // proposes and naming the other as evidence.
                        if (need[x][y][0]) offer(kept[p], {-cosine, apart, static_cast<std::int32_t>(q)});
                        if (need[x][y][1]) offer(kept[q], {-cosine, apart, static_cast<std::int32_t>(p)});
                    }
                }
            }
        }
    }
    return kept;
}

std::vector<Note> echoProposals(const std::vector<EchoRecord>& records, const std::vector<Note>& notes,
                                double firstMs, std::size_t sampleCount) {
    const std::vector<std::vector<EchoCandidate>> candidates = echoCandidates(records, firstMs);
    // The end of the part in whole milliseconds; echo notes are clipped to it.
    const double partEndMs = std::rint(static_cast<double>(sampleCount) * 1000.0 / kSampleRate);
    std::vector<Note> near;
    std::vector<Note> isolated;
    std::vector<std::int32_t> isolatedAt;      // record time of each isolated note
    std::map<std::int32_t, std::int32_t> isolatedCount;  // per record time
    for (std::size_t r = 0; r < records.size(); ++r) {
        const EchoRecord& p = records[r];
        if (!(p.timeMs > firstMs + kProposerMs)) continue;
        const std::vector<EchoCandidate>& kept = candidates[r];
        std::set<std::int32_t> pitches;
        for (const EchoCandidate& c : kept) {
            for (const auto& entry : records[static_cast<std::size_t>(c.recordIndex)].notes) pitches.insert(entry.first);
        }
        for (const std::int32_t pitch : pitches) {
            std::vector<std::int32_t> offsets;
            std::vector<std::int32_t> durations;
            double w = 0.0;
            double v = 0.0;
            // Splits the candidates into those that hold the pitch and those that lack it. w and v
            // become the best cosine of either group, and v stays 0 when all of them hold it.
            for (const EchoCandidate& c : kept) {
                const auto& held = records[static_cast<std::size_t>(c.recordIndex)].notes;
                const auto found = held.find(pitch);
                if (found != held.end()) {
                    offsets.push_back(found->second.offsetMs);
                    durations.push_back(found->second.durationMs);
                    w = std::max(w, -c.negCosine);
                } else {
                    v = std::max(v, -c.negCosine);
                }
            }
            const std::size_t k = offsets.size();
            // At least two candidates and a strict majority must hold the pitch, so 2 of 4 fails.
            // The best holder must also beat the best non-holder by 0.012, or, with three or more
            // holders and w at 0.97 or above, trail it by at most 0.005: w = 0.975 against v =
            // 0.978 passes with 3 of 5.
            const bool accepted = k >= 2 && 2 * k > kept.size() && w >= 0.925 &&
                                  (w >= v + 0.012 || (k != 2 && w >= 0.97 && w >= v - 0.005));
            if (!accepted) continue;
            // Medians keep one odd candidate from moving the note: at record time 2000, offsets
            // {-10, 4, 20} and durations {180, 200, 260} give 2004 to 2204 ms.
            const double startMs = p.timeMs + std::rint(median(offsets));
            const double endMs = std::min(startMs + std::rint(median(durations)), partEndMs);
            // The length is tested after clipping, so a note cut short by the end of the part is
            // dropped.
            if (!(startMs > firstMs + kEchoAfterFirstMs && endMs - startMs >= kShortestMs)) continue;
            const Note echo{startMs / 1000.0, endMs / 1000.0, pitch};
            if (holdsNear(notes, echo)) continue;
            // Looks at the given notes of every pitch: an echo starting within 70 ms of one joins
            // an existing attack, otherwise it stands alone and must pass the stricter rule at the
            // end.
            const bool isNear = std::any_of(notes.begin(), notes.end(), [&](const Note& n) {
                return std::fabs(milliseconds(n.start) - startMs) <= kNearNoteMs;
            });
            std::vector<Note>& list = isNear ? near : isolated;
            // Runs before the count is raised, so a near duplicate does not make its record look
            // as if it proposed several lone notes.
            if (holdsNear(list, echo)) continue;
            list.push_back(echo);
            if (!isNear) {
                isolatedAt.push_back(p.timeMs);
                ++isolatedCount[p.timeMs];
            }
        }
    }
    // An onset that proposes several lone notes is not trusted for any of them.
    for (std::size_t i = 0; i < isolated.size(); ++i) {
        // isolatedAt runs parallel to isolated and leads back to the proposing record. The second
        // test is needed because the two lists were filled separately and may hold the same note.
        if (isolatedCount[isolatedAt[i]] == 1 && !holdsNear(near, isolated[i])) near.push_back(isolated[i]);
    }
    return near;
}

} // namespace detail

std::vector<Note> echoPass(const std::vector<std::int16_t>& samples, const std::vector<Note>& notes) {
    if (notes.empty()) return {};
    // Too short for any record; the notes go back in their given order.
    if (detail::frameCount(samples.size()) < detail::kMinimumFrames) return notes;
    std::vector<detail::EchoRecord> records = detail::echoRecords(samples, detail::spectralFlux(samples));
    if (records.empty()) return notes;
    const double firstMs = detail::attachNotes(records, notes);
    const std::vector<Note> echoes = detail::echoProposals(records, notes, firstMs, samples.size());
    std::vector<Note> solo = notes;
    solo.insert(solo.end(), echoes.begin(), echoes.end());
    // Sorting only after an addition leaves the caller's order untouched when nothing was
    // proposed.
    if (!echoes.empty()) sortNotes(solo);
    return solo;
}

} // namespace nuvra::engine1
