// De-duplication of the worker's progress lines: each filter returns the
// line to print, or nothing when the report changes nothing the host sees.
#pragma once

#include <optional>
#include <string>

#include "pipeline/records.h"

namespace nuvra::worker {

// "stage <name> <fraction, 2 decimals>" when the stage or the rounded
// percentage changed.
class StageFilter {
public:
    std::optional<std::string> line(Stage stage, float fraction);

private:
    int lastStage_ = -1;
    int lastPercent_ = -1;
};

// Engine 1.0: "stage findingNotes <fraction, 6 decimals>" when the value rose
// by at least 0.0025, or rose and reached 1.
class FindingNotesFilter {
public:
    std::optional<std::string> line(float value);
    void reset() { last_ = -1.0f; }

private:
    float last_ = -1.0f;
};

} // namespace nuvra::worker
