// Single mode end to end with the model kit: files, protocol lines,
// cancellation and commit failures, by running the built worker.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "models/c11_notes.h"
#include "pipeline/analysis_file.h"
#include "tests/worker/e2e_support.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One scratch folder with the input and the output path. Tests also put their cancel files and
// altered models there.
struct Job {
    fs::path dir, in, out;
    // The order matters: the output path is element 3, and the commit tests replace it by that
    // index.
    Lines args(const fs::path& model) const {
        return {"--in", in.string(), "--out", out.string(), "--single", "--note-model", model.string()};
    }
};

// Writes the input but only names the output, so a test can take an existing output file as proof
// that the worker wrote it.
Job job(const std::vector<std::vector<float>>& channels, int rate) {
    Job j;
    j.dir = scratch();
    j.in = j.dir / "in.wav";
    j.out = j.dir / "out.nvra";
    writeWav(j.in, rate, channels);
    return j;
}

// Reads bytes 8 to 11 with the lowest first, so 02 00 00 00 is version 2. A missing file leaves
// the buffer zeroed and gives 0, which matches neither version the tests expect. The top byte is
// cast before the shift so that it cannot reach the sign bit of an int.
std::uint32_t fileVersion(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char b[12] = {};
    f.read(reinterpret_cast<char*>(b), 12);
    return b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
}

// Looks only at the temporary name of the default output. A test that changes the output path has
// to check its own.
void expectNoPartFiles(const Job& j) {
    EXPECT_FALSE(fs::exists(j.dir / "out.nvra.part"));
}

// Stage lines come in order: splitting, then findingNotes rising to 1, then done.
void expectProtocol(const Result& r) {
    // Four lines are the least a finished job prints: two opening stages, the closing stage and
    // "done". The check is fatal because the indexes below would otherwise leave the list.
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.front().text, "stage splitting 1.00");
    EXPECT_EQ(r.out[1].text, "stage findingNotes 0.00");
    EXPECT_EQ(r.out[r.out.size() - 2].text, "stage findingNotes 1.00");
    EXPECT_EQ(r.out.back().text, "done");
    // Below zero so that the first value, 0.00, passes the strict comparison. Being strict, it
    // also fails when the same progress value is printed twice.
    double last = -1.0;
    for (std::size_t i = 1; i + 1 < r.out.size(); ++i) {
        const std::string& t = r.out[i].text;
        ASSERT_EQ(t.rfind("stage findingNotes ", 0), 0u) << t;
        // "stage findingNotes " is 19 characters long, so "stage findingNotes 0.25" gives 0.25.
        const double v = std::stod(t.substr(19));
        EXPECT_GT(v, last) << t;
        last = v;
    }
    ASSERT_EQ(r.err.size(), 1u);
    // The line reads back and prints again to itself: the format is exact.
    double seconds = -1, peak = -1, commit = -1;
    // %lf accepts any number of decimals, so reading alone would not pin the format. A "1.5" would
    // be read without complaint but printed again as "1.50", and the comparison below would fail.
    ASSERT_EQ(std::sscanf(r.err[0].text.c_str(), "nuvra-worker: %lf s, peak memory %lf GB resident, %lf GB commit",
                          &seconds, &peak, &commit), 3) << r.err[0].text;
    char again[160];
    std::snprintf(again, sizeof again, "nuvra-worker: %.2f s, peak memory %.2f GB resident, %.2f GB commit", seconds,
                  peak, commit);
    EXPECT_EQ(r.err[0].text, again);
    EXPECT_GT(peak, 0.0);
    EXPECT_EQ(commit, 0.0);
}

TEST(SingleMode, NoteKitWritesVersionOneFile) {
    const auto t = tone(60, 3.0, 44100, 0.5f);
    const Job j = job({t}, 44100);
    const Result r = runWorker(j.args(kKit / "notes"));
    ASSERT_EQ(r.exitCode, 0) << (r.out.empty() ? "" : r.out.back().text);
    expectProtocol(r);
    EXPECT_EQ(fileVersion(j.out), 1u);
    const Analysis a = loadAnalysis(j.out);
    EXPECT_EQ(a.model, 0);
    EXPECT_DOUBLE_EQ(a.seconds, 3.0);
    // Single mode puts the whole input into the middle part. The other two stay silent.
    EXPECT_TRUE(a.parts[0].silent);
    EXPECT_TRUE(a.parts[2].silent);
    EXPECT_FALSE(a.parts[1].silent);
    const std::size_t n22 = t.size() / 2;  // 44 100 → 22 050 Hz
    // Three seconds are 132300 samples, or 66150 after halving. 66150 / 36164 * 142 is about
    // 259.7, and the cast cuts it to 259 frames. The note map then holds 259 * 88 = 22792 values,
    // one for each frame and key.
    EXPECT_EQ(a.parts[1].frames, static_cast<int>(static_cast<double>(n22) / 36164.0 * 142.0));
    EXPECT_EQ(a.parts[1].note.size(), static_cast<std::size_t>(a.parts[1].frames) * 88);
    expectNoPartFiles(j);
}

TEST(SingleMode, C11KitWritesVersionTwoFileOnTheC11Grid) {
    // 48 kHz stereo: the input is resampled to 44 100 Hz, then halved.
    const auto l = tone(64, 2.5, 48000, 0.4f), rgt = tone(67, 2.5, 48000, 0.4f);
    const Job j = job({l, rgt}, 48000);
    const Result r = runWorker(j.args(kKit / "c11"));
    ASSERT_EQ(r.exitCode, 0) << (r.out.empty() ? "" : r.out.back().text);
    expectProtocol(r);
    EXPECT_EQ(fileVersion(j.out), 2u);
    const Analysis a = loadAnalysis(j.out);
    EXPECT_EQ(a.model, 1);
    // 2.5 s at 48 kHz are 120000 samples, which become 110250 at 44100 Hz. Halving rounds an odd
    // count up; here it gives 55125.
    const long long n44 = std::llround(static_cast<double>(l.size()) * 44100.0 / 48000.0);
    const long long n22 = (n44 + 1) / 2;
    EXPECT_DOUBLE_EQ(a.seconds, static_cast<double>(n44) / 44100.0);
    EXPECT_EQ(a.parts[1].maps.samples, n22);
    // With 55125 samples this is 55252 / 256, cut to 215, plus 1: 216 frames. The map checked next
    // then has 216 * 88 = 19008 values.
    EXPECT_EQ(a.parts[1].maps.frames, (n22 + 127) / 256 + 1);
    EXPECT_EQ(a.parts[1].maps.held.size(), static_cast<std::size_t>(a.parts[1].maps.frames) * 88);
    EXPECT_TRUE(a.parts[0].silent);
    // A silent part carries no maps at all, not maps full of zeros.
    EXPECT_EQ(a.parts[0].maps.frames, 0);
    expectNoPartFiles(j);
}

TEST(SingleMode, SilentInputOpensNoModel) {
    const Job j = job({std::vector<float>(44100, 0.0f)}, 44100);
    // A "c11.onnx" that is not a model: opening it would fail the job.
    const fs::path fake = j.dir / "fake-c11";
    fs::create_directories(fake);
    std::ofstream(fake / "c11.onnx") << "not a model";
    const Result r = runWorker(j.args(fake));
    // The full list is compared: with nothing to transcribe, progress goes straight from 0.00 to
    // 1.00.
    EXPECT_EQ(r.outTexts(), (Lines{"stage splitting 1.00", "stage findingNotes 0.00", "stage findingNotes 1.00", "done"}));
    EXPECT_EQ(r.exitCode, 0);
    // The file is version 2 although the model was never opened. The run further down, whose model
    // folder does not exist, gives version 1, so the presence of "c11.onnx" decides it here.
    EXPECT_EQ(fileVersion(j.out), 2u);
    const Analysis a = loadAnalysis(j.out);
    for (const auto& p : a.parts) EXPECT_TRUE(p.silent);
    // The level stored for complete silence, a finite number where a logarithm of zero would give
    // minus infinity.
    EXPECT_FLOAT_EQ(a.parts[1].rms, -200.0f);

    // No directory at all: the note model is never looked for.
    const Result r1 = runWorker(j.args(j.dir / "no-such-model"));
    EXPECT_EQ(r1.exitCode, 0);
    // Both runs write to the same path. The version changes from 2 to 1, which shows that the
    // second run replaced the first result.
    EXPECT_EQ(fileVersion(j.out), 1u);
}

TEST(SingleMode, MissingModelIsAModelError) {
    // The input has to sound: as the test above shows, a silent one finishes without looking for
    // the model.
    const Job j = job({tone(60, 1.0, 44100, 0.5f)}, 44100);
    const Result r = runWorker(j.args(j.dir / "no-such-model"));
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back().text.rfind("error nuvra: ", 0), 0u) << r.out.back().text;
    EXPECT_FALSE(fs::exists(j.out));
    expectNoPartFiles(j);
}

TEST(SingleMode, EmptiedModelFileGivesOneErrorLine) {
    // The runtime's message for an empty model ends with a line break.
    const Job j = job({tone(60, 1.0, 44100, 0.5f)}, 44100);
    // The model is copied because its file is cut to zero bytes next, and the kit is shared with
    // the other tests.
    const fs::path model = j.dir / "c11";
    fs::copy(kKit / "c11", model);
    fs::resize_file(model / "c11.onnx", 0);
    const Result r = runWorker(j.args(model));
    EXPECT_EQ(r.exitCode, 3);
    const Lines lines = r.outTexts();
    // Two stage lines and one error. A line break passed on from the runtime's message could add a
    // further line, and the search for "\r\n" below covers what stays inside the last one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"stage splitting 1.00", "stage findingNotes 0.00"}));
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("error nuvra: cannot load the C11 model: ", 0), 0u) << last;
    const std::string tail = "does not have a graph.";
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
    EXPECT_EQ(last.find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(j.out));
    expectNoPartFiles(j);
}

// Ends as cancelled: code 4, last line "error cancelled", nothing left behind.
void expectCancelled(const Result& r, const Job& j) {
    EXPECT_EQ(r.exitCode, 4);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back().text, "error cancelled");
    EXPECT_FALSE(fs::exists(j.out));
    expectNoPartFiles(j);
}

// A part long enough that its transcription takes many model runs.
Job longJob() { return job({tone(57, 240.0, 44100, 0.5f)}, 44100); }

TEST(Cancellation, CancelFileThatExistsAtStart) {
    const Job j = longJob();
    std::ofstream(j.dir / "cancel") << "";
    Lines args = j.args(kKit / "c11");
    args.insert(args.end(), {"--cancel-file", (j.dir / "cancel").string()});
    const Result r = runWorker(args);
    expectCancelled(r, j);
    EXPECT_LT(r.out.back().seconds, 3.0);
}

TEST(Cancellation, CancelFileCreatedDuringAModelRun) {
    const Job j = longJob();
    const fs::path cancel = j.dir / "cancel";
    Lines args = j.args(kKit / "c11");
    args.insert(args.end(), {"--cancel-file", cancel.string()});
    // Negative means that the cancel file has not been created yet, so the callback acts once even
    // though it is called for further lines.
    double createdAt = -1.0;
    RunOptions options;
    options.onLine = [&](const Line& line, Running& running) {
        // The transcription starts with this line: the model runs next.
        if (createdAt < 0 && line.text == "stage findingNotes 0.00") {
            // The file is created first and the time read after it, on the clock that also stamps
            // the output lines. The two times can then be subtracted.
            std::ofstream(cancel) << "";
            createdAt = running.seconds();
        }
    };
    const Result r = runWorker(args, options);
    // Proves that the stage line was seen and the file created while the worker ran. Without it
    // the time difference below would mean nothing.
    ASSERT_GT(createdAt, 0.0);
    expectCancelled(r, j);
    // If the file appeared at 2.0 s, the last line must come before 3.5 s, far sooner than a four
    // minute input would otherwise need.
    EXPECT_LT(r.out.back().seconds - createdAt, 1.5);
}

TEST(Cancellation, ParentProcessThatHasEnded) {
    const pid_t child = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test process. The parent then waits for it, because an ended child that nobody has
    // waited for still holds its process number.
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);
    const Job j = longJob();
    Lines args = j.args(kKit / "c11");
    args.insert(args.end(), {"--parent-pid", std::to_string(child)});
    expectCancelled(runWorker(args), j);
}

TEST(Cancellation, ClosedStandardInputOnlyWithWatchStdin) {
    const Job j = longJob();
    RunOptions closed;
    closed.closeStdinAtStart = true;
    Lines args = j.args(kKit / "c11");
    args.push_back("--watch-stdin");
    const Result r = runWorker(args, closed);
    expectCancelled(r, j);
    EXPECT_LT(r.out.back().seconds, 3.0);

    // Without the option standard input is never read.
    const Job k = job({tone(57, 2.0, 44100, 0.5f)}, 44100);
    // Standard input is closed here too, but "--watch-stdin" is left out, so the job must run to
    // its normal end.
    const Result done = runWorker(k.args(kKit / "c11"), closed);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.out.back().text, "done");
}

// Another job's stem ".part" files in --stems-dir are not this job's to
// remove: single and Engine 1.0 jobs write no stems at all.
TEST(StemsDir, SingleAndEngine1JobsLeaveOtherPartFiles) {
    const char* const parts[] = {"vocals.wav.part", "music.wav.part", "bass.wav.part", "drums.wav.part"};
    // `mode` holds the options that differ between the rows. The two failing rows name a model
    // that does not exist, which ends with code 3, or with code 1 under "--engine1".
    struct Case { std::string what; Lines mode; bool cancel; int code; };
    const Case cases[] = {
        {"single, failed", {"--single", "--note-model", "no-such-model"}, false, 3},
        {"single, cancelled", {"--single", "--note-model", (kKit / "c11").string()}, true, 4},
        {"engine1, failed", {"--single", "--engine1", "--note-model", "no-such-model"}, false, 1},
        {"engine1, cancelled", {"--single", "--engine1", "--note-model", (kKit / "engine1").string()}, true, 4},
    };
    const Job j = job({tone(60, 2.0, 44100, 0.5f)}, 44100);
    const fs::path stems = j.dir / "stems";
    fs::create_directories(stems);
    for (const Case& c : cases) {
        // Written afresh for each case, so that a file removed or changed in one cannot affect the
        // result of the next.
        for (const char* name : parts) std::ofstream(stems / name) << "another job's";
        Lines args{"--in", j.in.string(), "--out", j.out.string(), "--stems-dir", stems.string()};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        if (c.cancel) {
            std::ofstream(j.dir / "cancel") << "";
            args.insert(args.end(), {"--cancel-file", (j.dir / "cancel").string()});
        }
        const Result r = runWorker(args);
        EXPECT_EQ(r.exitCode, c.code) << c.what << ": " << (r.out.empty() ? "" : r.out.back().text);
        for (const char* name : parts) {
            std::ifstream f(stems / name);
            std::string text;
            std::getline(f, text);
            // Covers removal as well as overwriting: a file that is gone cannot be read and leaves
            // the text empty.
            EXPECT_EQ(text, "another job's") << c.what << ": " << name;
        }
        EXPECT_FALSE(fs::exists(j.out)) << c.what;
        expectNoPartFiles(j);
        // The folder is shared by all the cases, so a cancel file left here would also stand in
        // the folder of the next one. Removing a file that is not there is no error.
        fs::remove(j.dir / "cancel");
    }
}

TEST(Commit, FailuresEndWithCodeOneAndLeaveNoPartFile) {
    const Job j = job({tone(60, 1.0, 44100, 0.5f)}, 44100);
    {   // The output folder does not exist: the ".part" file cannot be written.
        const fs::path out = j.dir / "missing" / "out.nvra";
        Lines args = j.args(kKit / "c11");
        // Element 3 is the value after "--out" in the list that Job::args builds.
        args[3] = out.string();
        const Result r = runWorker(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out.back().text, "error nuvra: cannot write " + out.string() + ".part");
    }
    {   // A folder that refuses new files even to root (sysfs) stands for a
        // read-only output folder, which root could still write.
        const fs::path out = "/sys/nuvra-e2e.nvra";
        // The probe tries to create a file next to the output. If /sys is not there or the probe
        // can be opened, the block is skipped and checks nothing.
        if (fs::is_directory("/sys") && !std::ofstream(out.string() + ".probe")) {
            Lines args = j.args(kKit / "c11");
            args[3] = out.string();
            const Result r = runWorker(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out.back().text, "error nuvra: cannot write " + out.string() + ".part");
            EXPECT_FALSE(fs::exists(out.string() + ".part"));
        }
    }
    {   // The output path is a folder with content: the rename fails.
        const fs::path out = j.dir / "taken";
        fs::create_directories(out / "inside");
        Lines args = j.args(kKit / "c11");
        args[3] = out.string();
        const Result r = runWorker(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out.back().text.rfind("error ", 0), 0u);
        // By the time the rename fails the temporary file has already been written, so the worker
        // has to remove it on this path too.
        EXPECT_FALSE(fs::exists(j.dir / "taken.part"));
        EXPECT_TRUE(fs::is_directory(out / "inside"));
    }
}

} // namespace
} // namespace nuvra::test

namespace nuvra::test {
namespace {

// The demo job: the kit's melody, decoded from the written maps, is the
// melody that was played.
TEST(SingleMode, DemoMelodyDecodesToThePlayedNotes) {
    const fs::path dir = scratch();
    const fs::path out = dir / "melody.nvra";
    const Result r = runWorker({"--single", "--in", (kKit / "demo" / "melody.wav").string(), "--note-model",
                                (kKit / "c11").string(), "--out", out.string()});
    ASSERT_EQ(r.exitCode, 0);
    const Analysis a = loadAnalysis(out);
    // Part 1 is the one that single mode fills.
    const std::vector<Note> found = c11Notes(a.parts[1].maps, 0.6, 0.5, 0.0);

    std::ifstream csv(kKit / "demo" / "melody.csv");
    std::string line;
    // The header has to be dropped: sscanf would match nothing in it, and a note of all zeros
    // would be added to the list.
    std::getline(csv, line);  // header
    std::vector<Note> played;
    while (std::getline(csv, line)) {
        Note n{};
        // The columns are start, end and pitch, so "0.50,0.90,60" is pitch 60 from 0.50 to 0.90.
        std::sscanf(line.c_str(), "%lf,%lf,%d", &n.start, &n.end, &n.pitch);
        played.push_back(n);
    }
    // Without this, a table that is missing or nearly empty could agree with an equally empty
    // result.
    ASSERT_GT(played.size(), 10u);
    // Fatal because notes are paired by position: one extra or missing note would shift all the
    // pairs after it.
    ASSERT_EQ(found.size(), played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(found[i].pitch, played[i].pitch) << i;
        // Only pitch and start are compared. The ends are read from the table but not checked.
        EXPECT_NEAR(found[i].start, played[i].start, 0.05) << i;
    }
}

} // namespace
} // namespace nuvra::test
