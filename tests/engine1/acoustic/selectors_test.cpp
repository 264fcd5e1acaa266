/*
 * Checks the readers that fetch byte ranges of the selector table as bytes, floats or doubles, and
 * the constants that say where each bank keeps its means and scales. Offsets and lengths are in
 * bytes throughout. Each call names a directory and opens the table in it, so a good table, a
 * short one and a missing one are told apart by path alone. Every refusal tested here carries the
 * same message.
 */
#include "engine1/acoustic/selectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/common/silent_fifo.h"

namespace nuvra::engine1 {
namespace {

const std::filesystem::path kDir = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "acoustic_heads";
constexpr std::uint64_t kLastScales = 47049451 + 2 * 2016 + 1008;  // candidate head 2

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "read";
}

TEST(SelectorSlices, BankLayout) {
    EXPECT_EQ(kShuffleSlices.means[0].offset, 47029163u);
    // The scales start 756 bytes after the means, which is 189 floats of 4 bytes; one head takes
    // both slices, hence the step of 1512.
    EXPECT_EQ(kShuffleSlices.scales[0].offset, 47029919u);
    EXPECT_EQ(kShuffleSlices.means[3].offset, 47029163u + 3 * 1512);
    EXPECT_EQ(kGuardSlices.scales[1].offset, 47035583u + 744);
    EXPECT_EQ(kReplaceSlices.means[2].offset, 47038187u + 1200);
    EXPECT_EQ(kBothSlices.scales[3].offset, 47041695u + 3 * 2216);
    EXPECT_EQ(kBothSlices.scales[3].length, 1108u);
    EXPECT_EQ(kLastScales + 1008, kSelectorFileSize);
}

TEST(SelectorReaders, ReadTypedValuesAtTheFileEnds) {
    const std::vector<double> first = readSelectorDoubles(kDir, 0, 24);
    EXPECT_EQ(first, (std::vector<double>{-7.0, -6.5, -6.0}));
    const std::vector<float> last = readSelectorFloats(kDir, kLastScales, 1008);
    ASSERT_EQ(last.size(), 252u);
    EXPECT_EQ(last.front(), 2.0f);
    EXPECT_EQ(last.back(), 251 * -1.5f + 2.0f);
    const std::vector<std::uint8_t> tail = readSelectorBytes(kDir, kSelectorFileSize - 4, 4);
    float f;
    // Copied instead of cast, because a byte buffer need not be aligned for a float. The byte and
    // float readers must agree on the last four bytes of the file.
    std::memcpy(&f, tail.data(), 4);
    EXPECT_EQ(f, last.back());
    const std::vector<std::uint8_t> flags = readSelectorBytes(kDir, 46989824, 4371);
    ASSERT_EQ(flags.size(), 4371u);
    EXPECT_EQ(flags[255], 255);
    EXPECT_EQ(flags[256], 0);
    // The flags repeat every 256 bytes, and 4370 - 17 * 256 is 18.
    EXPECT_EQ(flags[4370], 18);
    // The gaps between filled slices read as zeros.
    EXPECT_EQ(readSelectorDoubles(kDir, 13446144, 16), (std::vector<double>{0.0, 0.0}));
}

TEST(SelectorReaders, EmptySlices) {
    EXPECT_TRUE(readSelectorBytes(kDir, 100, 0).empty());
    // An offset equal to the file size is valid as long as no byte is asked for; one byte from
    // there is refused below.
    EXPECT_TRUE(readSelectorFloats(kDir, kSelectorFileSize, 0).empty());
    EXPECT_TRUE(readSelectorDoubles(kDir, 0, 0).empty());
}

TEST(SelectorReaders, Refusals) {
    const std::filesystem::path none = kDir / "no-such-dir";
    const std::filesystem::path shortDir = kDir / "short";
    struct Case { const char* what; std::function<void()> read; };
    // ~0ull + 1 wraps round to 0, so a bounds check that simply added offset and length would
    // accept that slice. The empty slice of a missing file shows that the file is needed even when
    // nothing is read.
    const std::vector<Case> cases{
        {"one byte past the end", [] { readSelectorBytes(kDir, kSelectorFileSize, 1); }},
        {"slice crossing the end", [] { readSelectorFloats(kDir, kLastScales, 1012); }},
        {"offset far past the end", [] { readSelectorBytes(kDir, 1ull << 40, 4); }},
        {"offset beyond any stream", [] { readSelectorBytes(kDir, ~0ull, 1); }},
        {"huge length", [] { readSelectorDoubles(kDir, 0, 1ull << 62); }},
        {"doubles length 12", [] { readSelectorDoubles(kDir, 0, 12); }},
        {"floats length 6", [] { readSelectorFloats(kDir, 0, 6); }},
        {"missing file", [=] { readSelectorFloats(none, 0, 4); }},
        {"missing file, empty slice", [=] { readSelectorBytes(none, 0, 0); }},
        {"short file", [=] { readSelectorFloats(shortDir, 47029163, 756); }},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.read), "invalid selector table") << c.what;
    // A short table still serves the slices that lie inside it, so a reader cannot demand the full
    // file size up front.
    EXPECT_EQ(readSelectorFloats(shortDir, 0, 16), (std::vector<float>{1, 1, 1, 1}));
}

TEST(SelectorReaders, APipeIsRefusedWithoutWaiting) {
    const std::filesystem::path dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" / "selectors_test";
    std::filesystem::create_directories(dir);
    test::SilentFifo fifo(dir / kSelectorFile);
    // A zero-length read must be refused as well, so the kind of file is checked even when there
    // is nothing to read.
    EXPECT_EQ(refusal([&] { readSelectorBytes(dir, 0, 0); }), "invalid selector table");
    EXPECT_EQ(refusal([&] { readSelectorFloats(dir, 0, 4); }), "invalid selector table");
    EXPECT_FALSE(fifo.freedAReader());
}

} // namespace
} // namespace nuvra::engine1
