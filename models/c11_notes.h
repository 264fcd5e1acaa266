// Notes from a part's C11 maps at a host's own onset and held sensitivities,
// reconciled with Engine 1.0's accepted notes when the maps carry them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/maps.h"
#include "common/note.h"

namespace nuvra {

// Onset sensitivity 0..1 to the decoder's onset cut-off (0.6 gives 0.6).
double c11OnsetCutoff(float sensitivity);
// Held sensitivity 0..1 to the decoder's held cut-off (0.5 gives 0.5).
double c11HeldCutoff(float sensitivity);

// Every note has velocity 80/127. Throws nuvra::Error on bad map sizes.
std::vector<Note> c11Notes(const C11Maps& maps, float onsetSensitivity, float heldSensitivity,
                           float minMs);

namespace detail {

// Opening-map notes (times 22 528 samples late) moved to part time: only
// onsets in the part's first 100 ms that the working list does not cover.
std::vector<Note> singleOpeningNotes(const std::vector<Note>& opening,
                                     const std::vector<Note>& working, std::int64_t samples,
                                     std::int32_t registerShift);

} // namespace detail

} // namespace nuvra
