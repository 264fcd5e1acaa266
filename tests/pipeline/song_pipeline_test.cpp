/*
 * Exercises the song pipeline in-process, from reading a WAV file to analysing its parts. Inputs
 * are synthetic sines or hand-built WAV files, so expected lengths, levels and event orders can be
 * worked out by hand. The reader tests write a file into a fresh scratch folder and read it back;
 * the analysis tests pass samples straight in and watch the results, the progress sink, the cancel
 * callback and the part-file sink. Some tests need the model kit on disk, while those on silent or
 * absent parts show that no model is touched.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "common/errors.h"
#include "pipeline/song_pipeline.h"

namespace {

namespace fs = std::filesystem;
const fs::path kKit = NUVRA_KIT_DIR;

// Emptied on each call, so files left by an earlier run cannot satisfy an existence check. Two
// tests sharing a name would delete each other's files.
fs::path scratch(const char* name) {
    const fs::path dir = fs::path(NUVRA_BINARY_DIR) / "scratch" / "song_pipeline" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<float> sine(double hz, std::size_t n, int rate, float level) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = level * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
    return out;
}

TEST(ReadInput, MonoStereoAndResampling) {
    const fs::path dir = scratch("read");
    const auto a = sine(440, 4800, 48000, 0.5f), b = sine(220, 4800, 48000, 0.5f);
    const float* mono[] = {a.data()};
    qx::wav::writeFloat(dir / "mono.wav", 44100, mono, a.size());
    const float* three[] = {a.data(), b.data(), a.data()};
    qx::wav::writeFloat(dir / "three.wav", 48000, three, a.size());

    const nuvra::InputChannels m = nuvra::readInput(dir / "mono.wav");
    EXPECT_EQ(m.left, a);  // 44 100 Hz: taken as it is
    // Compares pointers, not samples: a mono input must not be copied for the right side.
    EXPECT_EQ(m.rightData(), m.left.data());  // the same channel on both sides

    const nuvra::InputChannels s = nuvra::readInput(dir / "three.wav");
    // 4800 * 44100 / 48000 = 4410.
    ASSERT_EQ(s.left.size(), 4410u);  // 48 000 -> 44 100 Hz
    ASSERT_EQ(s.right.size(), 4410u);
    // Channels 0 and 2 both hold `a`, so taking the last channel as the right side would make the
    // two sides equal.
    EXPECT_NE(s.left, s.right);  // channel 1, not channel 2, is the right side
}

// A 64-bit float WAV: values that a 32-bit float cannot hold.
void writeDoubleWav(const fs::path& path, int rate, const std::vector<double>& samples) {
    // Little-endian whatever the host: each char keeps the low 8 bits of its shift, so 44100
    // (0xAC44) becomes 44 AC 00 00.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 8);
    // 36 is the header that follows the RIFF size field; four samples give 32 data bytes and a
    // size of 68. The braced strings are format 3 (float) with 1 channel, then 8 bytes per frame
    // with 64 bits per sample. They are braced lists because a string literal would end at its
    // first zero byte.
    std::string out = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + std::string{3, 0, 1, 0} + u32(rate) +
                      u32(rate * 8) + std::string{8, 0, 64, 0} + "data" + u32(bytes);
    // Copies the host's own byte order, which matches the format on a little-endian machine.
    for (double v : samples) out.append(reinterpret_cast<const char*>(&v), 8);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // caller reads it.
    std::ofstream(path, std::ios::binary) << out;
}

TEST(ReadInput, NonFiniteSamplesReadAsZero) {
    const fs::path dir = scratch("nonfinite");
    const float nan = std::nanf(""), inf = HUGE_VALF;
    const std::vector<float> left = {0.5f, nan, inf, -inf, 0.25f}, right = {nan, -0.5f, 0.0f, inf, 1.0f};
    const float* stereo[] = {left.data(), right.data()};
    qx::wav::writeFloat(dir / "float.wav", 44100, stereo, left.size());
    writeDoubleWav(dir / "double.wav", 44100, {1e300, -1e300, 0.125, std::nan("")});

    const nuvra::InputChannels f = nuvra::readInput(dir / "float.wav");
    // NaN compares unequal to everything, itself included, so one that survived reading would fail
    // here.
    EXPECT_EQ(f.left, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 0.25f}));
    EXPECT_EQ(f.right, (std::vector<float>{0.0f, -0.5f, 0.0f, 0.0f, 1.0f}));
    const nuvra::InputChannels d = nuvra::readInput(dir / "double.wav");
    EXPECT_EQ(d.left, (std::vector<float>{0.0f, 0.0f, 0.125f, 0.0f}));  // ±1e300 overflow a float

    // Before resampling: one bad sample would spread through the filter.
    std::vector<float> tone = sine(440, 4800, 48000, 0.5f);
    tone[2400] = nan;
    tone[2401] = inf;
    const float* mono[] = {tone.data()};
    qx::wav::writeFloat(dir / "resampled.wav", 48000, mono, tone.size());
    const nuvra::InputChannels r = nuvra::readInput(dir / "resampled.wav");
    ASSERT_EQ(r.left.size(), 4410u);
    float peak = 0.0f;
    for (float x : r.left) {
        ASSERT_TRUE(std::isfinite(x));
        peak = std::max(peak, std::abs(x));
    }
    // Finite output alone would also be met by all zeros; the tone of level 0.5 must survive
    // around the two zeroed samples.
    EXPECT_GT(peak, 0.4f);
}

// The sink holds a pointer to this object, which must therefore stay in place and outlive the
// analysis that reports to it.
struct Recorded {
    std::vector<std::pair<nuvra::Stage, float>> stages;
    nuvra::StageSink sink() {
        return [this](nuvra::Stage s, float f) { stages.emplace_back(s, f); };
    }
};

TEST(Analyse, SingleSilentPartBuildsNoModel) {
    const std::vector<float> silence(44100, 0.0f);
    nuvra::PipelineOptions o;
    o.single = true;
    o.noteModel = "/no/such/model";  // never opened
    Recorded r;
    const nuvra::Analysis a = nuvra::analyse(silence.data(), silence.data(), silence.size(), o, r.sink(), {});
    EXPECT_EQ(a.model, 0);
    EXPECT_DOUBLE_EQ(a.seconds, 1.0);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(a.parts[p].silent);
        EXPECT_EQ(a.parts[p].id, static_cast<nuvra::PartId>(p));
    }
    // Zero power has no finite decibel value; the result is a floor of -200 instead of minus
    // infinity.
    EXPECT_FLOAT_EQ(a.parts[1].rms, -200.0f);
    using S = nuvra::Stage;
    // Splitting is reported as complete even though a single part needs none, and a silent part
    // still gives both ends of findingNotes.
    EXPECT_EQ(r.stages, (std::vector<std::pair<S, float>>{{S::splitting, 1.0f}, {S::findingNotes, 0.0f},
                                                          {S::findingNotes, 1.0f}}));
}

TEST(Analyse, CancelBeforeTheFirstPart) {
    const auto tone = sine(440, 44100, 44100, 0.5f);
    nuvra::PipelineOptions o;
    o.single = true;
    // A real model and an audible tone, so neither a load failure nor the silent path can stand in
    // for the cancellation.
    o.noteModel = kKit / "c11";
    EXPECT_THROW(nuvra::analyse(tone.data(), tone.data(), tone.size(), o, {}, [] { return true; }), nuvra::Cancelled);
}

TEST(Analyse, SingleModePartProgressSpansTheStage) {
    const auto tone = sine(440, 44100 * 20, 44100, 0.5f);  // three C11 windows
    nuvra::PipelineOptions o;
    o.single = true;
    o.noteModel = kKit / "c11";
    Recorded r;
    const nuvra::Analysis a = nuvra::analyse(tone.data(), tone.data(), tone.size(), o, r.sink(), {});
    EXPECT_EQ(a.model, 1);
    EXPECT_FALSE(a.parts[1].silent);
    // Half the input rate, rounded up: 882000 samples become 441000.
    EXPECT_EQ(a.parts[1].maps.samples, static_cast<std::int64_t>((tone.size() + 1) / 2));
    std::vector<float> finding;
    for (const auto& [stage, f] : r.stages)
        if (stage == nuvra::Stage::findingNotes) finding.push_back(f);
    // The two end values alone are not enough; something must be reported between them.
    ASSERT_GE(finding.size(), 3u);
    EXPECT_EQ(finding.front(), 0.0f);
    EXPECT_EQ(finding.back(), 1.0f);
    // Repeated values are allowed, only a step backwards fails.
    for (std::size_t i = 1; i < finding.size(); ++i) EXPECT_GE(finding[i], finding[i - 1]);
}

// The caller hears of each stem ".part" file before it exists and once it is
// gone, also when the job fails between the two.
TEST(Analyse, StemPartFilesAreAnnouncedAndReleased) {
    const auto left = sine(220, 44100, 44100, 0.4f), right = sine(330, 44100, 44100, 0.4f);
    struct Event {
        std::string name;
        bool held;
        bool partOnDisk; // when the caller heard of it
        bool operator==(const Event&) const = default;
    };
    const auto run = [&](const fs::path& dir, std::vector<Event>& events) {
        nuvra::PipelineOptions o;
        o.stemModel = kKit / "stems.onnx";
        o.noteModel = kKit / "c11";
        o.writeStems = true;
        o.stemsDir = dir;
        const nuvra::PartFileSink sink = [&](const fs::path& part, bool held) {
            EXPECT_EQ(part.parent_path(), dir);
            // The disk is checked inside the callback, because by the time the job returns the
            // file is gone in either case.
            events.push_back({part.filename().string(), held, fs::exists(part)});
        };
        nuvra::analyse(left.data(), right.data(), left.size(), o, {}, {}, sink);
    };
    {
        const fs::path dir = scratch("stem-parts");
        std::vector<Event> events;
        run(dir, events);
        std::vector<Event> want;
        for (const char* name : nuvra::kStemFileNames) {
            // Absent both times: not yet created when announced, already renamed when released.
            // The order also requires each stem to be released before the next is announced.
            want.push_back({std::string(name) + ".part", true, false});
            want.push_back({std::string(name) + ".part", false, false});
            EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
        }
        EXPECT_EQ(events, want);
    }
    {   // A folder in the way of "music.wav": its ".part" file cannot be
        // renamed and is removed before it is released.
        const fs::path dir = scratch("stem-parts-fail");
        // The inner folder keeps "music.wav" non-empty, so a plain remove could not clear it away
        // either.
        fs::create_directories(dir / "music.wav" / "inside");
        std::vector<Event> events;
        EXPECT_THROW(run(dir, events), fs::filesystem_error);
        EXPECT_EQ(events, (std::vector<Event>{{"vocals.wav.part", true, false},
                                              {"vocals.wav.part", false, false},
                                              {"music.wav.part", true, false},
                                              {"music.wav.part", false, false}}));
        EXPECT_FALSE(fs::exists(dir / "music.wav.part"));
    }
}

TEST(AnalysePart, PresentPartNeedsAModel) {
    const auto tone = sine(440, 4410, 44100, 0.5f);
    // Gives the error's text, or an empty string if nothing was thrown; other exception types pass
    // through and fail the test.
    auto message = [](auto f) {
        try {
            f();
        } catch (const nuvra::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // With nullopt the loudness decides, and a sine of level 0.5 (about -9 dBFS) counts as
    // present, so the missing model matters.
    EXPECT_EQ(message([&] { nuvra::analysePart(nuvra::PartId::music, tone, nullptr, {}, {}, std::nullopt); }),
              "nuvra::analysePart: no note model");
    EXPECT_EQ(message([&] { nuvra::analysePartC11(nuvra::PartId::bass, tone, nullptr, {}, {}, false); }),
              "nuvra::analysePartC11: no note model");
    // Absent (given, or judged by loudness): progress 1 once, nothing transcribed.
    int reports = 0;
    // The RMS is 0.001 / sqrt(2), about 0.00071, and 20 * log10 of that is about -63.
    const auto quiet = sine(440, 4410, 44100, 0.001f);  // about -63 dBFS
    for (auto absent : {std::optional<bool>(true), std::optional<bool>()}) {
        // Tests whether a value was given, not what it is: the loud tone goes with the explicit
        // true, which must override its loudness, and the quiet one with the empty optional.
        const auto& input = absent ? tone : quiet;
        nuvra::PartAnalysis p = nuvra::analysePart(nuvra::PartId::vocals, input, nullptr,
                                                   [&](float f) { reports += f == 1.0f; }, {}, absent);
        EXPECT_TRUE(p.silent);
        EXPECT_EQ(p.frames, 0);
    }
    // One report of exactly 1 from each of the two runs; other values would not be counted.
    EXPECT_EQ(reports, 2);
}

} // namespace
