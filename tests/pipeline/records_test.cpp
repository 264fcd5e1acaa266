/*
 * Pins what callers may rely on in the record types: the names given for enum values, the state of
 * a fresh Analysis and the texts carried by the error types.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "pipeline/records.h"

namespace {

// Values outside the enums are made by casts. partName marks them with "?", but stageName(-7)
// gives an ordinary stage name, so a bad stage cannot be recognised by its name.
TEST(Records, PartAndStageNames) {
    using nuvra::PartId;
    EXPECT_EQ(nuvra::partName(PartId::vocals), "vocals");
    EXPECT_EQ(nuvra::partName(PartId::music), "music");
    EXPECT_EQ(nuvra::partName(PartId::bass), "bass");
    EXPECT_EQ(nuvra::partName(static_cast<PartId>(3)), "?");
    EXPECT_EQ(nuvra::partName(static_cast<PartId>(255)), "?");
    EXPECT_EQ(nuvra::stageName(nuvra::Stage::splitting), "splitting");
    EXPECT_EQ(nuvra::stageName(nuvra::Stage::findingNotes), "findingNotes");
    EXPECT_EQ(nuvra::stageName(static_cast<nuvra::Stage>(-7)), "findingNotes");
}

TEST(Records, NewAnalysisIsAllZero) {
    // Declared without braces, so plain numbers are zero only if the types initialise their own
    // members.
    nuvra::Analysis a;
    EXPECT_EQ(a.seconds, 0.0);
    EXPECT_EQ(a.model, 0);
    for (const auto& p : a.parts) {
        EXPECT_EQ(p.id, nuvra::PartId::vocals);
        EXPECT_FALSE(p.silent);
        EXPECT_EQ(p.rms, 0.0f);
        EXPECT_EQ(p.frames, 0);
        EXPECT_TRUE(p.note.empty());
        EXPECT_EQ(p.maps.frames, 0);
        EXPECT_EQ(p.maps.evidence, nullptr);
    }
}

TEST(Records, CancelledCarriesItsFixedMessage) {
    nuvra::Cancelled c;
    EXPECT_STREQ(c.what(), "nuvra: cancelled");
    // Cancelled is an Error, so a handler for Error also takes a cancellation unless Cancelled is
    // caught before it.
    const nuvra::Error& e = c;
    EXPECT_STREQ(e.what(), "nuvra: cancelled");
    EXPECT_STREQ(nuvra::FormatError(std::string("x")).what(), "x");
}

} // namespace
