/*
 * Checks the WAV reader and writer against files assembled byte by byte. Small builders nest to
 * form a file: a format chunk and a data chunk are joined with + and wrapped by riff, then file
 * stores the result in a scratch folder for the reader. Samples are compared bit for bit, and
 * error messages as whole strings including the path. The writer's output is compared with bytes
 * from the same builders or read back. Scratch files keep fixed names and stay after a run, so
 * tests that need a path to be free remove it first.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Channels = std::vector<std::vector<float>>;

// Appends the low n bytes of v, lowest first: 44100 = 0xAC44 with n = 2 gives 44 AC. Higher bits
// are dropped, so a negative sample converted to unsigned comes out in two's complement, -1 as FF
// FF. n may be at most 8, or the shift would reach the width of v.
void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One chunk with its pad byte; `declared` overrides the size field.
Bytes chunk(const char* id, const Bytes& data, std::optional<std::uint32_t> declared = {}) {
    // Reads exactly four characters, so a shorter id needs its trailing space, as in "fmt ".
    Bytes b(id, id + 4);
    le(b, declared.value_or(static_cast<std::uint32_t>(data.size())), 4);
    b = b + data;
    // The size field leaves the pad out: three data bytes give size 3 but 12 bytes in all. With a
    // declared size no pad is added, so the chunk's real bytes end where the data ends.
    if (data.size() % 2 && !declared) b.push_back(0);
    return b;
}

Bytes fmtData(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    le(b, tag, 2);
    le(b, channels, 2);
    le(b, rate, 4);
    // Bytes per second, 176400 for 44100 Hz, two channels and 16 bits. The product is formed in 64
    // bits because a rate of 0x80000000 times 16 would wrap in 32; le then keeps the low four
    // bytes.
    le(b, static_cast<std::uint64_t>(rate) * channels * bits / 8, 4);
    le(b, channels * bits / 8u, 2);
    le(b, bits, 2);
    return b;
}
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return chunk("fmt ", fmtData(tag, channels, rate, bits));
}

// WAVE_FORMAT_EXTENSIBLE with the sub-format's first field `sub`; 40 bytes
// unless cut.
Bytes extensible(std::uint16_t sub, std::uint16_t channels, std::uint16_t bits, std::size_t size = 40) {
    Bytes b = fmtData(0xFFFE, channels, 48000, bits);
    // Counts the bytes that follow this field: 2 for the valid bits, 4 for the channel mask and 16
    // for the sub-format. With the 18 bytes up to here that makes 40.
    le(b, 22, 2);
    le(b, bits, 2);
    le(b, 3, 4);
    le(b, sub, 2);
    for (std::uint8_t x : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) b.push_back(x);
    // Cutting happens before the chunk is built, so the size field states the shortened length and
    // the reader meets a short format chunk, not a truncated file.
    b.resize(size);
    return chunk("fmt ", b);
}

Bytes riff(const Bytes& chunks) {
    Bytes b = {'R', 'I', 'F', 'F'};
    // The RIFF size covers the four bytes of "WAVE" and the chunks, but not the eight bytes before
    // them.
    le(b, chunks.size() + 4, 4);
    b = b + Bytes{'W', 'A', 'V', 'E'};
    return b + chunks;
}

Bytes samples(std::initializer_list<std::int64_t> values, int bytes) {
    Bytes b;
    for (auto v : values) le(b, static_cast<std::uint64_t>(v), bytes);
    return b;
}
Bytes floats(std::initializer_list<float> values) {
    Bytes b;
    // Copying the bit pattern keeps NaN, infinity and -0.0 exactly as given.
    for (float v : values) le(b, std::bit_cast<std::uint32_t>(v), 4);
    return b;
}
Bytes doubles(std::initializer_list<double> values) {
    Bytes b;
    for (double v : values) le(b, std::bit_cast<std::uint64_t>(v), 8);
    return b;
}

std::filesystem::path scratch(const std::string& name) {
    const auto dir = std::filesystem::path(NUVRA_BINARY_DIR) / "scratch" / "wav_test";
    std::filesystem::create_directories(dir);
    return dir / name;
}

std::filesystem::path file(const std::string& name, const Bytes& bytes) {
    const auto path = scratch(name);
    // The temporary stream closes at the end of this statement, so the bytes have been handed to
    // the system before a test opens the path. Opening also truncates what an earlier run left
    // there.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Compares memory instead of values, because NaN is unequal to itself and -0.0 equals 0.0. Empty
// channels skip memcmp, as their data pointer may be null.
bool sameBits(const Channels& a, const Channels& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c)
        if (a[c].size() != b[c].size() ||
            (!a[c].empty() && std::memcmp(a[c].data(), b[c].data(), a[c].size() * 4) != 0))
            return false;
    return true;
}

// std::to_string prints six decimals, so 2^-31 shows as 0.000000: a failure can print values that
// look right and still differ in their bits.
std::string show(const Channels& c) {
    std::string s;
    for (const auto& ch : c) {
        s += "[";
        for (float v : ch) s += std::to_string(v) + " ";
        s += "]";
    }
    return s;
}

TEST(Wav, ReadsEveryFormat) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Read as stereo this is two frames, (-32768, 32767) and (1, -1); read as mono it is four
    // samples.
    const Bytes pcm16 = samples({-32768, 32767, 1, -1}, 2);
    struct Case {
        const char* name;
        Bytes bytes;
        std::int32_t rate;
        // One inner vector per channel, so three channels without data are {{}, {}, {}} and not an
        // empty list.
        Channels channels;
    };
    // PCM is divided by 2^(bits - 1), so the lowest value gives -1.0 and 32767 gives just under
    // 1.0; the highest 32-bit value rounds to 1.0 because a float holds 24 significant bits.
    // Floats pass through unclipped. In the overrun case 6 of 1000 declared bytes exist, which is
    // one 4-byte frame and a remainder that is ignored. Chunk order is free, a later chunk
    // replaces an earlier one of its kind, and damage after the data does not spoil what was
    // already found.
    const Case cases[] = {
        {"pcm 16 stereo", riff(fmt(1, 2, 44100, 16) + chunk("data", pcm16)), 44100,
         {{-1.0f, 0x1p-15f}, {32767 * 0x1p-15f, -0x1p-15f}}},
        {"pcm 24 mono", riff(fmt(1, 1, 48000, 24) + chunk("data", samples({0x800000, 0x7FFFFF, 1, 0xFFFFFF, 0x400000}, 3))),
         48000, {{-1.0f, 8388607 * 0x1p-23f, 0x1p-23f, -0x1p-23f, 0.5f}}},
        {"pcm 32 mono", riff(fmt(1, 1, 8000, 32) + chunk("data", samples({INT32_MIN, INT32_MAX, 1, -(1 << 30), 0x12345678}, 4))),
         8000, {{-1.0f, 1.0f, 0x1p-31f, -0.5f, 0.142222225666046142578125f}}},
        {"float 32 stereo, no clipping", riff(fmt(3, 2, 96000, 32) + chunk("data", floats({0.5f, -0.25f, 1.5f, -inf, nan, -0.0f}))),
         96000, {{0.5f, 1.5f, nan}, {-0.25f, -inf, -0.0f}}},
        {"float 64 mono, rounded", riff(fmt(3, 1, 22050, 64) + chunk("data", doubles({0.1, -2.0, 1e-50, 1e300}))), 22050,
         {{0.1f, -2.0f, 0.0f, inf}}},
        {"extensible pcm 24", riff(extensible(1, 2, 24) + chunk("data", samples({0x800000, 0x400000, 1, 0xC00000}, 3))),
         48000, {{-1.0f, 0x1p-23f}, {0.5f, -0.5f}}},
        {"extensible float 32", riff(extensible(3, 1, 32) + chunk("data", floats({0.75f}))), 48000, {{0.75f}}},
        {"odd chunk and its pad before the data", riff(fmt(1, 1, 44100, 16) + chunk("LIST", {1, 2, 3}) + chunk("data", pcm16)),
         44100, {{-1.0f, 32767 * 0x1p-15f, 0x1p-15f, -0x1p-15f}}},
        {"odd fmt chunk with its pad", riff(chunk("fmt ", fmtData(1, 1, 44100, 16) + Bytes{0, 0, 9}) + chunk("data", pcm16)),
         44100, {{-1.0f, 32767 * 0x1p-15f, 0x1p-15f, -0x1p-15f}}},
        {"data before fmt", riff(chunk("data", pcm16) + fmt(1, 2, 44100, 16)), 44100,
         {{-1.0f, 0x1p-15f}, {32767 * 0x1p-15f, -0x1p-15f}}},
        {"data runs past the end; partial frame ignored",
         riff(fmt(1, 2, 44100, 16) + chunk("data", samples({100, -100, 7}, 2), 1000)), 44100,
         {{100 * 0x1p-15f}, {-100 * 0x1p-15f}}},
        {"data shorter than one frame", riff(fmt(1, 2, 44100, 24) + chunk("data", {1, 2, 3, 4, 5})), 44100, {{}, {}}},
        {"empty data", riff(fmt(3, 3, 44100, 32) + chunk("data", {})), 44100, {{}, {}, {}}},
        {"sample rate 0", riff(fmt(1, 1, 0, 16) + chunk("data", samples({16384}, 2))), 0, {{0.5f}}},
        {"rate above 2^31 as stored", riff(fmt(1, 1, 0x80000000u, 16) + chunk("data", {})), INT32_MIN, {{}}},
        {"later fmt and data replace earlier ones",
         riff(fmt(1, 2, 8000, 16) + chunk("data", pcm16) + fmt(1, 1, 16000, 16) + chunk("data", samples({-16384}, 2))),
         16000, {{-0.5f}}},
        {"RIFF size ignored", [] { Bytes b = riff(fmt(1, 1, 44100, 16) + chunk("data", samples({1}, 2))); b[4] = b[5] = 0; return b; }(),
         44100, {{0x1p-15f}}},
        {"chunk past the end after the data stops the walk",
         riff(fmt(1, 1, 44100, 16) + chunk("data", samples({2}, 2)) + chunk("junk", {}, 99)), 44100, {{2 * 0x1p-15f}}},
        {"fewer than 8 bytes after the last chunk",
         riff(fmt(1, 1, 44100, 16) + chunk("data", samples({3}, 2)) + Bytes{'d', 'a', 't', 'a', 9}), 44100, {{3 * 0x1p-15f}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file per case, numbered in table order, leaves the input of a failed case on disk.
        const auto a = qx::wav::read(file("read" + std::to_string(i++) + ".wav", c.bytes));
        EXPECT_EQ(a.sampleRate, c.rate);
        EXPECT_TRUE(sameBits(a.channels, c.channels)) << show(a.channels);
    }
}

std::string wavError(const std::filesystem::path& path) {
    try {
        qx::wav::read(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Matches no expected message, so a bad file that is accepted fails the comparison.
    return "(read)";
}

TEST(Wav, ReaderErrors) {
    // Two valid 16-bit samples, so that in the cases using it the error comes from what surrounds
    // the data.
    const Bytes data = chunk("data", samples({1, 2}, 2));
    const Bytes wave = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    // Also fixes which error wins. A missing format chunk is reported before missing data, and a
    // format tag of 0 counts as missing, even as an extensible sub-format. Zero channels are
    // reported before an unsupported bit depth. The lengths sit near the limits: 14 bytes are too
    // few for a format chunk, and 39 are too few for an extensible one. An extensible file is
    // named by its sub-format, hence "3 / 24 bit".
    const Case cases[] = {
        {"empty", {}, "not a RIFF/WAVE file"},
        {"eleven bytes", Bytes(wave.begin(), wave.begin() + 11), "not a RIFF/WAVE file"},
        {"RIFX", [&] { Bytes b = riff(fmt(1, 1, 1, 16) + data); b[3] = 'X'; return b; }(), "not a RIFF/WAVE file"},
        {"not WAVE", [&] { Bytes b = riff(fmt(1, 1, 1, 16) + data); b[8] = 'A'; return b; }(), "not a RIFF/WAVE file"},
        {"twelve bytes", wave, "no fmt chunk"},
        {"nineteen bytes", wave + Bytes{'d', 'a', 't', 'a', 0, 0, 0}, "no fmt chunk"},
        {"no fmt", riff(data), "no fmt chunk"},
        {"no fmt, no data", riff(chunk("LIST", {1, 2, 3, 4})), "no fmt chunk"},
        {"format tag 0", riff(fmt(0, 1, 44100, 16) + data), "no fmt chunk"},
        {"extensible sub-format 0", riff(extensible(0, 1, 16) + data), "no fmt chunk"},
        {"fmt of 14 bytes", riff(chunk("fmt ", Bytes(14, 1)) + data), "bad fmt chunk"},
        {"fmt past the end", riff(chunk("fmt ", Bytes(10, 1), 16)), "bad fmt chunk"},
        {"extensible of 18 bytes", riff(extensible(1, 1, 24, 18) + data), "bad extensible fmt chunk"},
        {"extensible of 39 bytes", riff(extensible(1, 1, 24, 39) + data), "bad extensible fmt chunk"},
        {"no data", riff(fmt(1, 1, 44100, 16)), "no data chunk"},
        {"data behind a chunk past the end", riff(fmt(1, 1, 44100, 16) + chunk("LIST", {}, 100) + data), "no data chunk"},
        {"no channels", riff(fmt(1, 0, 44100, 16) + data), "no channels"},
        {"no channels and 8 bits", riff(fmt(1, 0, 44100, 8) + data), "no channels"},
        {"pcm 8", riff(fmt(1, 1, 44100, 8) + data), "unsupported sample format 1 / 8 bit"},
        {"pcm 20", riff(fmt(1, 1, 44100, 20) + data), "unsupported sample format 1 / 20 bit"},
        {"pcm 64", riff(fmt(1, 1, 44100, 64) + data), "unsupported sample format 1 / 64 bit"},
        {"float 16", riff(fmt(3, 1, 44100, 16) + data), "unsupported sample format 3 / 16 bit"},
        {"adpcm", riff(fmt(2, 1, 44100, 4) + data), "unsupported sample format 2 / 4 bit"},
        {"extensible float 24", riff(extensible(3, 1, 24) + data), "unsupported sample format 3 / 24 bit"},
        {"bits 0", riff(fmt(1, 1, 44100, 0) + data), "unsupported sample format 1 / 0 bit"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("bad" + std::to_string(i++) + ".wav", c.bytes);
        EXPECT_EQ(wavError(path), "wav: " + path.string() + ": " + c.message);
    }
    const auto missing = scratch("missing.wav");
    std::filesystem::remove(missing);
    EXPECT_EQ(wavError(missing), "wav: " + missing.string() + ": cannot open");
    // Linux lets a folder be opened for reading and fails at the first read, yet the message must
    // be the same as for a missing file.
    const auto dir = scratch("a directory.wav");
    std::filesystem::create_directories(dir);
    EXPECT_EQ(wavError(dir), "wav: " + dir.string() + ": cannot open");
}

Bytes u32(std::uint32_t v) {
    Bytes b;
    le(b, v, 4);
    return b;
}
Bytes u16(std::uint16_t v) {
    Bytes b;
    le(b, v, 2);
    return b;
}
Bytes text(const char* s) { return Bytes(s, s + 4); }

TEST(Wav, WriteFloatLayout) {
    const std::vector<float> left = {0.5f, -1.0f, 2.0f}, right = {0.25f, 0.0f, -0.125f};
    const auto path = scratch("written.wav");
    qx::wav::writeFloat(path, 44100, std::vector<const float*>{left.data(), right.data()}, 3);
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12 for fact and 8
    // for the data header. With 24 sample bytes the file has 82, and the RIFF size is 82 - 8 = 74.
    // The fact chunk holds the frame count, 3, not the number of samples.
    const Bytes expected = text("RIFF") + u32(24 + 50) + text("WAVE") + text("fmt ") + u32(18) + u16(3) + u16(2) +
                           u32(44100) + u32(44100 * 8) + u16(8) + u16(32) + u16(0) + text("fact") + u32(4) + u32(3) +
                           text("data") + u32(24) + floats({0.5f, 0.25f, -1.0f, 0.0f, 2.0f, -0.125f});
    EXPECT_EQ(contents(path), expected);
    const auto back = qx::wav::read(path);
    EXPECT_EQ(back.sampleRate, 44100);
    EXPECT_TRUE(sameBits(back.channels, {left, right}));
}

TEST(Wav, WriteZeroFrames) {
    const float one = 1.0f;
    const auto path = scratch("empty.wav");
    { std::ofstream(path) << std::string(1000, 'x'); } // truncated by the write
    qx::wav::writeFloat(path, 22050, std::vector<const float*>{&one}, 0);
    const Bytes b = contents(path);
    const Bytes expected = text("RIFF") + u32(50) + text("WAVE") + text("fmt ") + u32(18) + u16(3) + u16(1) + u32(22050) +
                           u32(22050 * 4) + u16(4) + u16(32) + u16(0) + text("fact") + u32(4) + u32(0) + text("data") + u32(0);
    ASSERT_EQ(expected.size(), 58u);
    EXPECT_EQ(b, expected);
    const auto back = qx::wav::read(path);
    // One channel without samples, which is different from no channels.
    EXPECT_TRUE(sameBits(back.channels, {{}}));
}

TEST(Wav, WriteLongFileRoundTrips) {
    // More than one internal block of frames, three channels.
    const std::size_t frames = 40000;
    Channels ch(3, std::vector<float>(frames));
    // The value depends on both frame and channel, so swapped channels or a block written twice or
    // out of place would show up.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < 3; ++c) ch[c][f] = static_cast<float>(f) * 0.001f - static_cast<float>(c);
    const auto path = scratch("long.wav");
    qx::wav::writeFloat(path, 48000, std::vector<const float*>{ch[0].data(), ch[1].data(), ch[2].data()}, frames);
    EXPECT_EQ(std::filesystem::file_size(path), 58 + frames * 12);
    EXPECT_TRUE(sameBits(qx::wav::read(path).channels, ch));
}

std::string writeError(const std::filesystem::path& path, std::size_t channels, std::size_t frames) {
    const float x = 0;
    try {
        // Each channel points at the same single float, so a frame count above 1 is usable only
        // where the writer must fail before it reads samples.
        qx::wav::writeFloat(path, 44100, std::vector<const float*>(channels, &x), frames);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(written)";
}

TEST(Wav, WriterErrors) {
    const auto path = scratch("too long.wav");
    // Clears the path so that the check for its absence below proves the refusal came before any
    // file was created.
    std::filesystem::remove(path);
    const std::string tooLong = "wav: " + path.string() + ": too long for a WAV file";
    // 2^32 - 64 data bytes is the first size refused; the samples are never read.
    EXPECT_EQ(writeError(path, 1, (std::size_t{1} << 30) - 16), tooLong);
    EXPECT_EQ(writeError(path, 2, (std::size_t{1} << 29) - 8), tooLong);
    // At 12 bytes a frame this size does not fit in 64 bits, so the length check has to hold
    // without computing the full product.
    EXPECT_EQ(writeError(path, 3, std::numeric_limits<std::size_t>::max()), tooLong);
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto missing = scratch("no such dir") / "x.wav";
    // One frame less passes the size check and fails only at the open, so
    // the limit is neither lower nor higher than 2^32 - 64.
    const std::string cannotCreate = "wav: " + missing.string() + ": cannot create";
    // 4 × (2^30 - 17) is 2^32 - 68, one frame below the limit.
    EXPECT_EQ(writeError(missing, 1, (std::size_t{1} << 30) - 17), cannotCreate);
    EXPECT_EQ(writeError(missing, 2, (std::size_t{1} << 29) - 9), cannotCreate);
    EXPECT_EQ(writeError(missing, 3, 357913935), cannotCreate); // 12 × 357913936 = 2^32 - 64
    EXPECT_EQ(writeError(missing, 3, 357913936), "wav: " + missing.string() + ": too long for a WAV file");
    EXPECT_EQ(writeError(missing, 1, 1), "wav: " + missing.string() + ": cannot create");
    // On Linux this device opens normally and fails writes as if the disk were full, which reaches
    // the error path after a successful open. Systems without it skip the check.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(writeError("/dev/full", 1, 1), "wav: /dev/full: write failed");
    }
    // A staged file replaces a link but never a folder.
    const auto folder = scratch("folder.wav.part");
    std::filesystem::create_directories(folder);
    const float one = 1.0f;
    const float* channel[] = {&one};
    try {
        qx::wav::writeFloat(folder, 44100, channel, 1, nuvra::WriteMode::staged);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "wav: " + folder.string() + ": cannot create");
    }
    // The message alone would not show this: an empty folder can be deleted by an ordinary remove
    // call before the open fails.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Bytes this process has read from files so far, as the kernel counts them.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(Wav, LargeFileThatIsNoWavIsRefusedByItsHead) {
    // Sparse: 256 MiB on paper, nothing on disk.
    constexpr std::uintmax_t kSize = std::uintmax_t{1} << 28;
    // Starts like a WAV file but has another form type, so the first 12 bytes are enough to refuse
    // it.
    const auto path = file("large.bin", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '});
    std::filesystem::resize_file(path, kSize);
    const std::uint64_t before = bytesRead();
    // Without a count both readings would be 0 and the limit below would pass without testing
    // anything.
    ASSERT_GT(before, 0u) << "no read count in /proc/self/io";
    EXPECT_EQ(wavError(path), "wav: " + path.string() + ": not a RIFF/WAVE file");
    // Allows 1 MiB out of 256, which leaves room for stream buffers and for the reads that
    // bytesRead itself adds.
    EXPECT_LT(bytesRead() - before, std::uint64_t{1} << 20);
}

TEST(Wav, InMemoryParseMatchesFileRead) {
    const Bytes b = riff(fmt(1, 2, 44100, 16) + chunk("data", samples({-32768, 32767}, 2)));
    const auto a = qx::wav::detail::parse(b, "memory");
    EXPECT_TRUE(sameBits(a.channels, qx::wav::read(file("memory.wav", b)).channels));
    try {
        // The second argument takes the place of the path in the message.
        qx::wav::detail::parse(Bytes{}, "named");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "wav: named: not a RIFF/WAVE file");
    }
}

} // namespace
