// Song mode end to end with the kit's stem model, by running the built worker.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "pipeline/analysis_file.h"
#include "tests/worker/e2e_support.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Runs the built worker on synthesized stereo songs and checks what a host would see: the exit
// code, the lines on standard output and the files left on disk. Each test builds a Song, which
// writes the input WAV, turns it into a command line with songArgs, adjusts that list if needed
// and hands it to runWorker. The checks then compare the output with the sample vectors kept in
// the Song. Several tests plant files before the run, or create a cancel file during it, to fix
// the state the worker meets.
const char* const kStemFiles[] = {"vocals.wav", "music.wav", "bass.wav", "drums.wav"};

struct Song {
    fs::path dir, in, out, stems;
    std::vector<float> left, right;
};

// The stems folder is two levels deep and is not created here, so a run that writes stems has to
// create both levels. The samples stay in the Song so that a test can compare stems with the exact
// input.
Song song(std::vector<float> left, std::vector<float> right) {
    Song s;
    s.dir = scratch();
    s.in = s.dir / "song.wav";
    s.out = s.dir / "song.nvra";
    s.stems = s.dir / "stems" / "deeper";
    s.left = std::move(left);
    s.right = std::move(right);
    writeWav(s.in, 44100, {s.left, s.right});
    return s;
}

// Tests edit this list by position, so the order matters: entry 5 is the stem model's path, and
// entries 8 and 9 are "--stems-dir" and its value. Put new arguments at the end, or adjust those
// tests.
Lines songArgs(const Song& s) {
    return {"--in", s.in.string(), "--out", s.out.string(), "--stem-model", (kKit / "stems.onnx").string(),
            "--note-model", (kKit / "c11").string(), "--stems-dir", s.stems.string()};
}

// The result has the length of a, and b must be at least as long because it is read at the same
// indices.
std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

TEST(SongMode, WritesFourStemsThatAddUpToTheSong) {
    // A bass note, a melody note in each channel, and a little noise (the
    // average of two neighbours, so that nothing sits at the Nyquist bin,
    // which the transform drops).
    std::vector<float> l = sum(tone(36, 6.0, 44100, 0.3f), tone(67, 6.0, 44100, 0.2f));
    std::vector<float> r = sum(tone(36, 6.0, 44100, 0.3f), tone(72, 6.0, 44100, 0.2f));
    // A fixed seed gives the same noise on each run. The unsigned arithmetic wraps at 32 bits,
    // which is well defined.
    std::uint32_t seed = 7;
    for (auto* c : {&l, &r}) {
        // The averaging restarts for each channel while the seed runs on, so left and right get
        // different noise.
        float previous = 0.0f;
        for (float& v : *c) {
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 24 bits, 0 to 16777215, which a float holds exactly. Dividing by
            // 2^24 and subtracting 0.5 gives a value from -0.5 up to, but not including, 0.5.
            const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
            v += 0.01f * (noise + previous) * 0.5f;
            previous = noise;
        }
    }
    const Song s = song(l, r);
    const Result run = runWorker(songArgs(s));
    ASSERT_EQ(run.exitCode, 0) << (run.out.empty() ? "" : run.out.back().text);

    // Stage lines: splitting from 0 to 1, then finding notes from 0 to 1.
    const Lines lines = run.outTexts();
    // Stops the test here if the list is too short for the access to the second last line below.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "stage splitting 0.00");
    EXPECT_TRUE(contains(lines, "stage splitting 1.00"));
    EXPECT_TRUE(contains(lines, "stage findingNotes 0.00"));
    EXPECT_EQ(lines[lines.size() - 2], "stage findingNotes 1.00");
    EXPECT_EQ(lines.back(), "done");

    // These add up the four stems sample by sample, for comparison with the input after the loop.
    std::vector<float> left(l.size(), 0.0f), right(r.size(), 0.0f);
    timespec last{};
    for (const char* name : kStemFiles) {
        const fs::path path = s.stems / name;
        ASSERT_TRUE(fs::exists(path)) << name;
        EXPECT_FALSE(fs::exists(s.stems / (std::string(name) + ".part")));
        // Two channels of 4-byte floats plus 58 bytes that are not samples: 264600 frames would
        // give 2116800 + 58 = 2116858 bytes.
        EXPECT_EQ(fs::file_size(path), 58u + l.size() * 2 * 4) << name;
        const qx::wav::Audio a = qx::wav::read(path);
        ASSERT_EQ(a.channels.size(), 2u);
        EXPECT_EQ(a.sampleRate, 44100);
        ASSERT_EQ(a.channels[0].size(), l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
            left[i] += a.channels[0][i];
            right[i] += a.channels[1][i];
        }
        // Written in the order vocals, music, bass, drums.
        struct stat st{};
        ::stat(path.c_str(), &st);
        // Equal times pass, since two files finished close together can carry the same timestamp.
        // The first file is compared with zero.
        EXPECT_TRUE(st.st_mtim.tv_sec > last.tv_sec ||
                    (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec >= last.tv_nsec)) << name;
        last = st.st_mtim;
    }
    // The largest error over both channels counts, so a single bad sample fails the test where an
    // average could hide it.
    double worst = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i)
        worst = std::max({worst, static_cast<double>(std::abs(left[i] - l[i])),
                          static_cast<double>(std::abs(right[i] - r[i]))});
    EXPECT_LT(worst, 1e-4);

    const Analysis a = loadAnalysis(s.out);
    EXPECT_EQ(a.model, 1);
    EXPECT_FALSE(a.parts[2].silent);  // the bass
    EXPECT_GT(a.parts[2].maps.frames, 0);
}

TEST(SongMode, QuietStemIsSilentAndNotTranscribed) {
    // Only a bass line: the vocals and music stems stay far below the mix.
    const auto bass = tone(33, 4.0, 44100, 0.5f);
    const Song s = song(bass, bass);
    Lines args = songArgs(s);
    // Cuts off "--stems-dir" and its value, the last two entries.
    args.resize(8);  // no stem files
    const Result run = runWorker(args);
    ASSERT_EQ(run.exitCode, 0) << (run.out.empty() ? "" : run.out.back().text);
    EXPECT_FALSE(fs::exists(s.stems));
    const Analysis a = loadAnalysis(s.out);
    EXPECT_TRUE(a.parts[0].silent);
    EXPECT_EQ(a.parts[0].maps.frames, 0);
    EXPECT_FALSE(a.parts[2].silent);
    // Half the sample count rounded up, then the nearest number of 256-sample steps, plus one. For
    // 176400 samples: 88200, then 88327 / 256 = 345, so 346 frames.
    EXPECT_EQ(a.parts[2].maps.frames, (((static_cast<long long>(bass.size()) + 1) / 2) + 127) / 256 + 1);
    // With one part present, its progress spans the whole stage.
    const Lines lines = run.outTexts();
    EXPECT_TRUE(contains(lines, "stage findingNotes 1.00"));
    int findingLines = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    for (const auto& l : lines) findingLines += l.rfind("stage findingNotes", 0) == 0;
    EXPECT_GE(findingLines, 2);
}

TEST(SongMode, CancelDuringSeparation) {
    // A minute of audio keeps the separation busy long enough for the cancel file to appear while
    // it runs.
    const auto l = tone(45, 60.0, 44100, 0.4f), r = tone(52, 60.0, 44100, 0.4f);
    const Song s = song(l, r);
    const fs::path cancel = s.dir / "cancel";
    Lines args = songArgs(s);
    args.insert(args.end(), {"--cancel-file", cancel.string()});
    // Negative means that the cancel file has not been created yet, so the callback acts only
    // once.
    double createdAt = -1.0;
    RunOptions options;
    options.onLine = [&](const Line& line, Running& running) {
        if (createdAt < 0 && line.text == "stage splitting 0.00") {
            // The temporary stream closes at the end of this statement, so the file exists before
            // the time is taken.
            std::ofstream(cancel) << "";
            createdAt = running.seconds();
        }
    };
    const Result run = runWorker(args, options);
    // Without this check, a run that never printed the first stage line would be timed from -1.
    ASSERT_GT(createdAt, 0.0);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.out.back().text, "error cancelled");
    EXPECT_LT(run.out.back().seconds - createdAt, 1.5);
    EXPECT_FALSE(fs::exists(s.out));
    EXPECT_FALSE(fs::exists(s.dir / "song.nvra.part"));
    // The cancel may land before or after the stems folder is made, so both outcomes are accepted.
    if (fs::exists(s.stems)) {
        for (const auto& entry : fs::directory_iterator(s.stems)) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    }
}

// Returns an empty string when the file cannot be opened, so a deleted file also fails a
// comparison with the planted text.
std::string firstLine(const fs::path& path) {
    std::ifstream f(path);
    std::string text;
    std::getline(f, text);
    return text;
}

// A song job removes the stem ".part" file it left, and no other job's.
TEST(SongMode, RemovesOnlyItsOwnStemPartFiles) {
    const auto l = tone(45, 2.0, 44100, 0.4f), r = tone(52, 2.0, 44100, 0.4f);
    {   // Cancelled before any stem is written: every ".part" file is another job's.
        const Song s = song(l, r);
        fs::create_directories(s.stems);
        for (const char* name : kStemFiles) std::ofstream(s.stems / (std::string(name) + ".part")) << "another job's";
        // The cancel file exists before the worker starts, so the job is cancelled from the
        // outset.
        std::ofstream(s.dir / "cancel") << "";
        Lines args = songArgs(s);
        args.insert(args.end(), {"--cancel-file", (s.dir / "cancel").string()});
        const Result run = runWorker(args);
        EXPECT_EQ(run.exitCode, 4);
        for (const char* name : kStemFiles)
            EXPECT_EQ(firstLine(s.stems / (std::string(name) + ".part")), "another job's") << name;
        EXPECT_FALSE(fs::exists(s.dir / "song.nvra.part"));
    }
    {   // A folder in the way of "music.wav": the job's complete
        // "music.wav.part" cannot be renamed, the job fails and removes it.
        const Song s = song(l, r);
        // A regular file cannot be renamed over a directory, which makes the second stem fail
        // after the first has succeeded.
        fs::create_directories(s.stems / "music.wav" / "inside");
        for (const char* name : {"music.wav.part", "bass.wav.part", "drums.wav.part"})
            std::ofstream(s.stems / name) << "another job's";
        const Result run = runWorker(songArgs(s));
        EXPECT_EQ(run.exitCode, 1);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back().text.rfind("error ", 0), 0u) << run.out.back().text;
        // The stem finished before the failure stays, while the song's own output must not appear.
        EXPECT_TRUE(fs::is_regular_file(s.stems / "vocals.wav"));
        EXPECT_FALSE(fs::exists(s.stems / "music.wav.part"));
        EXPECT_TRUE(fs::is_directory(s.stems / "music.wav" / "inside"));
        for (const char* name : {"bass.wav.part", "drums.wav.part"})
            EXPECT_EQ(firstLine(s.stems / name), "another job's") << name;
        EXPECT_FALSE(fs::exists(s.out));
        EXPECT_FALSE(fs::exists(s.dir / "song.nvra.part"));
    }
}

TEST(SongMode, MissingStemModelIsAModelError) {
    const auto t = tone(60, 1.0, 44100, 0.4f);
    const Song s = song(t, t);
    Lines args = songArgs(s);
    // Replaces the stem model's path with one in the scratch folder where no file exists.
    args[5] = (s.dir / "none.onnx").string();
    const Result run = runWorker(args);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out.back().text, "error qx::stems: model file not found: " + (s.dir / "none.onnx").string());
    EXPECT_FALSE(fs::exists(s.out));
}

} // namespace
} // namespace nuvra::test
