/*
 * Checks the option parser and the output path check by the text of the exceptions they throw,
 * with an empty text standing for success. Most argument lists are a valid base with more options
 * appended, so a case differs from an accepted command line only in its additions. The path cases
 * work on real files, links and folders, since the question there is whether two names lead to the
 * same file.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/options.h"

namespace {

using nuvra::worker::parseOptions;
using Args = std::vector<std::string>;

// Returns the exception's text, or an empty string if the arguments are accepted.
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

// Takes base by value, so the shared constants stay unchanged. The additions come last and
// therefore win over an earlier value of the same option.
Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(Options, ValidationMessagesInOrder) {
    const std::string required = "--in, --out, --stem-model (not with --single) and --note-model are required";
    const std::string provider = "--engine1-provider requires --engine1 --single without --coreml-cache";
    struct Case { Args args; std::string message; };
    // An option takes the next argument as its value: in "--in --out y" the input is "--out" and y
    // is left over as unknown. The texts "stoi" and "stoll" come from the standard library's
    // number parsing. 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits. The range of
    // --threads is checked after all arguments are read, so --bogus is reported first, while
    // --parent-pid fails at once, even before --version.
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
        {with(kSingle, {"--threads", "1024"}), ""},
        {with(kSingle, {"--threads", "1025"}), "--threads must be <= 1024"},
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
        // The joined arguments name the failing case in the test output.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(failure(c.args), c.message) << joined;
    }
}

TEST(Options, ValuesAndConversions) {
    // Starts from the song arguments and adds --single twice: a stem model together with --single
    // is accepted, and so is a repeated flag.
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
    // Nothing after --version is looked at, so the unknown argument goes unnoticed. In the last
    // check it comes first and is reported.
    EXPECT_TRUE(parseOptions({"--version", "--bogus"}).version);
    EXPECT_TRUE(parseOptions({"--in", "a", "--version"}).version);  // validation never runs
    EXPECT_EQ(failure({"--bogus", "--version"}), "unknown argument --bogus");
}

// Each case plants files in a fresh folder holding "in.wav", then checks
// its paths (relative to that folder).
TEST(Options, OutputsThatWouldReplaceTheInput) {
    namespace fs = std::filesystem;
    const std::string out = "--out must not be the input file";
    const std::string stem = "a stem file in --stems-dir must not be the input file";
    const auto link = [](const char* target, const char* name) {
        // The link holds the path joined with d, because a relative target is resolved from the
        // link's own folder: st/bass.wav would then point to st/in.wav.
        return [=](const fs::path& d) { fs::create_symlink(d / target, d / name); };
    };
    // Renames the input itself, so no in.wav is left and the case has to name the new path as its
    // input.
    const auto move = [](const char* name) { return [=](const fs::path& d) { fs::rename(d / "in.wav", d / name); }; };
    const auto nothing = [](const fs::path&) {};
    struct Case {
        const char* name;
        // Runs after the folder is set up and before the options are checked.
        std::function<void(const fs::path&)> plant;
        const char* in;
        const char* out;
        const char* stems; // "" for none
        bool single;
        std::string message;
    };
    // An empty message means the paths are accepted. Links count in both directions, and a hard
    // link counts although neither name points to the other. With a missing input there is nothing
    // to replace, so equal paths pass. Stem names matter only when stems are written: music.wav as
    // input is refused in song mode and accepted in single mode.
    const Case cases[] = {
        {"another output", nothing, "in.wav", "a.nvra", "", false, ""},
        {"the same path", nothing, "in.wav", "in.wav", "", false, out},
        {"the same file spelt otherwise", nothing, "in.wav", "sub/../in.wav", "", true, out},
        {"output links to the input", link("in.wav", "a.nvra"), "in.wav", "a.nvra", "", false, out},
        {"input links to the output", link("in.wav", "link.wav"), "link.wav", "in.wav", "", false, out},
        {"hard link", [](const fs::path& d) { fs::create_hard_link(d / "in.wav", d / "a.nvra"); }, "in.wav",
         "a.nvra", "", false, out},
        // The ".part" entry is removed before it is written: the input under
        // that name would go, a link there to the input would not touch it.
        {"input at the temporary name", move("a.nvra.part"), "a.nvra.part", "a.nvra", "", false, out},
        {"link at the temporary name", link("in.wav", "a.nvra.part"), "in.wav", "a.nvra", "", false, ""},
        {"missing input", nothing, "none.wav", "none.wav", "", false, ""},
        {"stems beside an input of another name", nothing, "in.wav", "a.nvra", ".", false, ""},
        {"input is a stem file", move("music.wav"), "music.wav", "a.nvra", ".", false, stem},
        {"stem links to the input", link("in.wav", "st/bass.wav"), "in.wav", "a.nvra", "st", false, stem},
        {"input at a stem's temporary name", move("st/drums.wav.part"), "st/drums.wav.part", "a.nvra", "st", false,
         stem},
        {"single mode writes no stems", move("music.wav"), "music.wav", "a.nvra", ".", true, ""},
    };
    const fs::path root = fs::path(NUVRA_BINARY_DIR) / "scratch" / "options-paths";
    int index = 0;
    for (const Case& c : cases) {
        // A numbered folder for each case keeps the planted links and renamed files from reaching
        // the next one.
        const fs::path dir = root / std::to_string(index++);
        // Clears what an earlier run left, as creating a link fails if its name is already taken.
        fs::remove_all(dir);
        // "sub" must exist for "sub/../in.wav" to lead anywhere, and "st" takes the files planted
        // as stems.
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / "st");
        std::ofstream(dir / "in.wav") << "audio";
        c.plant(dir);
        Args args = {"--in", (dir / c.in).string(), "--out", (dir / c.out).string(), "--note-model", "m"};
        // Adds whichever option the parser requires for the mode, so that parsing succeeds and
        // only the path check can object.
        args = with(args, c.single ? Args{"--single"} : Args{"--stem-model", "s.onnx"});
        // With "." the stems go into the case's own folder, beside the input.
        if (*c.stems) args.insert(args.end(), {"--stems-dir", (dir / c.stems).string()});
        std::string message;
        try {
            // Parsing is inside the try as well, so an unexpected parser error shows up as a wrong
            // message rather than ending the test.
            nuvra::worker::checkOutputPaths(parseOptions(args));
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.name;
    }
}

} // namespace
