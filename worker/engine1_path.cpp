#include "worker/engine1_path.h"

#include "common/errors.h"

namespace nuvra::worker {

Analysis runEngine1(const Options& options) {
    if (!options.single) throw ModelError("Engine 1.0 requires SINGLE");
    // The acoustic observer and the decision passes are not part of this
    // build yet; refuse the job rather than write an empty transcription.
    throw ModelError("Engine 1.0 is not available in this build");
}

} // namespace nuvra::worker
