#include "engine1/acoustic/selectors.h"

#include <bit>
#include <ios>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/regular_file.h"

namespace nuvra::engine1 {

namespace {

// The bytes go straight into the element type with no swapping, so the host must share the file's
// byte order.
static_assert(std::endian::native == std::endian::little, "selectors.bin is little-endian");

[[noreturn]] void invalid() { throw std::runtime_error("invalid selector table"); }

template <class T>
std::vector<T> readSlice(const std::filesystem::path& dir, std::uint64_t offset, std::uint64_t length) {
    // A pipe or a device in its place reads as a missing file.
    std::optional<RegularFile> in = RegularFile::open(dir / kSelectorFile);
    if (!in) invalid();
    if (length % sizeof(T) != 0) invalid();
    const std::uint64_t size = in->size();
    // A slice past the end is a short read; refusing it before sizing the
    // result keeps a wild length from allocating.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) invalid();
    if (length > 0 && (offset > size || length > size - offset)) invalid();
    if (!in->seek(offset)) invalid();
    std::vector<T> out(length / sizeof(T));
    if (!in->read(out.data(), static_cast<std::size_t>(length))) invalid();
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
