// The whole-file reader's bounds on pipes and devices, and the staged
// writer's handling of what it finds at its path.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/regular_file.h"
#include "common/write_file.h"
#include "tests/common/endless_fifo.h"
#include "tests/common/silent_fifo.h"

namespace {

namespace fs = std::filesystem;

// Starts from an empty directory each time, so files of an earlier run cannot affect a result. A
// second call with the same name deletes what the first one's user made, so the tests here each
// pass names of their own.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(NUVRA_BINARY_DIR) / "scratch" / "files" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that is missing or cannot be opened gives an empty string, so comparing with non-empty
// text also checks that the file is there.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Compares three bytes without looking at the span's size, so the head length set beside it in the
// bounds must be at least 3.
bool startsWithAbc(std::span<const std::uint8_t> head) { return std::memcmp(head.data(), "abc", 3) == 0; }

TEST(ReadWholeFile, StreamsStopAtTheirBounds) {
    const fs::path dir = scratch("bounds");
    struct Case {
        const char* name;
        bool fifo;              // else /dev/zero
        std::string head;       // what the FIFO sends first
        // In order: length of the head, the test on it, and the most bytes to read.
        nuvra::StreamBounds bounds;
        std::size_t expected;   // bytes read
    };
    const Case cases[] = {
        // A head that does not fit: nothing beyond it is read.
        {"zero, rejected head", false, "", {12, startsWithAbc, 1u << 30}, 12},
        {"fifo, rejected head", true, "abx", {3, startsWithAbc, 1u << 30}, 3},
        // A head that fits, or no head test: reading stops at the bound.
        {"zero, no head test", false, "", {0, nullptr, 100000}, 100000},
        {"fifo, head fits", true, "abc", {3, startsWithAbc, 300000}, 300000},
        {"fifo, bound inside the head", true, "abc", {3, startsWithAbc, 2}, 2},
    };
    for (const Case& c : cases) {
        const fs::path fifo = dir / (std::string(c.name) + ".fifo");
        // Made only for the FIFO cases, and before the read, which needs the path to exist.
        // Leaving the loop body destroys it, which ends and joins its thread before the next case.
        std::optional<nuvra::test::EndlessFifo> feeder;
        if (c.fifo) feeder.emplace(fifo, c.head, 'x');
        std::vector<std::uint8_t> bytes;
        // A rejected head still counts as a successful read: the caller sees the rejection only in
        // the bytes, which end with the head.
        ASSERT_TRUE(nuvra::readWholeFile(c.fifo ? fifo : fs::path("/dev/zero"), bytes, c.bounds)) << c.name;
        EXPECT_EQ(bytes.size(), c.expected) << c.name;
        // The case bounded at 2 bytes is left out, since begin() + 3 would run past its end.
        if (c.fifo && c.expected >= 3) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), c.head) << c.name;
        }
    }
}

TEST(ReadWholeFile, RegularFilesIgnoreTheBounds) {
    const fs::path dir = scratch("regular");
    const std::string text(70000, 'q');  // longer than the bound, wrong head
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the read.
    std::ofstream(dir / "f") << text;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(nuvra::readWholeFile(dir / "f", bytes, {3, startsWithAbc, 10}));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_FALSE(nuvra::readWholeFile(dir, bytes));               // a directory opens but cannot be read
    EXPECT_FALSE(nuvra::readWholeFile(dir / "missing", bytes));
}

TEST(ReadWholeFile, AStreamNeverHoldsMoreThanItsBound) {
    // Past a few doublings of a growing buffer, so that one would overshoot.
    const std::uint64_t bound = 3 * 65536 + 5;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(nuvra::readWholeFile("/dev/zero", bytes, {0, nullptr, bound}));
    EXPECT_EQ(bytes.size(), bound);
    // Size alone would not show an overshoot: a buffer doubling from 65536 would reach 262144 for
    // these 196613 bytes.
    EXPECT_EQ(bytes.capacity(), bound);

    // Blocks smaller than the head and than the bound: the bytes arrive in order.
    nuvra::test::EndlessFifo feeder(scratch("blocks") / "fifo", "abcdefg", 'x');
    // The feeder's thread waits in its own open until this one gives the FIFO a reader.
    const int fd = ::open(feeder.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The vector still holds the 196613 zeros of the read above, so the checks below also require
    // that the call replaces old contents and storage. The last argument is the block size.
    ASSERT_TRUE(nuvra::detail::readStream(fd, bytes, {3, startsWithAbc, 1000}, 2));
    ::close(fd);
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(bytes.capacity(), 1000u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 9), "abcdefgxx");
    // The head has 7 bytes and no 'x', which leaves 1000 - 7 = 993 bytes of fill.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'x'), 993);
}

// Asks for ten more bytes at a time up to 95, then for 95.
std::uint64_t upTo95(const nuvra::StreamBytes& read) { return std::min<std::uint64_t>(read.size() + 10, 95); }

TEST(ReadWholeFile, AStreamOfADeclaredLengthIsReadToIt) {
    std::vector<std::uint8_t> bytes;
    nuvra::StreamBounds bounds;
    // The callback returns a total, not an increment. With every request filled it goes 10, 20,
    // ... 90, then min(100, 95) = 95; at 95 bytes it returns 95 again, so nothing more is wanted.
    bounds.wanted = upTo95;
    ASSERT_TRUE(nuvra::readWholeFile("/dev/zero", bytes, bounds));
    EXPECT_EQ(bytes.size(), 95u);
    bounds.maxBytes = 42;  // the bound still holds
    ASSERT_TRUE(nuvra::readWholeFile("/dev/zero", bytes, bounds));
    EXPECT_EQ(bytes.size(), 42u);
}

TEST(ReadWholeFile, ARegularFileCanBeRefusedByItsHead) {
    const fs::path dir = scratch("head");
    const fs::path wrong = dir / "wrong", right = dir / "right";
    std::ofstream(wrong) << "abx";
    std::ofstream(right) << "abc";
    // Sparse: 64 MiB on paper.
    fs::resize_file(wrong, std::uintmax_t{1} << 26);
    fs::resize_file(right, 100000);
    nuvra::StreamBounds bounds{3, startsWithAbc, 10};
    // Without this flag a regular file is read whole whatever its head, as
    // RegularFilesIgnoreTheBounds checks.
    bounds.headFirstInFiles = true;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(nuvra::readWholeFile(wrong, bytes, bounds));
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abx");
    EXPECT_LT(bytes.capacity(), 65536u);  // nothing was sized for the rest
    ASSERT_TRUE(nuvra::readWholeFile(right, bytes, bounds));
    EXPECT_EQ(bytes.size(), 100000u);  // a fitting head: every byte, past the bound
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "abc");
}

TEST(RegularFile, ReadsInOrderAcrossItsBuffer) {
    const fs::path dir = scratch("regular_file");
    std::string text(200000, '\0');
    // With i * 7 alone the bytes would repeat every 256, and a block taken from 65536 bytes too
    // early would look right. The i / 251 term shifts the pattern, so such a slip shows.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(dir / "f", std::ios::binary) << text;
    std::optional<nuvra::RegularFile> file = nuvra::RegularFile::open(dir / "f");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), text.size());
    // Small reads through the buffer, a large one past it, small ones again.
    std::string got;
    // The positions reached are 3, 65536, 165536 and 165543, which leaves 34457 bytes for
    // readRest.
    for (const std::size_t n : {std::size_t{3}, std::size_t{65533}, std::size_t{100000}, std::size_t{7}}) {
        std::string part(n, '\0');
        ASSERT_TRUE(file->read(part.data(), n)) << n;
        got += part;
        EXPECT_EQ(file->position(), got.size());
    }
    EXPECT_TRUE(got == text.substr(0, got.size()));
    EXPECT_FALSE(file->atEnd());
    std::string rest;
    ASSERT_TRUE(file->readRest(rest));
    EXPECT_TRUE(got + rest == text);
    EXPECT_TRUE(file->atEnd());
    char c = 0;
    EXPECT_FALSE(file->read(&c, 1));
    // Seeking has to work even after a read that failed at the end; 199999 is the last byte.
    ASSERT_TRUE(file->seek(199999));
    ASSERT_TRUE(file->read(&c, 1));
    EXPECT_EQ(c, text.back());

    EXPECT_EQ(nuvra::readRegularFile(dir / "f"), text);
    const nuvra::test::SilentFifo fifo(dir / "fifo");
    for (const fs::path& p : {dir / "fifo", dir, dir / "missing", fs::path("/dev/zero")}) {
        EXPECT_FALSE(nuvra::RegularFile::open(p)) << p;
        EXPECT_FALSE(nuvra::readRegularFile(p)) << p;
    }
    EXPECT_EQ(nuvra::openedAs(dir / "fifo"), nuvra::OpenedAs::otherFile);
    EXPECT_EQ(nuvra::openedAs(dir), nuvra::OpenedAs::otherFile);
    EXPECT_EQ(nuvra::openedAs(dir / "missing"), nuvra::OpenedAs::nothing);
    EXPECT_EQ(nuvra::openedAs(dir / "f"), nuvra::OpenedAs::regularFile);
    // A reader that waited for a writer would be let go by the FIFO's thread after some seconds
    // and could still give the expected answers above. Only this flag tells the two apart.
    EXPECT_FALSE(fifo.freedAReader());
}

TEST(CreateFreshFile, ReplacesWhatIsThereExceptADirectory) {
    const fs::path dir = scratch("fresh");
    const fs::path victim = dir / "victim";
    struct Case {
        const char* name;
        // Puts the obstacle at the path before createFreshFile is called on it.
        std::function<void(const fs::path&)> plant;
        bool created;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"regular file", [](const fs::path& p) { std::ofstream(p) << "old"; }, true},
        {"symlink to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, true},
        {"hard link to a file", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, true},
        {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, true},
        {"symlink to a directory", [&](const fs::path& p) { fs::create_directory_symlink(dir / "sub", p); }, true},
        {"empty directory", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    fs::create_directory(dir / "sub");
    for (const Case& c : cases) {
        // Written anew for each case, and before plant, because a hard link can only be made to an
        // existing file.
        std::ofstream(victim, std::ios::trunc) << "precious";
        const fs::path path = dir / (std::string(c.name) + ".part");
        c.plant(path);
        const int fd = nuvra::createFreshFile(path);
        EXPECT_EQ(fd >= 0, c.created) << c.name;
        if (fd >= 0) {
            EXPECT_TRUE(nuvra::writeAll(fd, "new", 3));
            EXPECT_TRUE(nuvra::syncFile(fd));
            ::close(fd);
            // symlink_status does not follow links, so a symlink left in place fails here even if
            // it leads to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
            EXPECT_EQ(contents(path), "new") << c.name;
        } else {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << c.name;
        }
        // Had the planted symlink or hard link been opened and written through, the victim would
        // now read "new".
        EXPECT_EQ(contents(victim), "precious") << c.name;
        // Opening the dangling symlink with creation allowed would have made its target.
        EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.name;
        EXPECT_TRUE(fs::is_empty(dir / "sub")) << c.name;
    }
}

} // namespace
