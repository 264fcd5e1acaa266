/*
 * Transcribes one already separated part with Engine 1.0 and returns it as the music part of an
 * Analysis whose vocals and bass are marked silent. The WAV becomes 16-bit samples, which feed the
 * loudness, the main pass and, if the part starts with sound, a second pass over a copy with
 * silence in front. Notes and the opening map travel as evidence attached to the maps of the main
 * pass. Both passes receive isCancelled and report into separate ranges of one progress scale.
 */
#include "worker/engine1_path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "common/errors.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/waveform.h"
#include "engine1/passes/driver.h"
#include "worker/shell.h"

namespace nuvra::worker {

namespace {

constexpr float kSilentRms = -120.0f;
// The opening pass runs when the part does not start in silence: a sample of
// magnitude 128 or more among its first 1764 (80 ms).
constexpr std::size_t kOpeningWindow = 1764;
// Inclusive on both sides: 128 and -128 count as sound, 127 and -127 do not.
constexpr int kOpeningLevel = 128;
constexpr std::size_t kOpeningPadding = 22528; // 88 frames of silence in front

PartAnalysis silentPart(PartId id) {
    PartAnalysis part;
    part.id = id;
    part.silent = true;
    part.rms = kSilentRms;
    return part;
}

// The main pass fills 0 to 0.9 and the opening pass 0.9 to 0.99, so its halfway point reports
// 0.945. The final 1.0 is left to runEngine1, after the results are assembled.
void mapEngineProgress(float p) { reportFindingNotes(0.9f * p); }
void mapOpeningProgress(float p) { reportFindingNotes(0.9f + 0.09f * p); }

} // namespace

float engine1Loudness(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return kSilentRms;
    double sum = 0.0;
    for (const std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    const double mean = sum / static_cast<double>(samples.size());
    // The divisor is 2^30, the square of 32768: a constant level of 16384 gives a ratio of 0.25,
    // about -6 dB. The floor of 1e-12 keeps log10 away from zero and makes digital silence -120,
    // equal to kSilentRms.
    return static_cast<float>(10.0 * std::log10(std::max(mean / 1073741824.0, 1e-12)));
}

bool needsOpeningPass(const std::vector<std::int16_t>& samples) {
    // A part shorter than the window is searched whole, and an empty one needs no opening pass.
    const std::size_t n = std::min(samples.size(), kOpeningWindow);
    return std::any_of(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::int16_t s) { return s >= kOpeningLevel || s <= -kOpeningLevel; });
}

Analysis runEngine1(const Options& options) {
    if (!options.single) throw ModelError("Engine 1.0 requires SINGLE");
    printLine(options.coremlCache.empty() ? "backend engine1-cpu" : "backend engine1-coreml-hybrid");
    // Nothing is split in this mode, so the stage is reported as complete at once.
    printLine("stage splitting 1.00");

    Analysis analysis;
    std::vector<std::int16_t> samples;
    {
        // The input's own faults end the job here with code 1.
        const qx::wav::Audio audio = qx::wav::read(options.in);
        const double frames = audio.channels.empty() ? 0.0 : static_cast<double>(audio.channels[0].size());
        analysis.seconds = frames / static_cast<double>(audio.sampleRate);
        samples = engine1::waveform(audio);
    } // the WAV record goes before the observer exists
    analysis.model = 1;
    analysis.parts[0] = silentPart(PartId::vocals);
    analysis.parts[1].id = PartId::music;
    analysis.parts[1].silent = false;
    analysis.parts[1].rms = engine1Loudness(samples);
    analysis.parts[2] = silentPart(PartId::bass);

    resetFindingNotes();
    reportFindingNotes(0.0f);
    // An unset thread count of 0 becomes 1. With a Core ML cache the option is ignored and 10 is
    // used.
    const int threads = options.coremlCache.empty() ? std::max(options.threads, 1) : 10;
    engine1::Acoustic acoustic(options.noteModel, threads, options.coremlCache, engine1::Provider::cpu);

    engine1::Transcription transcription =
        engine1::analyse(acoustic, samples, options.noteModel, {}, isCancelled, mapEngineProgress);

    auto evidence = std::make_shared<SingleEvidence>();
    if (needsOpeningPass(samples)) {
        std::vector<std::int16_t> padded(kOpeningPadding + samples.size(), 0);
        std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(kOpeningPadding));
        engine1::Observation opening = acoustic.analyse(padded, false, false, isCancelled, mapOpeningProgress);
        padded = {};
        const auto ema = opening.maps.find("ema");
        if (ema == opening.maps.end()) throw std::out_of_range("map::at:  key not found");
        // The map is kept as returned, with nothing cut off for the padding in front.
        evidence->opening = std::move(ema->second);
    }
    evidence->registerShift = transcription.registerShift;
    evidence->accepted.reserve(transcription.notes.size());
    for (const engine1::Note& n : transcription.notes)
        evidence->accepted.push_back(Note{n.start, n.end, n.pitch, kNoteVelocity});

    // The maps go first: evidence is a member of them, and assigning them afterwards would
    // overwrite it.
    analysis.parts[1].maps = std::move(transcription.maps);
    analysis.parts[1].maps.evidence = std::move(evidence);
    reportFindingNotes(1.0f);
    return analysis;
}

} // namespace nuvra::worker
