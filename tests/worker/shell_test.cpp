// The commit and cancellation sequence in-process; each case runs in a
// child process because the worker ends by _Exit.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/analysis_file.h"
#include "worker/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace nuvra::worker;

// Drives the shell's commit, cancel and stem-part functions directly and checks how the process
// ends and which files remain. Each Shell test prepares a folder, runs the sequence in a child
// through EXPECT_EXIT, then inspects the exit code and the folder from the parent. In the
// threadsafe style the child starts the test again from its beginning, so the code ahead of
// EXPECT_EXIT runs in both processes and has to be repeatable. Emptying and refilling the folder
// each time meets that need. The last two tests call plain functions and need no child.
fs::path freshDir(const char* name) {
    const fs::path dir = fs::path(NUVRA_BINARY_DIR) / "scratch" / "shell" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

class Shell : public ::testing::Test {
protected:
    // The child starts as a new process instead of continuing from a bare fork, which suits code
    // that starts threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 is the main evidence: had the grace period still ended the job, the code would be 4.
// The sleep has to outlast that period.
TEST_F(Shell, CancelAfterTheCommitChangesNothing) {
    const fs::path dir = freshDir("after");
    EXPECT_EXIT(
        {
            setPartPath(dir / "out.part");
            commit(nuvra::Analysis{}, dir / "out");
            requestCancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // the grace period passes
            exitNow(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out.part"));
}

TEST_F(Shell, GraceThreadEndsAJobThatDoesNotReachACheck) {
    const fs::path dir = freshDir("grace");
    // Stands for half-written output, which the forced exit has to remove.
    std::ofstream(dir / "out.part") << "partial";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            setPartPath(dir / "out.part");
            requestCancel();
            requestCancel(); // a second request starts no second grace period
            std::this_thread::sleep_for(std::chrono::seconds(5));
            exitNow(0);
        },
        ::testing::ExitedWithCode(4), "");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the job got its grace period. The upper one lies below the
    // child's 5-second sleep, so the child cannot have slept to the end.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_FALSE(fs::exists(dir / "out.part"));
}

// The cancel file appears just before the commit, when the watcher may not have noticed it yet.
// The commit therefore has to look for the file itself, or it would put the output in place.
TEST_F(Shell, CommitTestsTheCancelFileItself) {
    const fs::path dir = freshDir("file");
    EXPECT_EXIT(
        {
            setPartPath(dir / "out.part");
            startWatchers({(dir / "cancel").string(), false, 0, false});
            std::ofstream(dir / "cancel") << "";
            commit(nuvra::Analysis{}, dir / "out");
            exitNow(0);
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out.part"));
}

TEST_F(Shell, CancelledJobRemovesOnlyItsOwnStemParts) {
    const fs::path dir = freshDir("stems");
    // vocals: being written by this job; music: this job's, renamed into
    // place, and the name since taken by someone else; bass and drums:
    // another job's.
    for (const char* name : {"vocals.wav.part", "music.wav.part", "bass.wav.part", "drums.wav.part"})
        std::ofstream(dir / name) << "x";
    std::ofstream(dir / "music.wav") << "complete";
    // Passing true claims a part file and false gives it up, so only the vocals part is still held
    // when the job is cancelled.
    EXPECT_EXIT(
        {
            holdStemPart(dir / "vocals.wav.part", true);
            holdStemPart(dir / "music.wav.part", true);
            holdStemPart(dir / "music.wav.part", false);
            requestCancel();
            cancelAndExit();
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_FALSE(fs::exists(dir / "vocals.wav.part"));
    for (const char* name : {"music.wav.part", "bass.wav.part", "drums.wav.part", "music.wav"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(ErrorLine, IsOneLine) {
    struct Case { std::string message, line; };
    // Line breaks at the end are dropped, and each one elsewhere becomes a space, with "\r\n"
    // counting as one. So "\nlead and\n\ntwo\n" keeps one leading space and gets two in the
    // middle.
    const Case cases[] = {
        {"plain", "error plain"},
        {"", "error "},
        {"does not have a graph.\n", "error does not have a graph."},
        {"windows\r\n", "error windows"},
        {"several\n\r\n\r", "error several"},
        {"first\nsecond", "error first second"},
        {"first\r\nsecond\rthird", "error first second third"},
        {"\nlead and\n\ntwo\n", "error  lead and  two"},
        {"\n\r\n", "error "},
    };
    for (const Case& c : cases) EXPECT_EQ(errorLine(c.message), c.line) << c.message;
}

TEST(PeakMemory, ReportsBytes) {
    const auto m = peakMemory();
    EXPECT_GT(m.peakResident, 1u << 20);  // any process holds more than a MiB
    // The 64-bit constant is needed because a shift by 40 does not fit a 32-bit integer.
    EXPECT_LT(m.peakResident, 1ull << 40);
    EXPECT_EQ(m.commit, 0u);
}

} // namespace
