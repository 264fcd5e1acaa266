// The risk pass: restores notes that majority dropped when the witnesses
// confirm them, replaces notes by the octave above where slowed audio says
// so, merges touching repeats, and adds quiet notes that the forward and
// the reversed audio both confirm.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/note.h"
#include "engine1/passes/evidence.h"

namespace nuvra::engine1 {

struct RiskResult {
    std::vector<Note> paired;          // base with the confirmed drops restored
    std::vector<Note> replace;         // guard with the octave-up replacements
    std::vector<Note> control;         // replace with the restored notes, repeats merged
    std::vector<Note> all;             // control with the accepted quiet additions
    std::vector<Note> riskReverse;     // control with the additions both audio directions confirm
    std::vector<float> replaceLogits;  // empty when there was no candidate
    std::vector<float> bothLogits;     // empty when there was no proposal
};

// `notes` and `guard` are majority's base and guard lists, `witnesses` the
// driver's sorted witness lists. `reverse` (may be empty) fills the restored
// lists of `modes`; it is called at most once, only when the reversed audio
// is needed. Throws std::runtime_error "removed opening", "guard contains
// unknown attack", "lost attacks", "illegal quiet proposal"; head-bank
// errors and whatever `reverse` throws pass through.
RiskResult risk(const std::vector<short>& samples, const std::vector<Note>& notes, const std::vector<Note>& guard,
                const std::array<std::vector<Note>, 3>& witnesses, Modes& modes,
                const std::filesystem::path& modelDir, const std::function<void(Modes&)>& reverse);

} // namespace nuvra::engine1
