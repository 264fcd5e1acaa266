/*
 * Runs the acoustic models over silence, synthetic tones and fixture models, and compares maps,
 * sites, embeddings, block rows, progress and cancellation with values worked out here. Several
 * models put their own frame, key or block number into their outputs, so a misplaced value shows
 * as a wrong number. Samples go into analyse, selected or harmonic; complete then needs the
 * Observation that selected left with deferred inputs. Much of the arithmetic rests on tiles of
 * 690 frames that start 517 frames apart and so share 173. Tests of sessions and channel masks
 * reach into the class through state().
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "common/errors.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/acoustic_impl.h"
#include "engine1/acoustic/decode.h"
#include "models/c11_front.h"

namespace {

namespace fs = std::filesystem;
using nuvra::engine1::Acoustic;
using nuvra::engine1::Observation;
using nuvra::engine1::Provider;

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "acoustic";
const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "engine1";

// An empty result means that nothing was thrown; the cancellation tests rely on this for the run
// that must finish.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A harmonic tone (four partials) in 16-bit samples at 22 050 Hz.
void addTone(std::vector<short>& out, int pitch, double start, double end, double level = 8000.0) {
    // Pitch 69 is 440 Hz and twelve steps double it, so pitch 57 gives 220 Hz.
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    // A tone that runs past the end of the buffer is cut off there.
    for (std::size_t i = static_cast<std::size_t>(start * 22050); i < static_cast<std::size_t>(end * 22050) && i < out.size(); ++i) {
        // Time counts from the tone's own start, so the partials begin at about phase zero.
        const double t = static_cast<double>(i) / 22050.0 - start;
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
        // Adds to what is already there, so tones may sound together. One tone stays below 8000 x
        // (1 + 1/2 + 1/3 + 1/4), about 16667, but two or more can leave the 16-bit range, hence
        // the clamp.
        out[i] = static_cast<short>(std::lround(std::clamp(out[i] + level * v, -32768.0, 32767.0)));
    }
}

struct Played {
    // Pitch 21 is key 0 of the maps, so pitch 60 is key 39.
    int pitch;
    // In seconds from the start of the recording.
    double start, end;
};

// Begins as silence, so whatever the notes do not cover stays exactly 0.
std::vector<short> melody(const std::vector<Played>& notes, double seconds) {
    std::vector<short> out(static_cast<std::size_t>(seconds * 22050), 0);
    for (const auto& n : notes) addTone(out, n.pitch, n.start, n.end);
    return out;
}

std::set<std::string> keys(const Observation& o) {
    std::set<std::string> k;
    for (const auto& [name, maps] : o.maps) k.insert(name);
    return k;
}

// The star keeps the two session maps apart: a name present in both counts twice.
std::set<std::string> sessionNames(const Acoustic& a) {
    std::set<std::string> names;
    for (const auto& [name, s] : a.state().sessions) names.insert(name);
    for (const auto& [name, s] : a.state().rawWideSessions) names.insert(name + "*");
    return names;
}

TEST(AcousticConstruction, RefusalsAndTheirOrder) {
    // The directory does not exist, so getting these messages shows that the provider and cache
    // checks come before any model file is needed.
    const fs::path missing = kFixtures / "no-such-directory";
    EXPECT_EQ(message([&] { Acoustic a(missing, 1, "", Provider::directML); }), "DirectML support was not built");
    EXPECT_EQ(message([&] { Acoustic a(missing, 1, "cache"); }), "Core ML requires Apple silicon");
    // Both refusals apply here; the DirectML one must win.
    EXPECT_EQ(message([&] { Acoustic a(missing, 1, "cache", Provider::directML); }), "DirectML support was not built");
    try {
        // message() drops the exception's type, so it is checked here: another type would leave
        // the test uncaught and fail it.
        Acoustic a(missing, 1, "cache");
        FAIL();
    } catch (const nuvra::ModelError&) {
    }
    // A missing directory constructs; the first observation fails in the runtime.
    Acoustic a(missing, 0);
    EXPECT_EQ(a.provider(), Provider::cpu);
    EXPECT_FALSE(a.pipelines(0));
    EXPECT_FALSE(a.pipelines(100000000));
    EXPECT_THROW(a.analyse(std::vector<short>(100, 0), false, false, {}, {}), Ort::Exception);
}

TEST(AcousticSessions, CreatedOnceAndReleasedAtTheirPoints) {
    Acoustic a(kKit, 2);
    EXPECT_TRUE(sessionNames(a).empty());
    const std::vector<short> samples(30000, 0);
    a.analyse(samples, false, false, {}, {});
    EXPECT_EQ(sessionNames(a), (std::set<std::string>{"start", "middle", "ema"}));
    // The address is compared after later calls to see that they use the same session object.
    const Ort::Session* start = &a.state().sessions.at("start");
    a.analyse(samples, true, false, {}, {});
    EXPECT_EQ(&a.state().sessions.at("start"), start);  // not created again
    // The three of the main chain, eight more, and the two starred ones.
    EXPECT_EQ(sessionNames(a).size(), 3u + 8u + 2u);
    // A selected run keeps only the main chain.
    Observation o = a.selected(samples, {}, {});
    EXPECT_EQ(sessionNames(a), (std::set<std::string>{"start", "middle", "ema"}));
    EXPECT_EQ(&a.state().sessions.at("start"), start);
    // Each deferred head's session goes once its tiles are done.
    a.complete(o, samples.size(), {}, {});
    EXPECT_EQ(sessionNames(a), (std::set<std::string>{"start", "middle", "ema"}));
    // Drops every session, the main chain included; the next analyse has to create them again.
    a.fallback();
    EXPECT_TRUE(sessionNames(a).empty());
    Observation again = a.analyse(samples, false, false, {}, {});
    // The first run after the fallback, on new sessions, must equal a second one that finds them
    // in place.
    EXPECT_EQ(again.maps.at("ema").held, a.analyse(samples, false, false, {}, {}).maps.at("ema").held);
}

TEST(AcousticGrid, FramesTilesAndDeferralBoundary) {
    Acoustic a(kKit, 4);
    struct Case { std::size_t n; int frames; int tiles; };
    // With 256 samples per frame, 176400 samples make 689.06, hence 690 frames, and fill one tile.
    // One more sample leaves the frame count alone but needs a second tile.
    for (const Case c : {Case{1, 1, 1}, Case{176400, 690, 1}, Case{176401, 690, 2}}) {
        Observation o = a.analyse(std::vector<short>(c.n, 0), false, true, {}, {});
        EXPECT_EQ(o.maps.at("ema").frames, c.frames) << c.n;
        EXPECT_EQ(o.maps.at("ema").samples, static_cast<std::int64_t>(c.n));
        EXPECT_EQ(o.guide.size(), 128u * c.tiles) << c.n;
    }
    // Tiles start 517 x 256 = 132352 samples apart, so eight end at 176400 + 7 x 132352 = 1102864.
    // One more sample calls for a ninth.
    EXPECT_EQ(nuvra::engine1::tileCount(1102864), 8);
    EXPECT_EQ(nuvra::engine1::tileCount(1102865), 9);
    // Eight tiles are still deferred, one input per tile and no "focus" map yet; nine are not.
    Observation eight = a.selected(std::vector<short>(1102864, 0), {}, {});
    EXPECT_EQ(eight.deferredInputs.size(), 8u);
    EXPECT_EQ(eight.maps.count("focus"), 0u);
    std::vector<float> steps;
    Observation nine = a.selected(std::vector<short>(1102865, 0), {}, [&](float p) { steps.push_back(p); });
    EXPECT_TRUE(nine.deferredInputs.empty());
    // Without deferral: 14 steps per tile over the whole range, ending at 1.
    ASSERT_EQ(steps.size(), 14u * 9);
    EXPECT_EQ(steps.front(), (1.0f / 14.0f + 0.0f) * 1.0f / 9.0f);
    // The seventh step of the fifth tile. The expressions keep the same order of float operations
    // as the value they are compared with, since the comparison is exact.
    EXPECT_EQ(steps[14 * 4 + 6], (7.0f / 14.0f + 4.0f) * 1.0f / 9.0f);
    EXPECT_EQ(steps.back(), 1.0f);
    EXPECT_EQ(keys(nine), (std::set<std::string>{"ema", "lower", "upper", "focus", "joint", "rl", "supervised",
                                                 "risk4096", "raw", "wide"}));
    EXPECT_EQ(nine.guide.size(), 128u * 9);
}

TEST(AcousticMaps, LogisticAndCrossFade) {
    Acoustic a(kFixtures / "traced", 2);
    Observation o = a.analyse(std::vector<short>(176401, 0), false, false, {}, {});
    const auto& ema = o.maps.at("ema");
    ASSERT_EQ(ema.frames, 690);
    // Both ends of the part that only the first tile covers (0 and 516), the first and last
    // overlapping frames (517 and 689), and one inside each.
    for (int f : {0, 100, 516, 517, 600, 689}) {
        double expected = f;  // the frame index within the first tile
        if (f >= 517) {
            // The new tile's weight rises from 1/173 while the old one's falls from 1; together
            // they make 174/173, hence the division. For f = 600, j is 83 and the result (83 x 84
            // + 600 x 90) / 174 = 350.41.
            const int j = f - 517;  // ... blended with the second tile's
            const double nv = j, ov = f;
            expected = (nv * (j + 1) / 173.0 + ov * (173 - j) / 173.0) / ((j + 1) / 173.0 + (173 - j) / 173.0);
        }
        EXPECT_EQ(ema.offset[static_cast<std::size_t>(f) * 88 + 5], static_cast<float>(expected)) << f;
    }
    // The first overlapping frame takes 1/174 of the new value.
    EXPECT_NEAR(ema.offset[517 * 88], (0.0 * 1 + 517.0 * 173) / 174.0, 1e-3);
    // Constant outputs of raw go through the single-precision logistic.
    Observation v = a.analyse(std::vector<short>(1000, 0), true, false, {}, {});
    // The logistic of -1, about 0.2689.
    const float expected = 1.0f / (1.0f + std::exp(1.0f));  // raw's attack logit is -1
    EXPECT_FLOAT_EQ(v.maps.at("raw").attack[77], expected);
    EXPECT_EQ(v.maps.at("raw").attackLogit[77], -1.0f);
    EXPECT_EQ(v.maps.at("raw").offset[77], 1.0f);
}

TEST(AcousticMaps, WhichKeysEachCallFills) {
    Acoustic a(kKit, 4);
    const std::vector<short> s(40000, 0);
    const std::set<std::string> all{"ema", "lower", "upper", "raw", "wide", "focus", "joint", "rl", "supervised",
                                    "risk2048", "risk3072", "risk4096", "transfer", "sub", "even", "second", "odd"};
    // The first flag adds the variant maps and the second adds the guide and sites. The second
    // alone leaves the map keys as they were and block2 empty.
    Observation plain = a.analyse(s, false, false, {}, {});
    EXPECT_EQ(keys(plain), std::set<std::string>{"ema"});
    EXPECT_TRUE(plain.guide.empty());
    Observation withSites = a.analyse(s, false, true, {}, {});
    EXPECT_EQ(keys(withSites), std::set<std::string>{"ema"});
    EXPECT_EQ(withSites.guide.size(), 128u);
    EXPECT_TRUE(withSites.block2.empty());
    Observation full = a.analyse(s, true, false, {}, {});
    EXPECT_EQ(keys(full), all);
    EXPECT_TRUE(full.guide.empty());
    Observation recording = a.analyse(s, true, true, {}, {});
    EXPECT_EQ(keys(recording), all);
    // Here block2 holds a whole tile's values; after selected, compactBlocks is set instead and
    // only chosen rows are kept.
    EXPECT_EQ(recording.block2.size(), nuvra::engine1::kBlockValues);
    EXPECT_FALSE(recording.compactBlocks);
    Observation deferred = a.selected(s, {}, {});
    // The four heads "focus", "joint", "rl" and "supervised" are absent until complete has run.
    EXPECT_EQ(keys(deferred), (std::set<std::string>{"ema", "lower", "upper", "risk4096", "raw", "wide"}));
    EXPECT_TRUE(deferred.compactBlocks);
    EXPECT_EQ(deferred.deferredInputs.size(), 1u);
    // Without all four head files nothing is deferred: 14 steps per tile,
    // and the missing head fails in the runtime when its turn comes.
    Acoustic b(kFixtures / "nojoint", 4);
    std::vector<float> steps;
    EXPECT_THROW(b.selected(s, {}, [&](float p) { steps.push_back(p); }), Ort::Exception);
    // Four steps succeed before the missing head throws. With one tile the fractions are plain
    // fourteenths.
    EXPECT_EQ(steps, (std::vector<float>{1.0f / 14.0f, 2.0f / 14.0f, 3.0f / 14.0f, 4.0f / 14.0f}));
}

TEST(AcousticMaps, GainShiftsChangeLowerAndUpper) {
    Acoustic a(kKit, 4);
    const auto s = melody({{60, 0.5, 1.5}}, 2.0);
    Observation o = a.analyse(s, true, false, {}, {});
    // Frame 86 lies at 86 x 256 / 22050 = 1.0 s of the recording, the middle of the tone that
    // lasts from 0.5 to 1.5 s.
    const std::size_t cell = 86u * 88 + (60 - 21);  // 1 s into the tone, at its key
    const float ema = o.maps.at("ema").held[cell], lower = o.maps.at("lower").held[cell],
                upper = o.maps.at("upper").held[cell];
    EXPECT_GT(ema, 0.8f);
    // The margins of 0.05 show that each gain shift really changed the model's input: three equal
    // maps would pass a test for order that allowed ties.
    EXPECT_LT(lower, ema - 0.05f);
    EXPECT_LT(upper, lower - 0.05f);
}

TEST(AcousticSites, SameFromAnalyseAndSelectedAcrossTiles) {
    Acoustic a(kKit, 4);
    // Onsets in the first tile, in the overlap and in the second tile.
    const auto s = melody({{60, 0.5, 1.5}, {64, 6.2, 6.9}, {67, 6.5, 7.5}, {72, 9.0, 10.0}}, 11.0);
    // The same audio goes through three routes: analyse with variants, selected, and analyse
    // without variants. Sites, embeddings and guide must not depend on the route.
    Observation full = a.analyse(s, true, true, {}, {});
    Observation sel = a.selected(s, {}, {});
    ASSERT_FALSE(full.sites.empty());
    EXPECT_EQ(full.sites, sel.sites);
    EXPECT_EQ(full.embeddings, sel.embeddings);
    EXPECT_EQ(full.guide, sel.guide);
    Observation plain = a.analyse(s, false, true, {}, {});
    EXPECT_EQ(plain.sites, sel.sites);
    EXPECT_EQ(plain.embeddings, sel.embeddings);
    EXPECT_EQ(plain.guide, sel.guide);
    // Each site owns 96 consecutive floats, in the order of the sites.
    ASSERT_EQ(full.embeddings.size(), full.sites.size() * 96);
    for (std::size_t i = 0; i < full.sites.size(); ++i) {
        const auto [frame, key] = full.sites[i];
        EXPECT_EQ(full.embeddings[i * 96 + 2], static_cast<float>(key));  // the key channel of "hidden"
        EXPECT_EQ(full.embeddings[i * 96 + 4], 7.0f);                     // hidden's marker
        // Channel 1 of "hidden" is the frame within the tile: in the overlap the
        // two tiles' values are weighted by their distance from the tile edges.
        double expected = frame;
        // From frame 690 on only the second tile covers the frame, so its own index stands alone.
        if (frame >= 690) {
            expected = frame - 517;
        } else if (frame >= 517) {
            // At frame 600 the weights are 90/173 and 84/173, and the result (90 x 600 + 84 x 83)
            // / 174 = 350.41, the same blend as in the maps.
            const double w0 = std::min(1.0, (690 - frame) / 173.0), w1 = std::min((frame - 517 + 1) / 173.0, 1.0);
            expected = (w0 * frame + w1 * (frame - 517)) / (w0 + w1);
        }
        EXPECT_EQ(full.embeddings[i * 96 + 1], static_cast<float>(expected)) << frame;
        // Strictly rising by frame and then key, which also rules out duplicates.
        if (i > 0) {
            EXPECT_TRUE(full.sites[i - 1] < full.sites[i]);
        }
    }
}

// Detection over all frames once every tile is in, with every tile's
// "hidden" output at hand: the form the tile-by-tile scan must match.
struct WholeRunSites {
    // Frame and key, in rising order.
    std::vector<std::pair<std::int32_t, std::int32_t>> sites;
    // 96 values per site, in the order of the sites.
    std::vector<float> embeddings;
};

// Takes attack as frames x 88 values and one hidden output per tile, 690 x 88 x 96 values each. It
// is kept plain so that it can serve as the reference for the scan.
WholeRunSites detectWholeRun(const std::vector<float>& attack, std::int64_t frames,
                             const std::vector<std::vector<float>>& hidden) {
    const std::int64_t tiles = static_cast<std::int64_t>(hidden.size());
    WholeRunSites out;
    auto at = [&](std::int64_t f, int k) { return attack[static_cast<std::size_t>(f * 88 + k)]; };
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int k = 0; k < 88; ++k) {
            const float v = at(f, k);
            // Strictly above the frame before but only not below the frame after, so a plateau
            // yields its first frame and no other. The first and last frames have one neighbour
            // and skip the missing comparison.
            const bool site = v >= 0.02f && (f == 0 || v > at(f - 1, k)) && (f == frames - 1 || v >= at(f + 1, k));
            if (!site) continue;
            out.sites.emplace_back(static_cast<std::int32_t>(f), k);
            double sum[96] = {}, weights = 0.0;
            // At most two tiles cover a frame: number f / 517 and the one before it. Frame 600
            // gives tiles 0 and 1; frame 100 gives tile 0 alone, as max keeps the start from
            // falling below 0.
            for (std::int64_t j = std::max<std::int64_t>(f / 517, 1) - 1; j <= std::min(tiles - 1, f / 517); ++j) {
                const std::int64_t a = f - 517 * j;
                // The earlier tile may have ended already: frame 700 would be index 700 of tile 0,
                // past its last index 689.
                if (a > 689) continue;
                // The first tile has no fade-in and the last no fade-out, as no neighbour makes up
                // the rest there.
                double w = j == 0 ? 1.0 : std::min((a + 1) / 173.0, 1.0);
                if (j < tiles - 1) w = std::min(w, (690 - a) / 173.0);
                // Sums in double, tile by tile, and narrows only at the end. The results are
                // compared bit for bit, so another order or precision could break the match.
                for (int c = 0; c < 96; ++c) sum[c] += w * hidden[static_cast<std::size_t>(j)][static_cast<std::size_t>((a * 88 + k) * 96 + c)];
                weights += w;
            }
            for (double value : sum) out.embeddings.push_back(static_cast<float>(value / weights));
        }
    }
    return out;
}

TEST(AcousticSites, TileByTileScanEqualsWholeRunDetection) {
    using nuvra::engine1::detail::SiteScan;
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 random(12);
    // Attack values from a few levels, so that plateaus and the 0.02 edge occur.
    const float levels[] = {0.0f, 0.0199f, 0.02f, 0.3f, 0.3f, 0.6f, 0.9f};
    std::uniform_int_distribution<int> level(0, 6);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    // One tile (one frame; a whole tile), two (one sample past a tile), three, five.
    for (std::size_t n : {std::size_t{1}, std::size_t{176400}, std::size_t{176401}, std::size_t{308753},
                          std::size_t{705807}}) {
        const std::int64_t frames = nuvra::engine1::frameCount(n), tiles = nuvra::engine1::tileCount(n);
        std::vector<float> attack(static_cast<std::size_t>(frames) * 88);
        for (float& v : attack) v = levels[level(random)];
        // 690 frames x 88 keys x 96 channels, about 23 MB of floats per tile.
        std::vector<std::vector<float>> hidden(static_cast<std::size_t>(tiles), std::vector<float>(5829120));
        for (auto& h : hidden)
            for (float& v : h) v = value(random);
        const WholeRunSites expected = detectWholeRun(attack, frames, hidden);
        ASSERT_FALSE(expected.sites.empty());

        SiteScan scan(frames, tiles);
        std::vector<std::pair<std::int32_t, std::int32_t>> sites;
        std::vector<float> embeddings;
        std::size_t reported = 0;
        for (std::int64_t t = 0; t < tiles; ++t) {
            // Frames the next tile still changes are not final: spoil them, so a
            // scan that reads them cannot agree with the whole-run detection.
            std::vector<float> partial = attack;
            // After tile 0, frames 0 to 516 are final. The 2.0 from frame 517 on exceeds every
            // level, so a scan that judged frame 516 now would lose its sites; it has to wait for
            // the next tile.
            if (t < tiles - 1)
                for (std::size_t i = static_cast<std::size_t>(517 * (t + 1)) * 88; i < partial.size(); ++i) partial[i] = 2.0f;
            // Sites in the overlap blend two tiles, so the scan needs the previous tile's output
            // as well.
            const float* previous = t > 0 ? hidden[static_cast<std::size_t>(t - 1)].data() : nullptr;
            scan.tileDone(t, partial, previous, hidden[static_cast<std::size_t>(t)].data(), sites, embeddings,
                          [&](std::int64_t f, int k, float v) {
                              // An ASSERT in a lambda ends only this call, not the test, so the
                              // final count below still matters.
                              ASSERT_LT(reported, sites.size());
                              EXPECT_EQ(sites[reported], (std::pair<std::int32_t, std::int32_t>(f, k)));
                              EXPECT_EQ(v, attack[static_cast<std::size_t>(f * 88 + k)]);
                              // By the time a site is reported, its embedding must already be
                              // complete.
                              EXPECT_EQ(embeddings.size(), sites.size() * 96);
                              ++reported;
                          });
        }
        // Every site was reported, once each and in order.
        EXPECT_EQ(reported, sites.size());
        EXPECT_EQ(sites, expected.sites) << n;
        ASSERT_EQ(embeddings.size(), expected.embeddings.size()) << n;
        // Compares bits, so that even 0.0 against -0.0 would count as a difference.
        EXPECT_EQ(0, std::memcmp(embeddings.data(), expected.embeddings.data(), embeddings.size() * sizeof(float))) << n;
    }
}

TEST(AcousticSites, StrongSiteRowsOnceEach) {
    Acoustic a(kKit, 4);
    // Pitches 61 and 73 start together and are an octave apart, so they ask for the same rows,
    // which must be stored once. Pitch 64 starts at about frame 534, in the overlap, and needs
    // rows from both tiles.
    const auto s = melody({{61, 0.5, 1.5}, {73, 0.5, 1.5}, {64, 6.2, 6.9}}, 8.5);
    Observation o = a.selected(s, {}, {});
    const auto& ema = o.maps.at("ema");
    ASSERT_FALSE(o.blockRows.empty());
    // 288 floats per row. A row stored twice would make the block longer than the index says.
    EXPECT_EQ(o.block2.size(), o.blockRows.size() * 288);
    EXPECT_EQ(o.block6.size(), o.block2.size());
    EXPECT_EQ(o.block10.size(), o.block2.size());
    std::set<std::size_t> expected;
    for (const auto& [frame, key] : o.sites) {
        if (!(ema.attack[static_cast<std::size_t>(frame) * 88 + key] >= 0.6f)) continue;
        const int g = frame;  // the kit's offsets are 0
        // The same choice of tiles as for a site's embedding: one or two that cover the frame.
        for (int j = std::max(g / 517, 1) - 1; j <= std::min<int>(nuvra::engine1::tileCount(s.size()) - 1, g / 517); ++j) {
            const int at = g - 517 * j;
            if (at > 689) continue;
            // Four frames make one coarse frame, counted between centres and kept to 0..172. Frame
            // 11 gives 11.5 x 0.25 - 0.5 = 2.375, so coarse frames 2 and 3.
            const int c0 = static_cast<int>(std::floor(std::clamp((at + 0.5) * 0.25 - 0.5, 0.0, 172.0)));
            for (int c : {c0, std::min(c0 + 1, 172)})
                for (int q = key % 12; q < 88; q += 12)
                    expected.insert(static_cast<std::size_t>(j) * 4384512 + (static_cast<std::size_t>(c) * 88 + q) * 288);
        }
    }
    ASSERT_FALSE(expected.empty());
    std::set<std::size_t> stored;
    // A position counts floats over all tiles: tile x 4384512 (173 coarse frames x 88 keys x 288)
    // plus (coarse frame x 88 + key) x 288. The offset is where that row begins in the compact
    // blocks.
    for (const auto& [position, offset] : o.blockRows) {
        stored.insert(position);
        const std::size_t within = position % 4384512;
        const float c = static_cast<float>(within / 288 / 88), q = static_cast<float>(within / 288 % 88);
        // The kit writes coarse frame, key and block number into channels 0, 1 and 3, so each row
        // tells where it came from.
        EXPECT_EQ(o.block2[offset + 0], c);
        EXPECT_EQ(o.block2[offset + 1], q);
        EXPECT_EQ(o.block2[offset + 3], 2.0f);
        EXPECT_EQ(o.block6[offset + 3], 6.0f);
        EXPECT_EQ(o.block10[offset + 3], 10.0f);
        EXPECT_EQ(o.block6[offset + 1], q);
    }
    EXPECT_EQ(stored, expected);
}

TEST(AcousticSites, RulesAtTheirEdgesAndOnsetShiftedRows) {
    Acoustic a(kFixtures / "sitepattern", 2);
    const std::vector<short> s(20000, 0);  // 79 frames, one tile
    Observation sel = a.selected(s, {}, {});
    using Site = std::pair<std::int32_t, std::int32_t>;
    // A peak at frame 0; the first frame of a plateau but not the second; 0.0199
    // never, 0.0201 yes; a peak at the last frame.
    EXPECT_EQ(sel.sites, (std::vector<Site>{{0, 0}, {10, 1}, {30, 3}, {41, 40}, {78, 4}}));
    EXPECT_EQ(a.analyse(s, false, true, {}, {}).sites, sel.sites);
    // With one tile nothing is blended, so the embedding holds the site's frame and key unchanged.
    for (std::size_t i = 0; i < sel.sites.size(); ++i) {
        EXPECT_EQ(sel.embeddings[i * 96 + 1], static_cast<float>(sel.sites[i].first));
        EXPECT_EQ(sel.embeddings[i * 96 + 2], static_cast<float>(sel.sites[i].second));
    }
    // Strong sites (10, 1), (41, 40) and (78, 4) with offset 1: their onsets are
    // frames 11, 42 and 78 (the last frame), giving coarse frames 2-3, 10-11, 19-20.
    std::set<std::size_t> expected;
    // Keys 1, 40 and 4 have the remainders 1, 4 and 4 by 12. Frame 42 gives 42.5 x 0.25 - 0.5 =
    // 10.125 and frame 78 gives 19.125. Sites (0, 0) and (30, 3) add no rows.
    for (const auto& [c0, pitchClass] : {std::pair{2, 1}, std::pair{10, 4}, std::pair{19, 4}})
        for (int c : {c0, c0 + 1})
            for (int q = pitchClass; q < 88; q += 12) expected.insert((static_cast<std::size_t>(c) * 88 + q) * 288);
    std::set<std::size_t> stored;
    for (const auto& [position, offset] : sel.blockRows) {
        stored.insert(position);
        EXPECT_EQ(sel.block2[offset + 0], static_cast<float>(position / 288 / 88));
        EXPECT_EQ(sel.block2[offset + 1], static_cast<float>(position / 288 % 88));
    }
    EXPECT_EQ(stored, expected);
}

TEST(AcousticFailures, MapAndTensorChecks) {
    // The flag picks the call: the two offset cases go through selected, the others through
    // analyse with variants.
    struct Case { const char* dir; bool selected; std::string message; };
    const Case cases[] = {
        {"nonfinite", false, "nonfinite acoustic map"},
        {"wrongcount", false, "unexpected acoustic tensor"},
        {"wrongtype", false, "unexpected acoustic tensor"},
        {"faroffset", true, "unexpected note offset"},
        {"infoffset", true, "unexpected note offset"},
    };
    for (const auto& c : cases) {
        Acoustic a(kFixtures / c.dir, 2);
        const std::vector<short> s(20000, 0);
        const std::string m = message([&] { c.selected ? (void)a.selected(s, {}, {}) : (void)a.analyse(s, true, false, {}, {}); });
        EXPECT_EQ(m, c.message) << c.dir;
        // Runs once more because message() keeps only the text. Any other exception, or none at
        // all, falls through to the failure below.
        try {
            c.selected ? (void)a.selected(s, {}, {}) : (void)a.analyse(s, true, false, {}, {});
        } catch (const nuvra::ModelError&) {
            continue;
        } catch (...) {
        }
        ADD_FAILURE() << c.dir << " is not a model error";
    }
    Acoustic a(kKit, 1);
    int asked = 0;
    // The empty input is refused before the first cancel check, so the callback is never asked.
    EXPECT_EQ(message([&] { a.analyse({}, false, false, [&] { return ++asked > 0; }, {}); }), "empty waveform");
    EXPECT_EQ(asked, 0);
}

TEST(AcousticCancellation, EveryCheckThrows) {
    Acoustic a(kKit, 2);
    const std::vector<short> one(1000, 0), two(176401, 0);
    // checks is the number of times the call asks its cancel test when it is never told to stop.
    struct Case { const char* what; std::function<void(const nuvra::engine1::CancelTest&)> run; int checks; };
    const Case cases[] = {
        // run + per tile: tile, chain, gain shift
        {"analyse", [&](auto& c) { a.analyse(two, false, false, c, {}); }, 1 + 2 * 3},
        // + two more shifts, eight heads, raw, wide; four harmonic chains of two checks
        {"analyse with variants", [&](auto& c) { a.analyse(one, true, false, c, {}); }, 1 + 3 + 2 + 8 + 2 + 4 * 2},
        {"selected, deferred", [&](auto& c) { a.selected(one, c, {}); }, 1 + 3 + 2 + 1 + 2},
        {"harmonic", [&](auto& c) { a.harmonic(one, 1, c, {}); }, 1 + 3},
    };
    for (const auto& c : cases) {
        // One round more than there are checks: in the last, the test never says yes, so the run
        // must finish and have asked exactly c.checks times. A check added to the code or dropped
        // from it fails here.
        for (int m = 1; m <= c.checks + 1; ++m) {
            int calls = 0;
            const nuvra::engine1::CancelTest cancel = [&] { return ++calls == m; };
            const std::string got = message([&] { c.run(cancel); });
            EXPECT_EQ(got, m <= c.checks ? "analysis cancelled" : "") << c.what << " at check " << m;
            // A cancelled run must stop at once, without asking again.
            EXPECT_EQ(calls, m <= c.checks ? m : c.checks) << c.what;
        }
    }
    Observation o = a.selected(one, {}, {});
    int calls = 0;
    EXPECT_EQ(message([&] { a.complete(o, one.size(), [&] { return ++calls == 3; }, {}); }), "analysis cancelled");
}

// Where each check sits: the model runs (progress steps) done before it.
TEST(AcousticCancellation, ChecksComeBeforeTheirModels) {
    Acoustic a(kKit, 2);
    struct Case { const char* what; std::function<void(const nuvra::engine1::CancelTest&, const nuvra::engine1::ProgressSink&)> run;
                  // Entry m - 1 is the number of progress steps reported before check m. In a
                  // deferred run each gain shift takes two steps, hence 4, 6, 8.
                  std::vector<int> stepsBefore; };
    const std::vector<short> one(1000, 0), two(176401, 0);
    const Case cases[] = {
        // run, tile, chain, shift 0 | tile, chain, shift 0
        {"analyse", [&](auto& c, auto& p) { a.analyse(two, false, false, c, p); }, {0, 0, 0, 1, 3, 3, 4}},
        // run, tile, chain, shift 0, risk4096 (after ema), shift -12, shift +12, raw, wide
        {"selected, deferred", [&](auto& c, auto& p) { a.selected(one, c, p); }, {0, 0, 0, 1, 3, 4, 6, 8, 9}},
    };
    for (const auto& c : cases) {
        for (std::size_t m = 1; m <= c.stepsBefore.size(); ++m) {
            std::size_t calls = 0;
            int steps = 0;
            EXPECT_EQ(message([&] { c.run([&] { return ++calls == m; }, [&](float) { ++steps; }); }),
                      "analysis cancelled");
            // A check placed after its model would see one step more than listed.
            EXPECT_EQ(steps, c.stepsBefore[m - 1]) << c.what << " at check " << m;
        }
    }
}

TEST(AcousticProgress, FractionsPerStep) {
    Acoustic a(kKit, 2);
    // The returned sink holds a reference, so the vector has to outlive the call it is passed to.
    auto record = [](std::vector<float>& into) { return [&into](float p) { into.push_back(p); }; };
    std::vector<float> plain, full, deferred, completed;
    a.analyse(std::vector<short>(176401, 0), false, false, {}, record(plain));
    ASSERT_EQ(plain.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Three steps per tile: i = 4 is the second step of the second tile, (2/3 + 1) / 2 =
        // 0.833.
        const float k = static_cast<float>(i % 3 + 1), t = static_cast<float>(i / 3);
        EXPECT_EQ(plain[i], (k / 3.0f + t) * 1.0f / 2.0f);
    }
    a.analyse(std::vector<short>(1000, 0), true, true, {}, record(full));
    EXPECT_TRUE(full.empty());  // a run with variants outside selected reports nothing
    Observation o = a.selected(std::vector<short>(1000, 0), {}, record(deferred));
    ASSERT_EQ(deferred.size(), 10u);
    // Ten of the fourteen steps are done, 10/14 = 5/7; complete covers the last four.
    EXPECT_FLOAT_EQ(deferred.back(), 5.0f / 7.0f);
    a.complete(o, 1000, {}, record(completed));
    ASSERT_EQ(completed.size(), 4u);
    // The first of four heads: (2/7) / 4 + 5/7 = 11/14.
    EXPECT_FLOAT_EQ(completed.front(), 1.0f * (2.0f / 7.0f) / 4.0f + 5.0f / 7.0f);
    EXPECT_FLOAT_EQ(completed.back(), 1.0f);
    for (const char* head : {"focus", "joint", "rl", "supervised"}) EXPECT_EQ(o.maps.count(head), 1u);
    EXPECT_EQ(o.maps.at("focus").offset[0], 3.0f);  // the focus head's own number
    EXPECT_EQ(o.deferredInputs.size(), 1u);         // left for the caller to clear
}

TEST(AcousticComplete, Refusals) {
    Acoustic a(kKit, 1);
    Observation none;
    EXPECT_EQ(message([&] { a.complete(none, 1000, {}, {}); }), "invalid deferred tile count");
    Observation two = a.selected(std::vector<short>(176401, 0), {}, {});
    ASSERT_EQ(two.deferredInputs.size(), 2u);
    // 400000 samples need three tiles, since two end at 308752, but only two inputs were deferred.
    EXPECT_EQ(message([&] { a.complete(two, 400000, {}, {}); }), "invalid deferred tile count");  // 3 tiles
    EXPECT_EQ(message([&] { a.complete(two, 0, {}, {}); }), "invalid deferred tile count");
    // Over two tiles: 4 heads x 2 tiles steps over the last 2/7.
    std::vector<float> steps;
    a.complete(two, 176401, {}, [&](float p) { steps.push_back(p); });
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps.front(), 1.0f * (2.0f / 7.0f) / 8.0f + 5.0f / 7.0f);
    // The fifth of eight steps: 5 x (2/7) / 8 + 5/7 = 0.893.
    EXPECT_EQ(steps[4], 5.0f * (2.0f / 7.0f) / 8.0f + 5.0f / 7.0f);
    EXPECT_FLOAT_EQ(steps.back(), 1.0f);
    EXPECT_EQ(two.maps.at("rl").frames, 690);
    // complete left the inputs in place, so one can be shortened by a value and the call repeated.
    two.deferredInputs[1].second.pop_back();
    EXPECT_EQ(message([&] { a.complete(two, 176401, {}, {}); }), "invalid deferred tensor");
}

TEST(AcousticHarmonic, MasksAndDecoding) {
    Acoustic a(kKit, 2);
    // There are four masks, 0 to 3. The directory has no models, so the index must be checked
    // before any is loaded.
    EXPECT_EQ(message([&] { Acoustic missing(kFixtures / "none", 1); missing.harmonic({1, 2}, 4, {}, {}); }), "array::at");
    try {
        a.harmonic({1, 2}, 4, {}, {});
        FAIL();
    } catch (const std::out_of_range&) {
    }
    const auto s = melody({{60, 0.5, 1.5}, {67, 2.0, 3.0}}, 4.0);
    Observation full = a.analyse(s, true, false, {}, {});
    const char* keysOf[] = {"sub", "even", "second", "odd"};
    // Both routes must agree: harmonic's own notes, and the map of the same mask from a full
    // analyse decoded with the same thresholds. The order of keysOf is the order of the mask
    // indices.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(a.harmonic(s, i, {}, {}), nuvra::engine1::decode(full.maps.at(keysOf[i]), 0.6, 0.5, false)) << i;
}

// Feature channels pass through fine into the offset and attack-logit maps.
TEST(AcousticHarmonic, AttenuatesExactlyTheMaskedChannels) {
    const auto s = melody({{57, 0.2, 1.5}}, 2.0);
    // The front end reads a full tile of 176400 samples, so the two seconds of tone are padded
    // with silence.
    std::vector<std::int16_t> window(176400, 0);
    std::copy(s.begin(), s.end(), window.begin());
    const std::vector<float> features = nuvra::c11Front(window.data());
    // Undoes the log scaling, takes a quarter of the energy and scales again. The added 7.5e-5
    // leaves a floor of 1e-4 where it was: 0.25e-4 + 0.75e-4 = 1e-4.
    auto attenuated = [](float x) { return (std::log(0.25f * std::exp(2.5f * x - 4.6f) + 7.5e-5f) + 4.6f) / 2.5f; };
    struct Case { int offsetChannel, attackChannel; unsigned mask; bool offsetDamped, attackDamped; };
    // A channel is damped when bit (channel mod 8) of the mask is set. Mask 4 is bit 2 and so hits
    // channels 2 and 10; mask 168 is bits 3, 5 and 7 and hits channel 3; mask 1 hits 16 but not
    // 18.
    const Case cases[] = {
        {2, 3, 4, true, false},   {2, 3, 168, false, true}, {2, 3, 84, true, false},
        {10, 24, 4, true, false}, {18, 16, 1, false, true}, {0, 1, 1, true, false},
        {0, 1, 0, false, false},
    };
    for (const auto& c : cases) {
        Acoustic a(kFixtures / ("channels_" + std::to_string(c.offsetChannel) + "_" + std::to_string(c.attackChannel)), 1);
        // state() returns a const reference, while the overload that takes a channel mask belongs
        // to Impl and is not callable through it.
        auto& impl = const_cast<Acoustic::Impl&>(a.state());
        Observation o = impl.analyse(s, false, false, {}, false, c.mask, {});
        const auto& ema = o.maps.at("ema");
        for (int f : {10, 40, 60}) {
            const int key = 57 - 21;
            // Three frequency bins per key, of which this is the middle one: key 36 reads bin 109.
            const float x = features[nuvra::c11FeatureIndex(c.offsetChannel, f, 3 * key + 1)];
            const float y = features[nuvra::c11FeatureIndex(c.attackChannel, f, 3 * key + 1)];
            EXPECT_EQ(ema.offset[f * 88 + key], c.offsetDamped ? attenuated(x) : x) << c.mask << " " << f;
            EXPECT_EQ(ema.attackLogit[f * 88 + key], c.attackDamped ? attenuated(y) : y) << c.mask << " " << f;
        }
    }
}

TEST(AcousticKit, SelectedFindsEachPlayedOnset) {
    Acoustic a(kKit, 4);
    // The last note starts at about frame 655, inside the overlap of the two tiles.
    const std::vector<Played> played{{60, 0.5, 1.2}, {64, 1.5, 2.2}, {67, 2.5, 3.2}, {72, 3.5, 4.5}, {55, 7.6, 8.6}};
    const auto s = melody(played, 10.0);
    Observation o = a.selected(s, {}, {});
    for (const auto& p : played) {
        // 256 samples per frame: a start at 0.5 s is frame 43.07.
        const double onsetFrame = p.start * 22050.0 / 256.0;
        bool found = false;
        for (const auto& [frame, key] : o.sites)
            found |= key == p.pitch - 21 && std::abs(frame - onsetFrame) * 256.0 / 22050.0 < 0.05;
        EXPECT_TRUE(found) << p.pitch << " at " << p.start;
    }
    // Silence before the first note holds no site.
    for (const auto& [frame, key] : o.sites) EXPECT_GT(frame * 256.0 / 22050.0, 0.4);
}

} // namespace

// Dense chords store thousands of strong-site rows: each row must still sit at
// its own offset in all three blocks, with nothing lost or reordered.
TEST(AcousticSites, ManyStrongSiteRowsKeepTheirOffsets) {
    Acoustic a(kKit, 4);
    std::vector<Played> chords;
    // Each chord holds twelve neighbouring pitches, so it touches every pitch class and asks for
    // rows of all 88 keys. The octave changes from chord to chord, and the 0.05 s gaps separate
    // the onsets.
    for (int i = 0; i < 60; ++i)
        for (int p = 0; p < 12; ++p) chords.push_back({48 + p + 12 * (i % 3), 0.25 * i + 0.1, 0.25 * i + 0.3});
    const auto s = melody(chords, 16.0);
    Observation o = a.selected(s, {}, {});
    ASSERT_GT(o.blockRows.size(), 4096u);
    EXPECT_EQ(o.block2.size(), o.blockRows.size() * 288);
    EXPECT_EQ(o.block6.size(), o.block2.size());
    EXPECT_EQ(o.block10.size(), o.block2.size());
    std::set<std::size_t> offsets;
    for (const auto& [position, offset] : o.blockRows) {
        offsets.insert(offset);
        const std::size_t within = position % 4384512;
        const float c = static_cast<float>(within / 288 / 88), q = static_cast<float>(within / 288 % 88);
        // ASSERT stops at the first bad row instead of printing thousands.
        ASSERT_EQ(o.block2[offset + 0], c) << position;
        ASSERT_EQ(o.block2[offset + 1], q) << position;
        ASSERT_EQ(o.block6[offset + 0], c) << position;
        ASSERT_EQ(o.block10[offset + 1], q) << position;
        ASSERT_EQ(o.block2[offset + 3], 2.0f);
        ASSERT_EQ(o.block6[offset + 3], 6.0f);
        ASSERT_EQ(o.block10[offset + 3], 10.0f);
    }
    // Offsets are the rows in the order they were stored: 0, 288, 576, ...
    EXPECT_EQ(*offsets.rbegin(), (offsets.size() - 1) * 288);
    // As many different offsets as rows, so no two rows share a place.
    EXPECT_EQ(offsets.size(), o.blockRows.size());
}

// Rows appended across chunk boundaries come out whole, in order, and in a
// vector no larger than they need.
TEST(AcousticRowChunks, RowsComeOutInOrderAcrossChunks) {
    struct Case { std::size_t chunkRows, rows; };
    // No rows, a part of a chunk, exactly one chunk, one row into the second, four chunks for ten
    // rows, one row per chunk, and a chunk far larger than its content.
    for (const Case c : {Case{3, 0}, Case{3, 1}, Case{3, 3}, Case{3, 4}, Case{3, 10}, Case{1, 5}, Case{32768, 7}}) {
        nuvra::engine1::detail::RowChunks chunks(c.chunkRows);
        std::vector<float> expected, row(288);
        for (std::size_t r = 0; r < c.rows; ++r) {
            // The size counts floats, not rows.
            EXPECT_EQ(chunks.size(), r * 288);
            // i stays below 288, so r x 1000 + i differs for every value of every row.
            for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(r * 1000 + i);
            chunks.append(row.data());
            expected.insert(expected.end(), row.begin(), row.end());
        }
        std::vector<float> out;
        chunks.moveInto(out);
        EXPECT_EQ(out, expected) << c.chunkRows << " " << c.rows;
        EXPECT_EQ(out.capacity(), out.size());
        EXPECT_EQ(chunks.size(), 0u);
        chunks.append(row.data());  // usable again after a move
        // Appends to out, which still holds the earlier rows, and so grows by one row.
        chunks.moveInto(out);
        EXPECT_EQ(out.size(), expected.size() + 288);
    }
}
