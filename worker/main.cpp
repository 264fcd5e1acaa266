// nuvra-worker: one analysis job per process. Every way out goes through
// exitNow; the exit code tells the host how the job ended.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "pipeline/records.h"
#include "pipeline/song_pipeline.h"
#include "worker/engine1_path.h"
#include "worker/options.h"
#include "worker/shell.h"

using namespace nuvra::worker;

namespace {

// Carries one job from the command line to a committed analysis file and turns each kind of
// failure into an exit code. Options are parsed and checked first, then the watchers start, the
// input is read, the analysis runs and its result is committed. Bad arguments or unreadable input
// end with 2, a model error with 3 and other errors with 1, while a cancelled job leaves through
// cancelAndExit. "done" is printed only after the commit.
[[noreturn]] void fail(const std::string& message, int code) {
    printError(message);
    exitNow(code);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        // Parsing stops at --version without validation, so the paths may still be empty then.
        if (!options.version) checkOutputPaths(options);
    } catch (const std::exception& e) {
        fail(e.what(), 2);
    }
    if (options.version) {
        printLine(kVersion);
        exitNow(0);
    }

    // Set before the watchers start, so that a cancel arriving at once already knows which part
    // file to remove.
    setPartPath(options.out + ".part");
    startWatchers({options.cancelFile, options.hasParentPid, options.parentPid, options.watchStdin});

    nuvra::InputChannels input;
    if (!options.engine1) {
        // Has its own try block so that unreadable input ends with 2, not with the general 1
        // below.
        try {
            input = nuvra::readInput(options.in);
        } catch (const std::exception& e) {
            fail(std::string("cannot read input: ") + e.what(), 2);
        }
    }

    // Started after the input has been read, so the reported time leaves that reading out.
    const auto clock = std::chrono::steady_clock::now();
    try {
        nuvra::PipelineOptions pipeline;
        pipeline.stemModel = options.stemModel;
        pipeline.noteModel = options.noteModel;
        pipeline.threads = options.threads;
        pipeline.writeStems = !options.stemsDir.empty();
        pipeline.stemsDir = options.stemsDir;
        pipeline.single = options.single;
        pipeline.c11Device = nuvra::C11Device::cpu;

        nuvra::Analysis analysis;
        if (options.engine1) {
            analysis = runEngine1(options);
        } else {
            analysis = nuvra::analyse(input.left.data(), input.rightData(), input.left.size(), pipeline,
                                      printStage, isCancelled, holdStemPart);
            // The samples are no longer needed, so they are let go before the commit.
            input = {};
        }
        commit(analysis, options.out);
    } catch (const nuvra::Cancelled&) {
        cancelAndExit(); // returns only when the output is already committed
    } catch (const nuvra::ModelError& e) {
        removePartFile();
        fail(e.what(), 3);
    } catch (const std::exception& e) {
        removePartFile();
        // An error raised once a cancel was requested is reported as a cancellation, not as a
        // failure.
        if (isCancelled()) cancelAndExit();
        fail(e.what(), 1);
    }

    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - clock).count()) / 1e9;
    const Memory memory = peakMemory();
    // Goes to standard error, because the host reads standard output line by line for stages and
    // the result.
    std::fprintf(stderr, "nuvra-worker: %.2f s, peak memory %.2f GB resident, %.2f GB commit\n", seconds,
                 static_cast<double>(memory.peakResident) / 1e9, static_cast<double>(memory.commit) / 1e9);
    printLine("done");
    exitNow(0);
}
