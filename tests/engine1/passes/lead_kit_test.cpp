// The lead pass on the kit's demo melody, observed by the kit's acoustic
// models, with the kit's neutral lead models and real harmonic re-analyses.
#include "engine1/passes/lead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "audio/wav.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/decode.h"
#include "engine1/acoustic/waveform.h"

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kKit(NUVRA_KIT_DIR);

std::string show(const std::vector<Note>& notes) {
    std::ostringstream s;
    s.precision(17);
    for (const Note& x : notes) s << "{" << x.start << "," << x.end << "," << x.pitch << "} ";
    return s.str();
}

TEST(LeadOnTheKit, NeutralModelsKeepTheMelodysNotes) {
    const std::vector<short> samples = waveform(qx::wav::read(kKit / "demo" / "melody.wav"));
    Acoustic acoustic(kKit / "engine1", 1);
    const Observation observation = acoustic.analyse(samples, false, false, {}, {});
    const C11Maps& ema = observation.maps.at("ema");

    // Conversion's output as far as this test needs it: the streams of the
    // "ema" maps, home = link = raw = stream 0 in the note order, no shifts,
    // and an evidence row per reference note.
    LeaderInput in;
    in.stream[0] = decode(ema, 0.6, 0.5, true);
    in.stream[2] = decode(ema, 0.99, 0.8, true);
    in.home = in.stream[0];
    std::sort(in.home.begin(), in.home.end());
    in.link = in.raw = in.home;
    in.octaveEvidence.assign(in.home.size(), std::vector<double>(25, 0.0));
    ASSERT_GE(in.home.size(), 15u);

    C11Maps maps;
    maps.frames = ema.frames;
    maps.attack = ema.attack;
    maps.held = ema.held;
    maps.end = ema.end;

    std::vector<unsigned long> asked;
    const FrontProvider front = [&](unsigned long n) {
        asked.push_back(n);
        return acoustic.harmonic(samples, n, {}, {});
    };
    const LeadResult r = lead(in, maps, kKit / "engine1", front);
    EXPECT_EQ(show(r.leader), show(in.home));
    for (const auto* list : {&r.masked, &r.cadence, &r.retrace, &r.ascend, &r.direction}) {
        EXPECT_EQ(show(*list), show(in.home));
    }
    // The kit's "ema" decode adds short onset clicks across the keyboard to
    // the melody's notes: too wide for chord clusters, so no head call.
    EXPECT_TRUE(r.maskedPhraseLogits.empty());
    EXPECT_TRUE(r.cadenceLocalLogits.empty());
    EXPECT_TRUE(std::all_of(r.tiedScores.begin(), r.tiedScores.end(), [](double p) { return p == -1.0; }));
    // The re-analyses run in order, from the first, at most once each.
    ASSERT_FALSE(asked.empty());
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], i);
}

} // namespace
} // namespace nuvra::engine1
