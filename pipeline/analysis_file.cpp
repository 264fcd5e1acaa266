/*
 * Turns an Analysis into one flat run of bytes and back, with no tags or offsets in it, so the
 * meaning of a byte follows from the fields before it. Saving checks the array sizes, builds the
 * whole buffer in memory and only then opens the target. Loading lets analysisBytesWanted walk the
 * length fields to bound how much is read, then hands the bytes to parseAnalysis, which checks
 * each field again. The layout is therefore spelled out in the size sum, the writes, the parser
 * and the walk, and a changed field must change in all four.
 */
#include "pipeline/analysis_file.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>


#include "common/errors.h"
#include "common/read_file.h"
#include "common/write_file.h"

namespace nuvra {

// Fields are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the analysis file is little-endian");

namespace {

constexpr char kMagic[8] = {'N', 'V', 'R', 'A', 'A', 'N', '1', '\0'};
// Below the int32 limit, so a frame count that passes this check keeps its value when cast to the
// signed frames field.
constexpr std::uint32_t kMaxFrames = 268435456;      // 2^28
constexpr std::uint32_t kMaxAccepted = 1000000;
// Counted field by field, since notes are written that way: 8 + 8 + 4, with neither struct padding
// nor the velocity.
constexpr std::size_t kNoteBytes = 20;               // float64, float64, int32
constexpr std::size_t kMapSets = 5;
constexpr std::size_t kMapFrameBytes = kMapSets * kKeys * 4; // 1760

// Widened before multiplying: 2^28 frames times 88 keys is about 23.6 billion, far beyond 32 bits.
std::size_t cells(std::int64_t frames) { return static_cast<std::size_t>(frames) * kKeys; }

// A negative count is refused first, because cells would turn it into a huge unsigned number.
bool holds(const std::vector<float>& v, std::int32_t frames) {
    return frames >= 0 && v.size() == cells(frames);
}

// The file stores one frame count for all five maps, so a map of another length would shift
// everything read after it.
bool mapsHold(const C11Maps& m) {
    return holds(m.attack, m.frames) && holds(m.held, m.frames) && holds(m.end, m.frames) &&
           holds(m.offset, m.frames) && holds(m.attackLogit, m.frames);
}

// Appends to a buffer reserved to the final size (no zero fill first).
class Writer {
public:
    explicit Writer(std::size_t size) { bytes_.reserve(size); }
    // Copies the raw bytes of v, so T must be a plain value whose width is the one counted in the
    // size sum. Vectors go to the overload below; here their internal pointers would be written
    // instead of their elements.
    template <class T>
    void put(T v) {
        append(&v, sizeof(T));
    }
    void put(const std::vector<float>& v) { append(v.data(), v.size() * sizeof(float)); }
    // The maps carry no label in the file. This order must equal the one in Cursor::maps, or
    // equally sized maps would be swapped without any error.
    void putMaps(const C11Maps& m) {
        for (const auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) put(*v);
    }
    // Moves the buffer out, so this must be the last call on a Writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    void append(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    std::vector<std::uint8_t> bytes_;
};

[[noreturn]] void fail(const std::string& message) { throw FormatError(message); }

// Reads forward through bytes it does not own, which must outlive it. Each read calls need before
// it copies and skip after, so a short input throws before anything beyond the end is touched.
class Cursor {
public:
    Cursor(const std::uint8_t* p, std::size_t size) : p_(p), left_(size) {}
    std::size_t left() const { return left_; }

    template <class T>
    T read(const char* label) {
        need(sizeof(T), label);
        T v;
        // Copied rather than read through a cast pointer, because fields are not aligned: the
        // float64 seconds, for one, starts at byte 12.
        std::memcpy(&v, p_, sizeof(T));
        skip(sizeof(T));
        return v;
    }
    void floats(std::vector<float>& out, std::size_t n, const char* label) {
        need(n * sizeof(float), label);
        out.resize(n);
        // An empty vector may return a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (n) std::memcpy(out.data(), p_, n * sizeof(float));
        skip(n * sizeof(float));
    }
    void maps(C11Maps& m, const char* label) {
        const std::size_t n = cells(m.frames);
        for (auto* v : {&m.attack, &m.held, &m.end, &m.offset, &m.attackLogit}) floats(*v, n, label);
    }

private:
    void need(std::size_t n, const char* label) const {
        if (left_ < n) fail(std::string("nuvra analysis file truncated (") + label + ")");
    }
    // Relies on a preceding need: left_ is unsigned and would wrap to a huge value if n exceeded
    // it.
    void skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    const std::uint8_t* p_;
    std::size_t left_;
};

// Part id, silent flag and rms, common to every version.
void readPartHead(Cursor& in, PartAnalysis& part) {
    const auto id = in.read<std::uint8_t>("part id");
    if (id > 2) fail("nuvra analysis file: bad part id " + std::to_string(id));
    // Read as a byte and compared, since a bool may not hold a bit pattern other than 0 or 1.
    const auto silent = in.read<std::uint8_t>("silent flag");
    if (silent > 1) fail("nuvra analysis file: bad silent flag");
    part.id = static_cast<PartId>(id);
    part.silent = silent == 1;
    part.rms = in.read<float>("rms");
}

} // namespace

std::vector<std::uint8_t> serialiseAnalysis(const Analysis& analysis) {
    const bool c11 = analysis.model == 1;
    // A borrowed pointer, valid while analysis lives. Only the middle part is looked at; evidence
    // attached to another part is not written.
    const SingleEvidence* evidence = c11 ? analysis.parts[1].maps.evidence.get() : nullptr;
    const std::uint32_t version = !c11 ? 1 : evidence ? 3 : 2;

    // Check every size first, so the buffer can be sized exactly.
    std::size_t size = 8 + 4 + 8 + (c11 ? 1 : 0);
    // Only the arrays of the chosen model are checked and stored. For model 0 with 10 frames in
    // each part the sum is 20 + 3 * (10 + 704 * 10) = 21170 bytes.
    for (const PartAnalysis& part : analysis.parts) {
        if (!c11) {
            if (!holds(part.note, part.frames) || !holds(part.onset, part.frames))
                throw Error("nuvra::saveAnalysis: posterior size does not match frames");
            size += 10 + 2 * 4 * cells(part.frames);
        } else {
            if (!mapsHold(part.maps)) throw Error("nuvra::saveAnalysis: C11 map size does not match frames");
            size += 18 + kMapFrameBytes * static_cast<std::size_t>(part.maps.frames);
        }
    }
    if (evidence) {
        if (!mapsHold(evidence->opening)) throw Error("opening map size");
        size += 4 + 4 + kNoteBytes * evidence->accepted.size() + 4 + 8 +
                kMapFrameBytes * static_cast<std::size_t>(evidence->opening.frames);
    }

    Writer out(size);
    for (char c : kMagic) out.put(c);
    out.put(version);
    out.put(analysis.seconds);
    if (c11) out.put(std::uint8_t{1});
    for (const PartAnalysis& part : analysis.parts) {
        out.put(static_cast<std::uint8_t>(part.id));
        out.put(static_cast<std::uint8_t>(part.silent ? 1 : 0));
        out.put(part.rms);
        if (!c11) {
            out.put(static_cast<std::uint32_t>(part.frames));
            out.put(part.note);
            out.put(part.onset);
        } else {
            out.put(static_cast<std::uint32_t>(part.maps.frames));
            out.put(part.maps.samples);
            out.putMaps(part.maps);
        }
    }
    if (evidence) {
        out.put(evidence->registerShift);
        out.put(static_cast<std::uint32_t>(evidence->accepted.size()));
        for (const Note& note : evidence->accepted) {
            out.put(note.start);
            out.put(note.end);
            out.put(note.pitch);
        }
        out.put(static_cast<std::uint32_t>(evidence->opening.frames));
        out.put(evidence->opening.samples);
        out.putMaps(evidence->opening);
    }
    return out.take();
}

void saveAnalysis(const std::filesystem::path& path, const Analysis& analysis, WriteMode mode) {
    // Done before the file is opened, so a size mismatch throws without touching what is at the
    // path.
    const std::vector<std::uint8_t> bytes = serialiseAnalysis(analysis);
    const int fd = openForWriting(path, mode);
    if (fd < 0) throw Error("nuvra: cannot write " + path.string());
    // The host may read the file right after a crash of the machine: the
    // bytes must be on disk before the worker renames the file into place.
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && syncFile(fd);
    // Runs after a failed write too, so the descriptor is not leaked. An interrupted close is no
    // failure, as the data has already been synced by then.
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) throw Error("nuvra: write failed: " + path.string());
}

Analysis parseAnalysis(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The length test comes first, so an empty or short input never reaches memcmp.
    if (size < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        fail("not a nuvra analysis file (wrong magic)");
    Cursor in(bytes + sizeof kMagic, size - sizeof kMagic);

    const auto version = in.read<std::uint32_t>("version");
    if (version < 1 || version > 3)
        fail("nuvra analysis file version " + std::to_string(version) +
             " is not supported (expected 1, 2 or 3)");
    Analysis analysis;
    analysis.seconds = in.read<double>("seconds");

    if (version == 1) {
        // Parts fill the array by their position in the file; the id is stored but does not choose
        // the slot.
        for (PartAnalysis& part : analysis.parts) {
            readPartHead(in, part);
            // One cell takes 8 bytes, a note and an onset float. Dividing the bytes left, instead
            // of multiplying the count, cannot overflow.
            const auto frames = in.read<std::uint32_t>("frames");
            // Sized against the bytes present before anything is allocated.
            if (frames > kMaxFrames || in.left() / 8 < cells(frames))
                fail("nuvra analysis file truncated (posteriors)");
            part.frames = static_cast<std::int32_t>(frames);
            in.floats(part.note, cells(frames), "note");
            in.floats(part.onset, cells(frames), "onset");
        }
    } else {
        const auto model = in.read<std::uint8_t>("model");
        if (model != 1) fail("nuvra analysis file: bad model " + std::to_string(model));
        analysis.model = 1;
        for (PartAnalysis& part : analysis.parts) {
            readPartHead(in, part);
            const auto frames = in.read<std::uint32_t>("frames");
            // Taken before the check below, so that left() counts map bytes alone: five floats, or
            // 20 bytes, per cell.
            const auto samples = in.read<std::int64_t>("samples");
            if (frames > kMaxFrames || samples < 0 || in.left() / 20 < cells(frames))
                fail("nuvra analysis file truncated (maps)");
            part.maps.frames = static_cast<std::int32_t>(frames);
            part.maps.samples = samples;
            in.maps(part.maps, "map");
        }
    }

    if (version == 3) {
        auto evidence = std::make_shared<SingleEvidence>();
        // The shift must be whole octaves, at most four either way: -24 passes, 7 and 60 do not.
        // The count is held against the bytes left before memory is reserved for it.
        const auto shift = in.read<std::int32_t>("register");
        const auto count = in.read<std::uint32_t>("accepted");
        if (shift < -48 || shift > 48 || shift % 12 != 0 || count > kMaxAccepted ||
            in.left() / kNoteBytes < count)
            fail("bad SINGLE evidence");
        evidence->registerShift = shift;
        evidence->accepted.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // A release that is finite and greater than the start also rules out an infinite start
            // and a NaN release. Pitches 21 to 108 are the 88 keys.
            const auto start = in.read<double>("start");
            const auto release = in.read<double>("release");
            const auto pitch = in.read<std::int32_t>("pitch");
            // Written so that a NaN start fails.
            if (!(start >= 0) || !(release > start) || !std::isfinite(release) || pitch < 21 || pitch > 108)
                fail("bad SINGLE note");
            evidence->accepted.push_back(Note{start, release, pitch, kNoteVelocity});
        }
        const auto frames = in.read<std::uint32_t>("padded frames");
        const auto samples = in.read<std::int64_t>("padded samples");
        if (in.left() / kMapFrameBytes < frames || samples < 0 ||
            frames > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            fail("bad opening maps");
        evidence->opening.frames = static_cast<std::int32_t>(frames);
        evidence->opening.samples = samples;
        in.maps(evidence->opening, "opening");
        // Attached only once complete; a fault above throws and discards the whole analysis.
        analysis.parts[1].maps.evidence = std::move(evidence);
    }

    if (in.left() != 0)
        fail("nuvra analysis file has " + std::to_string(in.left()) + " trailing bytes");
    return analysis;
}

namespace {

// How many bytes a stream of ours must hold before its fields are known:
// the end of the next length field, or one byte past the declared end. A
// field the parser refuses ends the reading (0).
std::uint64_t analysisBytesWanted(const StreamBytes& read) {
    // A false result is taken to mean that the field has not been read yet, and the caller is then
    // told how many bytes would include it.
    const auto u32 = [&](std::uint64_t at, std::uint32_t& v) { return read.copy(at, &v, sizeof v); };
    std::uint32_t version = 0;
    if (!u32(sizeof kMagic, version)) return sizeof kMagic + 4;
    if (version < 1 || version > 3) return 0;
    const std::uint64_t partHead = version == 1 ? 10 : 18;
    const std::uint64_t frameBytes = version == 1 ? 2 * 4 * kKeys : kMapFrameBytes;
    // Magic, version and seconds take 20 bytes; later versions add the model byte. In version 1
    // the first frame count is at byte 26; if it is 10, the second part starts at 20 + 10 + 7040 =
    // 7070, and 7080 bytes are wanted next.
    std::uint64_t at = version == 1 ? 20 : 21;
    for (int part = 0; part < 3; ++part) {
        std::uint32_t frames = 0;
        if (!u32(at + 6, frames)) return at + partHead;
        // These limits must match the parser's, or reading would stop early on a file that it
        // accepts.
        if (frames > kMaxFrames) return 0;
        at += partHead + frameBytes * frames;
    }
    if (version == 3) {
        std::uint32_t count = 0, padded = 0;
        // The count follows the 4-byte register shift.
        if (!u32(at + 4, count)) return at + 8;
        if (count > kMaxAccepted) return 0;
        at += 8 + kNoteBytes * count;
        // Asks for 12 bytes, so the int64 sample count behind the frame count arrives with it.
        if (!u32(at, padded)) return at + 12;
        if (padded > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return 0;
        at += 12 + kMapFrameBytes * padded;
    }
    // The extra byte, if there is one, makes parseAnalysis report trailing data instead of
    // accepting a cut-off stream.
    return at + 1;
}

} // namespace

Analysis loadAnalysis(const std::filesystem::path& path) {
    // A pipe or a device may never end: only a file that starts like one of
    // ours is read beyond its magic, and then no further than its own fields
    // declare, plus one byte that shows whether more follows.
    StreamBounds bounds;
    bounds.headBytes = sizeof kMagic;
    bounds.headFits = [](std::span<const std::uint8_t> head) {
        // The length is compared first, so a head shorter than the magic is refused without
        // reading past its end.
        return head.size() == sizeof kMagic && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0;
    };
    bounds.wanted = analysisBytesWanted;
    std::vector<std::uint8_t> bytes;
    if (!nuvra::readWholeFile(path, bytes, bounds)) fail("nuvra: cannot open " + path.string());
    return parseAnalysis(bytes.data(), bytes.size());
}

} // namespace nuvra
