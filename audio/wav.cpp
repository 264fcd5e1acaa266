/*
 * Decodes a whole RIFF/WAVE image into one float vector per channel and writes such channels back
 * as 32-bit float. read loads the bytes under a size bound and hands them to parse, which first
 * walks the chunks to note the format and where the data lies, then checks both, and only then
 * converts. writeFloat settles the length and builds the full header before it opens the file,
 * then interleaves and writes block by block. Multi-byte fields go through the little-endian
 * helpers, so neither direction depends on the host's byte order.
 */
#include "audio/wav.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/read_file.h"
#include "common/write_file.h"


namespace qx::wav {

namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// 12 bytes of RIFF header, 8 + 18 of fmt, 8 + 4 of fact and 8 of data chunk header.
constexpr std::size_t kHeaderBytes = 58;
// Data sizes from here on no longer fit the 32-bit RIFF size with the header.
constexpr std::uint64_t kMaxDataBytes = 4294967232u; // 2^32 - 64
constexpr std::size_t kRiffHeaderBytes = 12;
// A data chunk holds at most 2^32 - 1 bytes; 1 MiB more covers the chunks
// before it. A stream (pipe, device) is read no further.
constexpr std::uint64_t kMaxStreamBytes = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 20);

bool isRiffWave(std::span<const std::uint8_t> b) {
    // The length test must come first: it keeps both compares inside the span. Bytes 4 to 7, the
    // RIFF size, are not looked at.
    return b.size() >= kRiffHeaderBytes && std::memcmp(b.data(), "RIFF", 4) == 0 &&
           std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

// Built byte by byte, so p needs no alignment; the caller guarantees the bytes are there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// De-interleaves `frames` frames, one channel at a time, converting each sample.
template <class Convert>
void deinterleave(const std::uint8_t* data, std::size_t frames, std::size_t bytesPerSample,
                  std::vector<std::vector<float>>& channels, Convert convert) {
    // Each vector must already hold `frames` samples, and data must cover frames * stride bytes.
    // For 16-bit stereo the stride is 4, so channel 1 starts at byte 2 and reads bytes 2, 6, 10
    // and so on.
    const std::size_t stride = bytesPerSample * channels.size();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        float* out = channels[c].data();
        const std::uint8_t* in = data + c * bytesPerSample;
        for (std::size_t f = 0; f < frames; ++f, in += stride) out[f] = convert(in);
    }
}

} // namespace

void wavFail(const std::filesystem::path& path, const std::string& message) {
    throw std::runtime_error("wav: " + path.string() + ": " + message);
}

namespace detail {

Audio parse(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    const std::uint8_t* b = bytes.data();
    const std::size_t size = bytes.size();
    if (!isRiffWave(bytes)) wavFail(path, "not a RIFF/WAVE file");
    if (size < 20) wavFail(path, "no fmt chunk");

    bool haveFmt = false, haveData = false;
    std::uint16_t tag = 0, channelCount = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t dataStart = 0, dataSize = 0;

    // The RIFF size is ignored; the walk is bounded by the bytes present.
    std::size_t pos = 12;
    // Testing pos <= size first keeps the unsigned subtraction from wrapping; 8 bytes are a
    // chunk's id and size.
    while (pos <= size && size - pos >= 8) {
        const std::uint8_t* header = b + pos;
        const std::uint64_t chunkSize = u32(header + 4);
        const std::size_t start = pos + 8;
        const std::size_t remaining = size - start;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (chunkSize < 16 || chunkSize > remaining) wavFail(path, "bad fmt chunk");
            const std::uint8_t* f = b + start;
            tag = u16(f);
            channelCount = u16(f + 2);
            rate = u32(f + 4);
            bits = u16(f + 14);
            if (tag == kTagExtensible) {
                if (chunkSize < 40) wavFail(path, "bad extensible fmt chunk");
                tag = u16(f + 24); // first field of the sub-format GUID
            }
            haveFmt = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            dataStart = start;
            // A declared size beyond the end is cut to what is present: 0xFFFFFFFF with 1000 bytes
            // left gives 1000. A later data chunk replaces an earlier one.
            dataSize = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, remaining));
            haveData = true;
        }
        // Chunks are padded to even length: a size of 5 starting at 20 puts the next header at 26.
        // The sum is 64-bit, so a size near 2^32 cannot wrap and send the walk backwards.
        const std::uint64_t next = start + chunkSize + (chunkSize & 1);
        if (next > size) break;
        pos = static_cast<std::size_t>(next);
    }

    // Checked after the walk, not at the data chunk, so fmt may also follow data.
    if (!haveFmt || tag == 0) wavFail(path, "no fmt chunk");
    if (!haveData) wavFail(path, "no data chunk");
    if (channelCount == 0) wavFail(path, "no channels");
    const bool supported = (tag == kTagPcm && (bits == 16 || bits == 24 || bits == 32)) ||
                           (tag == kTagFloat && (bits == 32 || bits == 64));
    if (!supported)
        wavFail(path, "unsupported sample format " + std::to_string(tag) + " / " +
                          std::to_string(bits) + " bit");

    const std::size_t bytesPerSample = bits / 8u;
    // The checks above rule out a zero divisor. Division rounds down: 1003 bytes of 16-bit stereo
    // give 250 frames and leave 3 bytes unread.
    const std::size_t frames = dataSize / (channelCount * bytesPerSample);
    Audio audio;
    audio.sampleRate = static_cast<std::int32_t>(rate);
    audio.channels.assign(channelCount, std::vector<float>(frames));
    const std::uint8_t* data = b + dataStart;
    auto& ch = audio.channels;
    if (tag == kTagPcm && bits == 16) {
        deinterleave(data, frames, 2, ch, [](const std::uint8_t* p) {
            // The int16 cast restores the sign, so 0x8000 becomes -1.0 and 0x7FFF just under 1.
            return static_cast<float>(static_cast<std::int16_t>(u16(p))) * 0x1p-15f;
        });
    } else if (tag == kTagPcm && bits == 24) {
        deinterleave(data, frames, 3, ch, [](const std::uint8_t* p) {
            // Sign-extend by placing the 24 bits at the top of an int32.
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                     static_cast<std::uint32_t>(p[1]) << 16 |
                                                     static_cast<std::uint32_t>(p[2]) << 24) >> 8;
            // A float holds any 24-bit integer exactly, so nothing is rounded here; bytes 00 00 80
            // give -8388608 and thus -1.0.
            return static_cast<float>(v) * 0x1p-23f;
        });
    } else if (tag == kTagPcm) {
        deinterleave(data, frames, 4, ch, [](const std::uint8_t* p) {
            // The product is exact in double and is rounded once, in the cast to float; 2147483647
            // therefore comes out as 1.0.
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) * 0x1p-31);
        });
    } else if (bits == 32) {
        // Stored floats are taken bit for bit, without clamping, so values beyond ±1 and NaNs pass
        // through.
        deinterleave(data, frames, 4, ch, [](const std::uint8_t* p) { return std::bit_cast<float>(u32(p)); });
    } else {
        deinterleave(data, frames, 8, ch, [](const std::uint8_t* p) {
            const std::uint64_t v = u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
            return static_cast<float>(std::bit_cast<double>(v));
        });
    }
    return audio;
}

} // namespace detail

Audio read(const std::filesystem::path& path) {
    // A pipe or a device may never end: its first bytes must be a WAV header,
    // and no more is read than the largest data chunk and its headers need.
    // A large regular file that is no WAV file is refused by its head too.
    nuvra::StreamBounds bounds;
    bounds.headBytes = kRiffHeaderBytes;
    // Same test as in parse, applied to the first 12 bytes before the rest is read.
    bounds.headFits = [](std::span<const std::uint8_t> head) { return isRiffWave(head); };
    bounds.maxBytes = kMaxStreamBytes;
    bounds.headFirstInFiles = true;
    std::vector<std::uint8_t> bytes;
    if (!nuvra::readWholeFile(path, bytes, bounds)) wavFail(path, "cannot open");
    return detail::parse(bytes, path);
}

void writeFloat(const std::filesystem::path& path, std::int32_t sampleRate,
                std::span<const float* const> channels, std::size_t frames, nuvra::WriteMode mode) {
    const std::uint64_t channelCount = channels.size();
    const std::uint64_t frameBytes = channelCount * 4;
    // Compares frames with a rounded-up quotient, so the product below is formed only once it is
    // known to fit 32 bits. In stereo a frame is 8 bytes: 536870903 frames pass and 536870904 are
    // refused. The zero test guards the division when there are no channels.
    if (frameBytes != 0 && frames >= (kMaxDataBytes + frameBytes - 1) / frameBytes)
        wavFail(path, "too long for a WAV file");
    const auto n = static_cast<std::uint32_t>(frames * frameBytes);
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto count = static_cast<std::uint32_t>(channelCount);

    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 58 - 8 + n. The length limit keeps this sum
    // below 2^32.
    put32(header + 4, n + 50);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    // 16 bytes of basic fields plus the 2-byte extension length, written as 0 at offset 36.
    put32(header + 16, 18);
    put16(header + 20, kTagFloat);
    put16(header + 22, count);
    put32(header + 24, rate);
    // Bytes per second: 44100 Hz stereo gives 352800.
    put32(header + 28, rate * count * 4);
    put16(header + 32, count * 4);
    put16(header + 34, 32);
    put16(header + 36, 0);
    std::memcpy(header + 38, "fact", 4);
    put32(header + 42, 4);
    put32(header + 46, static_cast<std::uint32_t>(frames));
    std::memcpy(header + 50, "data", 4);
    put32(header + 54, n);

    const int fd = nuvra::openForWriting(path, mode);
    if (fd < 0) wavFail(path, "cannot create");
    bool ok = nuvra::writeAll(fd, header, kHeaderBytes);

    // Interleave a block at a time so a long file never needs a second copy.
    constexpr std::size_t kBlockFrames = 16384;
    std::vector<std::uint8_t> block(std::min<std::size_t>(frames, kBlockFrames) * frameBytes);
    for (std::size_t first = 0; first < frames && ok; first += kBlockFrames) {
        // The last block may be short: 40000 frames go out as 16384, 16384 and 7232.
        const std::size_t m = std::min(kBlockFrames, frames - first);
        std::uint8_t* p = block.data();
        for (std::size_t f = first; f < first + m; ++f)
            for (const float* c : channels) {
                put32(p, std::bit_cast<std::uint32_t>(c[f]));
                p += 4;
            }
        ok = nuvra::writeAll(fd, block.data(), m * frameBytes);
    }
    if (ok && mode == nuvra::WriteMode::staged) ok = nuvra::syncFile(fd);
    // Closing happens even after a failed write, so the descriptor is released before the throw. A
    // close error counts as a failed write, except EINTR.
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) wavFail(path, "write failed");
}

} // namespace qx::wav
