/*
 * Runs the mask model on each chunk of a song through ONNX Runtime. The constructor loads the
 * model and checks its tensors, so a model that does not fit is refused before any audio is
 * processed. Separation then hands the chunk loop a callback that transforms a chunk, lets the
 * model compute masks from the spectrum, and applies those masks to the same spectrum. Every chunk
 * reuses the same buffers and transform scratch space, so calls on one object must not overlap.
 */
#include "stems/separator.h"

#include <string>
#include <system_error>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "stems/chunk_stft.h"
#include "stems/demix.h"

namespace qx::stems {

namespace {

using detail::ChunkStft;

constexpr std::size_t kSpectrumSize = 4 * ChunkStft::kPlane;
constexpr std::size_t kMaskSize = 4 * 4 * ChunkStft::kPlane;
// Batch, plane, bin, frame; the masks have a stem axis after the batch. The products, 2850816 and
// 11403264, must equal the two sizes above, which are the lengths of the wrapped buffers.
const std::vector<std::int64_t> kSpectrumShape{1, 4, 2048, 348};
const std::vector<std::int64_t> kMaskShape{1, 4, 4, 2048, 348};

std::string formatShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

void checkTensorInfo(const Ort::TypeInfo& info, const std::string& label, const std::vector<std::int64_t>& expected) {
    // Ask for the kind first: tensor information of a sequence or map is empty.
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) throw ModelError("qx::stems: " + label + " is not a tensor");
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw ModelError("qx::stems: " + label + " must be float32");
    const std::vector<std::int64_t> shape = tensor.GetShape();
    bool fits = shape.size() == expected.size();
    // A negative dimension is one the model leaves open, so [-1, 4, 2048, -1] fits the spectrum
    // while [1, 4, 2049, 348] does not. The rank is compared first, which keeps expected[i] in
    // range.
    for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] < 0 || shape[i] == expected[i];
    if (!fits)
        throw ModelError("qx::stems: " + label + " has shape " + formatShape(shape) + ", expected " +
                         formatShape(expected));
}

} // namespace

// Members are destroyed in reverse order, so the session goes before the environment it was
// created in; keep env declared first.
struct Separator::Impl {
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "qx-stems"};
    Ort::SessionOptions sessionOptions;
    Ort::Session session{nullptr};
    std::string inputName;
    std::string outputName;
    Ort::MemoryInfo memoryInfo{Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)};
    ChunkStft stft;
    std::vector<float> spectrum = std::vector<float>(kSpectrumSize, 0.0f);
    std::vector<float> masks = std::vector<float>(kMaskSize, 0.0f);

    explicit Impl(const Options& options) {
        Ort::ThrowOnError(Ort::GetApi().SetLanguageProjection(env, ORT_PROJECTION_CPLUSPLUS));
        std::error_code status;
        const std::string path = options.modelPath.string();
        // With the error code, a failing file-system query counts as not found instead of throwing
        // its own exception type.
        if (options.modelPath.empty() || !std::filesystem::is_regular_file(options.modelPath, status))
            throw ModelError("qx::stems: model file not found: " + path);
        if (options.threads < 0) throw Error("qx::stems: threads must be >= 0");
        try {
            if (options.threads > 0) sessionOptions.SetIntraOpNumThreads(options.threads);
            sessionOptions.SetInterOpNumThreads(1);
            sessionOptions.SetExecutionMode(ORT_SEQUENTIAL);
            // With the arena and memory patterns off, working memory is released after use rather
            // than held for the next run.
            sessionOptions.DisableCpuMemArena();
            sessionOptions.DisableMemPattern();
            sessionOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
            session = Ort::Session(env, options.modelPath.c_str(), sessionOptions);
        } catch (const Ort::Exception& e) {
            throw ModelError("qx::stems: cannot load model " + path + ": " + e.what());
        }
        checkModelIo();
    }

    void checkModelIo() {
        if (session.GetInputCount() != 1 || session.GetOutputCount() < 1)
            throw ModelError("qx::stems: model must have one input (spec) and a masks output");
        Ort::AllocatorWithDefaultOptions allocator;
        inputName = session.GetInputNameAllocated(0, allocator).get();
        const std::size_t outputs = session.GetOutputCount();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < outputs; ++i) names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
        // The first output is the fallback when none is named masks; further outputs are neither
        // checked nor requested.
        outputName = names[0];
        for (const auto& name : names) {
            if (name == "masks") {
                outputName = name;
                break;
            }
        }
        checkTensorInfo(session.GetInputTypeInfo(0), "input '" + inputName + "'", kSpectrumShape);
        for (std::size_t i = 0; i < outputs; ++i)
            if (names[i] == outputName)
                checkTensorInfo(session.GetOutputTypeInfo(i), "output '" + outputName + "'", kMaskShape);
    }

    void runChunk(const detail::ChunkInput& chunk, const detail::ChunkOutput& out) {
        stft.forward(chunk, spectrum.data());
        {
            // Both tensors wrap the buffers; the model writes the masks in place.
            Ort::Value input = Ort::Value::CreateTensor<float>(memoryInfo, spectrum.data(), spectrum.size(),
                                                               kSpectrumShape.data(), kSpectrumShape.size());
            Ort::Value output = Ort::Value::CreateTensor<float>(memoryInfo, masks.data(), masks.size(),
                                                                kMaskShape.data(), kMaskShape.size());
            const char* inputNames[] = {inputName.c_str()};
            const char* outputNames[] = {outputName.c_str()};
            try {
                session.Run(Ort::RunOptions{nullptr}, inputNames, &input, 1, outputNames, &output, 1);
            } catch (const Ort::Exception& e) {
                // A failed run is a plain Error, unlike a failed load, which is a ModelError.
                throw Error(std::string("qx::stems: inference failed: ") + e.what());
            }
        }
        // The spectrum must survive the run unchanged, since inverse multiplies it by the masks.
        stft.inverse(spectrum.data(), masks.data(), out);
    }
};

Separator::Separator(const Options& options) : impl(std::make_unique<Impl>(options)) {}
// A move leaves the source without an Impl, so it may then only be destroyed or assigned to. The
// moves and the destructor are defined here because they need Impl to be a complete type.
Separator::Separator(Separator&& other) noexcept = default;
Separator& Separator::operator=(Separator&& other) noexcept = default;
Separator::~Separator() = default;

Stems Separator::separate(const float* left, const float* right, std::uint64_t frames,
                          const std::function<void(float)>& progress, const std::function<bool()>& cancelled) {
    // Null is accepted for an empty song because demix returns before it reads the channels.
    if (frames > 0 && (!left || !right)) throw Error("qx::stems: null input buffer");
    const detail::InferChunk infer = [this](const detail::ChunkInput& chunk, const detail::ChunkOutput& out) {
        impl->runChunk(chunk, out);
    };
    Stems stems;
    stems.sampleRate = 44100;
    stems.audio = detail::demix(left, right, frames, infer, progress, cancelled);
    return stems;
}

} // namespace qx::stems
