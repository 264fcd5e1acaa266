// The leader input's "link" and "raw" lists: the cleaned selected list with
// the restored notes and the extra shift, and the part of it that the other
// decodes confirm.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

// A time in whole milliseconds, rounded to nearest (ties to even).
inline std::int32_t roundMs(double seconds) { return static_cast<std::int32_t>(std::rint(1000.0 * seconds)); }

// Reads selected, restoreList, totalShift, extraShift and streams 0..4;
// writes link, linkShift, raw and trimmedLink (selected becomes the union).
void buildLinkRaw(ConvertState& state);

} // namespace nuvra::engine1::detail
