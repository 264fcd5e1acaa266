/*
 * Runs small ONNX head models over rows of features, one model at a time through logits and
 * HeadSession, and four heads at a time through bankLogits. The bank path first normalises the
 * rows with means and scales read from the selector table, clamps them, and then returns the
 * results head by head. Expected values are recomputed here from the formulas the fixture models
 * follow. The count of opened sessions is shared by the whole process, so its tests compare a
 * snapshot taken before an action with one taken after it.
 */
#include "engine1/acoustic/heads.h"
#include "tests/common/message_of.h"
#include "tests/common/silent_fifo.h"

#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kDir = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "acoustic_heads";

// As the fixture writes them: head k of a bank selects x[o] times k + 1 and
// adds k + 0.1 o; its means and scales follow simple ramps.
float mean(int i, int k) { return 0.5f * static_cast<float>(i) - 3.0f + static_cast<float>(k); }
// At least 0.25 for the indices used here, so expectBank never divides by zero.
float scale(int i, int k) { return 0.25f + 0.01f * static_cast<float>(i) + 0.5f * static_cast<float>(k); }

using nuvra::test::messageOf;

TEST(Logits, RunsTheModelOnRowsOfFeatures) {
    // y = x W + b with W = [[1,0],[0,1],[1,1],[2,-1]], b = [0.5, -0.5].
    const std::vector<float> got = logits(kDir, "lin", {1, 2, 3, 4, -1, 0, 0, 1}, 4, 2);
    // Row 0 gives 12.5 and 0.5, row 1 gives 1.5 and -1.5, stored row after row. These values are
    // exact in float, so plain equality is enough.
    const std::vector<float> want{1 + 3 + 8 + 0.5f, 2 + 3 - 4 - 0.5f, -1 + 2 + 0.5f, -1 - 0.5f};
    EXPECT_EQ(got, want);
    EXPECT_EQ(logits(kDir, "flat", {1, 2, 3, 4}, 4, 2), (std::vector<float>{12.5f, 0.5f}));  // any shape
}

TEST(Logits, EmptyFeaturesNeverTouchTheModel) {
    // Neither this model nor the directory in the next call exists, so an attempt to open one
    // would throw instead of returning an empty result.
    EXPECT_TRUE(logits(kDir, "no-such-head", {}, 4, 2).empty());
    // A width of 0 is an error once there are values, as Errors shows, but not when the features
    // are empty.
    EXPECT_TRUE(logits("/nonexistent", "x", {}, 0, 0).empty());
}

TEST(Logits, Errors) {
    // Six values do not divide into rows of four.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { logits(kDir, "lin", std::vector<float>(6, 1.0f), 4, 2); }),
              "invalid feature count");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { logits(kDir, "lin", std::vector<float>(4, 1.0f), 0, 2); }),
              "invalid feature count");
    struct Case { const char* model; std::int32_t outputs; const char* message; };
    // Eight values at width 4 make two rows, so lin yields four numbers and a count of 1 or 3
    // cannot fit. A negative count is refused even for the model with an empty output, so it never
    // passes as zero.
    for (const Case c : {Case{"extra", 2, "wrong head shape"}, Case{"lin", 3, "wrong head shape"},
                         Case{"lin", 1, "wrong head shape"}, Case{"double", 2, "wrong head shape"},
                         Case{"bytes", 2, "wrong head shape"}, Case{"nan", 2, "bad head output"},
                         Case{"inf", 2, "bad head output"}, Case{"empty", -1, "wrong head shape"},
                         Case{"lin", -1, "wrong head shape"}}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { logits(kDir, c.model, {1, 2, 3, 4, 5, 6, 7, 8}, 4, c.outputs); }),
                  c.message)
            << c.model;
    }
    // Two rows of zero outputs are zero values, which the empty output matches exactly.
    EXPECT_TRUE(logits(kDir, "empty", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 0).empty());
    EXPECT_THROW(logits(kDir, "no-such-head", {1, 2, 3, 4}, 4, 2), Ort::Exception);
    // The wrong input width is the runtime's to refuse.
    EXPECT_THROW(logits(kDir, "lin", {1, 2, 3, 4, 5, 6}, 3, 2), Ort::Exception);
}

std::vector<std::vector<double>> rows(int count, int width) {
    std::vector<std::vector<double>> out(count, std::vector<double>(width));
    for (int r = 0; r < count; ++r) {
        for (int i = 0; i < width; ++i) out[r][i] = 0.37 * i - 2.0 * r + 0.001;
    }
    return out;
}

void expectBank(const std::vector<float>& got, const std::vector<std::vector<double>>& x, int outputs, bool divide) {
    // ASSERT needs a function returning void, and on failure it leaves only this helper. It must
    // come before the loop, which reads got[at] without a bounds check.
    ASSERT_EQ(got.size(), 4 * x.size() * outputs);
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {        // head-major
        for (const auto& row : x) {      // then row-major
            for (int o = 0; o < outputs; ++o, ++at) {
                // The cast to float comes before the subtraction, the order that
                // SubtractsTheMeanInSinglePrecision pins down.
                float v = static_cast<float>(row[o]) - mean(o, k);
                v = divide ? v / scale(o, k) : v * scale(o, k);
                // In the shuffle bank, head 0, row 0, output 0 starts at 0.001; minus the mean of
                // -3 and divided by 0.25 that is 12.004, so it is clamped to 5.
                v = std::clamp(v, -5.0f, 5.0f);
                EXPECT_FLOAT_EQ(got[at], static_cast<float>(k + 1) * v + (static_cast<float>(k) + 0.1f * o))
                    << "head " << k << " output " << o;
            }
        }
    }
}

// A kept session answers every call as a fresh one would, opens the model
// only for rows, and keeps the checks of each call.
// A pipe in place of a head model reads as a missing one, without waiting.
TEST(Logits, APipeIsAMissingModel) {
    const std::filesystem::path dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" / "heads_test";
    std::filesystem::create_directories(dir);
    // The scratch directory outlives a run, so a leftover from an earlier one must go before the
    // missing-model message is recorded.
    std::filesystem::remove(dir / "h.onnx");
    const std::string missing = messageOf<Ort::Exception>([&] { logits(dir, "h", {1, 2, 3, 4}, 4, 2); });
    // Without this check, two calls that both failed to throw would compare equal below and the
    // test would pass.
    EXPECT_NE(missing, "no error");
    test::SilentFifo fifo(dir / "h.onnx");
    EXPECT_EQ(messageOf<Ort::Exception>([&] { logits(dir, "h", {1, 2, 3, 4}, 4, 2); }), missing);
    // Built outside messageOf on purpose: the constructor must not throw, since the model is
    // opened only when rows arrive.
    HeadSession session(dir, "h");
    EXPECT_EQ(messageOf<Ort::Exception>([&] { session.logits({1, 2, 3, 4}, 4, 2); }), missing);
    EXPECT_FALSE(fifo.freedAReader());
}

TEST(HeadSession, AnswersAsLogitsDoes) {
    HeadSession lin(kDir, "lin");
    for (const std::vector<float>& rows : {std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 2, 3, 4, -1, 0, 0, 1},
                                            std::vector<float>{0.5f, -2, 8, 1}}) {
        // The same session gets one row, then two, then one again, so a kept session must not fix
        // its row count at the first call.
        EXPECT_EQ(lin.logits(rows, 4, 2), logits(kDir, "lin", rows, 4, 2));
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { lin.logits(std::vector<float>(6, 1.0f), 4, 2); }),
              "invalid feature count");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { lin.logits({1, 2, 3, 4}, 4, 3); }), "wrong head shape");
    // Runs after two refused calls and shows that neither a bad argument nor a wrong output count
    // spoils the session.
    EXPECT_EQ(lin.logits({1, 2, 3, 4}, 4, 2), (std::vector<float>{12.5f, 0.5f}));

    HeadSession missing(kDir, "no-such-head");
    EXPECT_TRUE(missing.logits({}, 4, 2).empty());
    EXPECT_THROW(missing.logits({1, 2, 3, 4}, 4, 2), Ort::Exception);
    HeadSession nan(kDir, "nan");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { nan.logits({1, 2, 3, 4}, 4, 2); }), "bad head output");
}

TEST(BankLogits, NormalisesEachHeadByItsOwnSlices) {
    const auto x = rows(3, 189);
    // The shuffle bank divides by the scales, while the guard bank below multiplies by them, so
    // both settings of the flag are covered.
    expectBank(bankLogits(kDir, "shuffle", x, 10, kShuffleSlices, true), x, 10, true);
    const auto g = rows(2, 93);
    // Passes means and scales as two arguments, where the other calls hand over the slices as one
    // object.
    expectBank(bankLogits(kDir, "guard", g, 5, kGuardSlices.means, kGuardSlices.scales, false), g, 5, false);
}

TEST(BankLogits, ClampsToFive) {
    std::vector<std::vector<double>> x(2, std::vector<double>(93, 0.0));
    // (1000 + 3) * 0.25 is 250.75, far over the limit; the -1000 in the next row gives -249.25,
    // far below it.
    x[0][0] = 1000.0;
    x[1][0] = -1000.0;
    // Undoes the normalisation in advance: subtracting the mean and multiplying by the scale
    // brings this back to 4.
    x[0][1] = mean(1, 0) + 4.0 / scale(1, 0);
    const std::vector<float> got = bankLogits(kDir, "guard", x, 5, kGuardSlices, false);
    EXPECT_FLOAT_EQ(got[0], 5.0f);    // head 0: y0 = x0
    // Five outputs per row and two rows per head: row 1 of head 0 starts at index 5, and head 1
    // starts at 10.
    EXPECT_FLOAT_EQ(got[5], -5.0f);
    EXPECT_FLOAT_EQ(got[10], 2.0f * 5.0f + 1.0f);  // head 1, row 0
    EXPECT_FLOAT_EQ(got[1], 4.0f + 0.1f);          // inside the range: kept
}

TEST(BankLogits, SubtractsTheMeanInSinglePrecision) {
    // float32(-3 + 1e-9) is -3, so head 0's first value is exactly 0; a
    // subtraction in double would keep the 1e-9.
    std::vector<std::vector<double>> x(1, std::vector<double>(189, 0.0));
    x[0][0] = static_cast<double>(mean(0, 0)) + 1e-9;
    const std::vector<float> got = bankLogits(kDir, "shuffle", x, 10, kShuffleSlices, true);
    EXPECT_EQ(got[0], 0.0f);
    // Repeats the check for a bank that multiplies. Only the first value is compared, because in
    // head 0 only column 0 has a mean of -3.
    const std::vector<float> guard = bankLogits(kDir, "guard", {std::vector<double>(93, -3.0 + 1e-9)}, 5,
                                                kGuardSlices, false);
    EXPECT_EQ(guard[0], 0.0f);
}

TEST(BankLogits, NoRowsGiveNothingButStillReadTheSlices) {
    EXPECT_TRUE(bankLogits(kDir, "guard", {}, 5, kGuardSlices, false).empty());
    // The table in this directory is too short for the guard slices, so the error can only appear
    // if they are read before the missing rows end the call.
    EXPECT_EQ(messageOf<std::runtime_error>([] { bankLogits(kDir / "short", "guard", {}, 5, kGuardSlices, false); }),
              "invalid selector table");
}

TEST(BankLogits, Errors) {
    EXPECT_EQ(messageOf<std::runtime_error>([] { bankLogits(kDir, "replace", rows(1, 74), 2, kReplaceSlices, false); }),
              "bad bank width");
    // The first row has the right width and the second does not, so checking only the first row
    // would miss this.
    EXPECT_EQ(messageOf<std::runtime_error>([] { bankLogits(kDir, "replace", {std::vector<double>(75), std::vector<double>(76)}, 2, kReplaceSlices, false); }),
              "bad bank width");
    // Means and scales of different sizes.
    BankSlices mixed = kReplaceSlices;
    // Takes one float off the scales of head 2 alone, leaving 74 scales against 75 means, so a
    // check of head 0 only would not notice.
    mixed.scales[2].length -= 4;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bankLogits(kDir, "replace", rows(1, 75), 2, mixed, false); }),
              "bad bank width");
    // A head model that does not exist fails in the runtime.
    EXPECT_THROW(bankLogits(kDir, "both", rows(1, 277), 1, kBothSlices, false), Ort::Exception);
    // The wrong output count for the bank.
    EXPECT_EQ(messageOf<std::runtime_error>([] { bankLogits(kDir, "replace", rows(1, 75), 3, kReplaceSlices, false); }),
              "wrong head shape");
}

} // namespace
} // namespace nuvra::engine1

namespace nuvra::engine1 {
namespace {

// Sessions opened by `action`, per model name (names with no new session left out).
std::map<std::string, std::uint64_t> opened(const std::function<void()>& action) {
    // Counts carry over from earlier tests in the same process, so only the difference from this
    // snapshot says what the action did.
    const std::map<std::string, std::uint64_t> before = headSessionsOpened();
    action();
    std::map<std::string, std::uint64_t> out;
    for (const auto& [name, count] : headSessionsOpened()) {
        const auto it = before.find(name);
        // A name absent from the first snapshot counts from 0, so its first session is reported
        // too.
        const std::uint64_t was = it == before.end() ? 0 : it->second;
        if (count != was) out[name] = count - was;
    }
    return out;
}

TEST(HeadSessionsOpened, CountsEverySessionOnceWhenItOpens) {
    using Counts = std::map<std::string, std::uint64_t>;
    struct Case { const char* what; std::function<void()> action; Counts want; };
    const std::vector<float> row{1, 2, 3, 4};
    const Case cases[] = {
        {"one call", [&] { logits(kDir, "lin", row, 4, 2); }, {{"lin", 1}}},
        {"a session per call", [&] { for (int i = 0; i < 3; ++i) logits(kDir, "lin", row, 4, 2); }, {{"lin", 3}}},
        {"no rows: nothing opened", [&] { logits(kDir, "lin", {}, 4, 2); }, {}},
        {"a kept session opens once",
         [&] {
             // The empty call opens nothing, and the three calls with a row share one session,
             // which makes the wanted count 1.
             HeadSession s(kDir, "lin");
             s.logits({}, 4, 2);
             for (int i = 0; i < 3; ++i) s.logits(row, 4, 2);
         },
         {{"lin", 1}}},
        {"a missing model is not counted",
         [&] { EXPECT_THROW(logits(kDir, "no-such-head", row, 4, 2), Ort::Exception); }, {}},
        {"a bad output still opened its session",
         [&] { EXPECT_THROW(logits(kDir, "nan", row, 4, 2), std::runtime_error); }, {{"nan", 1}}},
        {"a bank opens each of its heads",
         [&] { bankLogits(kDir, "guard", rows(2, 93), 5, kGuardSlices, false); },
         {{"guard-0", 1}, {"guard-1", 1}, {"guard-2", 1}, {"guard-3", 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(opened(c.action), c.want) << c.what;
}

TEST(HeadSessionsOpened, CountsSessionsOpenedOnOtherThreads) {
    const auto counts = opened([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 5; ++i) logits(kDir, "lin", {1, 2, 3, 4}, 4, 2);
            });
        // Joining inside the action means that opened takes its second snapshot only after the 4
        // threads have made their 5 calls each, 20 in total.
        for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"lin", 20}}));
}

} // namespace
} // namespace nuvra::engine1
