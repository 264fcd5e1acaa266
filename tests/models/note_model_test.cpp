/*
 * Tests how operating.json is read, how a NoteModel is built from a model directory, and how
 * analyse() cuts audio into windows and joins their rows. The probe fixture returns values that
 * can be predicted: ramp() numbers the input samples, rowSample() tells which sample a row is
 * centred on, and a misplaced row then shows as a wrong number. Failing fixtures go through
 * modelError(), which turns an exception into text to compare. The two fixture classes load one
 * model per suite and share it, so a test must leave it usable. The last part runs the kit's own
 * model on synthetic tones.
 */
#include "models/note_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "common/errors.h"
#include "tests/common/silent_fifo.h"

namespace fs = std::filesystem;

namespace {

// Both roots are macros the build must define. The fixture directories are read in place; a test
// that needs to change a file works in a TempDir.
const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "note_model_fixtures";
const fs::path kKit = fs::path(NUVRA_KIT_DIR) / "notes";

// Runs f and returns the message of the nuvra::ModelError it throws ("" if none).
template <typename F>
std::string modelError(F&& f) {
    // Only ModelError is caught. Any other exception type passes through and fails the calling
    // test, so these checks pin the type as well as the text.
    try {
        f();
    } catch (nuvra::ModelError const& e) {
        return e.what();
    }
    return "";
}

// 1, 2, 3, ...: a posterior value then names the input sample it came from.
std::vector<float> ramp(std::size_t n) {
    // A float holds whole numbers exactly up to 16 777 216. The longest ramp here has 144 663
    // samples, so the tests can compare with == and need no tolerance.
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i + 1);
    return v;
}

// Input sample at the centre of output row f: row 15 of window i is sample 36 164 i.
std::size_t rowSample(std::size_t f) { return 36164 * (f / 142) + 256 * (f % 142); }

// A directory of its own for one test, emptied on entry and removed on exit. The name is part of
// the path, so two tests that may run at the same time need different names.
class TempDir {
public:
    explicit TempDir(std::string const& name)
        : path_(fs::path(NUVRA_BINARY_DIR) / "tmp" / ("note_model_" + name)) {
        // Clears what an aborted run may have left. Without this the "missing_file" case could
        // find an old operating.json.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path const& path() const { return path_; }
    // Returns the directory, not the file, because loadOperatingPoint() takes the directory.
    fs::path write(std::string const& text) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the caller reads the file. Binary mode keeps the \r\n of one case as written.
        std::ofstream(path_ / "operating.json", std::ios::binary) << text;
        return path_;
    }

private:
    fs::path path_;
};

// ---- operating point ----

struct GoodPoint {
    // Also names the case's TempDir, so it must be unique and valid as a directory name.
    const char* name;
    const char* json;
    nuvra::OperatingPoint want;
};

TEST(OperatingPoint, ReadsKeysWhereverTheyStand) {
    const GoodPoint cases[] = {
        {"plain", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 3, "energy_tolerance": 11})",
         {0.5f, 0.3f, 3, 11}},
        {"nested_and_truncated",
         R"({"model": {"onset_threshold": 0.7}, "frame_threshold": 0.4, "min_frames": 3.9, "energy_tolerance": -2.7})",
         {0.7f, 0.4f, 3, -2}},
        // The first "frame_threshold" is a string value; the number after the next ':' is taken.
        {"inside_string",
         R"({"label": "frame_threshold", "gain": 0.9, "frame_threshold": 0.4, "onset_threshold": 1e-1, "min_frames": 0, "energy_tolerance": 5})",
         {0.1f, 0.9f, 0, 5}},
        {"white_space_and_trailing_text", "\"onset_threshold\"  :\n\t 0.25xyz \"frame_threshold\":-.5,"
                                          "\"min_frames\":\r\n 0x10, \"energy_tolerance\":  -0.99}",
         {0.25f, -0.5f, 16, 0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir(c.name);
        const nuvra::OperatingPoint op = nuvra::loadOperatingPoint(dir.write(c.json));
        // Exact float comparison on purpose: the value read must be the same float as the literal
        // in the table.
        EXPECT_EQ(op.onsetThreshold, c.want.onsetThreshold);
        EXPECT_EQ(op.frameThreshold, c.want.frameThreshold);
        EXPECT_EQ(op.minFrames, c.want.minFrames);
        EXPECT_EQ(op.energyTolerance, c.want.energyTolerance);
    }
}

struct BadPoint {
    const char* name;
    const char* json; // nullptr: no file at all
    // Holds only the part after the path, since the path depends on the build directory. It is
    // unused when json is null, where the whole message is different.
    std::string tail; // message after "nuvra: " + path
};

// Three kinds of failure are kept apart: a key that is absent, a key with no colon after it, and a
// colon with no number after it. For the counts a fourth is added: "nan" does read as a number,
// and is refused as out of range.
TEST(OperatingPoint, ErrorsNameFileAndKey) {
    const BadPoint cases[] = {
        {"missing_file", nullptr, ""},
        {"empty", "{}", " has no \"onset_threshold\""},
        {"last_key_missing", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 3})",
         " has no \"energy_tolerance\""},
        // Keys are looked up in order: the first missing one is named.
        {"two_missing", R"({"frame_threshold": 0.3, "min_frames": 3})", " has no \"onset_threshold\""},
        {"no_colon", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 3, "energy_tolerance"})",
         ": bad \"energy_tolerance\""},
        {"quoted", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": "3", "energy_tolerance": 1})",
         ": \"min_frames\" is not a number"},
        {"true", R"({"onset_threshold": true, "frame_threshold": 0.3, "min_frames": 3, "energy_tolerance": 1})",
         ": \"onset_threshold\" is not a number"},
        {"null", R"({"onset_threshold": 0.5, "frame_threshold": null, "min_frames": 3, "energy_tolerance": 1})",
         ": \"frame_threshold\" is not a number"},
        {"nothing_after_colon", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 3, "energy_tolerance":)",
         ": \"energy_tolerance\" is not a number"},
        // A count that int32 cannot hold is refused instead of converted.
        {"huge_count", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 1e10, "energy_tolerance": 1})",
         ": \"min_frames\" is out of range"},
        {"nan_count", R"({"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 1, "energy_tolerance": nan})",
         ": \"energy_tolerance\" is out of range"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir(c.name);
        // With a null json the directory exists but stays empty, so the error comes from the file
        // and not from its directory.
        if (c.json) dir.write(c.json);
        const std::string path = (dir.path() / "operating.json").string();
        const std::string want = c.json ? "nuvra: " + path + c.tail : "nuvra: cannot read " + path;
        EXPECT_EQ(modelError([&] { nuvra::loadOperatingPoint(dir.path()); }), want);
    }
}

// Opening a pipe for reading can block until a writer comes, so a loader that simply opened the
// path could hang here. The same "cannot read" message is expected for a pipe and for a directory.
TEST(OperatingPoint, OnlyARegularFileIsRead) {
    TempDir dir("pipe");
    const std::string want = "nuvra: cannot read " + (dir.path() / "operating.json").string();
    {
        // The inner block ends the pipe's life before the directory of the same name is created
        // below.
        nuvra::test::SilentFifo fifo(dir.path() / "operating.json");
        EXPECT_EQ(modelError([&] { nuvra::loadOperatingPoint(dir.path()); }), want);
        EXPECT_FALSE(fifo.freedAReader());
    }
    fs::create_directory(dir.path() / "operating.json");
    EXPECT_EQ(modelError([&] { nuvra::loadOperatingPoint(dir.path()); }), want);
}

// The range check must apply to the value after the fraction is cut: 2147483647.9 becomes
// 2147483647 and -2147483648.5 becomes -2147483648, both of which int32 holds. A float could not
// carry these inputs, as it would round the first up to 2147483648.
TEST(OperatingPoint, LargestCountsStillFit) {
    TempDir dir("limits");
    const auto op = nuvra::loadOperatingPoint(dir.write(
        R"({"onset_threshold": 0, "frame_threshold": 0, "min_frames": 2147483647.9, "energy_tolerance": -2147483648.5})"));
    EXPECT_EQ(op.minFrames, 2147483647);
    // Written as a subtraction because 2147483648 does not fit in an int, so its negation would
    // have a wider type.
    EXPECT_EQ(op.energyTolerance, -2147483647 - 1);
}

// ---- construction ----

TEST(NoteModelConstruction, ErrorTable) {
    // The table fixes the order of the checks as well: operating point, presence of frontend.onnx,
    // presence of notes.onnx, then the shapes, the front end's first. A directory with several
    // faults shows which one is reported.
    const std::string loadPrefix = "nuvra: cannot load the note model: ";
    const std::string frontendShape = "nuvra: frontend.onnx must take float32 [1, 43844] and give one output";
    const std::string notesShape = "nuvra: notes.onnx must take float32 [1, 172, 264, 8]";
    const std::string notesNames = "nuvra: notes.onnx must have outputs \"note\" and \"onset\"";
    auto at = [](const char* dir, const char* file) { return (kFixtures / dir / file).string(); };
    struct Case {
        const char* dir;
        std::string want; // "" = constructs
    };
    const Case cases[] = {
        {"probe", ""},
        {"linked", ""},           // frontend.onnx is a symbolic link
        {"notes_exact", ""},      // exactly the two outputs
        {"frontend_frames", ""},  // output shapes are checked only when run
        {"notes_short_keys", ""},
        {"frontend_bytes", ""}, // element types are not checked here
        {"notes_bytes", ""},
        // The operating point comes first, even when the model files are missing too.
        {"does_not_exist", "nuvra: cannot read " + at("does_not_exist", "operating.json")},
        {"no_operating", "nuvra: cannot read " + at("no_operating", "operating.json")},
        {"no_frontend", "nuvra: missing model file " + at("no_frontend", "frontend.onnx")},
        {"no_notes", "nuvra: missing model file " + at("no_notes", "notes.onnx")},
        {"only_operating", "nuvra: missing model file " + at("only_operating", "frontend.onnx")},
        {"both_shapes_bad", frontendShape},
        {"frontend_is_dir", "nuvra: missing model file " + at("frontend_is_dir", "frontend.onnx")},
        {"frontend_short", frontendShape},
        {"frontend_dynamic", frontendShape},
        {"frontend_flat", frontendShape},
        {"frontend_two_inputs", frontendShape},
        {"frontend_two_outputs", frontendShape},
        {"frontend_sequence", frontendShape},
        {"notes_channels", notesShape},
        {"notes_dynamic", notesShape},
        {"notes_two_inputs", notesShape},
        {"notes_no_onset", notesNames},
        {"notes_no_note", notesNames},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(modelError([&] { nuvra::NoteModel(kFixtures / c.dir, 1); }), c.want);
    }
    // The second fixture pairs a front end of the wrong shape with a notes file that does not
    // load, and the load error is expected: both files are loaded before either shape is checked.
    for (const char* dir : {"corrupt_notes", "short_frontend_corrupt_notes"}) {
        SCOPED_TRACE(dir);
        const std::string corrupt = modelError([&] { nuvra::NoteModel(kFixtures / dir, 1); });
        // rfind with position 0 matches only at the start of the string. The text after the prefix
        // comes from the runtime, so it is only required to be there.
        EXPECT_EQ(corrupt.rfind(loadPrefix, 0), 0u) << corrupt;
        EXPECT_GT(corrupt.size(), loadPrefix.size());
    }
}

// Moves the model by construction, by assignment over a live model, and back into the emptied one,
// and checks after each step that the model or its operating point came along.
TEST(NoteModelConstruction, KeepsTheOperatingPointAndMoves) {
    nuvra::NoteModel a(kFixtures / "probe", 2);
    EXPECT_EQ(a.operatingPoint().onsetThreshold, 0.25f);
    EXPECT_EQ(a.operatingPoint().frameThreshold, 0.5f);
    EXPECT_EQ(a.operatingPoint().minFrames, 4);
    EXPECT_EQ(a.operatingPoint().energyTolerance, 7);

    nuvra::NoteModel b(std::move(a));
    const std::vector<float> x = ramp(1000);
    // 1000 / 36164 * 142 = 3.93, cut to 3 rows.
    EXPECT_EQ(b.analyse(x.data(), x.size(), {}, {}).frames, 3);

    TempDir dir("moved");
    fs::copy(kFixtures / "probe", dir.path(), fs::copy_options::recursive);
    // Replaces the copied operating.json. The 9 differs from the probe's 4, so the check after the
    // assignment shows that c took over b's operating point and did not keep its own.
    dir.write(R"({"onset_threshold": 0.75, "frame_threshold": 0.5, "min_frames": 9, "energy_tolerance": 7})");
    nuvra::NoteModel c(dir.path(), 0);
    c = std::move(b);
    EXPECT_EQ(c.operatingPoint().minFrames, 4);
    EXPECT_EQ(c.analyse(x.data(), x.size(), {}, {}).frames, 3);
    a = std::move(c); // a moved-from model may be assigned to
    EXPECT_EQ(a.operatingPoint().onsetThreshold, 0.25f);
}

// ---- analysis with the probe models ----

class ProbeModel : public ::testing::Test {
protected:
    // Loaded once for the suite. The tests can share it in any order because a call to analyse(),
    // even a cancelled one, must leave nothing behind that changes the next.
    static void SetUpTestSuite() { model = new nuvra::NoteModel(kFixtures / "probe", 1); }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }
    static nuvra::NoteModel* model;
};
nuvra::NoteModel* ProbeModel::model = nullptr;

// Each window supplies 142 rows, and the lengths sit around the seams: 36164 fills exactly one
// window's rows, 36420 needs one row from the second, and 4 * 36164 + 7 gives 568 = 4 * 142 rows,
// so its fifth window adds none.
TEST_F(ProbeModel, WindowsAdjoinRowByRow) {
    struct Case {
        std::size_t n;
        int frames;
    };
    // frames = trunc(n / 36164 * 142); windows = (n + 40003) / 36164.
    const Case cases[] = {{255, 1}, {36164, 142}, {36420, 143}, {100000, 392}, {4 * 36164 + 7, 568}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = ramp(c.n);
        const nuvra::Posteriors p = model->analyse(x.data(), x.size(), {}, {});
        ASSERT_EQ(p.frames, c.frames);
        ASSERT_EQ(p.note.size(), std::size_t(c.frames) * 88);
        ASSERT_EQ(p.onset.size(), std::size_t(c.frames) * 88);
        int wrongNote = 0;
        int wrongOnset = 0;
        for (std::size_t f = 0; f < std::size_t(c.frames); ++f) {
            // The probe's note output is the input at the row's centre, which the ramp makes the
            // sample index + 1. Row 141 is sample 36 096 and row 142 is sample 36 164, so the step
            // across a seam is 68 samples, not 256.
            const float want = float(rowSample(f) + 1);
            for (std::size_t k = 0; k < 88; ++k) {
                // Only the first mismatch of a case is reported; the counter keeps one shifted row
                // from producing thousands of failures.
                if (p.note[f * 88 + k] != want && wrongNote++ == 0)
                    ADD_FAILURE() << "note row " << f << " key " << k << ": " << p.note[f * 88 + k]
                                  << ", want " << want;
                if (p.onset[f * 88 + k] != float(k) && wrongOnset++ == 0)
                    ADD_FAILURE() << "onset row " << f << " key " << k << ": " << p.onset[f * 88 + k];
            }
        }
    }
}

TEST_F(ProbeModel, FeaturesAreTheFrontendOutputRowMajor) {
    std::vector<float> window = ramp(nuvra::kNoteWindowSamples);
    const std::vector<float> f = model->features(window.data());
    // 172 rows * 264 bins * 8 channels.
    ASSERT_EQ(f.size(), 363264u);
    for (int t : {0, 1, 15, 171})
        for (int b : {0, 1, 87, 263})
            for (int ch = 0; ch < 8; ++ch) {
                // The probe's front end marks all three axes: channel 0 carries the window sample
                // at 256 t, channel 1 the bin, the others their own number. Swapped axes would
                // therefore show. Here t counts from the window's start, without the 15 rows that
                // analyse() skips.
                const float want = ch == 0 ? float(256 * t + 1) : ch == 1 ? float(b) : float(ch);
                EXPECT_EQ(f[(std::size_t(t) * 264 + b) * 8 + ch], want) << t << " " << b << " " << ch;
            }
}

struct ProgressCase {
    std::size_t n;
    std::vector<float> reports;
    // One check per window, and none when there are no rows to compute.
    int cancelChecks;
};

// Progress after window i of w is (i + 1) / w. For 36164 samples w = 76167 / 36164 = 2, though the
// 142 rows all come from the first window; the second is still checked for cancellation and
// reported, so that progress ends at 1.
TEST_F(ProbeModel, ProgressPerWindowIncludingSkippedOnes) {
    const ProgressCase cases[] = {
        {0, {1.0f}, 0},
        {254, {1.0f}, 0},            // frames 0: nothing to do
        {255, {1.0f}, 1},            // one window
        {36164, {0.5f, 1.0f}, 2},    // the second window has no rows to keep
        {100000, {1.0f / 3.0f, 2.0f / 3.0f, 1.0f}, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x(c.n, 0.0f);
        std::vector<float> reports;
        int checks = 0;
        const auto p = model->analyse(
            x.data(), x.size(), [&](float v) { reports.push_back(v); },
            [&] {
                ++checks;
                return false;
            });
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(checks, c.cancelChecks);
        if (c.n < 255) {
            EXPECT_EQ(p.frames, 0);
            EXPECT_TRUE(p.note.empty());
            EXPECT_TRUE(p.onset.empty());
        }
    }
}

// A cancel callback that returns true has no effect when there are no rows: the result is empty,
// 1.0 is reported once and nothing is thrown. A null pointer is accepted with length 0.
TEST_F(ProbeModel, NothingToDoIgnoresCancellation) {
    const std::vector<float> x(254, 1.0f);
    std::vector<float> reports;
    const auto p = model->analyse(x.data(), x.size(), [&](float v) { reports.push_back(v); }, [] { return true; });
    EXPECT_EQ(p.frames, 0);
    EXPECT_EQ(reports, std::vector<float>{1.0f});
    EXPECT_EQ(model->analyse(nullptr, 0, {}, {}).frames, 0);
}

// The cancel check comes before a window and the report after it, so cancelling at check k leaves
// k - 1 reports. If nothing were thrown, the message would stay empty and the comparison below
// would fail.
TEST_F(ProbeModel, CancelledBeforeAWindow) {
    const std::vector<float> x = ramp(100000); // three windows
    for (int cancelAt : {1, 2, 3}) {
        SCOPED_TRACE(cancelAt);
        std::vector<float> reports;
        int checks = 0;
        std::string message;
        try {
            model->analyse(
                x.data(), x.size(), [&](float v) { reports.push_back(v); }, [&] { return ++checks == cancelAt; });
        } catch (nuvra::Cancelled const& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "nuvra: cancelled");
        EXPECT_EQ(checks, cancelAt);
        EXPECT_EQ(reports.size(), std::size_t(cancelAt - 1));
    }
    // Still usable afterwards.
    EXPECT_EQ(model->analyse(x.data(), x.size(), {}, {}).note[391 * 88], float(rowSample(391) + 1));
}

// ---- run failures ----

// Outputs that are not float32 would be read past their end, so they count as
// unexpected too.
TEST(NoteModelRun, UnexpectedOutputs) {
    const std::vector<float> x(1000, 0.0f);
    const std::vector<float> window(nuvra::kNoteWindowSamples, 0.0f);
    // These fixtures construct without error, as the error table shows, so the fault can only
    // appear at the first run. Both callers of the front end must notice it, and a wrong element
    // type gives the same message as a wrong shape.
    for (const char* dir : {"frontend_frames", "frontend_bytes"}) {
        SCOPED_TRACE(dir);
        nuvra::NoteModel model(kFixtures / dir, 1);
        EXPECT_EQ(modelError([&] { model.analyse(x.data(), x.size(), {}, {}); }),
                  "nuvra: frontend.onnx gave an unexpected output shape");
        EXPECT_EQ(modelError([&] { model.features(window.data()); }),
                  "nuvra: frontend.onnx gave an unexpected output shape");
    }
    for (const char* dir : {"notes_short_keys", "notes_bytes"}) {
        SCOPED_TRACE(dir);
        nuvra::NoteModel model(kFixtures / dir, 1);
        EXPECT_EQ(modelError([&] { model.analyse(x.data(), x.size(), {}, {}); }),
                  "nuvra: notes.onnx gave an unexpected output shape");
    }
}

// The fixtures fail to run when the window's sample 3840 (input sample 0 of
// the first window) is 2 or more.
TEST(NoteModelRun, FrontendFailureIsTheRuntimesOwn) {
    // A failing front end lets Ort::Exception through unchanged, while a failing notes model is
    // turned into a ModelError in the next test. Callers that catch only nuvra errors do not see
    // the first kind.
    nuvra::NoteModel model(kFixtures / "frontend_fails", 1);
    const std::vector<float> loud(1000, 5.0f);
    bool runtime = false;
    try {
        model.analyse(loud.data(), loud.size(), {}, {});
    } catch (nuvra::Error const&) {
        ADD_FAILURE() << "wrapped in a nuvra error";
    } catch (Ort::Exception const&) {
        runtime = true;
    }
    EXPECT_TRUE(runtime);
}

// The input level alone decides the failure: 5.0 trips the fixture's limit of 2 and 1.0 does not,
// so one model object can fail and then succeed.
TEST(NoteModelRun, NotesFailureIsAModelErrorAndTheModelStaysUsable) {
    nuvra::NoteModel model(kFixtures / "notes_fails", 1);
    const std::vector<float> loud(1000, 5.0f);
    const std::string prefix = "nuvra: note model run failed: ";
    const std::string message = modelError([&] { model.analyse(loud.data(), loud.size(), {}, {}); });
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), prefix.size());

    const std::vector<float> quiet(1000, 1.0f);
    const auto p = model.analyse(quiet.data(), quiet.size(), {}, {});
    ASSERT_EQ(p.frames, 3);
    // Row 2, the last of the three, is centred on sample 512, still inside the 1000 samples, so it
    // returns the constant input.
    EXPECT_EQ(p.note[2 * 88], 1.0f);
}

// ---- the kit's note model on a synthetic tone ----

constexpr double kRate = 22050.0;

// A harmonic tone (ten partials falling as 1/h) from `from` to `to` seconds.
std::vector<float> harmonicTone(int pitch, double from, double to, double seconds, double amplitude) {
    std::vector<float> x(std::size_t(seconds * kRate), 0.0f);
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    // The last condition stops the tone at the end of the buffer when `to` lies beyond `seconds`.
    for (std::size_t i = std::size_t(from * kRate); i < std::size_t(to * kRate) && i < x.size(); ++i) {
        // Time runs from sample 0, not from `from`, so the tone can begin in the middle of a
        // cycle.
        const double t = double(i) / kRate;
        double v = 0.0;
        // Partials at or above half the sample rate are left out, as they would fold back to false
        // frequencies. Pitch 100 (2637 Hz) keeps four of the ten, the fourth at 10 548 Hz.
        for (int h = 1; h <= 10; ++h)
            if (h * f0 < kRate / 2) v += std::sin(2.0 * std::numbers::pi * h * f0 * t) / h;
        // The sum of sin(hx) / h stays below 1.86 however many partials are kept, so halving it
        // keeps the signal within `amplitude`.
        x[i] = float(amplitude * v / 2.0);
    }
    return x;
}

// Rows are not evenly spaced in time across a seam, so time must come from rowSample() and not
// from a fixed step per row.
double rowSeconds(std::size_t f) { return double(rowSample(f)) / kRate; }

class KitModel : public ::testing::TestWithParam<int> {
protected:
    // Loading once per suite spares a reload of the model for each of the eight pitches.
    static void SetUpTestSuite() { model = new nuvra::NoteModel(kKit, 0); }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }
    static nuvra::NoteModel* model;
};
nuvra::NoteModel* KitModel::model = nullptr;

TEST_P(KitModel, ToneGivesItsKey) {
    const int pitch = GetParam();
    // Key 0 is MIDI pitch 21, so the pitches tested cover keys 3 to 79 of the 88.
    const int key = pitch - 21;
    // Sounds from 0.5 s to 2.5 s: across the first window boundary (1.64 s).
    const std::vector<float> x = harmonicTone(pitch, 0.5, 2.5, 3.5, 0.4);
    const nuvra::Posteriors p = model->analyse(x.data(), x.size(), {}, {});
    // 3.5 s are 77 175 samples, which gives 303 rows.
    ASSERT_EQ(p.frames, int(double(x.size()) / 36164.0 * 142.0));
    auto note = [&](std::size_t f, int k) { return p.note[f * 88 + std::size_t(k)]; };
    auto onset = [&](std::size_t f, int k) { return p.onset[f * 88 + std::size_t(k)]; };

    std::size_t start = 0;
    float onsetPeak = -1.0f;
    for (std::size_t f = 0; f < std::size_t(p.frames); ++f) {
        const double t = rowSeconds(f);
        // Leaves out 0.2 s at each end of the tone, where the model may still be rising or
        // falling.
        if (t > 0.7 && t < 2.3) { // sounding
            const float* row = &p.note[f * 88];
            EXPECT_EQ(std::max_element(row, row + 88) - row, key) << "frame " << f;
            EXPECT_GT(note(f, key), 0.9f) << "frame " << f;
            // Octaves share many partials with the tone and are the likeliest wrong keys. The two
            // guards keep the index on the keyboard: key 3 has no octave below, and key 79 none
            // above (79 + 12 = 91).
            if (key >= 12) {
                EXPECT_LT(note(f, key - 12), 0.1f) << "frame " << f;
            }
            if (key + 12 < 88) {
                EXPECT_LT(note(f, key + 12), 0.1f) << "frame " << f;
            }
            // A held note must not start again. The range includes the seam at 1.64 s, where a
            // badly joined window could look like a new onset.
            EXPECT_LT(onset(f, key), 0.1f) << "frame " << f;
        }
        if (t < 0.3 || t > 2.8) { // silent
            for (int k = 0; k < 88; ++k) {
                EXPECT_LT(note(f, k), 0.05f) << "frame " << f << " key " << k;
                EXPECT_LT(onset(f, k), 0.05f) << "frame " << f << " key " << k;
            }
        }
        // The search for the onset ends at 1.0 s, well after the start at 0.5 s. The comparison is
        // strict, so the earliest of equal peaks is kept, and the initial -1 lets the first row be
        // taken.
        if (t < 1.0 && onset(f, key) > onsetPeak) {
            onsetPeak = onset(f, key);
            start = f;
        }
    }
    EXPECT_GT(onsetPeak, 0.5f);
    // Rows are 256 / 22050 = 11.6 ms apart, so the tolerance is about four rows to either side.
    EXPECT_NEAR(rowSeconds(start), 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Pitches, KitModel, ::testing::Values(24, 45, 57, 60, 69, 76, 84, 100));

} // namespace
