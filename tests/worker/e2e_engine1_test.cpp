// Engine 1.0 jobs end to end (--single --engine1) with the model kit: the
// version 3 file, the opening pass, the progress lines, cancellation and
// the failures of a model directory, by running the built worker.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "pipeline/analysis_file.h"
#include "tests/worker/e2e_support.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const fs::path kEngine1 = kKit / "engine1";

struct Job {
    fs::path dir, in, out;
    Lines args(const fs::path& model = kEngine1) const {
        return {"--single", "--engine1", "--in", in.string(), "--out", out.string(), "--note-model", model.string()};
    }
};

Job job(const fs::path& in = {}) {
    Job j;
    j.dir = scratch();
    j.in = in.empty() ? j.dir / "in.wav" : in;
    j.out = j.dir / "out.nvra";
    return j;
}

// 22 050 Hz mono, so each sample reaches the engine as the 16-bit value given.
void writePart(const fs::path& path, const std::vector<int>& samples) {
    std::vector<float> x(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) x[i] = static_cast<float>(samples[i] / 32768.0);
    writeWav(path, 22050, {x});
}

struct Played {
    double start;
    int pitch;
};

// The demo melody's notes (kit/demo/melody.csv: start,end,pitch).
std::vector<Played> demoNotes() {
    std::ifstream f(kKit / "demo" / "melody.csv");
    std::string line;
    std::getline(f, line);
    std::vector<Played> out;
    while (std::getline(f, line)) {
        std::istringstream row(line);
        std::string start, end, pitch;
        std::getline(row, start, ',');
        std::getline(row, end, ',');
        std::getline(row, pitch, ',');
        out.push_back({std::stod(start), std::stoi(pitch)});
    }
    return out;
}

std::vector<double> progressValues(const Result& r) {
    std::vector<double> out;
    for (const Line& l : r.out)
        if (l.text.rfind("stage findingNotes ", 0) == 0) out.push_back(std::stod(l.text.substr(19)));
    return out;
}

// Lines of a finished job: backend, splitting, findingNotes rising strictly
// from 0.000000 to 1.000000 with six decimals, done.
void expectFinished(const Result& r) {
    ASSERT_EQ(r.exitCode, 0) << (r.out.empty() ? "" : r.out.back().text);
    ASSERT_GE(r.out.size(), 5u);
    EXPECT_EQ(r.out[0].text, "backend engine1-cpu");
    EXPECT_EQ(r.out[1].text, "stage splitting 1.00");
    EXPECT_EQ(r.out[2].text, "stage findingNotes 0.000000");
    EXPECT_EQ(r.out[r.out.size() - 2].text, "stage findingNotes 1.000000");
    EXPECT_EQ(r.out.back().text, "done");
    for (std::size_t i = 2; i + 1 < r.out.size(); ++i) {
        const std::string& t = r.out[i].text;
        ASSERT_EQ(t.rfind("stage findingNotes ", 0), 0u) << t;
        EXPECT_EQ(t.size(), 27u) << t; // "0.dddddd"
    }
    const std::vector<double> p = progressValues(r);
    EXPECT_TRUE(std::adjacent_find(p.begin(), p.end(), [](double a, double b) { return b <= a; }) == p.end());
}

void expectSilentPart(const PartAnalysis& part, PartId id) {
    EXPECT_EQ(part.id, id);
    EXPECT_TRUE(part.silent);
    EXPECT_EQ(part.rms, -120.0f);
    EXPECT_EQ(part.maps.frames, 0);
    EXPECT_FALSE(part.maps.evidence);
}

TEST(WorkerEngine1, KitMelodyCommitsTheNotesPlayed) {
    const Job j = job(kKit / "demo" / "melody.wav");
    const Result r = runWorker(j.args());
    expectFinished(r);
    // The melody starts in silence: no opening pass, so the driver's 0.9
    // leads straight to 1.
    const std::vector<double> p = progressValues(r);
    EXPECT_EQ(p[p.size() - 2], 0.9);

    const Analysis a = loadAnalysis(j.out);
    EXPECT_EQ(a.model, 1);
    EXPECT_DOUBLE_EQ(a.seconds, 12.4);  // 48 kHz frames over 48 kHz
    expectSilentPart(a.parts[0], PartId::vocals);
    expectSilentPart(a.parts[2], PartId::bass);
    const PartAnalysis& music = a.parts[1];
    EXPECT_EQ(music.id, PartId::music);
    EXPECT_FALSE(music.silent);
    EXPECT_GT(music.rms, -40.0f);
    EXPECT_LT(music.rms, -10.0f);
    EXPECT_EQ(music.maps.samples, 273420);  // 12.4 s at 22 050 Hz
    EXPECT_GT(music.maps.frames, 0);
    ASSERT_TRUE(music.maps.evidence);
    const SingleEvidence& e = *music.maps.evidence;
    EXPECT_EQ(e.registerShift, 0);
    EXPECT_EQ(e.opening.frames, 0);

    const std::vector<Played> played = demoNotes();
    ASSERT_EQ(e.accepted.size(), played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(e.accepted[i].pitch, played[i].pitch) << i;
        EXPECT_NEAR(e.accepted[i].start, played[i].start, 0.05) << i;
        EXPECT_GT(e.accepted[i].end, e.accepted[i].start) << i;
        EXPECT_EQ(e.accepted[i].velocity, kNoteVelocity) << i;
    }
}

// A model directory with every kit file but one.
fs::path without(const fs::path& dir, const std::string& missing) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(kEngine1))
        if (entry.path().filename() != missing) fs::create_symlink(entry.path(), dir / entry.path().filename());
    return dir;
}

template <class T>
void put(std::ofstream& f, T v) {
    f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(WorkerEngine1, RegisterShiftReachesTheFile) {
    // A register forest that votes +12 for every note set (one constant
    // tree, kind 0, 220 inputs, 5 outputs): conversion lifts the part an
    // octave and its home test confirms it.
    const Job j = job(kKit / "demo" / "melody.wav");
    const fs::path dir = without(j.dir / "register", "frozen-reg.tree");
    {
        std::ofstream f(dir / "frozen-reg.tree", std::ios::binary);
        f.write("VUZIRUD1", 8);
        for (std::uint32_t v : {0u, 220u, 5u, 1u}) put(f, v);
        put(f, 0.0);
        put(f, std::uint32_t{1});
        put(f, std::int32_t{-1});
        for (std::uint32_t v : {0u, 0u, 0u}) put(f, v);
        put(f, 0.0);
        for (double v : {0.1, 1.0, 0.0, 0.0, 0.0}) put(f, v);
    }
    const Result r = runWorker(j.args(dir));
    expectFinished(r);
    const Analysis a = loadAnalysis(j.out);
    ASSERT_TRUE(a.parts[1].maps.evidence);
    EXPECT_EQ(a.parts[1].maps.evidence->registerShift, 12);
    EXPECT_FALSE(a.parts[1].maps.evidence->accepted.empty());
}

// The opening pass runs when one of the first 1764 samples (or all of a
// shorter part) reaches magnitude 128; it observes the part behind 22 528
// samples of silence.
TEST(WorkerEngine1, OpeningPassByTheFirst1764Samples) {
    struct Case {
        const char* what;
        std::size_t n;
        std::vector<std::pair<std::size_t, int>> set;  // index, value
        bool opening;
    };
    std::vector<std::pair<std::size_t, int>> quiet;
    for (std::size_t i = 0; i < 1764; i += 2) quiet.push_back({i, i % 4 ? 127 : -127});
    const Case cases[] = {
        {"within +-127 everywhere", 4000, quiet, false},
        {"-128 at the last index tested", 4000, {{1763, -128}}, true},
        {"128 just after the window", 4000, {{1764, 128}}, false},
        {"-32768 first", 4000, {{0, -32768}}, true},
        {"short part, 128 at its end", 1000, {{999, 128}}, true},
        {"short part, quiet", 1000, {{500, 127}}, false},
    };
    for (const Case& c : cases) {
        const Job j = job();
        std::vector<int> s(c.n, 0);
        for (const auto& [i, v] : c.set) s[i] = v;
        // Something to hear after the window in the longer parts.
        for (std::size_t i = 2000; i < c.n; ++i) s[i] = static_cast<int>(8000.0 * std::sin(0.06 * static_cast<double>(i)));
        writePart(j.in, s);
        const Result r = runWorker(j.args());
        expectFinished(r);
        const std::vector<double> p = progressValues(r);
        const bool openingLines = std::any_of(p.begin(), p.end(), [](double v) { return v > 0.9 && v < 1.0; });
        EXPECT_EQ(openingLines, c.opening) << c.what;
        const Analysis a = loadAnalysis(j.out);
        ASSERT_TRUE(a.parts[1].maps.evidence) << c.what;
        const C11Maps& opening = a.parts[1].maps.evidence->opening;
        if (c.opening) {
            EXPECT_EQ(opening.samples, static_cast<std::int64_t>(c.n + 22528)) << c.what;
            EXPECT_GT(opening.frames, a.parts[1].maps.frames) << c.what;
        } else {
            EXPECT_EQ(opening.frames, 0) << c.what;
        }
    }
}

// The opening rule reads the prepared 22 050 Hz part, so at another input
// rate the index 1763 or 1764 is where the resampled sample lands. The input
// is a narrow Gaussian bump (sigma 5 prepared samples, far inside every
// rate's band) centred on that sample's time: the resampler keeps it, so the
// prepared sample there is the bump's height (127 or 128; within 0.05 at
// these rates) and its neighbours are 124 or 125.
TEST(WorkerEngine1, OpeningRuleOnThePreparedSamplesAtOtherRates) {
    struct Case {
        int rate;
        int index;   // prepared sample the bump is centred on
        int height;  // its prepared value
        bool opening;
    };
    std::vector<Case> cases;
    for (int rate : {44100, 48000, 16000})
        for (int index : {1763, 1764})
            for (int height : {127, 128}) cases.push_back({rate, index, height, index == 1763 && height == 128});
    for (const Case& c : cases) {
        const std::string what =
            std::to_string(c.rate) + " Hz, " + std::to_string(c.height) + " at " + std::to_string(c.index);
        const Job j = job();
        // About 4000 prepared samples, with a tone after the window as in the
        // 22 050 Hz test.
        const auto frames = static_cast<std::size_t>(std::lround(4000.0 * c.rate / 22050.0));
        const double centre = c.index / 22050.0, sigma = 5.0 / 22050.0;
        std::vector<float> x(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / c.rate;
            const double d = (t - centre) / sigma;
            double v = c.height / 32768.0 * std::exp(-0.5 * d * d);
            if (t >= 2000.0 / 22050.0) v += 8000.0 / 32768.0 * std::sin(0.06 * 22050.0 * t);
            x[i] = static_cast<float>(v);
        }
        writeWav(j.in, c.rate, {x});
        const Result r = runWorker(j.args());
        expectFinished(r);
        const std::vector<double> p = progressValues(r);
        const bool openingLines = std::any_of(p.begin(), p.end(), [](double v) { return v > 0.9 && v < 1.0; });
        EXPECT_EQ(openingLines, c.opening) << what;
        const Analysis a = loadAnalysis(j.out);
        ASSERT_TRUE(a.parts[1].maps.evidence) << what;
        const C11Maps& opening = a.parts[1].maps.evidence->opening;
        if (c.opening) {
            const auto prepared = static_cast<std::int64_t>((frames * 22050 + static_cast<std::size_t>(c.rate) - 1) /
                                                            static_cast<std::size_t>(c.rate));
            EXPECT_EQ(opening.samples, prepared + 22528) << what;
            EXPECT_GT(opening.frames, a.parts[1].maps.frames) << what;
        } else {
            EXPECT_EQ(opening.frames, 0) << what;
        }
    }
}

TEST(WorkerEngine1, LoudStartRunsTheOpeningAfterTheDriver) {
    const Job j = job();
    std::vector<int> s(22050, 16384);  // mean square 2^28: -6.0206 dB
    writePart(j.in, s);
    const Result r = runWorker(j.args());
    expectFinished(r);
    const std::vector<double> p = progressValues(r);
    // The driver's values up to 0.900000, then the opening pass's up to
    // 0.990000, then 1.
    const auto driverEnd = std::find(p.begin(), p.end(), 0.9);
    ASSERT_NE(driverEnd, p.end());
    EXPECT_TRUE(std::all_of(p.begin(), driverEnd, [](double v) { return v < 0.9; }));
    ASSERT_GE(p.end() - driverEnd, 3);
    EXPECT_TRUE(std::all_of(driverEnd + 1, p.end() - 1, [](double v) { return v > 0.9 && v <= 0.99; }));
    EXPECT_EQ(p[p.size() - 2], 0.99);

    const Analysis a = loadAnalysis(j.out);
    EXPECT_DOUBLE_EQ(a.seconds, 1.0);
    EXPECT_NEAR(a.parts[1].rms, -6.0206f, 1e-4);
    EXPECT_FALSE(a.parts[1].silent);
    expectSilentPart(a.parts[0], PartId::vocals);
    expectSilentPart(a.parts[2], PartId::bass);
}

void expectCancelled(const Result& r, const Job& j) {
    EXPECT_EQ(r.exitCode, 4);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back().text, "error cancelled");
    EXPECT_FALSE(fs::exists(j.out));
    EXPECT_FALSE(fs::exists(j.dir / "out.nvra.part"));
}

// The kit's melody played six times over (74.4 s): long enough that the
// observation and the half-speed pass each outlast the parent watcher's
// half-second poll.
fs::path longMelody(const fs::path& dir) {
    const qx::wav::Audio melody = qx::wav::read(kKit / "demo" / "melody.wav");
    std::vector<std::vector<float>> channels(melody.channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (int i = 0; i < 6; ++i)
            channels[c].insert(channels[c].end(), melody.channels[c].begin(), melody.channels[c].end());
    const fs::path path = dir / "melody6.wav";
    writeWav(path, melody.sampleRate, channels);
    return path;
}

// A process standing for the host: it waits until it is killed.
struct Parent {
    pid_t pid = ::fork();
    Parent() {
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // reaped, so signal 0 finds no such process
        pid = -1;
    }
    ~Parent() { end(); }
};

TEST(WorkerEngine1, CancelledDuringTheObservationAndAReanalysis) {
    // findingNotes is 0.9 times the driver's fraction: the observation runs
    // up to 0.531, and the half-speed pass that follows the lead and majority
    // passes runs from 0.585 to 0.729. Each way of cancelling is triggered at
    // the first line at or above `at` and must end the job before the phase
    // is over; the parent watcher polls every 500 ms, the others at once or
    // every 100 ms.
    enum class Way { cancelFile, closedStdin, endedParent };
    struct Case {
        const char* what;
        Way way;
        double at, phaseEnd;
    };
    const Case cases[] = {
        {"cancel file, observation", Way::cancelFile, 0.05, 0.531},
        {"cancel file, half-speed pass", Way::cancelFile, 0.6, 0.729},
        {"closed standard input, observation", Way::closedStdin, 0.05, 0.531},
        {"closed standard input, half-speed pass", Way::closedStdin, 0.6, 0.729},
        {"ended parent, observation", Way::endedParent, 0.05, 0.531},
        {"ended parent, half-speed pass", Way::endedParent, 0.6, 0.729},
    };
    // Beside the scratch folder, which each job empties.
    const fs::path inputDir = scratch().string() + ".input";
    fs::create_directories(inputDir);
    const fs::path input = longMelody(inputDir);
    for (const Case& c : cases) {
        const Job j = job(input);
        const fs::path cancel = j.dir / "cancel";
        std::optional<Parent> parent;
        if (c.way == Way::endedParent) {
            parent.emplace();
            ASSERT_GT(parent->pid, 0);
        }
        Lines args = j.args();
        switch (c.way) {
            case Way::cancelFile: args.insert(args.end(), {"--cancel-file", cancel.string()}); break;
            case Way::closedStdin: args.push_back("--watch-stdin"); break;
            case Way::endedParent: args.insert(args.end(), {"--parent-pid", std::to_string(parent->pid)}); break;
        }
        double triggeredAt = -1.0;
        RunOptions options;
        options.onLine = [&](const Line& line, Running& running) {
            if (triggeredAt >= 0 || line.text.rfind("stage findingNotes ", 0) != 0) return;
            if (std::stod(line.text.substr(19)) < c.at) return;
            switch (c.way) {
                case Way::cancelFile: std::ofstream(cancel) << ""; break;
                case Way::closedStdin: running.closeStdin(); break;
                case Way::endedParent: parent->end(); break;
            }
            triggeredAt = running.seconds();
        };
        const Result r = runWorker(args, options);
        ASSERT_GT(triggeredAt, 0.0) << c.what;
        expectCancelled(r, j);
        const double poll = c.way == Way::endedParent ? 0.5 : 0.1;
        EXPECT_LT(r.out.back().seconds - triggeredAt, poll + 1.1) << c.what;
        const std::vector<double> p = progressValues(r);
        ASSERT_FALSE(p.empty()) << c.what;
        EXPECT_LT(p.back(), c.phaseEnd) << c.what;
    }
}

TEST(WorkerEngine1, MissingModelFilesEndWithTheirOwnMessage) {
    // A forest file that cannot be read is an invalid table, the interval
    // normalisation has its own message, an acoustic model gives the
    // runtime's message naming it; all end with code 1.
    struct Case { std::string file, line; bool exact; };
    const Job j = job(kKit / "demo" / "melody.wav");
    for (const Case& c : {Case{"frozen-cls.tree", "error invalid tree table", true},
                          Case{"interval.norm", "error interval normalization missing", true},
                          Case{"ema.onnx", "ema.onnx", false}}) {
        const std::string& file = c.file;
        const Result r = runWorker(j.args(without(j.dir / ("no-" + file), file)));
        EXPECT_EQ(r.exitCode, 1) << file;
        ASSERT_FALSE(r.out.empty()) << file;
        const std::string& last = r.out.back().text;
        if (c.exact) EXPECT_EQ(last, c.line);
        else EXPECT_NE(last.find(c.line), std::string::npos) << last;
        EXPECT_EQ(last.rfind("error ", 0), 0u) << last;
        EXPECT_FALSE(fs::exists(j.out)) << file;
        EXPECT_FALSE(fs::exists(j.dir / "out.nvra.part")) << file;
    }
}

} // namespace
} // namespace nuvra::test
