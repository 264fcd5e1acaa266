// Demixing: chunk count, padding, cross-fades, cancellation, progress and the
// clean-up of non-finite results.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "stems/demix.h"
#include "stems/errors.h"

namespace {

using namespace qx::stems::detail;

// Drives the demixer with simple callables in place of a model. Chunks are 352800 samples long and
// start every 176400, so neighbours overlap by half, and their weights rise and fall over 35280
// samples at the ends. Filling is checked with ramps, where a sample's value tells the index it
// came from; blending is checked with constant outputs, whose mix can be computed. A song longer
// than one chunk gets 176400 mirrored samples at both ends, which are cut off again from the
// output.
constexpr std::uint64_t kChunk = 352800, kHop = 176400, kRamp = 35280;

struct Recorder {
    std::vector<std::vector<float>> left, right; // every chunk handed over
    // The callable keeps a pointer to this recorder, so the recorder must outlive it.
    InferChunk copying(float value = 0.0f) {
        return [this, value](const ChunkInput& in, const ChunkOutput& out) {
            left.emplace_back(in[0], in[0] + kChunk);
            right.emplace_back(in[1], in[1] + kChunk);
            for (auto& row : out)
                for (float* p : row) std::fill(p, p + kChunk, value);
        };
    }
};

// Sample i of the left channel is i (exact in float); the right is its negative.
struct Ramp {
    std::vector<float> left, right;
    explicit Ramp(std::uint64_t n) : left(n), right(n) {
        for (std::uint64_t i = 0; i < n; ++i) left[i] = float(i), right[i] = -float(i);
    }
};

TEST(Demix, ChunkCount) {
    // Up to 352800 samples the count is n / 176400 rounded up. Above that, 352800 samples of
    // padding are added first: 352801 becomes 705601 and needs five chunks, while 529200 becomes
    // 882000, exactly five.
    const std::uint64_t cases[][2] = {{0, 0},      {1, 1},      {176400, 1},  {176401, 2},
                                      {352800, 2}, {352801, 5}, {529200, 5},  {529201, 6}};
    for (const auto& c : cases) EXPECT_EQ(chunkCount(c[0]), c[1]) << c[0];
}

// Null buffers are accepted when the length is 0. The cancel test is not asked, yet progress still
// reaches 1.
TEST(Demix, EmptySongReportsOnceAndRunsNothing) {
    std::vector<float> reports;
    int tests = 0;
    const StemAudio out = demix(nullptr, nullptr, 0, [](const ChunkInput&, const ChunkOutput&) { FAIL(); },
                                [&](float p) { reports.push_back(p); }, [&] { return ++tests, false; });
    EXPECT_EQ(reports, std::vector<float>{1.0f});
    EXPECT_EQ(tests, 0);
    for (const auto& stem : out)
        for (const auto& channel : stem) EXPECT_TRUE(channel.empty());
}

TEST(Demix, ShortSongsAreFilledPastTheirEnd) {
    // n = 176 401: the first chunk is mirrored beyond its end, the second zero-filled.
    Ramp x(176401);
    Recorder r;
    std::vector<float> reports;
    demix(x.left.data(), x.right.data(), 176401, r.copying(), [&](float p) { reports.push_back(p); }, {});
    ASSERT_EQ(r.left.size(), 2u);
    EXPECT_EQ(reports, (std::vector<float>{0.5f, 1.0f}));
    const auto& first = r.left[0];
    for (std::uint64_t i = 0; i < 176401; ++i) ASSERT_EQ(first[i], float(i));
    // The last sample, 176400, is not repeated: index 176401 holds 176399, and the final index
    // 352799 holds 176399 - 176398 = 1.
    for (std::uint64_t m = 0; m < kChunk - 176401; ++m) ASSERT_EQ(first[176401 + m], float(176399 - m)) << m;
    EXPECT_EQ(r.right[0][176401], -176399.0f);
    EXPECT_EQ(r.left[1][0], 176400.0f);
    for (std::uint64_t i = 1; i < kChunk; ++i) ASSERT_EQ(r.left[1][i], 0.0f);

    // n = 1: one chunk, the sample and zeros; the output is the model's at index 0.
    Recorder one;
    const float sample = 0.25f;
    const StemAudio out = demix(&sample, &sample, 1, one.copying(3.0f), {}, {});
    ASSERT_EQ(one.left.size(), 1u);
    EXPECT_EQ(one.left[0][0], 0.25f);
    EXPECT_EQ(one.left[0][1], 0.0f);
    // The weight at index 0 of a chunk is 0, so a 3 here shows that the first chunk's rising ramp
    // is not applied; otherwise the sample would be 0 / 0.
    EXPECT_EQ(out[3][1], std::vector<float>{3.0f});
}

TEST(Demix, OnlySongsLongerThanAChunkArePadded) {
    struct Case {
        std::uint64_t n, chunks;
        bool padded;
    };
    for (const Case c : {Case{1, 1, false}, Case{176400, 1, false}, Case{176401, 2, false}, Case{352800, 2, false},
                         Case{352801, 5, true}}) {
        SCOPED_TRACE(c.n);
        Ramp x(c.n);
        Recorder r;
        std::vector<float> reports;
        const StemAudio out =
            demix(x.left.data(), x.right.data(), c.n, r.copying(0.5f), [&](float p) { reports.push_back(p); }, {});
        ASSERT_EQ(r.left.size(), c.chunks);
        ASSERT_EQ(reports.size(), c.chunks);
        EXPECT_EQ(reports.back(), 1.0f);
        // A padded song's first chunk starts with the mirrored head.
        EXPECT_EQ(r.left[0][0], c.padded ? 176400.0f : 0.0f);
        // With n = 1 there is no second sample, so the check falls back to index 0.
        EXPECT_EQ(r.left[0][c.n > 1 ? 1 : 0], c.padded ? 176399.0f : float(c.n > 1 ? 1 : 0));
        EXPECT_EQ(out[2][0].size(), c.n);
    }
}

TEST(Demix, LongSongsArePaddedByReflection) {
    const std::uint64_t n = 352801; // padded to 705 601 samples, five chunks
    Ramp x(n);
    Recorder r;
    std::vector<float> reports;
    demix(x.left.data(), x.right.data(), n, r.copying(), [&](float p) { reports.push_back(p); }, {});
    ASSERT_EQ(r.left.size(), 5u);
    EXPECT_EQ(reports, (std::vector<float>{1.0f / 5, 2.0f / 5, 3.0f / 5, 4.0f / 5, 1.0f}));
    // Head mirrored about x[0], which is not repeated.
    EXPECT_EQ(r.left[0][0], 176400.0f);
    EXPECT_EQ(r.left[0][176399], 1.0f);
    EXPECT_EQ(r.left[0][176400], 0.0f);
    EXPECT_EQ(r.right[0][176399], -1.0f);
    EXPECT_EQ(r.left[1][0], 0.0f);
    // Tail mirrored about x[n - 1]: padded[176 400 + n + k] = x[n - 2 - k].
    EXPECT_EQ(r.left[2][176400], float(n - 1));
    // Chunks 2 and 3 overlap: padded index 529200, the song's last sample, is offset 176400 in one
    // and offset 0 in the other.
    EXPECT_EQ(r.left[3][0], float(n - 1));
    EXPECT_EQ(r.left[3][1], float(n - 2));
    // Padded index 705599 means k = 176398, hence x[352801 - 2 - 176398] = x[176401].
    EXPECT_EQ(r.left[2][kChunk - 1], 176401.0f);
    EXPECT_EQ(r.left[3][176400], 176400.0f);
    // Chunk 3 holds 176 401 samples and is mirrored beyond them; chunk 4 holds one and zeros.
    for (std::uint64_t m = 0; m < kChunk - 176401; ++m) ASSERT_EQ(r.left[3][176401 + m], r.left[3][176399 - m]);
    EXPECT_EQ(r.left[4][0], float(n - 2 - 176399));
    for (std::uint64_t i = 1; i < kChunk; ++i) ASSERT_EQ(r.left[4][i], 0.0f);
}

TEST(Demix, ChunkWeights) {
    const std::vector<float> w = windowingArray();
    ASSERT_EQ(w.size(), kChunk);
    // About 1 / 35279. The lower half of the ramp counts up from 0 and the upper half counts down
    // from 1, which makes both ends exact; w[17639] lies just under 0.5 and w[17640] just over.
    const float step = 2.8345474e-5f;
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[17639], 17639.0f * step);
    EXPECT_EQ(w[17640], 1.0f - 17639.0f * step);
    EXPECT_EQ(w[35279], 1.0f);
    for (std::uint64_t i = kRamp; i < kChunk - kRamp; ++i) ASSERT_EQ(w[i], 1.0f) << i;
    // The falling end is the rising one read backwards, so the last weight is 0 again.
    for (std::uint64_t i = 0; i < kRamp; ++i) ASSERT_EQ(w[kChunk - kRamp + i], w[kRamp - 1 - i]) << i;
    for (std::uint64_t i = 1; i < kRamp; ++i) ASSERT_GT(w[i], w[i - 1]);
}

TEST(Demix, ChunksAreBlendedByTheirWeights) {
    // Each chunk's model writes its own index + 1, so the output shows the blend.
    const std::uint64_t n = 600000; // padded to 952 800: six chunks
    std::vector<float> silence(n, 0.0f);
    int chunk = 0;
    const InferChunk index = [&](const ChunkInput&, const ChunkOutput& out) {
        ++chunk;
        for (auto& row : out)
            for (float* p : row) std::fill(p, p + kChunk, float(chunk));
    };
    const StemAudio out = demix(silence.data(), silence.data(), n, index, {}, {});
    ASSERT_EQ(chunk, 6);
    const std::vector<float> w = windowingArray();
    const std::uint64_t length = n + kChunk;
    // Padded index p: chunks k with 176 400 k <= p < 176 400 k + 352 800 take part.
    double worst = 0.0;
    for (std::uint64_t p = kHop; p < kHop + n; ++p) {
        double sum = 0.0, weights = 0.0;
        for (std::uint64_t k = 0; k < 6; ++k) {
            const std::uint64_t h = k * kHop;
            if (p < h || p >= h + kChunk) continue;
            const std::uint64_t j = p - h;
            double weight = w[j];
            // No other chunk covers the start of the first chunk or the tail of the last, so there
            // the weight counts as 1 instead of fading.
            if (h == 0 && j < kRamp) weight = 1.0;
            if (h + kHop >= length && j >= kChunk - kRamp) weight = 1.0;
            sum += weight * double(k + 1);
            weights += weight;
        }
        // Overlapping weights add up to anything from 1 to 2, so the mix has to be divided by
        // their sum.
        worst = std::max(worst, std::abs(out[1][0][p - kHop] - sum / weights));
    }
    EXPECT_LT(worst, 1e-6);
    // Inside an overlap the earlier chunk weighs 1 and the later one rises:
    // at padded 176 400 + 100 (chunk 1 offset 100) the value is (1 + 2 w[100]) / (1 + w[100]).
    EXPECT_NEAR(out[0][0][100], (1.0 + 2.0 * w[100]) / (1.0 + w[100]), 1e-6);
    // w[100] is about 0.00283, which puts the expected value near 1.00283.
    EXPECT_GT(out[0][0][100], 1.0f);
    // Past the ramp both chunks weigh 1, which gives (1 + 2) / 2.
    EXPECT_EQ(out[0][0][kRamp + 10], 1.5f);
}

TEST(Demix, ConstantModelOutputSurvivesTheJoin) {
    // These lengths make one, two, five and eight chunks, the first two without padding. A weight
    // missing from either the sum or the divisor would show as a dip or bump at a join.
    for (std::uint64_t n : {1000u, 352800u, 352801u, 1000000u}) {
        std::vector<float> x(n, 0.1f);
        Recorder r;
        const StemAudio out = demix(x.data(), x.data(), n, r.copying(0.7f), {}, {});
        for (const auto& stem : out) {
            for (const auto& channel : stem) {
                ASSERT_EQ(channel.size(), n);
                for (float v : channel) ASSERT_NEAR(v, 0.7f, 1e-6f) << n;
            }
        }
    }
}

TEST(Demix, CancelledBeforeAnyChunkAndBetweenChunks) {
    const std::uint64_t n = 352801;
    std::vector<float> x(n, 0.0f);
    for (int allowed : {0, 2}) {
        Recorder r;
        int tests = 0;
        std::vector<float> reports;
        try {
            // The cancel test is asked before each chunk and answers true on call allowed + 1.
            // With allowed = 2, two chunks run and report, and the third question ends the call.
            demix(x.data(), x.data(), n, r.copying(), [&](float p) { reports.push_back(p); },
                  [&] { return tests++ >= allowed; });
            FAIL() << "not cancelled";
        } catch (const qx::stems::Cancelled& e) {
            EXPECT_STREQ(e.what(), "qx::stems: separation cancelled");
        }
        EXPECT_EQ(r.left.size(), std::size_t(allowed));
        EXPECT_EQ(reports.size(), std::size_t(allowed));
        EXPECT_EQ(tests, allowed + 1);
    }
}

TEST(Demix, NonFiniteResultsAreCleaned) {
    const std::uint64_t n = 1000;
    std::vector<float> x(n, 0.0f);
    const float inf = std::numeric_limits<float>::infinity(), big = std::numeric_limits<float>::max();
    // Each stem gets one kind of value: NaN must become 0, an infinity the largest finite float of
    // its sign, and 0.5 must pass unchanged.
    const float values[4] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.5f};
    const float want[4] = {0.0f, big, -big, 0.5f};
    const StemAudio out = demix(x.data(), x.data(), n, [&](const ChunkInput&, const ChunkOutput& o) {
        for (std::size_t s = 0; s < 4; ++s)
            for (float* p : o[s]) std::fill(p, p + kChunk, values[s]);
    }, {}, {});
    for (std::size_t s = 0; s < 4; ++s)
        for (const auto& channel : out[s])
            for (float v : channel) ASSERT_EQ(v, want[s]) << s;
}

TEST(Demix, EmptyInferenceCallableThrows) {
    std::vector<float> x(10, 0.0f);
    // Ten samples make one chunk, so the empty std::function is really called and throws.
    EXPECT_THROW(demix(x.data(), x.data(), 10, InferChunk{}, {}, {}), std::bad_function_call);
}

} // namespace
