// Any bytes: the reader either refuses them with a FormatError or gives an
// analysis that the writer turns back into the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "pipeline/analysis_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nuvra::Analysis analysis;
    try {
        analysis = nuvra::parseAnalysis(data, size);
    } catch (const nuvra::FormatError&) {
        return 0;
    }
    const auto bytes = nuvra::serialiseAnalysis(analysis);
    if (bytes.size() != size || (size && std::memcmp(bytes.data(), data, size) != 0)) __builtin_trap();
    return 0;
}
