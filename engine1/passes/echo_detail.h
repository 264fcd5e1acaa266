// The phases of the echo pass, open to tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1::detail {

inline constexpr std::size_t kDescriptorLength = 4 * 681;  // 2724
inline constexpr std::size_t kEchoCandidates = 5;

// An input note starting at an onset: its offset from the onset and its length.
struct EchoTiming {
    std::int32_t offsetMs;
    std::int32_t durationMs;
};

// One accepted onset peak.
struct EchoRecord {
    std::int32_t timeMs;
    double flux;
    std::vector<double> descriptor;  // unit length
    std::map<std::int32_t, EchoTiming> notes;
};

// Ordered ascending: higher cosine first, then nearer in time, then lower index.
struct EchoCandidate {
    double negCosine;
    std::int32_t distanceMs;
    std::int32_t recordIndex;
};
bool operator<(const EchoCandidate& a, const EchoCandidate& b);

// Positive spectral flux per 110-sample frame, against the frame 4 earlier.
std::vector<double> spectralFlux(const std::vector<std::int16_t>& samples);

// Frames of local maxima at or above 0.045 of the largest flux (a plateau
// gives its middle, rounded down).
std::vector<std::int32_t> fluxPeaks(const std::vector<double>& flux);

// Peaks not within 21 frames of a stronger kept one, in ascending frame order.
std::vector<std::int32_t> suppressPeaks(const std::vector<double>& flux, std::vector<std::int32_t> peaks);

// True when the flux falls by `fall` below the peak on both sides before
// rising above it.
bool fallsOnBothSides(const std::vector<double>& flux, std::int32_t j, double fall);

// The records of the part at the peaks of its flux, ascending in time, with
// empty note maps.
std::vector<EchoRecord> echoRecords(const std::vector<std::int16_t>& samples, const std::vector<double>& flux);

// Enters the notes into the records they start at; returns firstMs (a whole
// number of milliseconds, kept in double).
double attachNotes(std::vector<EchoRecord>& records, const std::vector<Note>& notes);

// Kept candidates (at most five, ascending) of every record; empty for a
// record that does not propose (at or before firstMs + 45). `wide` lets the
// sums run four lanes wide where the CPU can (the same results either way).
std::vector<std::vector<EchoCandidate>> echoCandidates(const std::vector<EchoRecord>& records, double firstMs,
                                                       bool wide = true);

// The echo notes that are added (the near list after the isolated notes).
std::vector<Note> echoProposals(const std::vector<EchoRecord>& records, const std::vector<Note>& notes,
                                double firstMs, std::size_t sampleCount);

} // namespace nuvra::engine1::detail
