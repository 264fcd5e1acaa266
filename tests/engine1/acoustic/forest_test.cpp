/*
 * Loads tree tables from fixture files through the Forest constructor and checks what predict
 * returns for them. Construction is the whole load step, so a bad file shows up there as a
 * std::runtime_error, and predict is only reached with a table that was accepted. The tests move
 * from refusals, through the fields read from one file, to predictions at the size limits and on
 * inputs worked out by hand. Each test builds its own Forest, so their order does not matter.
 */
#include "engine1/acoustic/forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/common/message_of.h"
#include "tests/common/silent_fifo.h"

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kDir = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "acoustic_forest";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only std::runtime_error is turned into text. Another exception type escapes and fails the test,
// and a file that loads gives "accepted", which matches no refusal message.
std::string refusal(const std::string& name) {
    try {
        Forest forest(kDir / name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "accepted";
}

TEST(Forest, RefusesEveryBrokenFile) {
    for (const char* name : {"no_such.tree", "empty.tree", "short_magic.tree", "magic.tree", "short_header.tree",
                             "kind3.tree", "width0.tree", "width4097.tree", "outputs0.tree", "outputs33.tree",
                             "kind1_outputs2.tree", "kind2_outputs2.tree", "trees0.tree", "trees8193.tree",
                             "base_nan.tree", "base_inf.tree", "nodes0.tree", "feature_width.tree",
                             "feature_minus2.tree", "left_self.tree", "right_self.tree", "left_beyond.tree",
                             "right_beyond.tree", "back_edge.tree", "missing2.tree", "threshold_nan.tree",
                             "leaf_nan.tree", "internal_inf.tree", "trailing.tree", "second_tree_short.tree",
                             "values_short.tree", "over_cap.tree", "wrap32.tree"}) {
        // Each cause gives the same message, so the streamed file name is what tells a failing
        // case apart.
        EXPECT_EQ(refusal(name), "invalid tree table") << name;
    }
    EXPECT_EQ(refusal(""), "invalid tree table");  // a directory, not a file
}

TEST(Forest, APipeIsRefusedWithoutWaiting) {
    const std::filesystem::path dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" / "forest_test";
    std::filesystem::create_directories(dir);
    test::SilentFifo fifo(dir / "pipe.tree");
    EXPECT_EQ(test::messageOf<std::runtime_error>([&] { Forest forest(fifo.path()); }), "invalid tree table");
    EXPECT_FALSE(fifo.freedAReader());
}

TEST(Forest, ReadsTheFileIntoItsFields) {
    const Forest forest(kDir / "deep.tree");
    EXPECT_EQ(forest.kind, 0u);
    EXPECT_EQ(forest.inputWidth, 2u);
    EXPECT_EQ(forest.outputs, 2u);
    EXPECT_EQ(forest.base, 0.0);
    // ASSERT instead of EXPECT, because the lines below index into these vectors and must not run
    // when a size is wrong.
    ASSERT_EQ(forest.trees.size(), 1u);
    const Forest::Tree& tree = forest.trees[0];
    ASSERT_EQ(tree.nodes.size(), 5u);
    // Five nodes times two outputs; the values of node n start at index 2n.
    ASSERT_EQ(tree.values.size(), 10u);
    EXPECT_EQ(tree.nodes[0].feature, 0);
    EXPECT_EQ(tree.nodes[0].left, 2u);
    EXPECT_EQ(tree.nodes[0].right, 1u);
    EXPECT_EQ(tree.nodes[1].threshold, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tree.nodes[2].feature, -1);
    EXPECT_EQ(tree.nodes[2].left, 99u);  // a leaf's other fields are kept unchecked
    EXPECT_TRUE(std::isnan(tree.nodes[2].threshold));
    EXPECT_EQ(tree.values[6], 2.0);      // node-major: node 3, output 0
    // Index 4 * 2 + 1, so node 4, output 1. The deep.tree cases in Predictions return it as their
    // second output.
    EXPECT_EQ(tree.values[9], -3.0);
}

TEST(Forest, AcceptsEveryCountAtItsLimit) {
    const Forest wide(kDir / "width4096.tree");
    std::vector<double> x(4096, 0.0);
    EXPECT_EQ(wide.predict(x), std::vector<double>{1.0});
    // Only the last of the 4096 inputs changes, so a move from 1 to 2 proves that the highest
    // feature index is really read.
    x[4095] = 0.5;
    EXPECT_EQ(wide.predict(x), std::vector<double>{2.0});

    const Forest outputs(kDir / "outputs32.tree");
    const std::vector<double> y = outputs.predict({0.0});
    ASSERT_EQ(y.size(), 32u);
    for (std::size_t j = 0; j < y.size(); ++j) EXPECT_EQ(y[j], static_cast<double>(j)) << j;

    const Forest many(kDir / "trees8192.tree");
    EXPECT_EQ(many.trees.size(), 8192u);
    EXPECT_EQ(many.predict({0.0}), std::vector<double>{4096.0});
}

TEST(Forest, Predictions) {
    struct Case { const char* file; std::vector<double> x; std::vector<double> want; };
    const std::vector<Case> cases{
        {"constant.tree", {0, 0, 0}, {2.5}},             // leaf root: base + leaf
        {"constant.tree", {kNaN, -1e300, 7}, {2.5}},
        {"constant3.tree", {5, 5}, {2.0, 3.0, 4.0}},     // kind 0 divides base too
        {"average.tree", {0}, {3.5}},                     // (1 + 2 + 4) / 2
        {"stump0.tree", {0.1}, {2.0}},                    // float32(0.1) > 0.1: right
        {"stump1.tree", {0.1}, {1.0}},                    // double compare: left
        {"stump0.tree", {0.09}, {1.0}},
        {"stump1.tree", {0.1000000001}, {2.0}},
        {"missing_left.tree", {0, kNaN}, {1.0}},
        {"missing_right.tree", {0, kNaN}, {2.0}},
        {"missing_left.tree", {kNaN, 0.0}, {1.0}},        // 0 <= 0 goes left
        {"missing_right.tree", {0, 1e-300}, {2.0}},
        {"logistic.tree", {3}, {0.5}},
        {"logistic_stump.tree", {-1}, {1.0 / (std::exp(2.0) + 1.0)}},
        {"logistic_stump.tree", {1}, {1.0 / (std::exp(-2.0) + 1.0)}},
        {"summed.tree", {1.0, -1.0}, {0.25 + 1.0 + 100.0 + 0.5}},
        {"summed.tree", {1.5, 0.0}, {0.25 + 10.0 + 1000.0 + 0.5}},
        {"deep.tree", {0.0, 5.0}, {1.0, -1.0}},           // x0 <= 0: node 2
        {"deep.tree", {1.0, 5.0}, {3.0, -3.0}},           // x1 > -inf: node 4
        {"deep.tree", {1.0, -std::numeric_limits<double>::infinity()}, {2.0, -2.0}},
        {"deep.tree", {kNaN, 0.0}, {3.0, -3.0}},          // missingLeft 0 at the root, then right
    };
    for (const Case& c : cases) {
        const Forest forest(kDir / c.file);
        const std::vector<double> got = forest.predict(c.x);
        ASSERT_EQ(got.size(), c.want.size()) << c.file;
        for (std::size_t j = 0; j < got.size(); ++j) EXPECT_DOUBLE_EQ(got[j], c.want[j]) << c.file << " " << c.x[0];
    }
}

TEST(Forest, WrongInputWidth) {
    const Forest forest(kDir / "constant.tree");
    // Widths 0, 2 and 4 surround the 3 that constant.tree accepts, so both too few and too many
    // values are covered.
    for (const std::vector<double>& x : {std::vector<double>{}, std::vector<double>{1, 2}, std::vector<double>{1, 2, 3, 4}}) {
        try {
            forest.predict(x);
            // Reached only when predict returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << x.size();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "tree input width");
        }
    }
}

} // namespace
} // namespace nuvra::engine1
