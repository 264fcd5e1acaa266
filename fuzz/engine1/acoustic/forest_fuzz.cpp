// Tree files from arbitrary bytes: the reader refuses or builds a forest
// whose predictions stay in bounds; nothing it sizes passes the format's cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine1/acoustic/forest.h"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("acoustic_forest_fuzz_" + std::to_string(getpid()) + ".tree");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::FILE* f = std::fopen(scratch().c_str(), "wb");
        if (f == nullptr) return 0;
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    try {
        const nuvra::engine1::Forest forest(scratch());
        // Inputs that walk every kind of branch: zeros, NaNs, the input's own bytes.
        std::vector<double> x(forest.inputWidth, 0.0);
        forest.predict(x);
        x.assign(forest.inputWidth, std::numeric_limits<double>::quiet_NaN());
        forest.predict(x);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = size ? static_cast<double>(data[i % size]) - 128.0 : 0.0;
        const std::vector<double> y = forest.predict(x);
        if (y.size() != forest.outputs) __builtin_trap();
        try {
            x.push_back(0.0);
            forest.predict(x);
            __builtin_trap();  // the wrong width must be refused
        } catch (const std::invalid_argument&) {
        }
    } catch (const std::runtime_error& e) {
        if (std::strcmp(e.what(), "invalid tree table") != 0) __builtin_trap();
    }
    return 0;
}
