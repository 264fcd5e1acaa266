// The majority pass: a whole-list octave shift chosen by the shuffle heads,
// single-note drops by the guard heads and an octave vote of the noisy
// forests that must survive pitch and tempo changes and the witnesses.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

struct MajorityResult {
    std::vector<Note> shuffled;         // notes with the shuffle shift
    std::vector<Note> drop;             // notes without the guard drops
    std::vector<Note> base;             // the list the risk pass works on
    std::vector<Note> guard;            // base without the dropped notes
    std::vector<float> shuffleLogits;   // empty when the shuffle heads did not run
    std::vector<float> guardLogits;
    std::vector<double> noisyScores;    // always 80 values
};

// `witnesses` are sorted; `octaveEvidence` holds one 25-value row per note of
// witness 0. Throws what the forests and head banks throw, and
// std::out_of_range "vector" for a missing evidence row.
MajorityResult majority(const std::vector<Note>& notes, const std::array<std::vector<Note>, 3>& witnesses,
                        const std::vector<std::vector<double>>& octaveEvidence, bool skipShuffle,
                        const std::filesystem::path& modelDir);

} // namespace nuvra::engine1
