#include "worker/engine1_path.h"

#include <algorithm>
#include <vector>

#include "audio/wav.h"
#include "common/errors.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/waveform.h"
#include "worker/shell.h"

namespace nuvra::worker {

Analysis runEngine1(const Options& options) {
    if (!options.single) throw ModelError("Engine 1.0 requires SINGLE");
    printLine(options.coremlCache.empty() ? "backend engine1-cpu" : "backend engine1-coreml-hybrid");
    printLine("stage splitting 1.00");

    // The input's own faults end the job here (code 1), as they will once the
    // transcription follows.
    const std::vector<std::int16_t> samples = engine1::waveform(qx::wav::read(options.in));

    resetFindingNotes();
    reportFindingNotes(0.0f);
    const int threads = options.coremlCache.empty() ? std::max(options.threads, 1) : 10;
    engine1::Acoustic acoustic(options.noteModel, threads, options.coremlCache, engine1::Provider::cpu);

    // The decision passes that turn an observation into final notes are not
    // part of this build yet; refuse the job rather than write an empty
    // transcription.
    throw ModelError("Engine 1.0 is not available in this build");
}

} // namespace nuvra::worker
