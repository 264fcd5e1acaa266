// The built worker against hostile input and output paths: endless devices
// and pipes, bad samples, planted links, an output that names the input.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "models/c11_notes.h"
#include "pipeline/analysis_file.h"
#include "tests/common/endless_fifo.h"
#include "tests/worker/e2e_support.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Binary mode keeps each byte as stored, so two files can be compared exactly. A path that cannot
// be opened gives an empty string, not an error.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The two paths go in as plain strings, without any change. expectAsClean relies on this: it finds
// them again by comparing whole arguments.
Lines singleArgs(const fs::path& in, const fs::path& out) {
    return {"--single", "--in", in.string(), "--out", out.string(), "--note-model", (kKit / "c11").string()};
}

// Song mode is the absence of "--single", and it needs a stem model beside the note model.
Lines songArgs(const fs::path& in, const fs::path& out) {
    return {"--in", in.string(), "--out", out.string(), "--stem-model", (kKit / "stems.onnx").string(),
            "--note-model", (kKit / "c11").string()};
}

// A WAV header that claims the largest data chunk, for a stream that never ends.
std::string endlessWavHeader() {
    // Writes the lowest byte first, as WAV wants: 44100 is 0xAC44 and becomes 44 AC 00 00. The
    // braces build the string from a list of characters, so zero bytes stay in it, where a plain
    // literal would stop at the first one.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The format block is 16 bytes long and says PCM, 2 channels, 44100 Hz, 176400 bytes a second,
    // 4 bytes a frame and 16 bits a sample. The rate, frame size and sample size have to agree
    // with each other if one of them is changed.
    return "RIFF" + u32(0xFFFFFFFFu) + "WAVEfmt " + u32(16) + std::string{1, 0, 2, 0} + u32(44100) +
           u32(44100 * 4) + std::string{4, 0, 16, 0} + "data" + u32(0xFFFFFFFFu);
}

// The kit's demo melody with a few NaN and infinite samples spread over it,
// and the same melody clean beside it ("clean.wav"); `channels` copies each.
void writeSpoiltMelody(const fs::path& dir, std::size_t channels) {
    const qx::wav::Audio melody = qx::wav::read(kKit / "demo" / "melody.wav");
    // A copy of the first channel, so that the untouched samples are still there for "clean.wav".
    std::vector<float> bad = melody.channels[0];
    // NaN goes to samples 1000, 21011, 41022 and so on. The infinities below start at 3000 with an
    // odd step, so the index switches between even and odd: 3000 gets minus infinity, 33011 plus
    // infinity, 63022 minus again. Keep that step odd, or only one sign is tested.
    for (std::size_t i = 1000; i < bad.size(); i += 20011) bad[i] = std::nanf("");
    for (std::size_t i = 3000; i < bad.size(); i += 30011) bad[i] = (i & 1) ? HUGE_VALF : -HUGE_VALF;
    writeWav(dir / "in.wav", melody.sampleRate, std::vector<std::vector<float>>(channels, bad));
    // Rate, length and channel count match those of "in.wav", so the bad samples are the only
    // difference between the two analyses.
    writeWav(dir / "clean.wav", melody.sampleRate, std::vector<std::vector<float>>(channels, melody.channels[0]));
}

// What a setup hands back to runCases. The pointer makes it movable but not copyable, and it is
// null in the cases that need no endless stream.
struct Scene {
    Lines args;
    std::unique_ptr<EndlessFifo> feeder; // lives while the worker runs
};

// One row of a table. All three callbacks get the same folder, so the expected line and the final
// check can name paths that the setup created.
struct Case {
    // Also the name of the case's folder under the scratch root, so it must be unique within its
    // table and must not contain a slash.
    const char* name;
    std::function<Scene(const fs::path& dir)> setup;
    // The tables expect 0 for a finished job, 1 for a job that failed, 2 for an input or option
    // that is refused, and 4 for a cancelled one.
    int code;
    std::function<std::string(const fs::path& dir)> lastLine; // empty: not checked
    double within;                                             // seconds until the last line
    std::function<void(const fs::path& dir)> check;            // empty: nothing more
};

// Runs the rows in order, each in a folder of its own. A fatal assertion in this function returns
// from it and so skips the remaining rows, while one inside a row's check callback ends only that
// callback.
void runCases(const std::vector<Case>& cases) {
    const fs::path root = scratch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        fs::create_directories(dir);
        // The setup has to come before the worker starts: it writes the inputs, plants the links
        // and creates the cancel files. The result is kept in a local variable so that a feeder
        // outlives the run.
        Scene scene = c.setup(dir);
        RunOptions options;
        options.timeoutSeconds = c.within + 2.0; // an unbounded read grows fast: stop it soon
        const Result r = runWorker(scene.args, options);
        // Ends the stream once the worker has returned and before the folder is looked at. It does
        // nothing when there is no feeder.
        scene.feeder.reset();
        // These two are fatal because everything below reads the last output line, and back() on
        // an empty list is undefined.
        ASSERT_FALSE(r.timedOut);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.exitCode, c.code) << r.out.back().text;
        if (c.lastLine) {
            EXPECT_EQ(r.out.back().text, c.lastLine(dir));
        }
        EXPECT_LT(r.out.back().seconds, c.within);
        // No ".part" file is left behind (a folder there is not ours).
        const fs::file_status part = fs::symlink_status(dir / "out.nvra.part");
        // symlink_status looks at the name itself and does not follow a link. A planted link that
        // is still there therefore fails this check, whether or not its target exists.
        EXPECT_TRUE(!fs::exists(part) || fs::is_directory(part));
        if (c.check) c.check(dir);
    }
}

// The spoilt input's analysis against the clean one's (`args` with "in.wav"
// replaced): every rms finite and close, and the same notes in every part.
void expectAsClean(const fs::path& dir, Lines args) {
    // `args` is a copy, so the caller's list stays as it was. The output is renamed along with the
    // input; otherwise the clean run would overwrite the spoilt result it is to be compared with.
    for (auto& a : args) {
        if (a == (dir / "in.wav").string()) a = (dir / "clean.wav").string();
        if (a == (dir / "out.nvra").string()) a = (dir / "clean.nvra").string();
    }
    ASSERT_EQ(runWorker(args).exitCode, 0);
    const Analysis clean = loadAnalysis(dir / "clean.nvra"), spoilt = loadAnalysis(dir / "out.nvra");
    // Counted over all three parts, because two empty note lists would also agree with each other.
    // The minimum at the end rules that out.
    std::size_t notes = 0;
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(std::isfinite(spoilt.parts[p].rms));
        EXPECT_NEAR(spoilt.parts[p].rms, clean.parts[p].rms, 0.1);
        EXPECT_EQ(spoilt.parts[p].silent, clean.parts[p].silent);
        // Both sets of maps are decoded with the same settings, so a difference in the notes
        // points to the maps and not to the decoding.
        const std::vector<Note> want = c11Notes(clean.parts[p].maps, 0.6f, 0.5f, 0.0f);
        const std::vector<Note> got = c11Notes(spoilt.parts[p].maps, 0.6f, 0.5f, 0.0f);
        // Fatal, since the loop pairs the notes by index and would run past the end of the shorter
        // list.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pitch, want[i].pitch) << i;
            EXPECT_NEAR(got[i].start, want[i].start, 0.02) << i;
        }
        notes += got.size();
    }
    EXPECT_GE(notes, 15u); // the melody's 19 notes, less a few that the stems split
}

TEST(Hostile, Inputs) {
    // Returns a callback for the table. It captures by value because it is called long after this
    // lambda has returned. The prefix varies since the Engine 1.0 row expects the same reason
    // without "cannot read input: ".
    const auto notReadable = [](const char* prefix) {
        return [=](const fs::path&) { return std::string(prefix) + "wav: /dev/zero: not a RIFF/WAVE file"; };
    };
    const auto cancelled = [](const fs::path&) { return std::string("error cancelled"); };
    const std::vector<Case> cases = {
        {"dev zero, song mode",
         [](const fs::path& d) { return Scene{songArgs("/dev/zero", d / "out.nvra"), nullptr}; }, 2,
         notReadable("error cannot read input: "), 3.0, nullptr},
        {"dev zero, single mode",
         [](const fs::path& d) { return Scene{singleArgs("/dev/zero", d / "out.nvra"), nullptr}; }, 2,
         notReadable("error cannot read input: "), 3.0, nullptr},
        {"dev zero, Engine 1.0",
         [](const fs::path& d) {
             // Spelled out here because singleArgs always names the "c11" model and has no
             // "--engine1".
             return Scene{{"--single", "--engine1", "--in", "/dev/zero", "--out", (d / "out.nvra").string(),
                           "--note-model", (kKit / "engine1").string()},
                          nullptr};
         },
         1, notReadable("error "), 3.0, nullptr},
        // A WAV header, then samples without end: cancellation still ends it.
        {"endless FIFO and a cancel file",
         [](const fs::path& d) {
             // Opening the stream is enough to create the file, which stays empty: its existence
             // is the signal. It is there before the worker starts, so the job has to notice it
             // although the input has no end.
             std::ofstream(d / "cancel") << "";
             Scene s{songArgs(d / "in.wav", d / "out.nvra"),
                     std::make_unique<EndlessFifo>(d / "in.wav", endlessWavHeader(), '\0')};
             s.args.insert(s.args.end(), {"--cancel-file", (d / "cancel").string()});
             return s;
         },
         4, cancelled, 3.0, [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "out.nvra")); }},
        // Nobody ever opens the FIFO for writing: the open waits until cancelled.
        {"FIFO without a writer and a cancel file",
         [](const fs::path& d) {
             ::mkfifo((d / "in.wav").c_str(), 0600);
             std::ofstream(d / "cancel") << "";
             Lines args = singleArgs(d / "in.wav", d / "out.nvra");
             args.insert(args.end(), {"--cancel-file", (d / "cancel").string()});
             return Scene{args, nullptr};
         },
         4, cancelled, 3.0, nullptr},
        {"NaN and infinite samples, single mode",
         [](const fs::path& d) {
             writeSpoiltMelody(d, 1);
             return Scene{singleArgs(d / "in.wav", d / "out.nvra"), nullptr};
         },
         0, nullptr, 60.0,
         [](const fs::path& d) { expectAsClean(d, singleArgs(d / "in.wav", d / "out.nvra")); }},
        {"NaN and infinite samples, song mode",
         [](const fs::path& d) {
             // Two identical channels here, where the single mode rows write one. Both carry the
             // bad samples at the same positions, so no channel can make up for the other.
             writeSpoiltMelody(d, 2);
             return Scene{songArgs(d / "in.wav", d / "out.nvra"), nullptr};
         },
         0, nullptr, 60.0, [](const fs::path& d) { expectAsClean(d, songArgs(d / "in.wav", d / "out.nvra")); }},
        // Engine 1.0 prepares its own 16-bit audio, which refuses bad samples.
        {"NaN and infinite samples, Engine 1.0",
         [](const fs::path& d) {
             writeSpoiltMelody(d, 1);
             return Scene{{"--single", "--engine1", "--in", (d / "in.wav").string(), "--out",
                           (d / "out.nvra").string(), "--note-model", (kKit / "engine1").string()},
                          nullptr};
         },
         1, [](const fs::path&) { return std::string("error nonfinite audio"); }, 10.0,
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "out.nvra")); }},
    };
    runCases(cases);
}

// A copy of a model folder of the kit, each file a link to the kit's, with
// `file` a FIFO that nobody writes to, or missing.
fs::path modelCopy(const fs::path& dir, const fs::path& model, const std::string& file, bool fifo) {
    // Each link stores the path as the directory listing gives it. A relative `model` would then
    // be looked up from inside `dir`, so the folder passed in must be absolute.
    fs::create_directories(dir);
    for (const fs::directory_entry& e : fs::directory_iterator(model))
        if (e.path().filename() != file) fs::create_symlink(e.path(), dir / e.path().filename());
    // The loop has left this name free, which mkfifo needs. Without the FIFO the name simply stays
    // missing.
    if (fifo) ::mkfifo((dir / file).c_str(), 0600);
    return dir;
}

// A pipe in place of a model file is refused at once, as a missing file is.
TEST(Hostile, ModelFileThatIsAPipe) {
    const fs::path melody = kKit / "demo" / "melody.wav";
    // These lambdas hold their own copy of the melody path. The input is a good file, so a failure
    // can be put down to the model folder.
    const auto engine1 = [=](const fs::path& models, const fs::path& out) {
        return Lines{"--single", "--engine1", "--in", melody.string(), "--out", out.string(), "--note-model",
                     models.string()};
    };
    const auto notes = [=](const fs::path& models, const fs::path& out) {
        return Lines{"--single", "--in", melody.string(), "--out", out.string(), "--note-model", models.string()};
    };
    struct ModelCase {
        const char* name;
        const char* kitFolder;  // the folder copied; empty: the stem model itself
        const char* file;
        std::function<Lines(const fs::path& models, const fs::path& out)> args;
        int code;
    };
    // Rows for Engine 1.0 expect code 1 and the others code 3, the same split that the tests for
    // missing models use.
    const ModelCase cases[] = {
        {"forest", "engine1", "frozen-cls.tree", engine1, 1},
        {"selector table", "engine1", "selectors.bin", engine1, 1},
        {"acoustic model", "engine1", "raw.onnx", engine1, 1},
        {"head model", "engine1", "literal-0.onnx", engine1, 1},
        {"bank head", "engine1", "shuffle-0.onnx", engine1, 1},
        {"interval model", "engine1", "interval-full-0.onnx", engine1, 1},
        {"operating point", "notes", "operating.json", notes, 3},
        {"note model", "notes", "frontend.onnx", notes, 3},
        {"stem model", "", "stems.onnx",
         [=](const fs::path& models, const fs::path& out) {
             // Only the stem model comes from the prepared folder. The note model is the kit's
             // own, so the stem model is the one thing wrong with this job.
             return Lines{"--in", melody.string(), "--out", out.string(), "--stem-model",
                          (models / "stems.onnx").string(), "--note-model", (kKit / "c11").string()};
         },
         3},
    };
    const fs::path root = scratch();
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Indexed by `fifo`: element 1 is the pipe's last line, element 0 the missing file's. An
        // element stays empty when its run stops at a failed assertion.
        std::string lines[2];
        // One case's failed assertion ends that case alone.
        const auto run = [&](bool fifo) {
            const fs::path dir = root / c.name / (fifo ? "fifo" : "missing");
            fs::create_directories(dir);
            // The same path both times, so that the messages compare whole.
            const fs::path models = root / c.name / "models";
            // Needed because both runs use this path, and creating a link over an existing name
            // throws. Removing the folder deletes the links, not the kit's files they point to.
            fs::remove_all(models);
            if (*c.kitFolder) {
                modelCopy(models, kKit / c.kitFolder, c.file, fifo);
            } else {
                fs::create_directories(models);
                if (fifo) ::mkfifo((models / c.file).c_str(), 0600);
            }
            RunOptions options;
            // Opening a pipe for reading waits until somebody writes to it. With this limit a
            // worker that does so shows up as timed out and does not hang the test.
            options.timeoutSeconds = 20.0;
            const Result r = runWorker(c.args(models, dir / "out.nvra"), options);
            ASSERT_FALSE(r.timedOut) << (fifo ? "the pipe" : "the missing file");
            ASSERT_FALSE(r.out.empty());
            EXPECT_EQ(r.exitCode, c.code) << r.out.back().text;
            EXPECT_FALSE(fs::exists(dir / "out.nvra"));
            lines[fifo] = r.out.back().text;
        };
        run(true);
        run(false);
        // The prefix is checked as well because equality alone would also hold for two empty
        // strings or two lines saying "done".
        EXPECT_EQ(lines[1].rfind("error ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[1], lines[0]);  // the pipe's line, the missing file's
    }
}

TEST(Hostile, Outputs) {
    const auto done = [](const fs::path&) { return std::string("done"); };
    const auto sameFile = [](const fs::path&) { return std::string("error --out must not be the input file"); };
    // The input, and a file that a planted link points to: neither may change.
    const auto plant = [](const fs::path& d, std::size_t channels) {
        writeWav(d / "in.wav", 44100, std::vector<std::vector<float>>(channels, tone(60, 1.5, 44100, 0.4f)));
        std::ofstream(d / "victim") << "precious";
        // Taken before the worker starts, as the reference that `untouched` compares the input
        // with.
        fs::copy_file(d / "in.wav", d / "in.copy");
    };
    const auto untouched = [](const fs::path& d) {
        // Compared whole, reported short: the files are binary.
        EXPECT_TRUE(contents(d / "victim") == "precious") << "the link's target was written";
        EXPECT_TRUE(contents(d / "in.wav") == contents(d / "in.copy")) << "the input was written";
    };
    // The input is a parameter because one row names a file inside the stems folder as its input.
    const auto songWithStems = [](const fs::path& d, const fs::path& in) {
        Lines args = songArgs(in, d / "out.nvra");
        args.insert(args.end(), {"--stems-dir", (d / "stems").string()});
        return args;
    };
    const std::vector<Case> cases = {
        {"link at the temporary name",
         [=](const fs::path& d) {
             plant(d, 1);
             // Writing through this link would change "victim". The job must still succeed and
             // leave a readable analysis.
             fs::create_symlink(d / "victim", d / "out.nvra.part");
             return Scene{singleArgs(d / "in.wav", d / "out.nvra"), nullptr};
         },
         0, done, 60.0,
         [=](const fs::path& d) {
             untouched(d);
             // The "c11" kit gives model 1, so this also shows that the file was really written by
             // this job.
             EXPECT_EQ(loadAnalysis(d / "out.nvra").model, 1);
         }},
        {"folder at the temporary name",
         [=](const fs::path& d) {
             plant(d, 1);
             fs::create_directory(d / "out.nvra.part");
             return Scene{singleArgs(d / "in.wav", d / "out.nvra"), nullptr};
         },
         1, [](const fs::path& d) { return "error nuvra: cannot write " + (d / "out.nvra.part").string(); }, 60.0,
         [=](const fs::path& d) {
             untouched(d);
             EXPECT_TRUE(fs::is_directory(d / "out.nvra.part"));
             EXPECT_FALSE(fs::exists(d / "out.nvra"));
         }},
        {"output is the input",
         [=](const fs::path& d) {
             plant(d, 1);
             return Scene{singleArgs(d / "in.wav", d / "in.wav"), nullptr};
         },
         2, sameFile, 3.0,
         [=](const fs::path& d) {
             untouched(d);
             // The temporary name follows the output's name, which is "in.wav" here. runCases
             // looks only for "out.nvra.part" and would miss it.
             EXPECT_FALSE(fs::exists(d / "in.wav.part"));
         }},
        {"output links to the input",
         [=](const fs::path& d) {
             plant(d, 1);
             // The two paths differ as text but lead to the same file, so comparing strings would
             // not be enough to refuse this job.
             fs::create_symlink(d / "in.wav", d / "out.nvra");
             return Scene{singleArgs(d / "in.wav", d / "out.nvra"), nullptr};
         },
         2, sameFile, 3.0,
         [=](const fs::path& d) {
             untouched(d);
             EXPECT_TRUE(fs::is_symlink(d / "out.nvra"));
         }},
        {"too many threads",
         [=](const fs::path& d) {
             plant(d, 1);
             Lines args = singleArgs(d / "in.wav", d / "out.nvra");
             // One above the highest value allowed, so this pins the limit exactly.
             args.insert(args.end(), {"--threads", "1025"});
             return Scene{args, nullptr};
         },
         2, [](const fs::path&) { return std::string("error --threads must be <= 1024"); }, 3.0,
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "out.nvra")); }},
        {"link at a stem's temporary name",
         [=](const fs::path& d) {
             plant(d, 2);
             fs::create_directories(d / "stems");
             fs::create_symlink(d / "victim", d / "stems" / "music.wav.part");
             return Scene{songWithStems(d, d / "in.wav"), nullptr};
         },
         0, done, 60.0,
         [=](const fs::path& d) {
             untouched(d);
             // symlink_status again, so that a link does not pass for a regular file. If the
             // planted link had merely been renamed to the final name, this would catch it.
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "stems" / "music.wav")));
             EXPECT_EQ(qx::wav::read(d / "stems" / "music.wav").channels.size(), 2u);
             EXPECT_FALSE(fs::exists(fs::symlink_status(d / "stems" / "music.wav.part")));
         }},
        {"input is a stem file",
         [=](const fs::path& d) {
             plant(d, 2);
             fs::create_directories(d / "stems");
             // A hard link makes "in.wav" and "bass.wav" one file with two names. Writing into the
             // stem in place would therefore show up in "in.wav", which `untouched` compares.
             fs::create_hard_link(d / "in.wav", d / "stems" / "bass.wav");
             return Scene{songWithStems(d, d / "stems" / "bass.wav"), nullptr};
         },
         2, [](const fs::path&) { return std::string("error a stem file in --stems-dir must not be the input file"); },
         3.0,
         [=](const fs::path& d) {
             untouched(d);
             // None of the job's stems may be started, not only the one that clashes: the refusal
             // comes first.
             EXPECT_FALSE(fs::exists(d / "stems" / "vocals.wav"));
         }},
    };
    runCases(cases);
}

} // namespace
} // namespace nuvra::test
