/*
 * Runs the C11 model on synthetic audio and compares its maps, one value per frame and key, with
 * results worked out by hand. Fixture models with known outputs expose the windowing: runProbe
 * builds a model, runModel gathers its maps and progress reports, cell reads single values, and
 * faded and sigmoid rebuild the expected arithmetic. Other tests cover construction and run
 * errors, environment settings, cancelling and moves. The last group uses a synthesised melody:
 * melodyMaps runs the kit's model once and those tests share the cached result.
 */
#include "models/c11_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/c11_decode.h"
#include "models/c11_front.h"

namespace fs = std::filesystem;
using nuvra::C11Device;
using nuvra::C11Maps;
using nuvra::C11Model;

namespace {

const fs::path kFixtures = fs::path(NUVRA_FIXTURE_ROOT) / "c11_model_fixtures";
constexpr float kFloor = -1.8441361f; // the front end's value for a silent band

// The fewest samples that make W windows, whose last one holds 172 frames;
// extra samples (up to 132 351) lengthen the last window.
std::size_t samplesForWindows(int windows, std::size_t extra = 0) {
    // Windows start 517 frames apart, and 517 * 256 samples per frame gives 132352. Two windows
    // therefore need 44049 + 132352 = 176401 samples, one more than the 176400 that still fit in
    // one window. The count must be at least 1, because the subtraction is converted to an
    // unsigned type.
    return 44049 + std::size_t(windows - 1) * 132352 + extra;
}

struct Outcome {
    C11Maps maps;
    std::vector<float> reports;
};

Outcome runModel(C11Model& model, const std::vector<std::int16_t>& pcm) {
    Outcome run;
    // The callback appends to reports while analyse is still running, so they stay in the order
    // they were made. The empty last argument means no cancel test. An exception from analyse
    // passes straight to the caller, and the partial reports are lost.
    run.maps = model.analyse(pcm.data(), pcm.size(), [&](float p) { run.reports.push_back(p); }, {});
    return run;
}

// Feeds n zero samples to a newly built model, so differences in the probe's offset map come from
// slot, frame and fade and not from the audio.
Outcome runProbe(const std::string& dir, int batch, std::size_t n) {
    C11Model model(kFixtures / dir, 1, C11Device::cpu, batch);
    return runModel(model, std::vector<std::int16_t>(n, 0));
}

// Maps are stored frame by frame with kKeys values in a row, so frame 2, key 5 is at 2 * 88 + 5 =
// 181. The index is not checked; callers must keep both numbers in range.
float cell(const std::vector<float>& map, int frame, int key) { return map[std::size_t(frame) * nuvra::kKeys + key]; }

// Stays in float throughout, because some tests compare the result for exact equality; a double
// here would round differently.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// The probe's held logit at window frame j, in single precision as the model computes it.
float heldLogit(int j) { return float(j) * 0.01f - 3.45f; }

// A map value fed by (weight, value) pairs of successive windows, summed and
// divided in double as the model does.
float faded(std::initializer_list<std::pair<double, double>> parts) {
    // Dividing by the summed weights matters because the two fades add up to 174/173, not 1. With
    // one pair the value comes back unchanged up to rounding.
    double sum = 0.0, weights = 0.0;
    for (const auto& [weight, value] : parts) {
        weights += weight;
        sum += weight * value;
    }
    return float(sum / weights);
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once the variable is changed. An empty optional records that the variable was
        // unset, which differs from being set to an empty string.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // Runs when a test leaves early through a failed ASSERT or an exception too, so a changed
    // setting does not leak into later tests in the same process.
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A null value removes the variable, which lets one table of cases cover both unset and empty.
    void set(const char* value) {
        if (value) setenv(name_, value, 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

// The probe gives offset = 1000 * slot + frame, so the map shows which batch
// slot and window frame fed each global frame, and how they were weighted.
TEST(C11ModelWindows, TwoWindowsCrossFadeOverTheirSharedFrames) {
    // One sample past a full window forces a second window, though the map still has (176401 +
    // 127) / 256 + 1 = 690 frames. The windows then share frames 517 to 689, which is 173 frames.
    const Outcome run = runProbe("probe", 4, 176401);
    ASSERT_EQ(run.maps.frames, 690);
    EXPECT_EQ(run.maps.samples, 176401);
    // Both windows fit in one batch of 4, so there is a single run and a single report.
    EXPECT_EQ(run.reports, std::vector<float>({1.0f}));
    // Frame 517 is window 1's first frame (weight 1/173); window 0 keeps
    // weight 1 there. Frame 600: 90/173 against 84/173.
    const struct { int frame; float offset; } cases[] = {
        {0, 0.0f},
        {516, 516.0f},
        {517, faded({{1.0, 517.0}, {1.0 / 173.0, 1000.0}})},
        {600, faded({{90.0 / 173.0, 600.0}, {84.0 / 173.0, 1083.0}})},
        {689, faded({{1.0 / 173.0, 689.0}, {1.0, 1172.0}})},
    };
    // The first and last keys are both read, which would show a row that is shifted or cut short.
    // At frame 600 the expected offset is (90 * 600 + 84 * 1083) / 174, about 833.17.
    for (const auto& c : cases) {
        for (int key : {0, 87}) EXPECT_EQ(cell(run.maps.offset, c.frame, key), c.offset) << c.frame;
    }
    // The sigmoid maps average the sigmoids, not the logits.
    const float held600 = faded({{90.0 / 173.0, sigmoid(heldLogit(600))}, {84.0 / 173.0, sigmoid(heldLogit(83))}});
    EXPECT_EQ(cell(run.maps.held, 600, 5), held600);
    // The probe's end logit is -1 in slot 0 and 0 in slot 1. Averaging the sigmoids gives (90 *
    // 0.2689 + 84 * 0.5) / 174, about 0.3805; a sigmoid of the averaged logits would give about
    // 0.3735, so the two orders can be told apart.
    const float end600 = faded({{90.0 / 173.0, sigmoid(-1.0f)}, {84.0 / 173.0, sigmoid(0.0f)}});
    EXPECT_EQ(cell(run.maps.end, 600, 5), end600);
    // Silence: every window sees the floor, and the fade keeps it.
    for (int f : {0, 517, 600, 689}) {
        EXPECT_NEAR(cell(run.maps.attackLogit, f, 40), kFloor, 1e-6);
        EXPECT_NEAR(cell(run.maps.attack, f, 40), sigmoid(kFloor), 1e-6);
    }
    for (const auto* map : {&run.maps.attack, &run.maps.held, &run.maps.end, &run.maps.offset, &run.maps.attackLogit})
        EXPECT_EQ(map->size(), 690u * 88u);
    EXPECT_EQ(run.maps.evidence, nullptr);
}

TEST(C11ModelWindows, OneFullWindowIsTakenAsItIs) {
    // The longest input that still makes one window. It has as many frames as the two-window case,
    // so the offsets tell them apart: frame 689 must read exactly 689, with no share from a slot
    // 1.
    const Outcome run = runProbe("probe", 4, 176400);
    ASSERT_EQ(run.maps.frames, 690);
    for (int f : {0, 300, 517, 689}) EXPECT_EQ(cell(run.maps.offset, f, 3), float(f));
    // The sigmoid is taken in single precision, then widened.
    for (int f = 0; f < 690; ++f) ASSERT_EQ(cell(run.maps.held, f, 3), sigmoid(heldLogit(f))) << f;
}

TEST(C11ModelWindows, BatchesFillSlotsInWindowOrder) {
    // 9 windows in batches of 4: runs of 4, 4 and 1 windows.
    const Outcome run = runProbe("probe", 4, samplesForWindows(9));
    // Window 8 starts at frame 517 * 8 = 4136 and adds 173 frames, which gives 4309.
    ASSERT_EQ(run.maps.frames, 4309);
    // A report follows each run and counts runs, not windows: the last run holds one window yet
    // still moves progress by a third.
    EXPECT_EQ(run.reports, std::vector<float>({1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));
    // Frames 173 to 516 of a window lie outside both overlaps, so frame 300 carries no fade.
    // Window 8 is left out because its frames end at 172. Window 5, for example, is slot 1 of the
    // second run and must read 1300.
    for (int w = 0; w < 8; ++w) // frame 300 of each window is its own
        EXPECT_EQ(cell(run.maps.offset, 517 * w + 300, 10), float(1000 * (w % 4) + 300)) << w;
    // The last map frame: window 7 (slot 3) at its frame 689, weight 1/173,
    // and window 8, slot 0 of the third run, at its frame 172, weight 1.
    EXPECT_NEAR(cell(run.maps.offset, 4308, 10), (3689.0 + 172.0 * 173) / 174, 1e-3);
}

TEST(C11ModelWindows, FixedBatchPadsTheLastRun) {
    // The fixed-batch model only accepts [4, ...]: a run with one real
    // window passes only when three zero slots fill it.
    const Outcome run = runProbe("probe_fixed4", 2, samplesForWindows(5, 100000));
    // Two reports for five windows show that the model's own batch size of 4 replaces the
    // requested 2, which would have needed three runs.
    EXPECT_EQ(run.reports, std::vector<float>({0.5f, 1.0f}));
    // Window 3 must sit in slot 3 of the first run; batches of 2 would have put it in slot 1 and
    // read 1300.
    EXPECT_EQ(cell(run.maps.offset, 517 * 3 + 300, 0), 3300.0f);
    // Window 4 opens the second run in slot 0. The 100000 extra samples make this window long
    // enough to have a frame 300.
    EXPECT_EQ(cell(run.maps.offset, 517 * 4 + 300, 0), 300.0f);
}

TEST(C11ModelWindows, BatchArgumentIsClamped) {
    // Zero and negative sizes act as 1, so two windows take two runs. A size of 40 acts as 16, so
    // 17 windows also take two runs.
    const struct { int batch; int windows; std::size_t runs; } cases[] = {
        {0, 2, 2}, {-3, 2, 2}, {1, 2, 2}, {2, 2, 1}, {40, 17, 2},
    };
    for (const auto& c : cases) {
        const Outcome run = runProbe("probe", c.batch, samplesForWindows(c.windows, 100000));
        EXPECT_EQ(run.reports.size(), c.runs) << c.batch;
        EXPECT_EQ(run.reports.back(), 1.0f);
        if (c.windows == 17) { // window 16 opens the second run of 16
            // Without the upper limit this window would sit in slot 16 and read 16300.
            EXPECT_EQ(cell(run.maps.offset, 517 * 16 + 300, 0), 300.0f);
        }
    }
}

TEST(C11ModelWindows, OutputsAreTakenByName) {
    const std::size_t n = samplesForWindows(2) + 5000;
    const Outcome a = runProbe("probe", 4, n);
    // The reordered fixture must give the same maps as the probe. The probe's outputs differ from
    // one another, so taking them by position would swap maps and break the exact comparisons.
    const Outcome b = runProbe("reordered", 4, n);
    EXPECT_EQ(a.maps.offset, b.maps.offset);
    EXPECT_EQ(a.maps.held, b.maps.held);
    EXPECT_EQ(a.maps.end, b.maps.end);
    EXPECT_EQ(a.maps.attackLogit, b.maps.attackLogit);
}

// A click at sample 256 f lights the 512-point band of frame f only (its
// neighbours see it at a zero of their window), wherever f falls among the
// windows: the window starts and frame offsets line up with the audio.
TEST(C11ModelWindows, WindowFramesLineUpWithTheAudio) {
    const std::size_t n = 400000; // three windows, the last one short
    // Frames 600 and 1100 fall in the overlaps 517 to 689 and 1034 to 1206, where two windows must
    // agree on the position. Frame 1560 is as late as the check allows, since its neighbour at +2
    // is the last frame, 1562.
    const int clicks[] = {100, 600, 900, 1100, 1500, 1560};
    std::vector<std::int16_t> pcm(n, 0);
    for (int f : clicks) pcm[std::size_t(f) * 256] = 16000;
    C11Model model(kFixtures / "probe", 1, C11Device::cpu, 2);
    const C11Maps maps = model.analyse(pcm.data(), n, {}, {});
    ASSERT_EQ(maps.frames, 1563);
    for (int f : clicks) {
        EXPECT_GT(cell(maps.attackLogit, f, 60), kFloor + 1.0f) << f;
        // The neighbours must stay at the floor, so a shift of even one frame in either direction
        // fails. In an overlap, a misplaced second window would also light a neighbouring frame.
        for (int d : {-2, -1, 1, 2}) EXPECT_NEAR(cell(maps.attackLogit, f + d, 60), kFloor, 1e-5) << f << " " << d;
    }
}

TEST(C11ModelErrors, ConstructionMessages) {
    const std::string missing = "nuvra: missing model file ";
    // The rows fix the order of the checks as well as the texts. A missing file is reported before
    // an unavailable device, a wrong output count before a wrong input shape, and a wrong input
    // shape before a wrong output name. Reordering the constructor's checks would change which
    // message a doubly wrong model gives.
    const struct { const char* dir; C11Device device; std::string message; bool prefix; } cases[] = {
        {"empty", C11Device::cpu, missing + (kFixtures / "empty" / "c11.onnx").string(), false},
        {"dir_named_model", C11Device::cpu, missing + (kFixtures / "dir_named_model" / "c11.onnx").string(), false},
        {"dangling", C11Device::cpu, missing + (kFixtures / "dangling" / "c11.onnx").string(), false},
        {"empty", C11Device::webgpu, missing + (kFixtures / "empty" / "c11.onnx").string(), false},
        {"empty", C11Device::coreml, missing + (kFixtures / "empty" / "c11.onnx").string(), false},
        {"probe", C11Device::webgpu, "nuvra: WebGPU needs ONNX Runtime 1.23+ on Windows", false},
        {"probe", C11Device::coreml, "nuvra: the Core ML execution provider is not available", false},
        {"garbage", C11Device::cpu, "nuvra: cannot load the C11 model: ", true},
        {"two_inputs", C11Device::cpu, "nuvra: c11.onnx must take one input and give four outputs", false},
        {"three_outputs", C11Device::cpu, "nuvra: c11.onnx must take one input and give four outputs", false},
        {"five_outputs", C11Device::cpu, "nuvra: c11.onnx must take one input and give four outputs", false},
        {"bad_bins", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
        {"three_dims", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
        {"five_dims", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
        {"bad_channels", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
        // A sequence input has no tensor shape to compare.
        {"sequence_input", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
        {"bad_name", C11Device::cpu, "nuvra: c11.onnx has an unexpected output held", false},
        {"three_outputs_bad_channels", C11Device::cpu, "nuvra: c11.onnx must take one input and give four outputs",
         false},
        {"bad_bins_bad_name", C11Device::cpu, "nuvra: c11.onnx must take float32 [B, 27, 690, 264]", false},
    };
    for (const auto& c : cases) {
        try {
            C11Model model(kFixtures / c.dir, 1, c.device, 4);
            ADD_FAILURE() << c.dir << " was accepted";
        } catch (const nuvra::ModelError& e) {
            const std::string what = e.what();
            if (c.prefix) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test. The rest of the text comes from the runtime and is not compared.
                EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
                EXPECT_GT(what.size(), c.message.size()) << "the runtime's message is missing";
            } else {
                EXPECT_EQ(what, c.message) << c.dir;
            }
        }
    }
}

TEST(C11ModelErrors, AcceptedDevicesRunOnTheCpu) {
    // Automatic selection and a value with no named device both end on the CPU instead of
    // throwing. A thread argument of 0 is accepted too.
    for (C11Device device : {C11Device::cpu, C11Device::automatic, static_cast<C11Device>(7)}) {
        C11Model model(kFixtures / "probe", 0, device, 4);
        EXPECT_EQ(model.device(), "cpu");
    }
    C11Model linked(kFixtures / "link", 2, C11Device::cpu, 4);
    // 1000 samples give (1000 + 127) / 256 + 1 = 5 frames, so a very short input still runs as one
    // window.
    EXPECT_EQ(runModel(linked, std::vector<std::int16_t>(1000)).maps.frames, 5);
}

TEST(C11ModelErrors, RunFailuresAreModelErrorsAndTheModelStaysUsable) {
    const std::vector<std::int16_t> pcm(1000, 0);
    C11Model shape(kFixtures / "bad_shape", 1, C11Device::cpu, 4);
    // The second attempt uses the same model, to show that the first failure left it able to run
    // and to report the same error again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            shape.analyse(pcm.data(), pcm.size(), {}, {});
            ADD_FAILURE() << "bad output shape accepted";
        } catch (const nuvra::ModelError& e) {
            EXPECT_STREQ(e.what(), "nuvra: c11.onnx gave an unexpected output shape");
        }
    }
    // A float16 map would be read as floats past its end; it counts as unexpected.
    C11Model half(kFixtures / "half_output", 1, C11Device::cpu, 4);
    try {
        half.analyse(pcm.data(), pcm.size(), {}, {});
        ADD_FAILURE() << "float16 output accepted";
    } catch (const nuvra::ModelError& e) {
        EXPECT_STREQ(e.what(), "nuvra: c11.onnx gave an unexpected output shape");
    }
    // Construction must succeed here, so the mismatch surfaces at the first run and has to arrive
    // as a ModelError rather than as the runtime's own exception type.
    C11Model typed(kFixtures / "double_input", 1, C11Device::cpu, 4); // the element type is not checked
    try {
        typed.analyse(pcm.data(), pcm.size(), {}, {});
        ADD_FAILURE() << "float input into a double model ran";
    } catch (const nuvra::ModelError& e) {
        const std::string what = e.what();
        const std::string prefix = "nuvra: C11 model run failed: ";
        EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
        EXPECT_GT(what.size(), prefix.size());
    }
}

TEST(C11ModelDir, RegularFileFollowingLinks) {
    EXPECT_TRUE(nuvra::isC11ModelDir(kFixtures / "probe"));
    EXPECT_TRUE(nuvra::isC11ModelDir(kFixtures / "link"));
    EXPECT_FALSE(nuvra::isC11ModelDir(kFixtures / "dangling"));
    EXPECT_FALSE(nuvra::isC11ModelDir(kFixtures / "dir_named_model"));
    EXPECT_FALSE(nuvra::isC11ModelDir(kFixtures / "empty"));
    EXPECT_FALSE(nuvra::isC11ModelDir(kFixtures / "no_such_dir"));
}

TEST(C11ModelMemory, SettingsOfEachValue) {
    // Values are matched exactly, including case. Unset and "off" turn both settings off, "arena"
    // turns both on, and the other values tested, even the empty string and "OFF", turn on the
    // arena alone.
    const struct { const char* value; bool arena; bool pattern; } cases[] = {
        {nullptr, false, false}, {"off", false, false}, {"arena", true, true},
        {"", true, false}, {"Arena", true, false}, {"OFF", true, false}, {"on", true, false},
    };
    for (const auto& c : cases) {
        const auto s = nuvra::detail::c11MemorySettings(c.value);
        EXPECT_EQ(s.arena, c.arena) << (c.value ? c.value : "unset");
        EXPECT_EQ(s.pattern, c.pattern) << (c.value ? c.value : "unset");
    }
}

TEST(C11ModelMemory, EverySettingGivesTheSameMaps) {
    EnvGuard guard("NUVRA_C11_MEM");
    std::vector<std::int16_t> pcm(samplesForWindows(2), 0);
    // A click at frame 300 keeps the attack map from being flat, so the comparison covers values
    // that depend on the audio.
    pcm[300 * 256] = 12000;
    std::optional<C11Maps> reference;
    for (const char* value : {static_cast<const char*>(nullptr), "off", "arena", "", "ARENA"}) {
        // The variable is set before the model is built and stays set through analyse, so both
        // steps run under the same setting.
        guard.set(value);
        C11Model model(kFixtures / "probe", 1, C11Device::cpu, 4);
        const C11Maps maps = model.analyse(pcm.data(), pcm.size(), {}, {});
        if (!reference) {
            // The first pass, with the variable unset, supplies the reference. Later passes must
            // match it bit for bit, not just closely.
            reference = maps;
            continue;
        }
        EXPECT_EQ(maps.attackLogit, reference->attackLogit) << (value ? value : "unset");
        EXPECT_EQ(maps.offset, reference->offset) << (value ? value : "unset");
    }
}

TEST(C11ModelCoreMl, FlagWord) {
    // Unset and empty pick the default, 24 or 8 depending on macos12. A given number wins over
    // that default, even 0. The prefix chooses the base: "0x18" is 24 and "010" is octal 8.
    // 4294967297 is 2^32 + 1, so its low 32 bits leave 1.
    const struct { const char* value; bool macos12; std::uint32_t flags; } cases[] = {
        {nullptr, true, 24}, {nullptr, false, 8}, {"", true, 24}, {"", false, 8},
        {"16", false, 16}, {"0x18", false, 24}, {"010", true, 8}, {"0", true, 0},
        {"4294967297", false, 1}, // taken as 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(nuvra::detail::c11CoreMlFlags(c.value, c.macos12), c.flags) << (c.value ? c.value : "unset");
}

TEST(C11ModelCoreMl, AutomaticFallsBackWhateverTheFlags) {
    EnvGuard guard("NUVRA_C11_COREML_FLAGS");
    guard.set("0x18");
    C11Model model(kFixtures / "probe", 1, C11Device::automatic, 4);
    EXPECT_EQ(model.device(), "cpu");
}

TEST(C11ModelProgress, EmptyInputReportsOnceAndIgnoresCancel) {
    C11Model model(kFixtures / "probe", 1, C11Device::cpu, 4);
    std::vector<float> reports;
    int asked = 0;
    // A null pointer is allowed with a length of zero. The cancel test would answer true at once,
    // so returning normally proves that it was not consulted.
    const C11Maps maps = model.analyse(nullptr, 0, [&](float p) { reports.push_back(p); }, [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(maps.frames, 0);
    EXPECT_EQ(maps.samples, 0);
    EXPECT_TRUE(maps.attack.empty() && maps.held.empty() && maps.end.empty() && maps.offset.empty() &&
                maps.attackLogit.empty());
    EXPECT_EQ(reports, std::vector<float>({1.0f}));
    EXPECT_EQ(asked, 0);
}

TEST(C11ModelProgress, CancelBeforeEveryBatch) {
    C11Model model(kFixtures / "probe", 1, C11Device::cpu, 2);
    const std::vector<std::int16_t> pcm(samplesForWindows(5), 0); // 3 batches
    // Cancelling at question k means k - 1 batches have finished, so k - 1 reports have arrived.
    // The first row stops before any work is done.
    const struct { int trueFrom; std::size_t reports; } cases[] = {{1, 0}, {2, 1}, {3, 2}};
    for (const auto& c : cases) {
        std::vector<float> reports;
        int asked = 0;
        try {
            // The count goes up before the comparison, so asked also records the question that
            // cancelled. The check after the catch then shows that nothing was asked afterwards.
            model.analyse(pcm.data(), pcm.size(), [&](float p) { reports.push_back(p); }, [&] { return ++asked >= c.trueFrom; });
            ADD_FAILURE() << "not cancelled";
        } catch (const nuvra::Cancelled& e) {
            EXPECT_STREQ(e.what(), "nuvra: cancelled");
        }
        EXPECT_EQ(asked, c.trueFrom);
        EXPECT_EQ(reports.size(), c.reports);
    }
    // Still usable; a cancel test that stays false is asked before each batch.
    std::vector<float> reports;
    int asked = 0;
    const C11Maps maps = model.analyse(pcm.data(), pcm.size(), [&](float p) { reports.push_back(p); }, [&] {
        ++asked;
        return false;
    });
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(reports, std::vector<float>({1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));
    // Here 573457 samples give 2241 frames, which agrees with the window layout: 4 * 517 + 173.
    EXPECT_EQ(maps.frames, int((pcm.size() + 127) / 256 + 1));
}

TEST(C11ModelMove, MovedModelKeepsItsSession) {
    C11Model a(kFixtures / "probe", 1, C11Device::cpu, 4);
    C11Model b(std::move(a));
    const std::vector<std::int16_t> pcm(3000, 0);
    EXPECT_EQ(b.analyse(pcm.data(), pcm.size(), {}, {}).frames, 13);
    C11Model c(kFixtures / "reordered", 1, C11Device::cpu, 4);
    // The target already holds a loaded model of its own, so this covers replacing a live session,
    // not just filling an empty object.
    c = std::move(b);
    EXPECT_EQ(c.device(), "cpu");
    EXPECT_EQ(c.analyse(pcm.data(), pcm.size(), {}, {}).frames, 13);
    a = std::move(c); // a moved-from model may be assigned to
    EXPECT_EQ(a.analyse(pcm.data(), pcm.size(), {}, {}).frames, 13);
}

// The kit's hand-weighted model on its synthesised melody.
namespace {

struct MelodyNote {
    double start, end;
    int pitch;
};

std::vector<MelodyNote> readMelodyNotes() {
    std::ifstream in(kFixtures / "melody.csv");
    std::string line;
    // Reading the header as a note would add an entry of zeros and upset the note counts and
    // pitches.
    std::getline(in, line); // header
    std::vector<MelodyNote> notes;
    while (std::getline(in, line)) {
        std::stringstream row(line);
        // Zeroed first, so a row that cannot be parsed gives zeros instead of indeterminate
        // values.
        MelodyNote n{};
        char comma = 0;
        row >> n.start >> comma >> n.end >> comma >> n.pitch;
        notes.push_back(n);
    }
    return notes;
}

const C11Maps& melodyMaps() {
    // Built on the first call and kept for the whole process, so the kit tests work in any order
    // and pay for one run of the model. If the load throws, the next call tries again.
    static const C11Maps maps = [] {
        std::ifstream in(kFixtures / "melody44k.f32", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Whole floats are counted, so stray bytes at the end are dropped. The copy takes the
        // bytes as they are and expects the file to use the machine's own float layout.
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        const std::vector<std::int16_t> pcm = nuvra::c11Pcm(samples.data(), samples.size());
        C11Model model(fs::path(NUVRA_KIT_DIR) / "c11", 2, C11Device::cpu, 4);
        return model.analyse(pcm.data(), pcm.size(), {}, {});
    }();
    return maps;
}

// Map frames are 256 samples apart at 22050 Hz, about 86 per second, so 1.0 s rounds to frame 86.
// The model's input is at that rate, not at the melody file's rate.
int frameOf(double seconds) { return int(std::lround(seconds * 22050.0 / 256.0)); }

} // namespace

TEST(C11ModelKit, HeldPeaksAtThePlayedKey) {
    const C11Maps& maps = melodyMaps();
    const std::vector<MelodyNote> notes = readMelodyNotes();
    // A melody file that failed to open gives no notes, and the loop below would then pass without
    // testing anything.
    ASSERT_GE(notes.size(), 10u);
    for (const MelodyNote& note : notes) {
        const int key = note.pitch - nuvra::kLowestPitch;
        // Leaves out 3 frames, about 35 ms, at both ends, where neighbouring notes and rounding
        // could blur the result.
        const int first = frameOf(note.start) + 3, last = frameOf(note.end) - 3;
        std::vector<float> peak(nuvra::kKeys, 0.0f);
        // Keeps the loudest value per key over the whole note, so a brief wrong peak on another
        // key is enough to fail the test.
        for (int f = first; f <= last; ++f)
            for (int k = 0; k < nuvra::kKeys; ++k) peak[k] = std::max(peak[k], cell(maps.held, f, k));
        const int best = int(std::max_element(peak.begin(), peak.end()) - peak.begin());
        EXPECT_EQ(best + nuvra::kLowestPitch, note.pitch) << "note at " << note.start;
        EXPECT_GT(cell(maps.held, (first + last) / 2, key), 0.9f) << note.pitch;
        // The octave checks run only where that key exists on the 88-key map; otherwise the index
        // would leave the peak vector.
        if (key >= 12) {
            EXPECT_LT(peak[key - 12], 0.2f) << note.pitch << " octave below";
        }
        if (key + 12 < nuvra::kKeys) {
            EXPECT_LT(peak[key + 12], 0.2f) << note.pitch << " octave above";
        }
    }
}

TEST(C11ModelKit, AttackPeaksAtTheOnsetOnly) {
    const C11Maps& maps = melodyMaps();
    for (const MelodyNote& note : readMelodyNotes()) {
        const int key = note.pitch - nuvra::kLowestPitch;
        const int onset = frameOf(note.start);
        float near = 0.0f, later = 0.0f;
        for (int f = onset - 3; f <= onset + 3; ++f) near = std::max(near, cell(maps.attack, f, key));
        // Starts 8 frames after the onset and stops 8 before the end, clear of this note's attack
        // and of the next one's. For a note too short to leave such a stretch the loop does not
        // run, later stays 0 and the check passes.
        for (int f = onset + 8; f <= frameOf(note.end) - 8; ++f) later = std::max(later, cell(maps.attack, f, key));
        EXPECT_GT(near, 0.9f) << note.pitch;
        EXPECT_LT(later, 0.1f) << note.pitch;
    }
}

TEST(C11ModelKit, SilenceIsLowEverywhere) {
    const C11Maps& maps = melodyMaps();
    const int quiet = frameOf(readMelodyNotes().front().start) - 10; // before the first note
    // Makes sure there is a silent stretch to test; with a melody that starts at once the loop
    // below would be empty.
    ASSERT_GT(quiet, 5);
    for (int f = 0; f < quiet; ++f)
        for (int k = 0; k < nuvra::kKeys; ++k) {
            ASSERT_LT(cell(maps.held, f, k), 0.05f) << f << " " << k;
            ASSERT_LT(cell(maps.attack, f, k), 0.05f) << f << " " << k;
            ASSERT_LT(cell(maps.end, f, k), 0.05f) << f << " " << k;
        }
}

TEST(C11ModelKit, DecodedNotesAreTheMelody) {
    const std::vector<MelodyNote> notes = readMelodyNotes();
    const std::vector<nuvra::Note> decoded = nuvra::c11Decode(melodyMaps(), 0.5, 0.5);
    // Must stop the test on a mismatch, because the loop indexes both lists with the same number.
    ASSERT_EQ(decoded.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(decoded[i].pitch, notes[i].pitch) << i;
        // The tolerances are about 2.6 frames for starts and 5.2 for ends, so ends may drift twice
        // as far. Matching by index also requires the decoder to return notes in the melody's
        // order.
        EXPECT_NEAR(decoded[i].start, notes[i].start, 0.03) << i;
        EXPECT_NEAR(decoded[i].end, notes[i].end, 0.06) << i;
    }
}
