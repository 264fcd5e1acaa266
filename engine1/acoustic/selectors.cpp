/*
 * Three typed readers share one template that opens the table file in the given directory, checks
 * the requested byte range against the file's size and copies it into a vector. The file is opened
 * anew on each call, and every check that fails ends in the same exception.
 */
#include "engine1/acoustic/selectors.h"

#include <bit>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace nuvra::engine1 {

namespace {

// The bytes go straight into the element type with no swapping, so the host must share the file's
// byte order.
static_assert(std::endian::native == std::endian::little, "selectors.bin is little-endian");

[[noreturn]] void invalid() { throw std::runtime_error("invalid selector table"); }

template <class T>
std::vector<T> readSlice(const std::filesystem::path& dir, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(dir / kSelectorFile, std::ios::binary);
    if (!in) invalid();
    // Six bytes of float would leave half an element (6 % 4 = 2).
    if (length % sizeof(T) != 0) invalid();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A slice past the end is a short read; refusing it before sizing the
    // result keeps a wild length from allocating.
    if (size < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) invalid();
    // Testing the offset first keeps the subtraction from wrapping. With size 100 and offset 96,
    // length 8 exceeds the 4 bytes left and is refused.
    if (length > 0 && (offset > static_cast<std::uint64_t>(size) ||
                       length > static_cast<std::uint64_t>(size) - offset)) {
        invalid();
    }
    in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!in) invalid();
    std::vector<T> out(length / sizeof(T));
    if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length))) invalid();
    return out;
}

} // namespace

std::vector<float> readSelectorFloats(const std::filesystem::path& dir, std::uint64_t offset,
                                      std::uint64_t length) {
    return readSlice<float>(dir, offset, length);
}

std::vector<std::uint8_t> readSelectorBytes(const std::filesystem::path& dir, std::uint64_t offset,
                                            std::uint64_t length) {
    return readSlice<std::uint8_t>(dir, offset, length);
}

std::vector<double> readSelectorDoubles(const std::filesystem::path& dir, std::uint64_t offset,
                                        std::uint64_t length) {
    return readSlice<double>(dir, offset, length);
}

} // namespace nuvra::engine1
