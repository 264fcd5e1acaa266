// The separator: the model check, the spectrum's road through a model, and
// stems that add back up to the song with the kit model.
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stems/demix.h"
#include "stems/separator.h"

namespace {

using qx::stems::Cancelled;
using qx::stems::Error;
using qx::stems::ModelError;
using qx::stems::Options;
using qx::stems::Separator;
using qx::stems::Stems;

// Builds separators from fixture models and the kit model, then checks which models are refused,
// how failures are reported and what each stem contains. Songs are sums of sines, so the expected
// stems can be computed by scaling or picking tones, and worstDifference gives the largest error
// to hold against a tolerance. Construction checks the model and throws when it does not fit; a
// model that passes can still fail when run, which is reported as a plain Error.
const std::string kFixtures = std::string(NUVRA_FIXTURE_ROOT) + "/separator_models/";
const std::string kKitModel = std::string(NUVRA_KIT_DIR) + "/stems.onnx";
constexpr double kRate = 44100.0;

// Sines faded in and out over 0.1 s, so the song's mirrored ends stay smooth.
std::vector<float> tones(std::size_t n, std::vector<std::pair<double, double>> partials) {
    std::vector<float> x(n);
    const double fade = 0.1 * kRate;
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (auto [hz, gain] : partials) v += gain * std::sin(2.0 * std::numbers::pi * hz * double(i) / kRate);
        // edge climbs from 0 to 1 over the first 4410 samples and falls back over the last. The
        // raised cosine turns it into a gain of 0 at sample 0, 0.5 at sample 2205 and 1 from
        // sample 4410 on.
        const double edge = std::min({1.0, double(i) / fade, double(n - 1 - i) / fade});
        x[i] = float(v * 0.5 * (1.0 - std::cos(std::numbers::pi * edge)));
    }
    return x;
}

// Skips margin samples at both ends. The bound is written as a sum because a.size() - margin would
// wrap for a short vector. b must be at least as long as a.
double worstDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t margin = 0) {
    double worst = 0.0;
    for (std::size_t i = margin; i + margin < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
    return worst;
}

// The length comes from left alone, so right must hold at least as many samples.
Stems run(Separator& separator, const std::vector<float>& left, const std::vector<float>& right) {
    return separator.separate(left.data(), right.data(), left.size(), {}, {});
}

struct Refusal {
    std::string path;
    int threads;
    bool modelError; // else a plain qx::stems::Error
    std::string message;
    bool prefixOnly = false;
};

TEST(Separator, RefusesModelsThatDoNotFit) {
    const std::string f = kFixtures;
    const std::string shapes = "qx::stems: ";
    // The first entry has an empty path and -1 threads and expects the file message, so the path
    // is checked before the thread count. A shape is reported as the model declares it, with -1
    // for a dynamic dimension; a dynamic first dimension does not excuse a wrong size elsewhere.
    const std::vector<Refusal> cases = {
        {"", -1, true, "qx::stems: model file not found: "},
        {f + "missing.onnx", 0, true, "qx::stems: model file not found: " + f + "missing.onnx"},
        {f + "directory.onnx", 0, true, "qx::stems: model file not found: " + f + "directory.onnx"},
        {kKitModel, -1, false, "qx::stems: threads must be >= 0"},
        {f + "garbage.onnx", 0, true, "qx::stems: cannot load model " + f + "garbage.onnx: ", true},
        {f + "two_inputs.onnx", 0, true, "qx::stems: model must have one input (spec) and a masks output"},
        {f + "out_frames.onnx", 0, true,
         "qx::stems: output 'out' has shape [1, 4, 4, 2048, 347], expected [1, 4, 4, 2048, 348]"},
        {f + "input_bins.onnx", 0, true,
         "qx::stems: input 'x' has shape [1, 4, 2048, 349], expected [1, 4, 2048, 348]"},
        {f + "input_dynamic_bins.onnx", 0, true,
         "qx::stems: input 'x' has shape [-1, 4, 2048, 349], expected [1, 4, 2048, 348]"},
        {f + "input_rank.onnx", 0, true, "qx::stems: input 'x' has shape [4, 2048, 348], expected [1, 4, 2048, 348]"},
        {f + "output_rank.onnx", 0, true,
         "qx::stems: output 'masks' has shape [4, 4, 2048, 348], expected [1, 4, 4, 2048, 348]"},
        {f + "input_double.onnx", 0, true, "qx::stems: input 'x' must be float32"},
        {f + "output_double.onnx", 0, true, "qx::stems: output 'masks' must be float32"},
        {f + "input_sequence.onnx", 0, true, "qx::stems: input 'x' is not a tensor"},
        {f + "output_sequence.onnx", 0, true, "qx::stems: output 'masks' is not a tensor"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            Separator separator(Options{c.path, c.threads});
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_TRUE(c.modelError);
            if (c.prefixOnly) {
                // The text after the prefix comes from ONNX Runtime, so only its presence is
                // checked.
                EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
                EXPECT_GT(std::string(e.what()).size(), c.message.size()) << "the runtime's message follows";
            } else {
                // message is a std::string, so this compares text and not addresses.
                EXPECT_EQ(e.what(), c.message);
            }
        } catch (const Error& e) {
            EXPECT_FALSE(c.modelError) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Separator, AcceptsDynamicDimensionsAndFindsTheMasksOutput) {
    const std::vector<float> x = tones(44100, {{440.0, 0.5}});
    for (const std::string name : {"dynamic.onnx", "logits_masks.onnx"}) {
        SCOPED_TRACE(name);
        Separator separator(Options{kFixtures + name, 1});
        const Stems stems = run(separator, x, x);
        // These models give the whole song to the vocals.
        EXPECT_LT(worstDifference(stems.audio[0][0], x), 1e-4);
        EXPECT_LT(worstDifference(stems.audio[1][1], std::vector<float>(x.size(), 0.0f)), 1e-9);
    }
}

TEST(Separator, ModelRunFailureIsReported) {
    // Built outside the try block: this model must pass the construction check and fail only when
    // run, so a throw here counts as a different failure.
    Separator separator(Options{kFixtures + "run_fails.onnx", 1});
    const std::vector<float> x(1000, 0.0f);
    try {
        run(separator, x, x);
        FAIL() << "ran";
    } catch (const ModelError& e) {
        FAIL() << "a run failure is not a model error: " << e.what();
    } catch (const Error& e) {
        const std::string prefix = "qx::stems: inference failed: ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    }
}

TEST(Separator, EmptySongAndNullBuffers) {
    Separator separator(Options{kKitModel, 1});
    std::vector<float> reports;
    const Stems stems = separator.separate(nullptr, nullptr, 0, [&](float p) { reports.push_back(p); }, {});
    EXPECT_EQ(stems.sampleRate, 44100);
    EXPECT_EQ(reports, std::vector<float>{1.0f});
    for (const auto& stem : stems.audio)
        for (const auto& channel : stem) EXPECT_TRUE(channel.empty());
    const float sample = 0.0f;
    // Each buffer is null in turn while the other is valid, and one sample is enough to make that
    // an error.
    for (auto [l, r] : {std::pair<const float*, const float*>{nullptr, &sample}, {&sample, nullptr}}) {
        try {
            separator.separate(l, r, 1, {}, {});
            ADD_FAILURE() << "accepted a null buffer";
        } catch (const ModelError&) {
            ADD_FAILURE() << "not a model error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "qx::stems: null input buffer");
        }
    }
}

TEST(Separator, StemsAndChannelsFollowTheModelsPlanes) {
    // The gains model multiplies stem s, channel c by gains[s][c].
    const double gains[4][2] = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.25}, {-1.0, 2.0}};
    const std::size_t n = 12 * 44100; // padded, several chunks
    // Left and right carry different tones, so a swapped channel shows up as a large error. By the
    // gains, stem 3 of the right channel is the input doubled, and stem 0 of the right channel is
    // silent.
    const std::vector<float> left = tones(n, {{110.0, 0.3}, {1000.0, 0.2}}), right = tones(n, {{220.0, 0.25}, {5000.0, 0.1}});
    Separator separator(Options{kFixtures + "gains.onnx", 1});
    const Stems stems = run(separator, left, right);
    const std::vector<float>* input[2] = {&left, &right};
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<float> want(n);
            for (std::size_t i = 0; i < n; ++i) want[i] = float(gains[s][c] * (*input[c])[i]);
            ASSERT_EQ(stems.audio[s][c].size(), n);
            EXPECT_LT(worstDifference(stems.audio[s][c], want), 1e-4) << "stem " << s << " channel " << c;
        }
    }
}

TEST(Separator, TheModelSeesTheRightChannelInItsOwnPlanes) {
    // The model gives the vocals every bin where the right channel is loud and
    // the bass the rest: only the right channel's 3 kHz tone opens the gate.
    const std::size_t n = 6 * 44100;
    const std::vector<float> low = tones(n, {{440.0, 0.3}}), high = tones(n, {{3000.0, 0.3}});
    std::vector<float> left(n);
    // Left holds both tones, right only the 3 kHz one. Left is loud at 440 Hz too, so if the model
    // looked at the left planes, that tone would land in the vocals instead of the bass.
    for (std::size_t i = 0; i < n; ++i) left[i] = low[i] + high[i];
    Separator separator(Options{kFixtures + "right_gate.onnx", 1});
    const Stems stems = run(separator, left, high);
    // 11025 samples, well beyond the 4410 of a fade.
    const std::size_t margin = 44100 / 4; // the fades are too quiet to open the gate
    const std::vector<float> silence(n, 0.0f);
    EXPECT_LT(worstDifference(stems.audio[0][0], high, margin), 0.01);
    EXPECT_LT(worstDifference(stems.audio[1][0], low, margin), 0.01);
    EXPECT_LT(worstDifference(stems.audio[0][1], high, margin), 0.01);
    EXPECT_LT(worstDifference(stems.audio[1][1], silence, margin), 0.01);
    // Vocals and bass share out all bins between them, so this stem must be exactly zero, without
    // a tolerance.
    EXPECT_EQ(worstDifference(stems.audio[2][0], silence), 0.0);
}

TEST(Separator, KitStemsAddUpToTheSong) {
    const std::size_t n = 20 * 44100;
    const std::vector<float> left = tones(n, {{55.0, 0.3}, {440.0, 0.2}, {6000.0, 0.1}, {14000.0, 0.05}});
    const std::vector<float> right = tones(n, {{82.4, 0.3}, {660.0, 0.2}, {12000.0, 0.05}});
    Separator separator(Options{kKitModel, 1});
    std::vector<float> reports;
    const Stems stems = separator.separate(left.data(), right.data(), n, [&](float p) { reports.push_back(p); }, {});
    // One report per chunk: 882000 samples plus 352800 of padding are 1234800, and divided by
    // 176400 that makes 7.
    EXPECT_EQ(reports.size(), qx::stems::detail::chunkCount(n));
    EXPECT_EQ(reports.back(), 1.0f);
    const std::vector<float>* input[2] = {&left, &right};
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<float> sum(n, 0.0f);
        for (std::size_t s = 0; s < 4; ++s)
            for (std::size_t i = 0; i < n; ++i) sum[i] += stems.audio[s][c][i];
        EXPECT_LT(worstDifference(sum, *input[c]), 1e-4) << "channel " << c;
    }
    // The bass owns the lowest band: the left channel's 55 Hz tone is there alone.
    EXPECT_LT(worstDifference(stems.audio[1][0], tones(n, {{55.0, 0.3}}), 44100), 0.01);
    // The vocals get the left channel's 440 Hz tone alone. One second is skipped at both ends,
    // which leaves out the fades.
    EXPECT_LT(worstDifference(stems.audio[0][0], tones(n, {{440.0, 0.2}}), 44100), 0.01);
}

TEST(Separator, CancelledSeparationLeavesTheSeparatorUsable) {
    const std::size_t n = 2 * 44100;
    const std::vector<float> x = tones(n, {{55.0, 0.3}, {440.0, 0.2}});
    Separator first(Options{kKitModel, 1});
    // Moving before the first use shows that the moved-to object owns a working model.
    Separator separator(std::move(first));
    int tests = 0;
    // The first question is already answered with true, so exactly one call is expected.
    EXPECT_THROW(separator.separate(x.data(), x.data(), n, {}, [&] { return ++tests > 0; }), Cancelled);
    EXPECT_EQ(tests, 1);
    Separator other(Options{kFixtures + "gains.onnx", 1});
    // other starts with the gains model, whose stems add up to 1 + 0 + 0.5 - 1 = 0.5 times the
    // left channel. The sum below can match x only if the assignment really replaced that model
    // with the kit model.
    other = std::move(separator);
    const Stems stems = run(other, x, x);
    std::vector<float> sum(n, 0.0f);
    for (std::size_t s = 0; s < 4; ++s)
        for (std::size_t i = 0; i < n; ++i) sum[i] += stems.audio[s][0][i];
    EXPECT_LT(worstDifference(sum, x), 1e-4);
}

} // namespace
