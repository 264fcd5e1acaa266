// Rebalance vote: a last forest vote, when nothing moved the selected list,
// on whether the decoded notes lie an octave too low, from how well the
// "lower" decode explains stream 0 an octave up.
#pragma once

#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

inline constexpr unsigned kRebalanceValues = 135;
inline constexpr unsigned kRebalanceNoteValues = 29;

// The 135 features of stream 0 against the lower comparison, with the "ema"
// and "lower" maps the notes are read in.
std::vector<double> rebalanceFeatures(const std::vector<Note>& stream0, const std::vector<Note>& stream3,
                                      const OctaveComparison& lower, const C11Maps& ema, const C11Maps& lowerMaps);

// Extra shift +12 when "rebal.tree" votes; runs when the register estimate
// and the total shift are 0. Restored notes that the shift would take off
// the keyboard are dropped from the restore list.
void voteRebalance(ConvertState& state);

// Drops the restored notes that the extra shift would take outside 21..108.
void keepRestoresOnKeyboard(ConvertState& state);

} // namespace nuvra::engine1::detail
