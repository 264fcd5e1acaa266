// Engine 1.0's one way from frame-wise maps to notes: the C11 map decoder,
// with its notes brought onto the millisecond grid.
#pragma once

#include <vector>

#include "common/maps.h"
#include "common/note.h"

namespace nuvra::engine1 {

// Notes of nuvra::c11Decode with start and end rounded to whole milliseconds
// (ties to even) and every end at least 1 ms after its start. keepOrder
// keeps the decoder's order; otherwise the list is sorted by the note order.
// Whatever nuvra::c11Decode throws passes through.
std::vector<Note> decode(const C11Maps& maps, double onsetCutoff, double heldCutoff, bool keepOrder);

} // namespace nuvra::engine1
