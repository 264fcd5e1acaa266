/*
 * Runs an ONNX model over 22 050 Hz, 16-bit audio of whatever length and joins its per-window
 * answers into maps with one row per frame and one column per key. The constructor settles the
 * runtime options, loads the session and checks its inputs and outputs, so analyse can rely on
 * their number and names. analyse cuts the audio into overlapping windows, turns them into feature
 * tensors batch by batch, runs the session, and cross-fades the outputs into sums that are divided
 * by their total weight at the end.
 */
#include "models/c11_model.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/errors.h"
#include "models/c11_front.h"

namespace nuvra {

namespace {

constexpr int kOutputs = 4;
// Run returns its outputs in the order of this list, not the model's own, so data[0] to data[3] in
// analyse depend on this order.
constexpr std::array<const char*, kOutputs> kOutputNames = {"attack_logit", "held_logit", "end_logit", "offset"};
constexpr std::int64_t kKeys64 = kKeys;

// Darwin 21 is macOS 12. Elsewhere there is no Core ML to ask, and the answer
// picks the older flag word 8 (static shapes, NeuralNetwork format).
bool macos12OrLater() {
#if defined(__APPLE__)
    // The release text starts with the Darwin major number and atoi stops at the first dot, so
    // "21.6.0" gives 21. A failed uname counts as an older system.
    utsname name{};
    if (uname(&name) != 0) return false;
    return std::atoi(name.release) >= 21;
#else
    return false;
#endif
}

using AppendCoreMl = OrtStatus* (*)(OrtSessionOptions*, std::uint32_t);

// The runtime's Core ML entry point, when the loaded runtime was built with it.
bool appendCoreMl(Ort::SessionOptions& options, std::uint32_t flags) {
    // Looking the symbol up at run time lets the program link and start with a runtime that lacks
    // it.
    void* symbol = dlsym(RTLD_DEFAULT, "OrtSessionOptionsAppendExecutionProvider_CoreML");
    if (symbol == nullptr) return false;
    auto append = reinterpret_cast<AppendCoreMl>(symbol);
    // A null status means success. A non-null one belongs to the caller and must be released; its
    // message is dropped, and the constructor decides whether false is an error.
    OrtStatus* status = append(static_cast<OrtSessionOptions*>(options), flags);
    if (status == nullptr) return true;
    Ort::GetApi().ReleaseStatus(status);
    return false;
}

// Follows symbolic links, and a missing path gives false instead of throwing.
bool isRegularFile(const std::filesystem::path& path) {
    return std::filesystem::is_regular_file(std::filesystem::status(path));
}

// Holds at both extremes: at x = -100 the exponential overflows to infinity and the result is 0,
// and for large x it vanishes and the result is 1.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

} // namespace

namespace detail {

// An unset variable means the same as "off". Any value other than "off" and "arena" turns on just
// the first of the two settings.
C11MemorySettings c11MemorySettings(const char* value) {
    if (value == nullptr || std::strcmp(value, "off") == 0) return {false, false};
    if (std::strcmp(value, "arena") == 0) return {true, true};
    return {true, false};
}

// A non-empty value overrides the choice by system. Base 0 accepts decimal, hex and octal, so "24"
// and "0x18" both give 24; text that does not start with a number gives 0.
std::uint32_t c11CoreMlFlags(const char* value, bool macos12) {
    if (value != nullptr && value[0] != '\0')
        return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
    return macos12 ? 24u : 8u;
}

} // namespace detail

// Members are destroyed in reverse order: memory info, session, session
// options, environment.
struct C11Model::Impl {
    // The session runs within this environment, so it has to be declared first and thus destroyed
    // last.
    Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "nuvra-c11"};
    Ort::SessionOptions options;
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory{nullptr};
    std::string inputName;
    std::string provider = "cpu";
    // Windows per run. fixedBatch stays 0 while the model accepts any batch size; otherwise both
    // hold the size the model states.
    std::int32_t batch = 1;
    std::int32_t fixedBatch = 0;
};

bool isC11ModelDir(const std::filesystem::path& dir) { return isRegularFile(dir / "c11.onnx"); }

C11Model::C11Model(const std::filesystem::path& dir, int threads, C11Device device, int batch)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    m.batch = std::clamp(batch, 1, kC11MaxBatch);
    m.fixedBatch = 0;

    // Zero or a negative count leaves the runtime's own default in place.
    if (threads >= 1) m.options.SetIntraOpNumThreads(threads);
    m.options.SetInterOpNumThreads(1);
    m.options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);

    // All options, the Core ML provider included, must be set before the session is built, because
    // it takes them over at construction.
    const detail::C11MemorySettings memory = detail::c11MemorySettings(std::getenv("NUVRA_C11_MEM"));
    if (!memory.arena) m.options.DisableCpuMemArena();
    if (!memory.pattern) m.options.DisableMemPattern();

    const std::filesystem::path file = dir / "c11.onnx";
    if (!isRegularFile(file)) throw ModelError("nuvra: missing model file " + file.string());

    // With automatic, a failed append is no error: provider stays "cpu" and the session runs
    // there. An explicit coreml request throws instead.
    if (device == C11Device::coreml || device == C11Device::automatic) {
        const std::uint32_t flags =
            detail::c11CoreMlFlags(std::getenv("NUVRA_C11_COREML_FLAGS"), macos12OrLater());
        if (appendCoreMl(m.options, flags)) {
            m.provider = "coreml";
        } else if (device == C11Device::coreml) {
            throw ModelError("nuvra: the Core ML execution provider is not available");
        }
    } else if (device == C11Device::webgpu) {
        throw ModelError("nuvra: WebGPU needs ONNX Runtime 1.23+ on Windows");
    }

    // Runtime exceptions are turned into ModelError here and around Run, so callers need not know
    // the runtime's own type.
    try {
        m.session = Ort::Session(m.environment, file.c_str(), m.options);
    } catch (const Ort::Exception& e) {
        throw ModelError(std::string("nuvra: cannot load the C11 model: ") + e.what());
    }

    if (m.session.GetInputCount() != 1 || m.session.GetOutputCount() != kOutputs)
        throw ModelError("nuvra: c11.onnx must take one input and give four outputs");

    // A non-tensor input (sequence, map) has no shape to compare.
    const Ort::TypeInfo inputType = m.session.GetInputTypeInfo(0);
    // The shape is read through a view into inputType, which is why that object is kept in a
    // variable. An empty shape fails the size check below.
    const std::vector<std::int64_t> shape = inputType.GetONNXType() == ONNX_TYPE_TENSOR
                                                ? inputType.GetTensorTypeAndShapeInfo().GetShape()
                                                : std::vector<std::int64_t>{};
    if (shape.size() != 4 || shape[1] != kC11Channels || shape[2] != kC11Frames || shape[3] != kC11Bins)
        throw ModelError("nuvra: c11.onnx must take float32 [B, 27, 690, 264]");
    // A dynamic batch dimension is reported as -1 and leaves the clamped batch from the caller in
    // force.
    if (shape[0] > 0) {
        // A fixed batch is used as the model states it, even above 16.
        m.batch = static_cast<std::int32_t>(shape[0]);
        m.fixedBatch = static_cast<std::int32_t>(shape[0]);
    }

    Ort::AllocatorWithDefaultOptions allocator;
    // The returned name is freed at the end of the statement, so it is copied into a string that
    // lives as long as the session.
    m.inputName = m.session.GetInputNameAllocated(0, allocator).get();
    for (std::size_t i = 0; i < kOutputs; ++i) {
        const std::string name = m.session.GetOutputNameAllocated(i, allocator).get();
        if (std::find_if(kOutputNames.begin(), kOutputNames.end(),
                         [&](const char* known) { return name == known; }) == kOutputNames.end())
            throw ModelError("nuvra: c11.onnx has an unexpected output " + name);
    }
}

// Defined here because unique_ptr can delete Impl only where that type is complete.
C11Model::~C11Model() = default;

// The source is left without an Impl; it may then only be destroyed or assigned to, as device and
// analyse dereference the pointer unchecked.
C11Model::C11Model(C11Model&& other) noexcept : impl_(std::move(other.impl_)) {}

C11Model& C11Model::operator=(C11Model&& other) noexcept {
    // Without this test, a self-move would destroy the session at the reset.
    if (this != &other) {
        impl_.reset(); // the old session goes before the new one is taken
        impl_ = std::move(other.impl_);
    }
    return *this;
}

std::string C11Model::device() const { return impl_->provider; }

// Throws Cancelled or ModelError without returning partial maps. cancelled is asked once before
// each batch, so a run already under way is finished first.
C11Maps C11Model::analyse(const std::int16_t* pcm, std::size_t n, const std::function<void(float)>& progress,
                          const std::function<bool()>& cancelled) {
    Impl& m = *impl_;
    C11Maps maps;
    maps.samples = static_cast<std::int64_t>(n);
    if (n == 0) {
        if (progress) progress(1.0f);
        return maps;
    }

    // Frames are centred on multiples of 256 samples: 1 sample gives 1 frame, 129 give 2, and a
    // full window of 176 400 gives 690.
    const std::int64_t frames = static_cast<std::int64_t>((n + 127) / 256 + 1);
    // One window up to 176 400 samples; then as many as make the last reach the end.
    const std::size_t span = std::max(n, kC11WindowSamples) - (kC11WindowSamples - kC11WindowAdvance + 1);
    // With an advance of 132 352, 176 400 samples give a span of 132 351 and one window; one
    // sample more gives 132 352 and a second window.
    const std::int64_t windows = static_cast<std::int64_t>(span / kC11WindowAdvance + 1);

    const std::size_t cells = static_cast<std::size_t>(frames) * kKeys;
    std::vector<double> attack(cells, 0.0), held(cells, 0.0), end(cells, 0.0), offset(cells, 0.0),
        attackLogit(cells, 0.0);
    std::vector<double> weightSum(static_cast<std::size_t>(frames), 0.0);

    // Neighbouring fades sum to 174/173; the weight sums divide that out.
    constexpr double fade = kC11FadeFrames;
    const std::int64_t batch = m.batch;
    // Rounds up: 5 windows in batches of 4 make 2 runs, the second with count 1.
    const std::int64_t batches = (batch + windows - 1) / batch;
    std::vector<std::int16_t> padded(kC11WindowSamples);
    // Consecutive windows share a quarter of their frames; the stream computes them once.
    C11FrontStream front;
    static_assert(kC11WindowAdvance == kC11StreamAdvance);
    // One input buffer for the call, sized for the largest batch; each run
    // overwrites its real slots and zeroes the rest.
    std::vector<float> input;
    const char* inputNames[] = {m.inputName.c_str()};

    for (std::int64_t b = 0; b < batches; ++b) {
        if (cancelled && cancelled()) throw Cancelled();

        const std::int64_t first = b * batch;
        const std::int64_t count = std::min(windows - first, batch);
        // A model with a fixed batch needs its full size even for the last, partly filled run; the
        // spare slots are zeroed and their outputs ignored.
        const std::int64_t tensorBatch = m.fixedBatch > 0 ? m.fixedBatch : count;

        const std::size_t inputValues = static_cast<std::size_t>(tensorBatch) * kC11FeatureValues;
        // The first batch is the largest, so the buffer grows only once.
        if (input.size() < inputValues) input.resize(inputValues);
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(count) * kC11FeatureValues),
                  input.begin() + static_cast<std::ptrdiff_t>(inputValues), 0.0f);
        for (std::int64_t q = 0; q < count; ++q) {
            const std::size_t start = static_cast<std::size_t>(first + q) * kC11WindowAdvance;
            const std::int16_t* window = pcm + start;
            // Cannot wrap around: the window count ensures that each start lies before n.
            const std::size_t available = n - start;
            if (available < kC11WindowSamples) {
                std::fill(padded.begin(), padded.end(), std::int16_t{0});
                std::copy(pcm + start, pcm + n, padded.begin());
                window = padded.data();
            }
            // Windows must reach the stream in order, across batches too, or it finds no frames to
            // take over.
            front.next(window, input.data() + static_cast<std::size_t>(q) * kC11FeatureValues);
        }

        const std::array<std::int64_t, 4> inputShape = {tensorBatch, kC11Channels, kC11Frames, kC11Bins};
        // The tensor wraps the buffer without copying it, so input must not be resized or freed
        // until Run returns.
        Ort::Value tensor = Ort::Value::CreateTensor<float>(m.memory, input.data(), inputValues,
                                                            inputShape.data(), inputShape.size());
        std::vector<Ort::Value> outputs;
        try {
            outputs = m.session.Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, kOutputNames.data(),
                                    kOutputs);
        } catch (const Ort::Exception& e) {
            throw ModelError(std::string("nuvra: C11 model run failed: ") + e.what());
        }

        const std::vector<std::int64_t> expected = {tensorBatch, kC11Frames, kKeys64};
        std::array<const float*, kOutputs> data{};
        for (int o = 0; o < kOutputs; ++o) {
            // The maps are read as floats; another element type would be read past its end.
            const auto info = outputs[o].GetTensorTypeAndShapeInfo();
            if (info.GetShape() != expected || info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                throw ModelError("nuvra: c11.onnx gave an unexpected output shape");
            // These pointers go into memory owned by outputs and are valid only within this pass
            // of the loop.
            data[o] = outputs[o].GetTensorData<float>();
        }

        for (std::int64_t q = 0; q < count; ++q) {
            const std::int64_t w = first + q;
            const std::int64_t firstFrame = w * kC11AdvanceFrames;
            if (firstFrame >= frames) continue;
            const std::int64_t length = std::min<std::int64_t>(frames - firstFrame, kC11Frames);
            for (std::int64_t j = 0; j < length; ++j) {
                // The first window does not fade in, nor the last fade out, so the ends keep full
                // weight. Example with a 173-frame fade: frame 603 is j = 603 in window 0 and j =
                // 86 in window 1, and both weigh 87/173. No weight falls below 1/173, which keeps
                // the final division away from zero.
                double weight = 1.0;
                if (w > 0) weight = std::min(static_cast<double>(j + 1) / fade, 1.0);
                if (w < windows - 1) weight = std::min(static_cast<double>(kC11Frames - j) / fade, weight);
                const std::size_t f = static_cast<std::size_t>(firstFrame + j);
                weightSum[f] += weight;
                // source counts frames within this batch's output, target within the whole piece.
                const std::size_t source = (static_cast<std::size_t>(q) * kC11Frames + static_cast<std::size_t>(j)) * kKeys;
                const std::size_t target = f * kKeys;
                for (int k = 0; k < kKeys; ++k) {
                    const float a = data[0][source + k];
                    const float h = data[1][source + k];
                    const float e = data[2][source + k];
                    const float o = data[3][source + k];
                    attack[target + k] += weight * static_cast<double>(sigmoid(a));
                    held[target + k] += weight * static_cast<double>(sigmoid(h));
                    end[target + k] += weight * static_cast<double>(sigmoid(e));
                    offset[target + k] += weight * static_cast<double>(o);
                    // The logit is averaged separately because it cannot be recovered from the
                    // averaged probability: logits 0 and 4 at equal weight average 2, whose
                    // sigmoid is 0.88, while their sigmoids average 0.74.
                    attackLogit[target + k] += weight * static_cast<double>(a);
                }
            }
        }

        if (progress) progress(static_cast<float>(b + 1) / static_cast<float>(batches));
        // The output and input tensors are released here, before the next batch.
    }

    // Nothing reads the batch buffers again, and each accumulator is freed
    // once converted: a long part's peak is then the accumulators, not the
    // accumulators, the maps and the batch together.
    std::vector<float>().swap(input);
    std::vector<std::int16_t>().swap(padded);
    // Dividing by the summed weight makes each value a true weighted mean, also where only one
    // window covers the frame.
    auto finish = [&](std::vector<double>& sums, std::vector<float>& map) {
        map.resize(cells);
        for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f)
            for (int k = 0; k < kKeys; ++k) map[f * kKeys + k] = static_cast<float>(sums[f * kKeys + k] / weightSum[f]);
        std::vector<double>().swap(sums);
    };
    finish(attack, maps.attack);
    finish(held, maps.held);
    finish(end, maps.end);
    finish(offset, maps.offset);
    finish(attackLogit, maps.attackLogit);
    maps.frames = static_cast<std::int32_t>(frames);
    return maps;
}

} // namespace nuvra
