// Pulse clean-up of the chosen candidate decode: per-note pulse rows (local
// context and rhythmic coherence of the note's onset group), the forest
// removal before the register vote, and the deletion with chord restore after it.
#pragma once

#include <array>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/convert/convert_detail.h"
#include "models/c11_decode.h"

namespace nuvra::engine1::detail {

inline constexpr unsigned kPulseRowValues = 40;
inline constexpr unsigned kPhaseValues = 18;

// Onset groups of notes in list order: the group index of every note and the
// group times (median start of the members).
struct OnsetGroups {
    std::vector<int> groupOf;
    std::vector<double> times;
};
OnsetGroups onsetGroups(const std::vector<Note>& notes);

// 18 values per group time (three period bands x six); all 0 for 4 groups or fewer.
std::vector<std::array<double, kPhaseValues>> phaseValues(const std::vector<double>& groupTimes);

// The 40-value pulse rows of notes (in the note order), with sites[i] the
// decode site of note i and ema the maps they were decoded from.
// Throws std::out_of_range "vector" when there are fewer sites than notes.
std::vector<std::vector<double>> pulseRows(const C11Maps& ema, const std::vector<Note>& notes,
                                           const std::vector<C11Site>& sites);

// Pulse rows of the chosen decode; the "frozen-pulse" forest removes the
// most suspicious quarter from the selected list. Runs when the note-set
// class is 3 and the selected list is not empty.
void cleanPulses(ConvertState& state);

// Deletion by "pulseall" and "guard", the selected list rebuilt and shifted
// by the register vote and literal shift, and the chord restore of deleted
// notes. Runs when cleanPulses made pulse rows.
void deletePulses(ConvertState& state);

} // namespace nuvra::engine1::detail
