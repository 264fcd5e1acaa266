// Runs the nuvra-notes viewer on analysis files written with saveAnalysis.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/analysis_file.h"
#include "pipeline/records.h"
#include "tests/models/c11_test_maps.h"

namespace {

namespace fs = std::filesystem;
using nuvra::test::PaintedMaps;

// exit is -1 when the command did not end by a normal exit, a value that no real status (0 to 255)
// can equal.
struct Outcome {
    int exit;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps an argument in single quotes, inside which the shell expands nothing. A quote in the text
// closes the quoted run, adds an escaped quote and opens a new run: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q(1, '\'');
    for (char c : s) {
        if (c == '\'') q.append("'\\''");
        else q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

class NuvraNotes : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's files. current_test_info is null outside a running test, so the name is read
        // here.
        dir_ = fs::path(::testing::TempDir()) /
               ("nuvra_notes_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Sends both output streams to fixed files in dir_ and reads them back once the shell returns.
    // The next run overwrites those files, so earlier output survives only in its Outcome.
    Outcome run(const std::vector<std::string>& args) const {
        std::string cmd = quoted(NUVRA_NOTES_BIN);
        for (const auto& a : args) cmd.append(" ").append(quoted(a));
        cmd.append(" >").append(quoted(path("out.txt").string()));
        cmd.append(" 2>").append(quoted(path("err.txt").string()));
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(path("out.txt")),
                readText(path("err.txt"))};
    }

    fs::path dir_;
};

// Vocals: one note at key 40 (61), frame 10, 0.116 .. 0.139 s, attack 0.62.
// Music: one note at key 50 (71), frame 20, 0.232 .. 0.464 s. Bass: silent.
nuvra::Analysis songAnalysis() {
    nuvra::Analysis a;
    a.model = 1;
    a.seconds = 1.0;
    a.parts[0].id = nuvra::PartId::vocals;
    a.parts[1].id = nuvra::PartId::music;
    a.parts[2].id = nuvra::PartId::bass;
    a.parts[2].silent = true;
    PaintedMaps vocals(40);
    vocals.onset(10, 40, 0.62f);
    a.parts[0].maps = vocals.maps;
    PaintedMaps music(40);
    // A frame lasts about 0.0116 s, so onset frame 20 gives the start 0.232 and frame 40 the end
    // 0.464. The printed pitch is the key plus 21: key 50 gives 71.
    music.onset(20, 50, 0.9f).held(50, 21, 40, 0.9f);
    a.parts[1].maps = music.maps;
    return a;
}

TEST_F(NuvraNotes, PrintsEveryPartWithMaps) {
    nuvra::saveAnalysis(path("song.nvra"), songAnalysis());
    const Outcome r = run({path("song.nvra").string()});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "part,start,end,pitch\n"
              "vocals,0.116,0.139,61\n"
              "music,0.232,0.464,71\n");
}

TEST_F(NuvraNotes, ChoosesPartsAndSensitivities) {
    nuvra::saveAnalysis(path("song.nvra"), songAnalysis());
    const std::string file = path("song.nvra").string();

    Outcome r = run({file, "--part", "music"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\nmusic,0.232,0.464,71\n");

    // A silent part is a valid choice: the header comes out with no rows. The option also works
    // ahead of the file name.
    r = run({"--part", "bass", file});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\n");

    r = run({file, "--onset", "0.5"}); // cut-off 0.6633 loses the vocal note
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\nmusic,0.232,0.464,71\n");

    r = run({file, "--min-ms", "30"}); // the vocal note is 23 ms long
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\nmusic,0.232,0.464,71\n");

    // Music is held at 0.9, under this cut-off, so the note shrinks from frames 20 to 40 to frames
    // 20 to 22, which is 0.232 to 0.255 s.
    r = run({file, "--part", "music", "--held", "0"}); // cut-off 0.98 ends the held run at once
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\nmusic,0.232,0.255,71\n");
}

TEST_F(NuvraNotes, EvidenceGivesTheAcceptedNotes) {
    nuvra::Analysis a = songAnalysis();
    auto evidence = std::make_shared<nuvra::SingleEvidence>();
    evidence->accepted = {{0.25, 0.5, 71, 1.0f}, {0.6, 0.75, 64, 1.0f}};
    // The painted music maps stay in place and would give 0.232 to 0.464, so the rows below show
    // that evidence takes precedence over them.
    a.parts[1].maps.evidence = evidence;
    nuvra::saveAnalysis(path("single.nvra"), a);
    const Outcome r = run({path("single.nvra").string(), "--part", "music"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "part,start,end,pitch\nmusic,0.25,0.5,71\nmusic,0.6,0.75,64\n");
}

TEST_F(NuvraNotes, VersionOneFileHoldsNoMaps) {
    nuvra::Analysis a;
    // Model 0 is written as version 1, which stores posteriors instead of maps. The viewer must
    // then fail without printing even the header.
    a.model = 0;
    nuvra::saveAnalysis(path("v1.nvra"), a);
    const Outcome r = run({path("v1.nvra").string()});
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("no C11 maps"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(NuvraNotes, BadFilesGiveTheReadersMessage) {
    {
        // The temporary stream closes at the end of the statement, so the text is written before
        // the viewer starts. It is longer than the eight-byte magic, so it is refused for its
        // content and not its length.
        std::ofstream(path("junk.nvra"), std::ios::binary) << "NOTANALYSISFILE";
    }
    Outcome r = run({path("junk.nvra").string()});
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("not a nuvra analysis file (wrong magic)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    r = run({path("missing.nvra").string()});
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("nuvra: cannot open " + path("missing.nvra").string()), std::string::npos)
        << r.err;
}

TEST_F(NuvraNotes, BadArgumentsGiveUsageAndExitCode2) {
    nuvra::saveAnalysis(path("song.nvra"), songAnalysis());
    const std::string file = path("song.nvra").string();
    // The file itself is valid, so exit code 2 must come from the arguments: a missing file name,
    // an unknown part or option, text that is not wholly a finite number, an option without its
    // value, or two files.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {file, "--part", "drums"},
        {file, "--onset", "abc"},
        {file, "--onset", "0.5x"},
        {file, "--held"},
        {file, "--min-ms", "nan"},
        {file, "--speed", "2"},
        {file, file},
    };
    for (const auto& args : cases) {
        const Outcome r = run(args);
        std::string shown;
        for (const auto& a : args) shown += " " + a;
        EXPECT_EQ(r.exit, 2) << shown;
        EXPECT_NE(r.err.find("usage: nuvra-notes FILE"), std::string::npos) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

} // namespace
