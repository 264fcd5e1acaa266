/*
 * Runs ONNX models on rows of floats held in one flat row-major buffer and returns their checked
 * outputs in the same layout. Every path ends in HeadSession::logits: the free logits builds a
 * temporary HeadSession for one call, while bankLogits normalises its rows and calls that free
 * function once per head, so a bank loads its four models again on each call. All sessions share
 * one process-wide environment and one mutex-guarded table of successful opens.
 */
#include "engine1/acoustic/heads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "common/regular_file.h"

namespace nuvra::engine1 {

namespace {

constexpr float kClamp = 5.0f;

// Created on first use, kept until the process ends.
Ort::Env& headEnvironment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "nuvra-head");  // C++ projection
    return env;
}

// Opening a session takes a fraction of a millisecond at least, so a lock
// per open costs nothing measurable.
std::mutex& openedMutex() {
    static std::mutex m;
    return m;
}
// Use the map only while holding openedMutex(); the returned reference carries no lock of its own.
std::map<std::string, std::uint64_t>& openedCounts() {
    static std::map<std::string, std::uint64_t> counts;
    return counts;
}

void countOpened(const std::string& name) {
    const std::lock_guard<std::mutex> lock(openedMutex());
    ++openedCounts()[name];
}

} // namespace

std::map<std::string, std::uint64_t> headSessionsOpened() {
    const std::lock_guard<std::mutex> lock(openedMutex());
    // The copy is made before the guard is released, so the caller holds a snapshot that later
    // opens do not alter.
    return openedCounts();
}

void requireModelFile(const std::filesystem::path& file) {
    if (openedAs(file) != OpenedAs::otherFile) return;
    const std::string name = file.string();
    throw Ort::Exception("Load model from " + name + " failed:Load model " + name + " failed. File doesn't exist",
                         ORT_NO_SUCHFILE);
}

struct HeadSession::Impl {
    Ort::SessionOptions options;
    // Starts empty and is move-assigned once the model has loaded.
    Ort::Session session{nullptr};
};

HeadSession::HeadSession(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}
// Defaulted here because Impl is complete at this point; unique_ptr cannot delete an incomplete
// type.
HeadSession::~HeadSession() = default;
HeadSession::HeadSession(HeadSession&&) noexcept = default;
HeadSession& HeadSession::operator=(HeadSession&&) noexcept = default;

std::vector<float> HeadSession::logits(std::vector<float> features, std::int32_t width, std::int32_t outputs) {
    // Comes before the width check, so empty features succeed even with a width of 0 or a negative
    // output count.
    if (features.empty()) return {};
    // A width of 0 or below cannot divide the features into rows.
    if (width <= 0 || features.size() % static_cast<std::size_t>(width) != 0) {
        throw std::invalid_argument("invalid feature count");
    }
    const std::size_t rows = features.size() / static_cast<std::size_t>(width);

    // impl_ is set only after the session has opened, so a throw on the way leaves it null and the
    // next call tries again.
    if (!impl_) {
        Ort::Env& env = headEnvironment();
        auto impl = std::make_unique<Impl>();
        impl->options.SetIntraOpNumThreads(1);
        impl->options.SetInterOpNumThreads(1);
        const std::filesystem::path file = dir_ / (name_ + ".onnx");
        requireModelFile(file);
        impl->session = Ort::Session(env, file.c_str(), impl->options);
        impl_ = std::move(impl);
        countOpened(name_);
    }

    // The tensor borrows the buffer of features instead of copying it, so that vector must stay
    // alive and unresized until Run returns.
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), width};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(),
                                                       shape.data(), shape.size());
    const char* inputName = "x";
    const char* outputName = "y";
    std::vector<Ort::Value> result =
        impl_->session.Run(Ort::RunOptions{nullptr}, &inputName, &input, 1, &outputName, 1);

    // Only float32 may be read as floats: another element type is as wrong
    // as a wrong count.
    const Ort::Value& y = result.front();
    // A negative output count matches no output, not even an empty one.
    const std::size_t expected = rows * static_cast<std::size_t>(std::max(outputs, 0));
    if (!y.IsTensor()) throw std::runtime_error("wrong head shape");
    const Ort::TensorTypeAndShapeInfo info = y.GetTensorTypeAndShapeInfo();
    // Only the total count is compared, not the dimensions: 2 rows with 3 outputs need 6 values,
    // whether shaped [2, 3] or [6].
    if (outputs < 0 || info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        info.GetElementCount() != expected) {
        throw std::runtime_error("wrong head shape");
    }
    const float* values = y.GetTensorData<float>();
    // Copied out because the runtime's buffer is released with result on return.
    std::vector<float> out(values, values + expected);
    for (float v : out) {
        if (!std::isfinite(v)) throw std::runtime_error("bad head output");
    }
    return out;
}

std::vector<float> logits(const std::filesystem::path& dir, const std::string& name,
                          std::vector<float> features, std::int32_t width, std::int32_t outputs) {
    // A session for this call only.
    return HeadSession(dir, name).logits(std::move(features), width, outputs);
}

std::vector<float> bankLogits(const std::filesystem::path& dir, const std::string& name,
                              const std::vector<std::vector<double>>& rows, std::int32_t outputs,
                              const std::array<SelectorSlice, 4>& means,
                              const std::array<SelectorSlice, 4>& scales, bool divide) {
    std::vector<float> out;
    for (std::size_t k = 0; k < 4; ++k) {
        // Read even when rows is empty, so a bad table still throws then.
        const std::vector<float> mean = readSelectorFloats(dir, means[k].offset, means[k].length);
        const std::vector<float> scale = readSelectorFloats(dir, scales[k].offset, scales[k].length);
        std::vector<float> features;
        features.reserve(rows.size() * mean.size());
        for (const std::vector<double>& row : rows) {
            if (row.size() != mean.size() || mean.size() != scale.size()) {
                throw std::runtime_error("bad bank width");
            }
            for (std::size_t i = 0; i < row.size(); ++i) {
                float v = static_cast<float>(row[i]) - mean[i];  // single precision throughout
                v = divide ? v / scale[i] : v * scale[i];
                // With x = 3, mean = 1 and scale = 0.25, dividing gives 8, clamped to 5, and
                // multiplying gives 0.5.
                features.push_back(std::clamp(v, -kClamp, kClamp));
            }
        }
        const std::vector<float> head = logits(dir, name + "-" + std::to_string(k), std::move(features),
                                               static_cast<std::int32_t>(mean.size()), outputs);
        // Head k's value for row r and output o lands at (k * rows + r) * outputs + o; with 2 rows
        // and 3 outputs, head 1 starts at index 6.
        out.insert(out.end(), head.begin(), head.end());
    }
    return out;
}

} // namespace nuvra::engine1
