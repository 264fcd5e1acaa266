#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "engine1/convert/lists.h"

namespace {

using nuvra::engine1::Note;
using nuvra::engine1::Observation;
using nuvra::engine1::detail::buildLinkRaw;
using nuvra::engine1::detail::ConvertState;
using Notes = std::vector<Note>;

Note at(double start, int pitch) { return {start, start + 0.5, pitch}; }

Notes shifted(Notes notes, int by) {
    for (Note& n : notes) n.pitch += by;
    return notes;
}

struct Phase {
    std::vector<short> samples;
    Observation observation;
    ConvertState state{samples, observation, {}};
};

TEST(LinkAndRaw, TrimAndRejectByShiftTable) {
    // Link (after the extra shift): A high and unconfirmed; B high but in
    // stream 0; C an octave double that stream 3 confirms; E one that nothing
    // confirms; D and F their lower notes.
    const Note a = at(1.0, 85), b = at(2.0, 86), d = at(3.0, 60), c = at(3.0, 72), f = at(4.0, 62), e = at(4.0, 74);
    const Notes link{a, b, d, c, f, e};
    struct Case {
        int total, extra;
        Notes trimmed, raw;
    };
    const Case cases[] = {
        {0, 12, {b, d, f}, {b, d, c, f}},  // the extra shift takes raw from link less the reject set
        {12, 0, {b, d, f}, {b}},           // raw from the trimmed link: only B is confirmed (stream 1)
        {0, 0, {b, d, c, f, e}, {b}},      // no doubles below a link shift of 12: only A is trimmed
    };
    for (const Case& k : cases) {
        Phase p;
        p.state.selected = shifted(link, -k.extra);
        p.state.totalShift = k.total;
        p.state.extraShift = k.extra;
        p.state.result.stream[0] = {b};
        p.state.result.stream[1] = {b};
        p.state.result.stream[3] = {c};
        buildLinkRaw(p.state);
        EXPECT_EQ(p.state.result.link, link) << k.total << " " << k.extra;
        EXPECT_EQ(p.state.result.linkShift, k.total + k.extra);
        EXPECT_EQ(p.state.trimmedLink, k.trimmed) << k.total << " " << k.extra;
        EXPECT_EQ(p.state.result.raw, k.raw) << k.total << " " << k.extra;
    }
}

TEST(LinkAndRaw, ConfirmationRulesWithoutExtraShift) {
    // Subject x at 1.000 s, pitch 60; a partner an octave up confirmed by
    // streams 3, 4 and 2 (c = 3). Streams list what confirms each note.
    const Note x = at(1.0, 60);
    struct Case {
        const char* what;
        Note partner;
        std::vector<int> subjectStreams;
        bool partnered, kept;
    };
    const Case cases[] = {
        {"in stream 1 alone", {}, {1}, false, true},
        {"c = 2 by streams 2 and 3", {}, {2, 3}, false, true},
        {"c = 1, no partner", {}, {4}, false, false},
        {"c = 1, partner 50 ms later", at(1.05, 72), {4}, true, true},
        {"c = 1, partner 50 ms earlier, below", at(0.95, 48), {4}, true, true},
        {"c = 1, partner 51 ms later", at(1.051, 72), {4}, true, false},
        {"c = 0, partner 50 ms later", at(1.05, 72), {}, true, true},
        {"partner a fifth up", at(1.0, 67), {}, true, false},
    };
    for (const Case& k : cases) {
        Phase p;
        p.state.selected = {x};
        if (k.partnered) p.state.selected.push_back(k.partner);
        nuvra::sortNotes(p.state.selected);
        for (int s : k.subjectStreams) p.state.result.stream[static_cast<std::size_t>(s)].push_back(x);
        if (k.partnered)
            for (int s : {2, 3, 4}) p.state.result.stream[static_cast<std::size_t>(s)].push_back(k.partner);
        buildLinkRaw(p.state);
        const Notes& raw = p.state.result.raw;
        EXPECT_EQ(std::count(raw.begin(), raw.end(), x), k.kept ? 1 : 0) << k.what;
        if (k.partnered) {
            EXPECT_EQ(std::count(raw.begin(), raw.end(), k.partner), 1) << k.what;
        }
    }
}

TEST(LinkAndRaw, PartnerOnsetsCompareInWholeMilliseconds) {
    // 1.0004 s and 1.0506 s are 50.2 ms apart but 1000 and 1051 ms.
    const Note x{1.0004, 1.5, 60}, partner{1.0506, 1.5, 72};
    Phase p;
    p.state.selected = {x, partner};
    for (int s : {2, 3, 4}) p.state.result.stream[static_cast<std::size_t>(s)].push_back(partner);
    buildLinkRaw(p.state);
    EXPECT_EQ(p.state.result.raw, (Notes{partner}));
}

TEST(LinkAndRaw, OrderOfLinkAndRaw) {
    // An unsorted selected list keeps its order without restored notes ...
    const Note late = at(5.0, 64), early = at(1.0, 62), restored = at(3.0, 67);
    Phase keep;
    keep.state.selected = {late, early};
    keep.state.result.stream[1] = {late, early};
    buildLinkRaw(keep.state);
    EXPECT_EQ(keep.state.result.link, (Notes{late, early}));
    EXPECT_EQ(keep.state.trimmedLink, (Notes{late, early}));
    EXPECT_EQ(keep.state.result.raw, (Notes{late, early}));
    // ... and is sorted with them, the extra shift on every pitch.
    Phase restore;
    restore.state.selected = {late, early};
    restore.state.restoreList = {restored};
    restore.state.extraShift = 12;
    buildLinkRaw(restore.state);
    EXPECT_EQ(restore.state.result.link, shifted({early, restored, late}, 12));
    EXPECT_EQ(restore.state.result.raw, restore.state.result.link);  // nothing to reject
    EXPECT_EQ(restore.state.result.linkShift, 12);
}

TEST(LinkAndRaw, EmptyLink) {
    Phase p;
    p.state.result.stream[0] = {at(1.0, 60)};
    buildLinkRaw(p.state);
    EXPECT_TRUE(p.state.result.link.empty());
    EXPECT_TRUE(p.state.trimmedLink.empty());
    EXPECT_TRUE(p.state.result.raw.empty());
}

} // namespace
