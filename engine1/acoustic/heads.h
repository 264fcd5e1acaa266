// Head models: small ONNX classifiers in the model directory that map rows
// of features to logits, alone or as banks of four normalised heads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine1/acoustic/selectors.h"

namespace nuvra::engine1 {

// Runs dir / (name + ".onnx") on rows = features.size() / width rows (input
// "x" [rows, width], output "y" with rows * outputs float32 values) in a
// session of its own. Empty features give an empty result without loading
// anything. Throws std::invalid_argument "invalid feature count",
// std::runtime_error "wrong head shape" / "bad head output", Ort::Exception.
std::vector<float> logits(const std::filesystem::path& dir, const std::string& name,
                          std::vector<float> features, std::int32_t width, std::int32_t outputs);

// Before the runtime opens a model file itself (its open would wait on a
// pipe): a path that opens as anything but a regular file throws the
// runtime's error for a missing model file. Paths that do not open are left
// to the runtime and its own message.
void requireModelFile(const std::filesystem::path& file);

// One head model's session kept across calls: opened on the first call that
// has features, with the options, input and checks of `logits`, so each call
// gives exactly what `logits` gives, without loading the model again.
class HeadSession {
public:
    HeadSession(std::filesystem::path dir, std::string name);
    ~HeadSession();
    HeadSession(HeadSession&&) noexcept;
    HeadSession& operator=(HeadSession&&) noexcept;
    HeadSession(const HeadSession&) = delete;
    HeadSession& operator=(const HeadSession&) = delete;

    // As logits(dir, name, features, width, outputs).
    std::vector<float> logits(std::vector<float> features, std::int32_t width, std::int32_t outputs);

private:
    struct Impl;
    std::filesystem::path dir_;
    std::string name_;
    std::unique_ptr<Impl> impl_;
};

// Head-model sessions opened so far in this process (by `logits`,
// `bankLogits` and `HeadSession`), per model name; a failed open is not
// counted. Safe to call from any thread; for benchmarks and tests.
std::map<std::string, std::uint64_t> headSessionsOpened();

// Heads name-0 .. name-3, each on the rows normalised by its own slices:
// (x - mean) / scale when divide is set, else (x - mean) * scale, clamped to
// +-5. Result: head 0's logits, then head 1's, 2's and 3's.
// Throws std::runtime_error "bad bank width" and whatever logits throws.
std::vector<float> bankLogits(const std::filesystem::path& dir, const std::string& name,
                              const std::vector<std::vector<double>>& rows, std::int32_t outputs,
                              const std::array<SelectorSlice, 4>& means,
                              const std::array<SelectorSlice, 4>& scales, bool divide);

// The same with a bank's fixed slices.
inline std::vector<float> bankLogits(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::vector<double>>& rows,
                                     std::int32_t outputs, const BankSlices& slices, bool divide) {
    return bankLogits(dir, name, rows, outputs, slices.means, slices.scales, divide);
}

} // namespace nuvra::engine1
