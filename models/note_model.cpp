/*
 * Turns 22 050 Hz mono audio into frame-by-key note and onset maps with two chained ONNX sessions.
 * Construction reads the operating point, opens both sessions and refuses models whose inputs or
 * output names do not fit, so later runs can rely on fixed input shapes and stored names. Analysis
 * cuts the samples into overlapping windows, feeds each through the frontend, passes that feature
 * tensor on to the notes session and copies the middle rows of its two outputs into the result.
 * Output types and shapes are checked after each run, before their data is read as floats.
 */
#include "models/note_model.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "common/errors.h"
#include "common/regular_file.h"

namespace nuvra {

namespace {

constexpr std::array<std::int64_t, 2> kFrontendInputShape{1, std::int64_t(kNoteWindowSamples)};
constexpr std::array<std::int64_t, 4> kFeatureShape{1, kNoteWindowFrames, kNoteBins, kNoteChannels};
constexpr std::array<std::int64_t, 3> kPosteriorShape{1, kNoteWindowFrames, kNoteKeys};

template <std::size_t N>
bool sameShape(std::vector<std::int64_t> const& shape, std::array<std::int64_t, N> const& want) {
    // The size test comes first so that std::equal never reads past want. The runtime reports a
    // dynamic dimension as -1, which matches no wanted size, so models with a symbolic batch or
    // length are refused.
    return shape.size() == N && std::equal(shape.begin(), shape.end(), want.begin());
}

// The outputs are read as floats; another element type would be read past its end.
template <std::size_t N>
bool isFloatTensor(Ort::Value const& value, std::array<std::int64_t, N> const& want) {
    auto info = value.GetTensorTypeAndShapeInfo();
    return info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && sameShape(info.GetShape(), want);
}

std::string quoted(char const* key) { return std::string("\"") + key + "\""; }

// Looks the key up anywhere in the text (nesting and strings are not told
// apart) and converts what follows the next ':' with strtod.
double readJsonNumber(std::string const& text, char const* key, std::filesystem::path const& path) {
    // The quotes are part of the search, so a longer key that merely ends or begins with this one
    // does not match. The first occurrence wins.
    const std::string needle = quoted(key);
    const std::size_t at = text.find(needle);
    if (at == std::string::npos)
        throw ModelError("nuvra: " + path.string() + " has no " + needle);
    const std::size_t colon = text.find(':', at + needle.size());
    if (colon == std::string::npos)
        throw ModelError("nuvra: " + path.string() + ": bad " + needle);
    const char* start = text.c_str() + colon + 1;
    char* end = nullptr;
    // strtod skips leading blanks and stops at the first character that cannot belong to a number:
    // after "min_frames" the text ": 5," gives 5. A quoted value such as "5" leaves end at start
    // and is refused below.
    const double value = std::strtod(start, &end);
    if (end == start)
        throw ModelError("nuvra: " + path.string() + ": " + needle + " is not a number");
    return value;
}

// Truncation toward zero; a value outside int32 (or NaN) has no defined
// conversion, so it is refused rather than turned into an arbitrary count.
std::int32_t truncatedInt(double value, char const* key, std::filesystem::path const& path) {
    const double t = std::trunc(value);
    // The test is written as a negated range so that NaN, which fails both comparisons, is refused
    // too. Truncation happens before it: 7.9 gives 7, and 2147483647.5 still fits.
    if (!(t >= double(std::numeric_limits<std::int32_t>::min()) &&
          t <= double(std::numeric_limits<std::int32_t>::max())))
        throw ModelError("nuvra: " + path.string() + ": " + quoted(key) + " is out of range");
    return std::int32_t(t);
}

// A non-tensor input (sequence, map) has no shape to compare.
template <std::size_t N>
bool takesShape(Ort::Session const& session, std::array<std::int64_t, N> const& want) {
    // Kept in a local because the shape info taken from it below is a view that must not outlive
    // it.
    Ort::TypeInfo info = session.GetInputTypeInfo(0);
    return info.GetONNXType() == ONNX_TYPE_TENSOR && sameShape(info.GetTensorTypeAndShapeInfo().GetShape(), want);
}

bool isRegularFile(std::filesystem::path const& p) {
    std::error_code ec;
    // The error_code overload makes a missing or unreachable path give false instead of a
    // filesystem exception, so the constructor can report it as a ModelError.
    return std::filesystem::is_regular_file(p, ec); // follows links
}

} // namespace

// All four keys are required; the first one that is absent or not a number ends the load with a
// ModelError naming the file and the key.
OperatingPoint loadOperatingPoint(std::filesystem::path const& dir) {
    const std::filesystem::path path = dir / "operating.json";
    // Only a regular file is read: a pipe in its place would never end.
    const std::optional<std::string> read = readRegularFile(path);
    if (!read) throw ModelError("nuvra: cannot read " + path.string());
    const std::string& text = *read;

    OperatingPoint op;
    op.onsetThreshold = float(readJsonNumber(text, "onset_threshold", path));
    op.frameThreshold = float(readJsonNumber(text, "frame_threshold", path));
    op.minFrames = truncatedInt(readJsonNumber(text, "min_frames", path), "min_frames", path);
    op.energyTolerance =
        truncatedInt(readJsonNumber(text, "energy_tolerance", path), "energy_tolerance", path);
    return op;
}

// Members are declared in this order so that they are released in reverse:
// memory info, notes session, frontend session, session options, environment.
struct NoteModel::Impl {
    Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "nuvra-notes"};
    Ort::SessionOptions options;
    // Both sessions start empty, since they can be opened only once the options are set and the
    // files are checked.
    Ort::Session frontend{nullptr};
    Ort::Session notes{nullptr};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::string frontendInput;
    std::string frontendOutput;
    std::string notesInput;
    OperatingPoint operating;

    // Runs the frontend on one window; the output is [1, 172, 264, 8].
    Ort::Value runFrontend(const float* window) {
        // The tensor wraps the caller's buffer without copying it, so window must hold
        // kNoteWindowSamples floats and stay alive until Run returns. The cast is there because
        // CreateTensor takes a non-const pointer; the buffer serves only as input.
        Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(window),
                                                           kNoteWindowSamples, kFrontendInputShape.data(),
                                                           kFrontendInputShape.size());
        const char* inNames[] = {frontendInput.c_str()};
        const char* outNames[] = {frontendOutput.c_str()};
        // A failed run propagates as the runtime's own exception.
        auto outputs = frontend.Run(Ort::RunOptions{nullptr}, inNames, &input, 1, outNames, 1);
        if (!outputs[0].IsTensor() || !isFloatTensor(outputs[0], kFeatureShape))
            throw ModelError("nuvra: frontend.onnx gave an unexpected output shape");
        return std::move(outputs[0]);
    }
};

NoteModel::NoteModel(std::filesystem::path const& dir, int threads) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.operating = loadOperatingPoint(dir); // before any check of the model files

    // Zero or a negative count leaves the runtime's own default.
    if (threads > 0) m.options.SetIntraOpNumThreads(threads);
    m.options.SetInterOpNumThreads(1);
    m.options.SetGraphOptimizationLevel(GraphOptimizationLevel(99));

    const std::filesystem::path frontendPath = dir / "frontend.onnx";
    const std::filesystem::path notesPath = dir / "notes.onnx";
    for (auto const* p : {&frontendPath, &notesPath})
        if (!isRegularFile(*p)) throw ModelError("nuvra: missing model file " + p->string());

    try {
        m.frontend = Ort::Session(m.environment, frontendPath.c_str(), m.options);
        m.notes = Ort::Session(m.environment, notesPath.c_str(), m.options);
    } catch (Ort::Exception const& e) {
        throw ModelError(std::string("nuvra: cannot load the note model: ") + e.what());
    }

    if (m.frontend.GetInputCount() != 1 || m.frontend.GetOutputCount() != 1 ||
        !takesShape(m.frontend, kFrontendInputShape))
        throw ModelError("nuvra: frontend.onnx must take float32 [1, 43844] and give one output");
    if (m.notes.GetInputCount() != 1 || !takesShape(m.notes, kFeatureShape))
        throw ModelError("nuvra: notes.onnx must take float32 [1, 172, 264, 8]");

    Ort::AllocatorWithDefaultOptions allocator;
    bool hasNote = false;
    bool hasOnset = false;
    for (std::size_t i = 0; i < m.notes.GetOutputCount(); ++i) {
        // The allocated name is freed at the end of this statement, so it is copied into a string.
        // The same holds for the three names stored below, whose c_str() pointers are handed to
        // every run.
        const std::string name = m.notes.GetOutputNameAllocated(i, allocator).get();
        hasNote = hasNote || name == "note";
        hasOnset = hasOnset || name == "onset";
    }
    if (!hasNote || !hasOnset) throw ModelError("nuvra: notes.onnx must have outputs \"note\" and \"onset\"");

    m.frontendInput = m.frontend.GetInputNameAllocated(0, allocator).get();
    m.frontendOutput = m.frontend.GetOutputNameAllocated(0, allocator).get();
    m.notesInput = m.notes.GetInputNameAllocated(0, allocator).get();
}

// Defined here because destroying impl_ needs the complete Impl.
NoteModel::~NoteModel() = default;

// The source is left with a null impl_; after that it may only be destroyed or assigned to, as the
// other methods dereference it.
NoteModel::NoteModel(NoteModel&& other) noexcept : impl_(std::move(other.impl_)) {}

NoteModel& NoteModel::operator=(NoteModel&& other) noexcept {
    // Without this test a self-move would destroy the model's own sessions.
    if (this != &other) {
        impl_.reset(); // the target's sessions go before it takes the source's
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// The reference points into Impl, so it ends when the model holding that Impl is destroyed or
// assigned over.
OperatingPoint const& NoteModel::operatingPoint() const { return impl_->operating; }

std::vector<float> NoteModel::features(const float* window) {
    // The tensor owns the data, so the values are copied out before it goes.
    Ort::Value out = impl_->runFrontend(window);
    const float* data = out.GetTensorData<float>();
    return std::vector<float>(data, data + kNoteFeatureValues);
}

Posteriors NoteModel::analyse(const float* samples, std::size_t n, std::function<void(float)> const& progress,
                              std::function<bool()> const& cancelled) {
    Impl& m = *impl_;
    Posteriors result;
    // The model's frame rate: 142 frames per 36 164 samples, truncated.
    const int frames = int(double(n) / 36164.0 * 142.0);
    if (frames < 1) {
        if (progress) progress(1.0f);
        return result;
    }
    result.frames = frames;
    result.note.assign(std::size_t(frames) * kNoteKeys, 0.0f);
    result.onset.assign(std::size_t(frames) * kNoteKeys, 0.0f);

    // This is (n + 3840) / 36 164 rounded up, 40 003 being 3840 + 36 163. For n = 40 000 it gives
    // 2 windows.
    const std::size_t windows = std::max<std::size_t>(1, (n + 40003) / kNoteWindowAdvance);
    const char* notesIn[] = {m.notesInput.c_str()};
    const char* notesOut[] = {"note", "onset"};
    std::vector<float> window(kNoteWindowSamples);

    for (std::size_t i = 0; i < windows; ++i) {
        // Polled once per window, so a cancel takes effect between windows and the maps filled so
        // far are dropped with the exception.
        if (cancelled && cancelled()) throw Cancelled();

        // Window i starts 3840 samples before 36 164 i; outside the input is silence.
        const std::int64_t start = std::int64_t(i * kNoteWindowAdvance) - std::int64_t(kNoteWindowLead);
        for (std::size_t j = 0; j < kNoteWindowSamples; ++j) {
            const std::int64_t at = start + std::int64_t(j);
            window[j] = at >= 0 && std::uint64_t(at) < n ? samples[at] : 0.0f;
        }

        const std::int64_t firstRow = std::int64_t(i) * kNoteKeptFrames;
        // The window count includes the lead, so the last window can begin past the final frame:
        // 32 325 samples make 2 windows but only 126 frames. Such a window runs no model but still
        // reports progress, which therefore ends at 1.
        if (firstRow < frames) {
            Ort::Value feat = m.runFrontend(window.data());
            std::vector<Ort::Value> out;
            try {
                // The outputs come back in the order of notesOut, whatever order the model
                // declares them in, so out[0] is note and out[1] is onset.
                out = m.notes.Run(Ort::RunOptions{nullptr}, notesIn, &feat, 1, notesOut, 2);
            } catch (Ort::Exception const& e) {
                throw ModelError(std::string("nuvra: note model run failed: ") + e.what());
            }
            for (auto const& o : out)
                if (!o.IsTensor() || !isFloatTensor(o, kPosteriorShape))
                    throw ModelError("nuvra: notes.onnx gave an unexpected output shape");

            // The last window fills only the rows that are left: 40 000 samples give 157 frames,
            // 142 from the first window and 15 from the second. Without the limit the copy would
            // run past the end of the maps.
            const std::size_t rows = std::size_t(std::min<std::int64_t>(kNoteKeptFrames, frames - firstRow));
            // Offsets count values, not rows. Rows before kNoteFirstKeptFrame are skipped, as they
            // lie at the window's edge and have little sound before them; the overlap lets the
            // neighbouring window supply those times.
            const std::size_t from = std::size_t(kNoteFirstKeptFrame) * kNoteKeys;
            const std::size_t to = std::size_t(firstRow) * kNoteKeys;
            const std::size_t count = rows * kNoteKeys;
            const float* note = out[0].GetTensorData<float>();
            const float* onset = out[1].GetTensorData<float>();
            std::copy(note + from, note + from + count, result.note.begin() + std::ptrdiff_t(to));
            std::copy(onset + from, onset + from + count, result.onset.begin() + std::ptrdiff_t(to));
        }

        if (progress) progress(float(i + 1) / float(windows));
    }
    return result;
}

} // namespace nuvra
