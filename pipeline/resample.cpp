#include "pipeline/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "common/errors.h"

namespace nuvra {
namespace {

constexpr std::size_t kMaxSamples = 1073741823; // 2^30 - 1
constexpr std::size_t kBlock = 65536;           // input handed over per call

struct SoxrDeleter {
    void operator()(soxr* s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<soxr, SoxrDeleter>;

[[noreturn]] void soxrFailed(soxr_error_t error) {
    throw Error(std::string("nuvra::resample: ") + soxr_strerror(error));
}

// Linear phase, ~180 dB stop band, -3 dB at 0.98 of the lower Nyquist.
// ROLLOFF_NONE keeps the pass band flat to the edge (the default droops ~1e-3).
Soxr makeResampler(double sourceRate, double targetRate) {
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_32_BITQ | SOXR_LINEAR_PHASE, SOXR_ROLLOFF_NONE);
    quality.precision = 29;
    quality.passband_end = 0.9645;
    quality.stopband_begin = 1.0;
    quality.phase_response = 50;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    Soxr s(soxr_create(sourceRate, targetRate, 1, &error, &io, &quality, &runtime));
    if (error || !s) soxrFailed(error);
    return s;
}

// Pushes `count` samples (all of them unless out is full); advances `produced`.
void feed(soxr* s, const float* in, std::size_t count, float* out, std::size_t m, std::size_t& produced) {
    std::size_t used = 0;
    while (used < count && produced < m) {
        std::size_t idone = 0;
        std::size_t odone = 0;
        const soxr_error_t error =
            soxr_process(s, in + used, count - used, &idone, out + produced, m - produced, &odone);
        if (error) soxrFailed(error);
        used += idone;
        produced += odone;
        if (idone == 0 && odone == 0) break; // no progress possible
    }
}

} // namespace

std::vector<float> resample(const float* input, std::size_t n, double sourceRate, double targetRate) {
    // Written so that NaN fails too.
    if (!(sourceRate > 0) || !(targetRate > 0))
        throw Error("nuvra::resample: sample rates must be positive");
    if (n == 0) return {};
    if (sourceRate == targetRate) return std::vector<float>(input, input + n);

    // Left as a double until it is known to fit: llround of a huge value is undefined.
    // llround(x) is 0 exactly when x < 0.5, and exceeds the limit exactly when x >= limit + 0.5.
    const double exact = static_cast<double>(n) * targetRate / sourceRate;
    if (exact < 0.5) return {};
    if (n > kMaxSamples || !(exact < static_cast<double>(kMaxSamples) + 0.5))
        throw Error("nuvra::resample: input too long");
    const auto m = static_cast<std::size_t>(std::llround(exact));

    std::vector<float> out(m, 0.0f);
    const Soxr s = makeResampler(sourceRate, targetRate);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < n && produced < m; at += kBlock)
        feed(s.get(), input + at, std::min(kBlock, n - at), out.data(), m, produced);

    // soxr ends at floor(n * ratio + 0.5) samples, one short of llround on an exact .5;
    // a few trailing zeros give it the material for the last sample.
    // m >= 1 means source / target <= 2n, so this stays small.
    const auto zeros = static_cast<std::size_t>(std::ceil(sourceRate / targetRate)) + 1;
    static const std::vector<float> silence(kBlock, 0.0f);
    for (std::size_t done = 0; done < zeros && produced < m; done += kBlock)
        feed(s.get(), silence.data(), std::min(kBlock, zeros - done), out.data(), m, produced);

    while (produced < m) {
        std::size_t odone = 0;
        const soxr_error_t error = soxr_process(s.get(), nullptr, 0, nullptr, out.data() + produced, m - produced, &odone);
        if (error) soxrFailed(error);
        if (odone == 0) break; // the rest stays zero
        produced += odone;
    }
    return out;
}

} // namespace nuvra
