// The command line and the input step, by running the built worker.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/worker/e2e_support.h"

namespace nuvra::test {
namespace {

using Lines = std::vector<std::string>;

// Arguments are judged from left to right, and the first decisive one ends the run. With --version
// first, the unknown --bogus behind it is never reported and the code is 0; in the opposite order
// the fault wins with code 2. Each row compares the whole of standard output, so one extra line
// fails it.
TEST(WorkerCli, VersionAndOptionFaults) {
    struct Case { Lines args; Lines out; int code; };
    // The paths a, b and m are never created, so these messages can appear only if the options are
    // checked before the files are opened.
    const Case cases[] = {
        {{"--version"}, {"0.5.0"}, 0},
        {{"--version", "--bogus"}, {"0.5.0"}, 0},
        {{"--bogus", "--version"}, {"error unknown argument --bogus"}, 2},
        {{"--in"}, {"error missing value after --in"}, 2},
        {{"--in", "a", "--out", "b", "--note-model", "m"},
         {"error --in, --out, --stem-model (not with --single) and --note-model are required"}, 2},
        {{"--in", "a", "--out", "b", "--note-model", "m", "--single", "--threads", "-1"},
         {"error --threads must be >= 0"}, 2},
        {{"--parent-pid", "0"}, {"error --parent-pid must be > 0"}, 2},
        {{"--in", "a", "--out", "b", "--note-model", "m", "--single", "--engine1-provider", "npu"},
         {"error unsupported Engine 1.0 provider"}, 2},
    };
    for (const auto& c : cases) {
        const Result r = runWorker(c.args);
        EXPECT_EQ(r.outTexts(), c.out) << c.args[0];
        EXPECT_EQ(r.exitCode, c.code) << c.args[0];
        EXPECT_TRUE(r.err.empty());
    }
}

// The last row names the same unreadable file as the first but expects the engine's message and
// code 3: the check of the mode has to come before the input is read.
TEST(WorkerCli, UnreadableInputInSongAndSingleMode) {
    const auto dir = scratch();
    const auto bad = dir / "bad.wav";
    std::ofstream(bad) << "this is not audio";
    const auto out = dir / "out.nvra";
    struct Case { Lines args; std::string line; int code; };
    const Case cases[] = {
        {{"--in", bad.string(), "--out", out.string(), "--single", "--note-model", "m"},
         "error cannot read input: wav: " + bad.string() + ": not a RIFF/WAVE file", 2},
        {{"--in", (dir / "missing.wav").string(), "--out", out.string(), "--stem-model", "s", "--note-model", "m"},
         "error cannot read input: wav: " + (dir / "missing.wav").string() + ": cannot open", 2},
        {{"--in", bad.string(), "--out", out.string(), "--stem-model", "s", "--note-model", "m", "--engine1"},
         "error Engine 1.0 requires SINGLE", 3},
    };
    for (const auto& c : cases) {
        const Result r = runWorker(c.args);
        // Comparing with a list of one line also shows that no backend or stage line is printed
        // before the refusal.
        EXPECT_EQ(r.outTexts(), Lines{c.line});
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.nvra.part"));
    }
}

TEST(WorkerCli, WavWithoutChannelsIsUnreadable) {
    const auto dir = scratch();
    // A format chunk with zero channels is refused by the reader itself.
    const auto in = dir / "empty.wav";
    writeWav(in, 44100, {});
    const Result r = runWorker({"--in", in.string(), "--out", (dir / "o").string(), "--single", "--note-model", "m"});
    // The size must be settled before out[0] is read. The test then compares just the start of the
    // message, and leaves the reader's own wording open.
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].text.rfind("error cannot read input: ", 0), 0u) << r.out[0].text;
    EXPECT_EQ(r.exitCode, 2);
}

} // namespace
} // namespace nuvra::test

namespace nuvra::test {
namespace {

// The Engine 1.0 road's first lines, the input step, the observer's refusal
// of a Core ML cache; a job that gets past them commits (--engine1-provider
// has no say: the observer always runs on the CPU).
TEST(WorkerEngine1, LinesBeforeTheObserver) {
    const auto dir = scratch();
    const auto wav = dir / "part.wav";
    writeWav(wav, 48000, {tone(60, 0.5, 48000, 0.3f)});
    const auto bad = dir / "bad.wav";
    std::ofstream(bad) << "not audio";
    const auto out = dir / "out.nvra";
    // No --in here: every run below adds its own through with(), which works on a copy, so options
    // of one run do not leak into the next.
    const Lines base{"--single", "--engine1", "--out", out.string(), "--note-model", (kKit / "engine1").string()};
    auto with = [&](Lines more) {
        Lines args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case { Lines args; Lines out; int code; };
    // On this road an unreadable input ends with code 1, after the backend and splitting lines and
    // without the words "cannot read input"; the other roads end with code 2 and that prefix.
    const Case cases[] = {
        {with({"--in", wav.string(), "--coreml-cache", (dir / "cache").string()}),
         {"backend engine1-coreml-hybrid", "stage splitting 1.00", "stage findingNotes 0.000000",
          "error Core ML requires Apple silicon"}, 3},
        {with({"--in", bad.string()}),
         {"backend engine1-cpu", "stage splitting 1.00", "error wav: " + bad.string() + ": not a RIFF/WAVE file"}, 1},
    };
    for (const auto& c : cases) {
        const Result r = runWorker(c.args);
        EXPECT_EQ(r.outTexts(), c.out);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.nvra.part"));
    }
    for (const Lines& more : {Lines{"--in", wav.string()}, Lines{"--in", wav.string(), "--engine1-provider", "cpu"}}) {
        const Result r = runWorker(with(more));
        const Lines lines = r.outTexts();
        // Three lines are compared from the front and one from the back, so fewer than four would
        // overlap or run past the end.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
                  (Lines{"backend engine1-cpu", "stage splitting 1.00", "stage findingNotes 0.000000"}));
        EXPECT_EQ(lines.back(), "done");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.nvra.part"));
        // Both runs share one output path. Without the removal, the second could pass the
        // existence check on the first one's file.
        std::filesystem::remove(out);
    }
}

} // namespace
} // namespace nuvra::test
