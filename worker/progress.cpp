/*
 * Decides which progress reports become output lines by comparing each with the last one printed.
 */
#include "worker/progress.h"

#include <cstdio>

namespace nuvra::worker {

std::optional<std::string> StageFilter::line(Stage stage, float fraction) {
    const int s = static_cast<int>(stage);
    const int percent = static_cast<int>(100.0f * fraction + 0.5f); // float, then truncated
    if (s == lastStage_ && percent == lastPercent_) return std::nullopt;
    lastStage_ = s;
    lastPercent_ = percent;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "stage %s %.2f", stageName(stage).c_str(), fraction);
    return std::string(buffer);
}

std::optional<std::string> FindingNotesFilter::line(float value) {
    if (value <= last_) return std::nullopt;
    if (value < 1.0f && value - last_ < 0.0025f) return std::nullopt;
    // Stored only when a line is returned, so small rises add up: after 0, neither 0.001 nor
    // 0.0024 prints, but 0.0026 does.
    last_ = value;
    return "stage findingNotes " + std::to_string(value);
}

} // namespace nuvra::worker
