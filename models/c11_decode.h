// Decoding of C11 maps into notes and onset sites: onset peaks, note tracking
// through the held and end maps, and the octave check.
#pragma once

#include <cstdint>
#include <vector>

#include "common/maps.h"
#include "common/note.h"

namespace nuvra {

// One decoded note as an onset site; times lie on a millisecond grid.
struct C11Site {
    double start;             // whole milliseconds / 1000
    double end;               // whole milliseconds / 1000, at least start + 0.001
    std::int32_t pitch;       // MIDI pitch after the octave check
    std::int32_t onsetFrame;  // frame of the onset peak
    std::int32_t keyIndex;    // key of the onset peak, 0..87
};

// Notes ordered by start, pitch, end (not the note order); velocity 80/127.
// Throws nuvra::Error when a map does not hold frames * 88 values.
std::vector<Note> c11Decode(const C11Maps& maps, double onsetCutoff, double heldCutoff);

// The same notes as sites, sorted by start, end, pitch, onsetFrame, keyIndex.
std::vector<C11Site> c11Sites(const C11Maps& maps, double onsetCutoff, double heldCutoff);

namespace detail {

struct DecodedNote {
    std::int32_t pitch;       // after the octave check
    std::int32_t onsetFrame;
    std::int32_t keyIndex;    // key of the onset peak; the octave check leaves it
    double start;             // seconds
    double end;               // seconds
};

void checkMaps(const C11Maps& maps);
std::vector<DecodedNote> decodeNotes(const C11Maps& maps, double onsetCutoff, double heldCutoff);
std::vector<DecodedNote> octaveCheck(const std::vector<DecodedNote>& notes, const C11Maps& maps);

} // namespace detail

} // namespace nuvra
