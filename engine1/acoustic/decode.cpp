#include "engine1/acoustic/decode.h"

#include <cmath>

#include "models/c11_decode.h"

namespace nuvra::engine1 {

std::vector<Note> decode(const C11Maps& maps, double onsetCutoff, double heldCutoff, bool keepOrder) {
    std::vector<Note> notes;
    {
        const std::vector<nuvra::Note> decoded = c11Decode(maps, onsetCutoff, heldCutoff);
        notes.reserve(decoded.size());
        for (const nuvra::Note& n : decoded) {
            const double s = std::rint(1000.0 * n.start);
            double e = std::rint(1000.0 * n.end);
            if (!(e > s + 1.0)) e = s + 1.0;  // also a NaN end
            // A division, not a multiplication by 0.001: it lands on the grid value.
            notes.push_back({s / 1000.0, e / 1000.0, n.pitch});
        }
    }
    if (!keepOrder) sortNotes(notes);
    return notes;
}

} // namespace nuvra::engine1
