// The "NVRAAN1" analysis file (versions 1 to 3): the serialised
// nuvra::Analysis of one job, its writer and its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/write_file.h"
#include "pipeline/records.h"

namespace nuvra {

// Version 1 for model 0; version 2 for model 1; version 3 when parts[1]'s
// maps carry SingleEvidence. Throws nuvra::Error when a size does not match.
std::vector<std::uint8_t> serialiseAnalysis(const Analysis& analysis);

// Serialises, writes the file and flushes it to stable storage before
// closing; `staged` replaces whatever is at the path without following it
// (a directory there is a write failure). Throws nuvra::Error ("nuvra: cannot
// write <path>", "nuvra: write failed: <path>" or a serialisation error).
void saveAnalysis(const std::filesystem::path& path, const Analysis& analysis,
                  WriteMode mode = WriteMode::inPlace);

// Parses a whole file held in memory; every fault is a nuvra::FormatError.
// Note velocities read back as kNoteVelocity.
Analysis parseAnalysis(const void* data, std::size_t size);

// Reads the whole file and parses it; "nuvra: cannot open <path>" is a
// nuvra::FormatError too. Of a pipe or a device, no more is read than the
// magic, then the length its fields declare and one byte beyond.
Analysis loadAnalysis(const std::filesystem::path& path);

} // namespace nuvra
