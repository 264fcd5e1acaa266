// The worker's branch for --single --engine1.
#pragma once

#include "pipeline/records.h"
#include "worker/options.h"

namespace nuvra::worker {

Analysis runEngine1(const Options& options);

} // namespace nuvra::worker
