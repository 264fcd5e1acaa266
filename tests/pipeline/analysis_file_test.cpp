/*
 * Pins down the byte layout of serialised analyses and the behaviour of their reader and writer,
 * in memory and through real files, pipes and devices. Small builders make one analysis per format
 * version; layout tests compare their bytes with hand-computed offsets, and round trips parse the
 * bytes and serialise them again. Corruption tests overwrite or cut tiny valid files at known
 * offsets, then compare the exact error text. Replaced global allocation functions record the
 * largest request in one shared counter, which a test must reset right before the call it
 * measures.
 */
#include "pipeline/analysis_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/common/endless_fifo.h"

// The largest single allocation since the last reset: shows that a corrupt
// length field is refused before the reader allocates for it.
namespace {
// The atomic is constant-initialised, so allocations made by other static initialisers before main
// already find a usable counter.
std::atomic<std::size_t> largestAllocation{0};
}

// Replaces the global allocator for the whole test program. The default array form forwards here,
// so vector and string storage is counted as well.
[[gnu::noinline]] void* operator new(std::size_t n) {
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop ends either when n is
    // stored or when another thread has already recorded something at least as large.
    while (n > seen && !largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms have to hand it to
// free. The sized form is the one compilers may pick when they know the object size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nuvra::Analysis;
using nuvra::C11Maps;
using nuvra::PartId;
using Bytes = std::vector<std::uint8_t>;

// Copies with memcpy because fields sit at unaligned offsets, such as the float at 41 in version
// 3. The value is taken in host byte order. The bounds check is an EXPECT because a gtest ASSERT
// cannot be used in a function that returns a value.
template <class T>
T at(const Bytes& b, std::size_t offset) {
    T v;
    EXPECT_LE(offset + sizeof(T), b.size());
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// Overwrites sizeof(T) bytes in place and never grows the buffer. Callers name T explicitly where
// the literal's own type would give the wrong field width.
template <class T>
void poke(Bytes& b, std::size_t offset, T v) {
    ASSERT_LE(offset + sizeof(T), b.size());
    std::memcpy(b.data() + offset, &v, sizeof(T));
}

// Values that differ per map and per cell, so a swapped map or cell shows.
std::vector<float> ramp(std::size_t n, float base) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
    return v;
}

// Each map holds frames × 88 floats, row by row. The bases lie 1000 apart, so the five maps share
// no value up to 11 frames (968 cells); beyond that a swapped map could go unnoticed in some
// cells.
C11Maps mapsOf(int frames, std::int64_t samples, float base) {
    const std::size_t n = static_cast<std::size_t>(frames) * 88;
    C11Maps m;
    m.frames = frames;
    m.samples = samples;
    m.attack = ramp(n, base);
    m.held = ramp(n, base + 1000);
    m.end = ramp(n, base + 2000);
    m.offset = ramp(n, base + 3000);
    m.attackLogit = ramp(n, base + 4000);
    return m;
}

nuvra::PartAnalysis part(PartId id, bool silent, float rms) {
    nuvra::PartAnalysis p;
    p.id = id;
    p.silent = silent;
    p.rms = rms;
    return p;
}

// Onset starts 500 above note, which keeps the two ranges apart up to five frames (440 cells).
nuvra::PartAnalysis posteriors(PartId id, bool silent, float rms, int frames, float base) {
    auto p = part(id, silent, rms);
    p.frames = frames;
    p.note = ramp(static_cast<std::size_t>(frames) * 88, base);
    p.onset = ramp(static_cast<std::size_t>(frames) * 88, base + 500);
    return p;
}

// Note model; frames 1, 0, 2. The maps and evidence are not stored in
// version 1, so they are left inconsistent on purpose.
Analysis version1() {
    Analysis a;
    a.seconds = 2.5;
    // The zero-frame record in the middle shows that a part without values still takes its 10
    // header bytes and that the next part follows directly. The bass gets two frames so that the
    // row order can be checked too.
    a.parts = {posteriors(PartId::vocals, false, -6.5f, 1, 1.0f), posteriors(PartId::music, true, -200.0f, 0, 0),
               posteriors(PartId::bass, false, -12.25f, 2, 10000.0f)};
    // Seven frames with empty map vectors would be refused if the writer looked at the maps for
    // this model.
    a.parts[0].maps.frames = 7;
    a.parts[1].maps.evidence = std::make_shared<nuvra::SingleEvidence>();
    return a;
}

// C11 maps; frames 1, 0, 0. The posteriors are not stored and are left
// inconsistent on purpose.
Analysis version2() {
    Analysis a;
    a.seconds = 10.0;
    a.model = 1;
    a.parts = {part(PartId::vocals, false, -3.0f), part(PartId::music, true, -200.0f),
               part(PartId::bass, true, -120.0f)};
    a.parts[0].maps = mapsOf(1, 256, 1.0f);
    a.parts[0].frames = 3;
    // Three frames would need 264 values, so this fails the posterior check if the writer applies
    // it to model 1.
    a.parts[0].note = {1, 2, 3};
    return a;
}

// The Engine 1.0 shape: vocals and bass silent, music with evidence.
Analysis version3(int openingFrames = 1) {
    Analysis a;
    a.seconds = 1.5;
    a.model = 1;
    a.parts = {part(PartId::vocals, true, -120.0f), part(PartId::music, false, -20.0f),
               part(PartId::bass, true, -120.0f)};
    auto e = std::make_shared<nuvra::SingleEvidence>();
    e->registerShift = -12;
    // The velocities differ from each other and from the value given on reading. They take no
    // space in the file: a note is 8 + 8 + 4 = 20 bytes.
    e->accepted = {{0.5, 1.25, 60, 1.0f}, {1.0, 2.0, 72, 0.5f}};
    e->opening = mapsOf(openingFrames, 22528 + 256, 5.0f);
    a.parts[1].maps.evidence = e;
    return a;
}

// Builds the 20 bytes that all versions share: eight of magic including the final zero, the
// version, then the bits of the seconds. Shifting fixes little-endian order whatever the host
// uses. The seconds come in as raw IEEE 754 bits, so the expected value does not pass through the
// conversion under test.
Bytes header(std::uint32_t version, std::uint64_t secondsBits) {
    Bytes b = {'N', 'V', 'R', 'A', 'A', 'N', '1', 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(secondsBits >> (8 * i)));
    return b;
}

TEST(AnalysisFile, Version1Layout) {
    const Bytes b = nuvra::serialiseAnalysis(version1());
    // 20 header + (10 + 704) + 10 + (10 + 1408)
    ASSERT_EQ(b.size(), 2162u);
    // 0x4004000000000000 has exponent 0x400, a factor of 2, and fraction 0.25, which gives 1.25 ×
    // 2 = 2.5.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), header(1, 0x4004000000000000)); // 2.5
    // Vocals at 20: posteriors from 30, onsets from 30 + 352.
    EXPECT_EQ(b[20], 0);
    EXPECT_EQ(b[21], 0);
    // -6.5f is 0xC0D00000, stored lowest byte first. Written as literal bytes, this fails on a
    // big-endian layout, which a host-order read could miss.
    EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 26), (Bytes{0x00, 0x00, 0xD0, 0xC0})); // -6.5f
    EXPECT_EQ(at<std::uint32_t>(b, 26), 1u);
    EXPECT_EQ(at<float>(b, 30), 1.0f);
    EXPECT_EQ(at<float>(b, 30 + 4 * 87), 88.0f);
    EXPECT_EQ(at<float>(b, 382), 501.0f);
    // The last onset of the frame: 382 + 4 × 87 = 730, with value 501 + 87 = 588. The next record
    // starts four bytes later.
    EXPECT_EQ(at<float>(b, 730), 588.0f);
    // Music at 734, no frames.
    EXPECT_EQ(b[734], 1);
    EXPECT_EQ(b[735], 1);
    EXPECT_EQ(at<float>(b, 736), -200.0f);
    EXPECT_EQ(at<std::uint32_t>(b, 740), 0u);
    // Bass at 744: posteriors from 754, onsets from 754 + 704.
    EXPECT_EQ(b[744], 2);
    EXPECT_EQ(b[745], 0);
    EXPECT_EQ(at<float>(b, 746), -12.25f);
    EXPECT_EQ(at<std::uint32_t>(b, 750), 2u);
    EXPECT_EQ(at<float>(b, 754), 10000.0f);
    // Frames are stored one after another with 88 keys each, so index 88 is the first key of the
    // second frame, not the second key of the first.
    EXPECT_EQ(at<float>(b, 754 + 4 * 88), 10088.0f); // frame 1, key 0
    EXPECT_EQ(at<float>(b, 1458), 10500.0f);
    // The last of 176 onsets: 1458 + 4 × 175 = 2158, value 10500 + 175. It ends exactly at byte
    // 2162, the file size.
    EXPECT_EQ(at<float>(b, 2158), 10675.0f);
}

TEST(AnalysisFile, Version2Layout) {
    const Bytes b = nuvra::serialiseAnalysis(version2());
    // 21 header + (18 + 1760) + 18 + 18
    ASSERT_EQ(b.size(), 1835u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), header(2, 0x4024000000000000)); // 10.0
    // The model byte sits between the shared header and the first record, which moves every record
    // one byte further than in version 1.
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(b[22], 0);
    EXPECT_EQ(at<float>(b, 23), -3.0f);
    EXPECT_EQ(at<std::uint32_t>(b, 27), 1u);
    // The sample count takes eight bytes after the frames, so a record header here is 1 + 1 + 4 +
    // 4 + 8 = 18 bytes.
    EXPECT_EQ(at<std::int64_t>(b, 31), 256);
    // Five maps of 352 bytes from 39.
    const float first[] = {1.0f, 1001.0f, 2001.0f, 3001.0f, 4001.0f};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(at<float>(b, 39 + 352 * m), first[m]) << m;
        EXPECT_EQ(at<float>(b, 39 + 352 * m + 348), first[m] + 87) << m;
    }
    // Bass starts at 39 + 1760 + 18 = 1817: past the vocals maps and the music record, which has
    // no maps. Its frames and samples are still written, as zeros.
    EXPECT_EQ(b[1817], 2);
    EXPECT_EQ(b[1818], 1);
    EXPECT_EQ(at<float>(b, 1819), -120.0f);
    EXPECT_EQ(at<std::uint32_t>(b, 1823), 0u);
    EXPECT_EQ(at<std::int64_t>(b, 1827), 0);
}

TEST(AnalysisFile, Version3Layout) {
    const Bytes b = nuvra::serialiseAnalysis(version3());
    // 21 header + 3 × 18 + 8 + 2 × 20 + 12 + 1760
    ASSERT_EQ(b.size(), 1895u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), header(3, 0x3FF8000000000000)); // 1.5
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(b[39], 1); // music id
    EXPECT_EQ(b[40], 0);
    EXPECT_EQ(at<float>(b, 41), -20.0f);
    EXPECT_EQ(b[57], 2);
    // The evidence follows all three part records, at 21 + 3 × 18 = 75, instead of sitting inside
    // the music record. -12 is stored in two's complement, so its lowest byte is 256 - 12 = 0xF4.
    EXPECT_EQ(Bytes(b.begin() + 75, b.begin() + 79), (Bytes{0xF4, 0xFF, 0xFF, 0xFF})); // -12
    EXPECT_EQ(at<std::uint32_t>(b, 79), 2u);
    EXPECT_EQ(at<double>(b, 83), 0.5);
    EXPECT_EQ(at<double>(b, 91), 1.25);
    EXPECT_EQ(at<std::int32_t>(b, 99), 60);
    // The second note starts 20 bytes after the first, directly behind its pitch; there is no
    // velocity and no padding between them.
    EXPECT_EQ(at<double>(b, 103), 1.0);
    EXPECT_EQ(at<double>(b, 111), 2.0);
    EXPECT_EQ(at<std::int32_t>(b, 119), 72);
    // The opening block begins at 83 + 2 × 20 = 123 with its frames and samples, then the same
    // five maps as in a part record.
    EXPECT_EQ(at<std::uint32_t>(b, 123), 1u);
    EXPECT_EQ(at<std::int64_t>(b, 127), 22784);
    const float first[] = {5.0f, 1005.0f, 2005.0f, 3005.0f, 4005.0f};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(at<float>(b, 135 + 352 * m), first[m]) << m;
        EXPECT_EQ(at<float>(b, 135 + 352 * m + 348), first[m] + 87) << m;
    }
}

TEST(AnalysisFile, EvidenceOnlyCountsOnTheMusicRecordOfModel1) {
    Analysis a = version2();
    a.parts[0].maps.evidence = std::make_shared<nuvra::SingleEvidence>();
    a.parts[2].maps.evidence = std::make_shared<nuvra::SingleEvidence>();
    // Byte 8 is the version field. Evidence on vocals and bass leaves it at 2; only position 1
    // raises it to 3.
    EXPECT_EQ(at<std::uint32_t>(nuvra::serialiseAnalysis(a), 8), 2u);
    a.model = 2; // anything but 1 is the note model
    // Version 1 stores the posteriors, and three frames with three notes and no onsets would be
    // refused, so they are emptied before the model change is tested. The evidence on the bass
    // stays in place and must not matter.
    a.parts[0].maps = {};
    a.parts[0].frames = 0;
    a.parts[0].note.clear();
    EXPECT_EQ(at<std::uint32_t>(nuvra::serialiseAnalysis(a), 8), 1u);
}

// Compares bits, so a NaN equals its own copy and -0.0 differs from 0.0, the reverse of == on
// floats. The empty check keeps memcmp from being given the possibly null data() of an empty
// vector.
bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

void expectSameMaps(const C11Maps& in, const C11Maps& out) {
    EXPECT_EQ(out.frames, in.frames);
    EXPECT_EQ(out.samples, in.samples);
    EXPECT_TRUE(sameFloats(out.attack, in.attack));
    EXPECT_TRUE(sameFloats(out.held, in.held));
    EXPECT_TRUE(sameFloats(out.end, in.end));
    EXPECT_TRUE(sameFloats(out.offset, in.offset));
    EXPECT_TRUE(sameFloats(out.attackLogit, in.attackLogit));
}

// Compares with a default-constructed value, so a leftover sample count fails as well. The
// evidence pointer is not looked at; callers check it themselves.
void expectEmptyMaps(const C11Maps& m) { expectSameMaps(C11Maps{}, m); }

// What reading back must give: the stored fields equal, velocities 80/127,
// the fields that the version does not store empty.
void expectReadsBack(const Analysis& in, const Analysis& out) {
    // Model 1 is the one value stored with maps. Any other model is written as version 1, which
    // has no model byte, so it comes back as 0.
    const bool c11 = in.model == 1;
    EXPECT_EQ(std::memcmp(&out.seconds, &in.seconds, sizeof(double)), 0);
    EXPECT_EQ(out.model, c11 ? 1 : 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& p = in.parts[i];
        const auto& q = out.parts[i];
        EXPECT_EQ(q.id, p.id);
        EXPECT_EQ(q.silent, p.silent);
        EXPECT_EQ(std::memcmp(&q.rms, &p.rms, sizeof(float)), 0);
        if (!c11) {
            EXPECT_EQ(q.frames, p.frames);
            EXPECT_TRUE(sameFloats(q.note, p.note));
            EXPECT_TRUE(sameFloats(q.onset, p.onset));
            expectEmptyMaps(q.maps);
            EXPECT_EQ(q.maps.evidence, nullptr);
            continue;
        }
        EXPECT_EQ(q.frames, 0);
        EXPECT_TRUE(q.note.empty());
        EXPECT_TRUE(q.onset.empty());
        expectSameMaps(p.maps, q.maps);
        // Evidence goes with the middle position and not with the part's id. The ASSERT below
        // leaves this helper before a null pointer could be dereferenced.
        const bool withEvidence = i == 1 && p.maps.evidence;
        ASSERT_EQ(q.maps.evidence != nullptr, withEvidence);
        if (!withEvidence) continue;
        const auto& e = *p.maps.evidence;
        const auto& f = *q.maps.evidence;
        EXPECT_EQ(f.registerShift, e.registerShift);
        ASSERT_EQ(f.accepted.size(), e.accepted.size());
        for (std::size_t n = 0; n < e.accepted.size(); ++n) {
            // The inputs of version3 hold velocities 1.0 and 0.5 while the reader fills in a
            // constant, so this passes only with an == on notes that leaves velocity out. The next
            // check covers velocity by itself.
            EXPECT_EQ(f.accepted[n], e.accepted[n]);
            EXPECT_EQ(f.accepted[n].velocity, nuvra::kNoteVelocity);
        }
        expectSameMaps(e.opening, f.opening);
        EXPECT_EQ(f.opening.evidence, nullptr);
    }
}

TEST(AnalysisFile, RoundTrips) {
    Analysis odd = version2(); // values that only a bit-exact copy keeps
    odd.seconds = -0.0;
    odd.parts[0].maps.held[3] = std::numeric_limits<float>::quiet_NaN();
    odd.parts[0].maps.end[4] = -std::numeric_limits<float>::infinity();
    odd.parts[1].rms = std::numeric_limits<float>::denorm_min();
    Analysis c11Empty;
    c11Empty.model = 1;
    Analysis noOpening = version3(0);
    // Writing through the pointer is fine because version3 makes new evidence on each call. Copies
    // of one analysis share it, so a change in one would show in the others.
    noOpening.parts[1].maps.evidence->registerShift = -48;
    noOpening.parts[1].maps.evidence->accepted.clear();
    Analysis withMaps = version3(2);
    withMaps.parts[0].maps = mapsOf(3, 768, -50.0f);
    withMaps.parts[1].maps = mapsOf(1, 100, 7.0f);
    // Must come after the maps are assigned, since that assignment replaced the evidence pointer
    // with null.
    withMaps.parts[1].maps.evidence = version3().parts[1].maps.evidence;
    withMaps.parts[2].id = PartId::vocals; // ids are kept as stored, by position

    const std::pair<const char*, Analysis> cases[] = {
        {"version 1", version1()}, {"all zero", Analysis{}}, {"version 2", version2()},
        {"non-finite values", odd}, {"model 1, nothing", c11Empty}, {"version 3", version3()},
        {"empty opening", noOpening}, {"maps everywhere", withMaps},
    };
    for (const auto& [name, in] : cases) {
        SCOPED_TRACE(name);
        const Bytes b = nuvra::serialiseAnalysis(in);
        const Analysis out = nuvra::parseAnalysis(b.data(), b.size());
        expectReadsBack(in, out);
        // Byte equality also catches what the field checks cannot see, such as a different version
        // being chosen for the analysis that was read.
        EXPECT_EQ(nuvra::serialiseAnalysis(out), b);
    }
}

// Small files of zero-frame parts whose every field lies at a known offset.
Bytes small1() { // parts at 20, 30, 40; 50 bytes
    Analysis a;
    return nuvra::serialiseAnalysis(a);
}
Bytes small2() { // parts at 21, 39, 57; 75 bytes
    Analysis a;
    a.model = 1;
    return nuvra::serialiseAnalysis(a);
}
Bytes small3() { // register 75, count 79, note 83..103, padded frames 103, samples 107; 115 bytes
    Analysis a;
    a.model = 1;
    auto e = std::make_shared<nuvra::SingleEvidence>();
    e->accepted = {{0.25, 0.5, 60, 0}};
    a.parts[1].maps.evidence = e;
    return nuvra::serialiseAnalysis(a);
}

struct Corrupt {
    const char* name;
    Bytes bytes;
    std::string message;
};

// Takes the buffer by value, as with and grown do, so every table entry edits its own copy and the
// edits can be nested.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
// T decides how many bytes are overwritten: with<std::uint32_t>(b, 8, 4) replaces the whole
// version field, whereas a char would change one byte of it.
template <class T>
Bytes with(Bytes b, std::size_t offset, T v) {
    poke(b, offset, v);
    return b;
}
// Added bytes are zero. They serve as trailing data, or as values for a frame count that was
// raised beforehand.
Bytes grown(Bytes b, std::size_t extra) {
    b.resize(b.size() + extra, 0);
    return b;
}

std::string truncated(const char* label) { return std::string("nuvra analysis file truncated (") + label + ")"; }

TEST(AnalysisFile, ReaderRefusesCorruptFiles) {
    // The offsets in the table depend on these sizes. If the layout changes, the test stops here
    // instead of overwriting the wrong fields.
    ASSERT_EQ(small1().size(), 50u);
    ASSERT_EQ(small2().size(), 75u);
    ASSERT_EQ(small3().size(), 115u);
    ASSERT_NO_THROW(nuvra::parseAnalysis(small3().data(), 115));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string magic = "not a nuvra analysis file (wrong magic)";
    const std::string evidence = "bad SINGLE evidence";
    const std::string note = "bad SINGLE note";
    const std::string opening = "bad opening maps";

    // Fields are checked in file order, so a cut file names the first field it cannot fill.
    // Several entries miss by the smallest step: 703 bytes where one posterior frame needs 704,
    // 1756 where the maps need 1760, 1759 for the opening. The count of 1000001 notes needs
    // 20000020 bytes and finds 20000032, so the limit on the count is what refuses it. Frames of a
    // record are at its start + 6, samples at + 10.
    const Corrupt cases[] = {
        {"empty", {}, magic},
        {"seven magic bytes", cut(small1(), 7), magic},
        {"magic without its zero", with<char>(small1(), 7, ' '), magic},
        {"other magic", with<char>(small1(), 0, 'n'), magic},
        {"magic only", cut(small1(), 8), truncated("version")},
        {"half a version", cut(small1(), 10), truncated("version")},
        {"version 0", with<std::uint32_t>(small1(), 8, 0),
         "nuvra analysis file version 0 is not supported (expected 1, 2 or 3)"},
        {"version 4", with<std::uint32_t>(small1(), 8, 4),
         "nuvra analysis file version 4 is not supported (expected 1, 2 or 3)"},
        {"version 2^32-1", with<std::uint32_t>(small1(), 8, 0xFFFFFFFF),
         "nuvra analysis file version 4294967295 is not supported (expected 1, 2 or 3)"},
        {"no seconds", cut(small1(), 12), truncated("seconds")},
        {"half the seconds", cut(small2(), 16), truncated("seconds")},
        // version 1 parts
        {"v1 no part id", cut(small1(), 20), truncated("part id")},
        {"v1 no silent flag", cut(small1(), 21), truncated("silent flag")},
        {"v1 half the rms", cut(small1(), 24), truncated("rms")},
        {"v1 no frames", cut(small1(), 26), truncated("frames")},
        {"v1 third part missing", cut(small1(), 40), truncated("part id")},
        {"v1 part id 3", with<std::uint8_t>(small1(), 30, 3), "nuvra analysis file: bad part id 3"},
        {"v1 silent flag 2", with<std::uint8_t>(small1(), 31, 2), "nuvra analysis file: bad silent flag"},
        {"v1 one frame, no values", with<std::uint32_t>(small1(), 26, 1), truncated("posteriors")},
        {"v1 one frame, half the values", grown(with<std::uint32_t>(small1(), 46, 1), 703), truncated("posteriors")},
        {"v1 2^28 + 1 frames", with<std::uint32_t>(small1(), 26, (1u << 28) + 1), truncated("posteriors")},
        // versions 2 and 3
        {"no model", cut(small2(), 20), truncated("model")},
        {"model 0", with<std::uint8_t>(small2(), 20, 0), "nuvra analysis file: bad model 0"},
        {"model 2 in version 3", with<std::uint8_t>(small3(), 20, 2), "nuvra analysis file: bad model 2"},
        {"v2 no part id", cut(small2(), 21), truncated("part id")},
        {"v2 no silent flag", cut(small2(), 22), truncated("silent flag")},
        {"v2 no rms", cut(small2(), 23), truncated("rms")},
        {"v2 no frames", cut(small2(), 27), truncated("frames")},
        {"v2 half the samples", cut(small2(), 35), truncated("samples")},
        {"v2 part id 255", with<std::uint8_t>(small2(), 57, 255), "nuvra analysis file: bad part id 255"},
        {"v2 silent flag 255", with<std::uint8_t>(small2(), 40, 255), "nuvra analysis file: bad silent flag"},
        {"v2 one frame, no maps", with<std::uint32_t>(small2(), 27, 1), truncated("maps")},
        {"v2 one frame, one map short", grown(with<std::uint32_t>(small2(), 63, 1), 1756), truncated("maps")},
        {"v2 negative samples", with<std::int64_t>(small2(), 49, -1), truncated("maps")},
        {"v2 2^28 + 1 frames", with<std::uint32_t>(small2(), 27, (1u << 28) + 1), truncated("maps")},
        // version 3 evidence
        {"no register", cut(small3(), 75), truncated("register")},
        {"no count", cut(small3(), 79), truncated("accepted")},
        {"register 6", with<std::int32_t>(small3(), 75, 6), evidence},
        {"register -60", with<std::int32_t>(small3(), 75, -60), evidence},
        {"register 60", with<std::int32_t>(small3(), 75, 60), evidence},
        {"count beyond the bytes", with<std::uint32_t>(small3(), 79, 2), evidence},
        {"count over a million", grown(with<std::uint32_t>(small3(), 79, 1000001), 20000000), evidence},
        {"start equal to release", with<double>(small3(), 83, 0.5), note},
        {"negative start", with<double>(small3(), 83, -0.25), note},
        {"NaN start", with<double>(small3(), 83, nan), note},
        {"NaN release", with<double>(small3(), 91, nan), note},
        {"infinite release", with<double>(small3(), 91, inf), note},
        {"infinite start and release", with<double>(with<double>(small3(), 83, inf), 91, inf), note},
        {"pitch 20", with<std::int32_t>(small3(), 99, 20), note},
        {"pitch 109", with<std::int32_t>(small3(), 99, 109), note},
        {"no padded frames", cut(small3(), 105), truncated("padded frames")},
        {"no padded samples", cut(small3(), 107), truncated("padded samples")},
        {"opening beyond the bytes", grown(with<std::uint32_t>(small3(), 103, 1), 1759), opening},
        {"negative padded samples", with<std::int64_t>(small3(), 107, -1), opening},
        // the end
        {"one trailing byte", grown(small3(), 1), "nuvra analysis file has 1 trailing bytes"},
        {"v1 three trailing bytes", grown(small1(), 3), "nuvra analysis file has 3 trailing bytes"},
        {"v2 twelve trailing bytes", grown(small2(), 12), "nuvra analysis file has 12 trailing bytes"},
    };
    // A parse that succeeds is a failure, and an exception of another type leaves the loop and
    // fails the test. Comparing the text shows that the intended check fired and not a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            nuvra::parseAnalysis(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << "parsed";
        } catch (const nuvra::FormatError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(AnalysisFile, ReaderAcceptsTheEdgesOfTheEvidenceRules) {
    struct Edge {
        const char* name;
        Bytes bytes;
    };
    // Counterparts of the refused values: shifts of -48 and 48 pass where 6, -60 and 60 do not,
    // and pitches 21 and 108 pass where 20 and 109 do not. A start of -0.0 is not below zero. Rms
    // and seconds have no range check.
    const Edge cases[] = {
        {"register -48", with<std::int32_t>(small3(), 75, -48)},
        {"register 48", with<std::int32_t>(small3(), 75, 48)},
        {"start -0", with<double>(small3(), 83, -0.0)},
        {"pitch 21", with<std::int32_t>(small3(), 99, 21)},
        {"pitch 108", with<std::int32_t>(small3(), 99, 108)},
        {"negative rms and any seconds", with<double>(with<float>(small3(), 41, -1e30f), 12, -5.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(nuvra::parseAnalysis(c.bytes.data(), c.bytes.size()));
    }
    // Cut right behind the count, at 83, and the count set to 0. The 12 zero bytes added below
    // then stand directly where the first note was, giving a 95-byte file.
    const Bytes b = with<std::int32_t>(cut(small3(), 75 + 8), 79, 0);
    Bytes empty = b;
    empty.resize(empty.size() + 12, 0); // padded frames 0, padded samples 0
    poke<std::int32_t>(empty, 75, -48);
    const Analysis a = nuvra::parseAnalysis(empty.data(), empty.size());
    ASSERT_NE(a.parts[1].maps.evidence, nullptr);
    EXPECT_EQ(a.parts[1].maps.evidence->registerShift, -48);
    EXPECT_TRUE(a.parts[1].maps.evidence->accepted.empty());
    expectEmptyMaps(a.parts[1].maps.evidence->opening);
    EXPECT_EQ(a.parts[0].maps.evidence, nullptr);

    // Exactly a million notes is the most the reader accepts.
    Bytes million = with<std::uint32_t>(small3(), 79, 1000000);
    // One note is the 20 bytes from 83 to 103. Copies go in before the padded frames field, so the
    // file stays well-formed and differs from small3 in its count and notes alone.
    const Bytes one(million.begin() + 83, million.begin() + 103);
    Bytes rest;
    // Reserving about 20 MB once avoids repeated regrowth, and a single insert avoids moving the
    // 12-byte tail a million times.
    rest.reserve(one.size() * 999999);
    for (int i = 0; i < 999999; ++i) rest.insert(rest.end(), one.begin(), one.end());
    million.insert(million.begin() + 103, rest.begin(), rest.end());
    const Analysis m = nuvra::parseAnalysis(million.data(), million.size());
    ASSERT_NE(m.parts[1].maps.evidence, nullptr);
    EXPECT_EQ(m.parts[1].maps.evidence->accepted.size(), 1000000u);
}

// Length fields that claim far more than the file holds are refused before
// anything is allocated for them.
TEST(AnalysisFile, HugeClaimsFailWithoutAllocating) {
    // 2^28 frames × 704 bytes is a multiple of 2^32, as is 2^28 × 1760. A size computed in 32 bits
    // would come out as 0 and seem to fit, so these entries need the wider product. The last entry
    // would read as -1 if the count were taken as signed.
    const Corrupt cases[] = {
        {"v1 2^28 frames in 100 bytes", with<std::uint32_t>(grown(small1(), 50), 26, 1u << 28), truncated("posteriors")},
        {"v2 2^28 frames in 100 bytes", with<std::uint32_t>(grown(small2(), 25), 27, 1u << 28), truncated("maps")},
        {"a million notes", with<std::uint32_t>(small3(), 79, 1000000), "bad SINGLE evidence"},
        {"2^31 - 1 opening frames", with<std::uint32_t>(small3(), 103, 0x7FFFFFFF), "bad opening maps"},
        {"2^32 - 1 opening frames", with<std::uint32_t>(small3(), 103, 0xFFFFFFFF), "bad opening maps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        // Reset after the table is built, because the buffers in it are allocations too. The
        // message stays empty if the parse succeeds, which fails the comparison below.
        largestAllocation = 0;
        try {
            nuvra::parseAnalysis(c.bytes.data(), c.bytes.size());
        } catch (const nuvra::FormatError& e) {
            message = e.what();
        }
        // The limit leaves room for the short strings of the error itself, while the smallest
        // claim in the table, a million notes, would need megabytes.
        EXPECT_LT(largestAllocation.load(), 4096u);
        EXPECT_EQ(message, c.message);
    }
}

TEST(AnalysisFile, WriterRefusesSizesThatDoNotMatchFrames) {
    const std::string posterior = "nuvra::saveAnalysis: posterior size does not match frames";
    const std::string map = "nuvra::saveAnalysis: C11 map size does not match frames";
    struct Case {
        const char* name;
        Analysis analysis;
        std::string message;
    };
    std::vector<Case> cases;
    // Takes the analysis by value, but the copy still shares its evidence with the source. Each
    // case below therefore builds a new analysis before changing evidence, or it would alter the
    // cases already stored.
    auto add = [&](const char* name, Analysis a, const std::string& message) { cases.push_back({name, std::move(a), message}); };
    {
        Analysis a = version1();
        a.parts[2].note.pop_back();
        add("v1 note short", a, posterior);
        a = version1();
        a.parts[0].onset.push_back(0);
        add("v1 onset long", a, posterior);
        a = version1();
        a.parts[1].frames = -1;
        add("v1 negative frames", a, posterior);
    }
    // Pointers to members let the loop damage one map at a time, so a size check that skips any of
    // the five is noticed.
    std::vector<float> C11Maps::*const fields[] = {&C11Maps::attack, &C11Maps::held, &C11Maps::end, &C11Maps::offset,
                                                   &C11Maps::attackLogit};
    for (auto field : fields) {
        Analysis a = version2();
        (a.parts[0].maps.*field).pop_back();
        add("v2 one map short", a, map);
        a = version3(2);
        (a.parts[1].maps.evidence->opening.*field).push_back(0);
        add("v3 one opening map long", a, "opening map size");
    }
    {
        Analysis a = version2();
        a.parts[2].maps.frames = -1;
        add("v2 negative frames", a, map);
        a = version3();
        // The empty maps of the music part no longer match one frame, while its evidence is
        // intact, so the part's own maps are shown to be checked in version 3 too.
        a.parts[1].maps.frames = 1;
        add("v3 music frames without maps", a, map);
        a = version3(0);
        a.parts[1].maps.evidence->opening.frames = -1;
        add("v3 negative opening frames", a, "opening map size");
    }
    const auto path = std::filesystem::path(NUVRA_BINARY_DIR) / "analysis_file_test_refused.nvra";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The FormatError handler stands first because a handler for a base class would otherwise
        // take it and hide the distinction.
        try {
            nuvra::serialiseAnalysis(c.analysis);
            ADD_FAILURE() << "serialised";
        } catch (const nuvra::FormatError&) {
            ADD_FAILURE() << "a writer error is not a format error";
        } catch (const nuvra::Error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Refused before the file is opened.
        std::filesystem::remove(path);
        EXPECT_THROW(nuvra::saveAnalysis(path, c.analysis), nuvra::Error);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Creates the folder but not the named entry, and does nothing if the folder exists from an
// earlier run. An empty name gives the folder itself.
std::filesystem::path scratch(const char* name) {
    const auto dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" / "analysis_file_test";
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(AnalysisFile, SaveAndLoad) {
    const auto path = scratch("round.nvra");
    {
        // The temporary stream closes at the end of the statement, so all 5000 bytes are on disk
        // before the save starts.
        std::ofstream(path) << std::string(5000, 'x'); // longer than the file: must be truncated
    }
    const Analysis in = version3();
    nuvra::saveAnalysis(path, in);
    EXPECT_EQ(std::filesystem::file_size(path), 1895u);
    expectReadsBack(in, nuvra::loadAnalysis(path));
}

TEST(AnalysisFile, FileErrors) {
    // scratch only joins the name, so this parent directory does not exist and the save cannot
    // create a file in it.
    const auto missing = scratch("no such dir") / "out.nvra";
    try {
        nuvra::saveAnalysis(missing, version1());
        ADD_FAILURE() << "saved";
    } catch (const nuvra::Error& e) {
        EXPECT_EQ(e.what(), "nuvra: cannot write " + missing.string());
    }
    for (const auto& path : {missing, scratch("")}) { // a file that is not there; a directory
        SCOPED_TRACE(path);
        try {
            nuvra::loadAnalysis(path);
            ADD_FAILURE() << "loaded";
        } catch (const nuvra::FormatError& e) {
            EXPECT_EQ(e.what(), "nuvra: cannot open " + path.string());
        }
    }
    const auto bad = scratch("bad.nvra");
    // Writes seven characters; the zero that ends the literal is not sent, so the magic is one
    // byte short.
    std::ofstream(bad) << "NVRAAN1";
    EXPECT_THROW(nuvra::loadAnalysis(bad), nuvra::FormatError);
    // A device without end is judged by its first eight bytes alone.
    try {
        // Reading the device to its end first would not return, so this also fails, by hanging, if
        // the magic is checked too late.
        nuvra::loadAnalysis("/dev/zero");
        ADD_FAILURE() << "loaded";
    } catch (const nuvra::FormatError& e) {
        EXPECT_STREQ(e.what(), "not a nuvra analysis file (wrong magic)");
    }
    // A staged save never removes a folder in its way.
    const auto folder = scratch("folder.part");
    std::filesystem::create_directories(folder);
    try {
        nuvra::saveAnalysis(folder, version1(), nuvra::WriteMode::staged);
        ADD_FAILURE() << "saved";
    } catch (const nuvra::Error& e) {
        EXPECT_EQ(e.what(), "nuvra: cannot write " + folder.string());
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The iterator pair carries the length, so zero bytes inside the file are kept; building from a
// character pointer would stop at the first one.
std::string asText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string loadError(const std::filesystem::path& path) {
    try {
        nuvra::loadAnalysis(path);
    } catch (const nuvra::FormatError& e) {
        return e.what();
    }
    // Returned in place of an error text, so an unexpected success shows up as a readable mismatch
    // in the caller.
    return "loaded";
}

// A pipe is read no further than its fields declare, and one byte beyond.
TEST(AnalysisFile, PipesAreReadToTheirDeclaredEnd) {
    constexpr std::size_t kMore = 16u << 20;  // sent after the file, unless the reader goes first
    // The last entry ends with the padded samples and no maps, so the end of the file is found
    // right after a fixed-size field.
    for (const Analysis& a : {version1(), version2(), version3(), version3(0)}) {
        SCOPED_TRACE(a.model);
        const Bytes file = nuvra::serialiseAnalysis(a);
        {
            // The inner block destroys this pipe before the next one is opened. Nothing follows
            // the file here, so the load must accept it.
            nuvra::test::EndlessFifo fifo(scratch("whole.fifo"), asText(file), 0, 0);
            expectReadsBack(a, nuvra::loadAnalysis(fifo.path()));
        }
        nuvra::test::EndlessFifo fifo(scratch("more.fifo"), asText(file), 0, kMore);
        // The count is 1 although 16 MiB follow, because the reader stops at the first byte beyond
        // the declared end.
        EXPECT_EQ(loadError(fifo.path()), "nuvra analysis file has 1 trailing bytes");
    }
    // The right magic, then zeros: version 0 ends it.
    nuvra::test::EndlessFifo zeros(scratch("zeros.fifo"), asText(header(0, 0)), 0, kMore);
    EXPECT_EQ(loadError(zeros.path()), "nuvra analysis file version 0 is not supported (expected 1, 2 or 3)");
    // A declared length beyond what the pipe sends: it is read to its end.
    Bytes huge = nuvra::serialiseAnalysis(version2());
    // 21 + 6 is the frames field of the first record, behind id, silent flag and rms. 2^28 frames
    // would need about 472 GB of maps, far more than the 16 MiB the pipe adds.
    poke<std::uint32_t>(huge, 21 + 6, 1u << 28);
    nuvra::test::EndlessFifo cut(scratch("cut.fifo"), asText(huge), 0, kMore);
    EXPECT_EQ(loadError(cut.path()), "nuvra analysis file truncated (maps)");
}

// A device that is always full: every write fails.
TEST(AnalysisFile, FailedWriteIsReported) {
    // The device is a Linux feature, so the test is skipped where it is absent. Opening it
    // succeeds, which separates this message from the one for a path that cannot be opened.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    try {
        nuvra::saveAnalysis("/dev/full", version1());
        ADD_FAILURE() << "saved";
    } catch (const nuvra::Error& e) {
        EXPECT_STREQ(e.what(), "nuvra: write failed: /dev/full");
    }
}

// A device takes every byte but cannot be synced: that is no failure.
TEST(AnalysisFile, SaveToADeviceThatCannotSync) {
    if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    // On Linux fsync on this device fails with EINVAL, so a save that treated every sync error as
    // fatal would throw here.
    EXPECT_NO_THROW(nuvra::saveAnalysis("/dev/null", version1()));
}

} // namespace
