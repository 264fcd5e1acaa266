#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/options.h"

namespace {

using nuvra::worker::parseOptions;
using Args = std::vector<std::string>;

std::string failure(const Args& args) {
    try {
        parseOptions(args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const Args kSong{"--in", "a.wav", "--out", "a.nvra", "--stem-model", "s.onnx", "--note-model", "m"};
const Args kSingle{"--in", "a.wav", "--out", "a.nvra", "--single", "--note-model", "m"};

Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(Options, ValidationMessagesInOrder) {
    const std::string required = "--in, --out, --stem-model (not with --single) and --note-model are required";
    const std::string provider = "--engine1-provider requires --engine1 --single without --coreml-cache";
    struct Case { Args args; std::string message; };
    const Case cases[] = {
        {{}, required},
        {{"--in"}, "missing value after --in"},
        {{"--in", "x", "--out"}, "missing value after --out"},
        {{"--in", "--out", "y"}, "unknown argument y"},
        {{"--in=a.wav"}, "unknown argument --in=a.wav"},
        {{"--in", "a", "--out", "b", "--note-model", "m"}, required},  // no stem model, not single
        {kSingle, ""},
        {kSong, ""},
        {with(kSingle, {"--engine1-provider", "gpu"}), "unsupported Engine 1.0 provider"},
        {with(kSingle, {"--engine1-provider", "cpu"}), provider},
        {with(kSingle, {"--engine1-provider", "cpu", "--engine1"}), ""},
        {with(kSingle, {"--engine1-provider", "cpu", "--engine1", "--coreml-cache", "c"}), provider},
        {with(kSingle, {"--threads", "-1"}), "--threads must be >= 0"},
        {with(kSingle, {"--threads", "x"}), "stoi"},
        {with(kSingle, {"--threads", "99999999999"}), "stoi"},
        {with(kSingle, {"--parent-pid", "0"}), "--parent-pid must be > 0"},
        {with(kSingle, {"--parent-pid", "-5"}), "--parent-pid must be > 0"},
        {with(kSingle, {"--parent-pid", "abc"}), "stoll"},
        {with(kSingle, {"--parent-pid", "4294967297"}), "--parent-pid is out of range"},
        // A fault is found the moment its option is read, before validation.
        {{"--threads", "-1", "--bogus"}, "unknown argument --bogus"},
        {{"--parent-pid", "0", "--version"}, "--parent-pid must be > 0"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(failure(c.args), c.message) << joined;
    }
}

TEST(Options, ValuesAndConversions) {
    auto o = parseOptions(with(kSong, {"--threads", "  +7xyz", "--parent-pid", "1234", "--in", "b.wav",
                                       "--single", "--single", "--watch-stdin", "--stems-dir", "st",
                                       "--cancel-file", "cf"}));
    EXPECT_EQ(o.threads, 7);  // leading blanks and sign allowed, trailing text ignored
    EXPECT_TRUE(o.hasParentPid);
    EXPECT_EQ(o.parentPid, 1234);
    EXPECT_EQ(o.in, "b.wav");  // a repeated value option replaces the earlier value
    EXPECT_TRUE(o.single);
    EXPECT_TRUE(o.watchStdin);
    EXPECT_EQ(o.stemsDir, "st");
    EXPECT_EQ(o.cancelFile, "cf");
    EXPECT_FALSE(o.version);
    // A value is taken whatever it looks like.
    EXPECT_EQ(parseOptions(with(kSingle, {"--out", "--single"})).out, "--single");
}

TEST(Options, VersionStopsReading) {
    EXPECT_TRUE(parseOptions({"--version"}).version);
    EXPECT_TRUE(parseOptions({"--version", "--bogus"}).version);
    EXPECT_TRUE(parseOptions({"--in", "a", "--version"}).version);  // validation never runs
    EXPECT_EQ(failure({"--bogus", "--version"}), "unknown argument --bogus");
}

} // namespace
