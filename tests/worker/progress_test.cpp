/*
 * Feeds each progress filter a fixed sequence of reports and compares what it lets through. The
 * filters remember the last line printed, so the order of the values matters.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/progress.h"

namespace {

using nuvra::Stage;

TEST(StageFilter, PrintsWhenStageOrPercentChanges) {
    nuvra::worker::StageFilter f;
    struct Step { Stage stage; float fraction; std::optional<std::string> line; };
    // The cast value 7 prints although its text equals the line before: the filter compares stage
    // numbers, not names.
    const Step steps[] = {
        {Stage::splitting, 0.0f, "stage splitting 0.00"},
        {Stage::splitting, 0.001f, std::nullopt},
        {Stage::splitting, 0.421f, "stage splitting 0.42"},
        {Stage::splitting, 0.424f, std::nullopt},   // still 42 %
        {Stage::splitting, 0.425f, "stage splitting 0.43"},  // 43 %
        {Stage::findingNotes, 0.425f, "stage findingNotes 0.43"},  // new stage, same percentage
        {static_cast<Stage>(7), 0.425f, "stage findingNotes 0.43"},
        {Stage::findingNotes, 1.0f, "stage findingNotes 1.00"},
        {Stage::findingNotes, 1.0f, std::nullopt},
    };
    for (const auto& s : steps) EXPECT_EQ(f.line(s.stage, s.fraction), s.line) << s.fraction;
}

TEST(FindingNotesFilter, RisesByAQuarterPercentOrReachesOne) {
    nuvra::worker::FindingNotesFilter f;
    std::vector<std::string> printed;
    // After 0.0026 the repeat and the fall to 0.001 print nothing. The step from 0.999 to 1.0 is
    // below 0.0025 but prints because it reaches one.
    for (float v : {0.0f, 0.001f, 0.0024f, 0.0026f, 0.0026f, 0.001f, 0.45f, 0.999f, 1.0f, 1.0f})
        if (auto line = f.line(v)) printed.push_back(*line);
    EXPECT_EQ(printed, (std::vector<std::string>{"stage findingNotes 0.000000", "stage findingNotes 0.002600",
                                                 "stage findingNotes 0.450000", "stage findingNotes 0.999000",
                                                 "stage findingNotes 1.000000"}));
    // Without the reset, 0.0 would lie below the stored 1.0 and print nothing.
    f.reset();
    EXPECT_EQ(f.line(0.0f), "stage findingNotes 0.000000");
}

} // namespace
