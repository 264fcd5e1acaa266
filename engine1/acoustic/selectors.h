// Readers of slices of "selectors.bin", the headerless little-endian file of
// numeric tables in the Engine 1.0 model directory, and the fixed slices of
// the head banks' normalisation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace nuvra::engine1 {

inline constexpr char kSelectorFile[] = "selectors.bin";
inline constexpr std::uint64_t kSelectorFileSize = 47055499;  // end of the last slice

// A slice by byte offset and byte length.
struct SelectorSlice {
    std::uint64_t offset;
    std::uint64_t length;
};

// Means and scales of the four heads of a bank.
struct BankSlices {
    std::array<SelectorSlice, 4> means;
    std::array<SelectorSlice, 4> scales;
};

// Head k's means at first + 2nk, its scales at first + n + 2nk (n bytes each).
constexpr BankSlices bankSlices(std::uint64_t first, std::uint64_t bytes) {
    BankSlices s{};
    for (std::uint64_t k = 0; k < 4; ++k) {
        s.means[k] = {first + 2 * bytes * k, bytes};
        s.scales[k] = {first + bytes + 2 * bytes * k, bytes};
    }
    return s;
}

inline constexpr BankSlices kShuffleSlices = bankSlices(47029163, 756);  // 189 f32, divide
inline constexpr BankSlices kGuardSlices = bankSlices(47035211, 372);    // 93 f32, multiply
inline constexpr BankSlices kReplaceSlices = bankSlices(47038187, 300);  // 75 f32, multiply
inline constexpr BankSlices kBothSlices = bankSlices(47040587, 1108);    // 277 f32, multiply

// Each throws std::runtime_error "invalid selector table" when the file is
// missing or too short, a seek or read fails, or the length is not a
// multiple of the element size.
std::vector<float> readSelectorFloats(const std::filesystem::path& dir, std::uint64_t offset,
                                      std::uint64_t length);
std::vector<std::uint8_t> readSelectorBytes(const std::filesystem::path& dir, std::uint64_t offset,
                                            std::uint64_t length);
std::vector<double> readSelectorDoubles(const std::filesystem::path& dir, std::uint64_t offset,
                                        std::uint64_t length);

} // namespace nuvra::engine1
