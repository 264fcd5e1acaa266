/*
 * Turns a stereo song into note data for three parts, or for one part in single mode. analyse
 * splits the input into stems, mixes the ones it needs to mono, judges each one's presence against
 * the power of the whole mix, and hands the parts in turn to one of two note models. Presence is
 * settled before a note model is loaded, since absent parts need none. Large buffers are freed
 * once their last reader is done, and the separator is gone before the note model is created.
 * Exceptions of stem separation leave as classes of this namespace.
 */
#include "pipeline/song_pipeline.h"

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include <malloc.h>

#include "audio/wav.h"
#include "common/errors.h"
#include "common/write_file.h"
#include "models/c11_front.h"
#include "models/c11_model.h"
#include "models/note_model.h"
#include "pipeline/presence.h"
#include "pipeline/resample.h"
#include "stems/separator.h"

namespace nuvra {

namespace {

constexpr double kSongRate = 44100.0;
constexpr double kNoteModelRate = 22050.0;

// Stands in for macOS's zone pressure relief: hand freed pages back.
void relieveMemoryPressure() { ::malloc_trim(0); }

// Averages rather than adds, so two samples of 1.0 stay at 1.0; opposite samples such as 0.5 and
// -0.5 cancel to 0. Both inputs must hold n samples.
std::vector<float> monoMix(const float* left, const float* right, std::size_t n) {
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) mono[i] = (left[i] + right[i]) * 0.5f;
    return mono;
}

// Starts the record of one part; true when it is to be transcribed.
bool startPart(PartAnalysis& part, PartId id, const std::vector<float>& mono, std::optional<bool> absent) {
    part.id = id;
    part.rms = rmsDbfs(mono.data(), mono.size());
    // The caller's verdict wins over the level: with absent = false, a part at -60 still goes to
    // the model. The limit of -50 counts only when no verdict is given, and exactly -50 is not
    // silent.
    part.silent = absent ? *absent : part.rms < -50.0f;
    // An empty part can be marked as not silent and is still not transcribed.
    return !part.silent && !mono.empty();
}

// Writes the stem files under ".part" names and renames each into place when
// complete and on disk, so no truncated stem file is ever left under its own
// name, not even after a crash of the machine.
class StemWriter {
public:
    StemWriter(std::filesystem::path dir, const PartFileSink& partFiles)
        : dir_(std::move(dir)), partFiles_(partFiles) {}
    // A copy would share the pending names, and its destructor would remove a file that the other
    // writer is still filling.
    StemWriter(const StemWriter&) = delete;
    StemWriter& operator=(const StemWriter&) = delete;
    // Has work to do only when write was left by an exception: a completed write has taken its
    // entry out of pending_ again.
    ~StemWriter() {
        for (const auto& p : pending_) {
            unlinkUnlessDirectory(p);
            if (partFiles_) partFiles_(p, false);
        }
    }

    void write(const char* name, const std::vector<float>& left, const std::vector<float>& right) {
        const std::filesystem::path target = dir_ / name;
        std::filesystem::path part = target;
        // += extends the file name itself, giving vocals.wav.part in the same folder, so the later
        // rename stays within one directory.
        part += ".part";
        // Announced before it exists: a process ended during the write
        // must not leave it behind.
        pending_.push_back(part);
        if (partFiles_) partFiles_(part, true);
        const float* channels[] = {left.data(), right.data()};
        // The frame count is taken from left, so right must hold at least as many samples.
        qx::wav::writeFloat(part, 44100, std::vector<const float*>(channels, channels + 2), left.size(),
                            WriteMode::staged);
        std::filesystem::rename(part, target);
        // Must follow the rename: if that throws, the entry has to be there still for the
        // destructor.
        pending_.pop_back();
        if (partFiles_) partFiles_(part, false);
        syncDirectoryOf(target);
    }

private:
    std::filesystem::path dir_;
    // A reference, not a copy: the sink must outlive the writer.
    const PartFileSink& partFiles_;
    std::vector<std::filesystem::path> pending_;
};

// A bad sample costs that sample, not the song: a NaN or infinity would
// spread through every filter and transform that reads it.
void zeroNonFinite(std::vector<float>& samples) {
    for (float& x : samples)
        if (!std::isfinite(x)) x = 0.0f;
}

} // namespace

InputChannels readInput(const std::filesystem::path& path) {
    InputChannels out;
    {
        qx::wav::Audio audio = qx::wav::read(path);
        if (audio.channels.empty()) throw std::runtime_error("no audio channels in " + path.string());
        out.left = std::move(audio.channels[0]);
        if (audio.channels.size() >= 2) out.right = std::move(audio.channels[1]);
        zeroNonFinite(out.left);
        zeroNonFinite(out.right);
        // A file at 44 100 Hz skips the filter and keeps its samples; 48 000 samples at 48 000 Hz
        // become 44 100. A stored rate of 0 or below ends in the exception that resample throws.
        if (audio.sampleRate != 44100) {
            out.left = resample(out.left.data(), out.left.size(), audio.sampleRate, kSongRate);
            if (!out.right.empty())
                out.right = resample(out.right.data(), out.right.size(), audio.sampleRate, kSongRate);
        }
    }
    return out;
}

PartAnalysis analysePart(PartId id, const std::vector<float>& mono, NoteModel* noteModel,
                         const ProgressSink& progress, const CancelTest& cancelled, std::optional<bool> absent) {
    PartAnalysis part;
    if (!startPart(part, id, mono, absent)) {
        // A skipped part still reports completion, and its record carries just the id, level and
        // silent flag.
        if (progress) progress(1.0f);
        return part;
    }
    // Tested after the skip, because analyse passes a null model when no part is present.
    if (!noteModel) throw Error("nuvra::analysePart: no note model");
    std::vector<float> samples = resample(mono.data(), mono.size(), kSongRate, kNoteModelRate);
    Posteriors posteriors = noteModel->analyse(samples.data(), samples.size(), progress, cancelled);
    part.frames = posteriors.frames;
    part.note = std::move(posteriors.note);
    part.onset = std::move(posteriors.onset);
    return part;
}

PartAnalysis analysePartC11(PartId id, const std::vector<float>& mono, C11Model* c11Model,
                            const ProgressSink& progress, const CancelTest& cancelled, std::optional<bool> absent) {
    PartAnalysis part;
    if (!startPart(part, id, mono, absent)) {
        if (progress) progress(1.0f);
        return part;
    }
    if (!c11Model) throw Error("nuvra::analysePartC11: no note model");
    std::vector<std::int16_t> pcm = c11Pcm(mono.data(), mono.size());
    part.maps = c11Model->analyse(pcm.data(), pcm.size(), progress, cancelled);
    return part;
}

Analysis analyse(const float* left, const float* right, std::size_t n, const PipelineOptions& options,
                 const StageSink& stage, const CancelTest& cancelled, const PartFileSink& partFiles) {
    Analysis analysis;
    analysis.seconds = static_cast<double>(n) / 44100.0;
    const bool c11 = isC11ModelDir(options.noteModel);
    analysis.model = c11 ? 1 : 0;
    auto report = [&](Stage s, float fraction) {
        if (stage) stage(s, fraction);
    };

    std::vector<double> mix = framePowers(left, right, n);
    std::array<std::vector<float>, 3> monos;
    // Single mode clears at most entry 1, so parts 0 and 2 stay absent and go through the loop
    // below with empty audio.
    std::array<bool, 3> absent{true, true, true};

    if (options.single) {
        monos[1] = monoMix(left, right, n);
        absent[1] = partAbsent(measurePresence(mix, mix));
        report(Stage::splitting, 1.0f);
    } else {
        qx::stems::Stems stems;
        {
            // An optional lets construction have its own try block, while the separator still dies
            // at the end of this scope, before freed memory is handed back.
            std::optional<qx::stems::Separator> separator;
            try {
                separator.emplace(qx::stems::Options{options.stemModel, options.threads});
            } catch (const qx::stems::ModelError& e) {
                throw ModelError(e.what());
            }
            report(Stage::splitting, 0.0f);
            const ProgressSink separationProgress = [&](float p) { report(Stage::splitting, p); };
            // Cancelled derives from Error, so its handler must come first; otherwise a cancelled
            // job would be reported as a model failure.
            try {
                stems = separator->separate(left, right, n, separationProgress, cancelled);
            } catch (const qx::stems::Cancelled&) {
                throw Cancelled();
            } catch (const qx::stems::Error& e) {
                throw ModelError(e.what());
            }
        }
        relieveMemoryPressure();

        // Stems in the model's order: 0 vocals, 1 bass, 2 drums, 3 music.
        constexpr int kVocals = 0, kBass = 1, kDrums = 2, kMusic = 3;
        if (options.writeStems) {
            std::filesystem::create_directories(options.stemsDir);
            StemWriter writer(options.stemsDir, partFiles);
            const int stemOfFile[4] = {kVocals, kMusic, kBass, kDrums}; // in kStemFileNames' order
            for (int f = 0; f < 4; ++f)
                writer.write(kStemFileNames[f], stems.audio[stemOfFile[f]][0], stems.audio[stemOfFile[f]][1]);
        }
        // Part p takes stem stemOfPart[p], so part 1 reads stem 3, the music. The drums are
        // written as a file but belong to no part.
        const int stemOfPart[3] = {kVocals, kMusic, kBass};
        for (int p = 0; p < 3; ++p) {
            const auto& l = stems.audio[stemOfPart[p]][0];
            const auto& r = stems.audio[stemOfPart[p]][1];
            const std::size_t length = l.size();
            monos[p] = monoMix(l.data(), r.data(), length);
            // The length is tested first, so an empty stem counts as absent without being
            // measured.
            absent[p] = length == 0 || partAbsent(measurePresence(framePowers(l.data(), r.data(), length), mix));
        }
    }
    std::vector<double>().swap(mix); // `= {}` would keep the capacity

    report(Stage::findingNotes, 0.0f);
    const int present = static_cast<int>(!absent[0]) + !absent[1] + !absent[2];
    std::unique_ptr<C11Model> c11Model;
    std::unique_ptr<NoteModel> noteModel;
    if (present > 0) {
        if (c11)
            c11Model = std::make_unique<C11Model>(options.noteModel, options.threads, options.c11Device, 4);
        else
            noteModel = std::make_unique<NoteModel>(options.noteModel, options.threads);
    }

    int done = 0;
    bool currentAbsent = true;
    // Spreads the stage over the present parts: with two present, one done and p = 0.5, it reports
    // (1 + 0.5) / 2 = 0.75. Reports from absent parts are dropped, since their 1.0 would make the
    // bar jump ahead and fall back.
    const ProgressSink partProgress = [&](float p) {
        if (!stage || present == 0 || currentAbsent) return;
        stage(Stage::findingNotes, (static_cast<float>(done) + p) / static_cast<float>(present));
    };
    for (int p = 0; p < 3; ++p) {
        if (cancelled && cancelled()) throw Cancelled();
        // Set before the part is analysed, because partProgress reads it by reference during that
        // call.
        currentAbsent = absent[p];
        const PartId id = static_cast<PartId>(p);
        PartAnalysis part = c11 ? analysePartC11(id, monos[p], c11Model.get(), partProgress, cancelled, absent[p])
                                : analysePart(id, monos[p], noteModel.get(), partProgress, cancelled, absent[p]);
        analysis.parts[p] = std::move(part);
        // Swapping with an empty vector releases the samples before the next part allocates its
        // own buffers.
        std::vector<float>().swap(monos[p]);
        if (!absent[p]) ++done;
    }
    report(Stage::findingNotes, 1.0f);
    return analysis;
}

} // namespace nuvra
