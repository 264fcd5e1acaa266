/*
 * Runs a whole transcription: an acoustic observation, conversion to note lists, then the lead,
 * majority, risk and alone passes, each building on earlier results. Attempt::run holds the
 * sequence and releases observation data in two steps, so code that reads a map must come before
 * the step that drops it. A non-empty recorder switches to a mode that runs the extra analyses up
 * front and receives the intermediate lists, where a normal run passes callbacks instead.
 * Cancellation leaves as an Error thrown by checkCancelled.
 */
#include "engine1/passes/driver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "common/errors.h"
#include "engine1/acoustic/chords.h"
#include "engine1/acoustic/decode.h"
#include "engine1/acoustic/resample.h"
#include "engine1/convert/convert.h"
#include "engine1/passes/alone.h"
#include "engine1/passes/driver_detail.h"
#include "engine1/passes/evidence.h"
#include "engine1/passes/lead.h"
#include "engine1/passes/majority.h"
#include "engine1/passes/risk.h"

namespace nuvra::engine1 {
namespace {

// Onset and held cut-offs of the decodes the driver makes itself.
constexpr double kNativeCutoff = 0.6;
constexpr double kSoftCutoff = 0.2;
constexpr double kFloorCutoff = 0.02;
constexpr double kHeldCutoff = 0.5;
constexpr double kSpeedCutoff = 0.25;
constexpr double kSpeedBeta = 5.0;

} // namespace

namespace detail {

// Rounds to the precision of a 16-bit float, 11 significant bits, while staying a float. For 0.1,
// frexp gives e = -3, so the step q is 2^-14; 0.1 / q = 1638.4 rounds to 1638 and the result is
// about 0.0999756. Limiting e to -13 fixes the step at 2^-24 for tiny values, the spacing of
// half-precision subnormals.
float halfPrecision(float v) {
    if (v == 0.0f) return 0.0f;
    if (!std::isfinite(v)) return v;
    int e = 0;
    std::frexp(v, &e);
    const float q = std::ldexp(1.0f, std::max(e, -13) - 11);
    // Both scalings by a power of two are exact; rint rounds ties to even.
    return q * std::rint(v / q);
}

C11Maps halfPrecisionCopy(const C11Maps& ema) {
    C11Maps out;
    out.frames = ema.frames;
    out.samples = 0;
    const auto round = [](const std::vector<float>& in) {
        std::vector<float> r(in.size());
        std::transform(in.begin(), in.end(), r.begin(), halfPrecision);
        return r;
    };
    out.attack = round(ema.attack);
    out.held = round(ema.held);
    out.end = round(ema.end);
    return out;
}

std::array<std::vector<Note>, 3> witnesses(const LeaderInput& input) {
    // The order is streams 0, 2, 1. Both majority and risk receive this array, so a change of
    // order reaches both.
    std::array<std::vector<Note>, 3> w{input.stream[0], input.stream[2], input.stream[1]};
    for (auto& list : w) sortNotes(list);
    return w;
}

// An empty callback means the run cannot be cancelled.
void checkCancelled(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) throw Error("analysis cancelled");
}

// When the home list needs no heads, streams 5, 6, 10 and 11 keep what conversion gave them.
// Otherwise complete has to run before the decodes, which look up their maps with at and throw on
// a missing key.
bool completeDeferredHeads(Acoustic& acoustic, Observation& observation, std::size_t samples, LeaderInput& input,
                           const std::function<bool()>& cancelled, const std::function<void(float)>& progress) {
    if (!needsHeads(input.home)) return false;
    acoustic.complete(observation, samples, cancelled, progress);
    static const std::array<std::pair<std::size_t, const char*>, 4> kHeads{
        {{5, "focus"}, {6, "joint"}, {10, "rl"}, {11, "supervised"}}};
    for (const auto& [index, key] : kHeads)
        input.stream[index] = decode(observation.maps.at(key), kNativeCutoff, kHeldCutoff, true);
    return true;
}

// The returned function maps a pass's own 0..1 onto a..b, so halfway through 0.65..0.81 reports
// 0.73. It keeps references to cancelled and progress, which must outlive it. When recording or
// without a progress callback it is empty, and so does not poll for cancellation either.
std::function<void(float)> makeStage(float a, float b, bool recording, const std::function<bool()>& cancelled,
                                     const std::function<void(float)>& progress) {
    if (recording || !progress) return {};
    return [a, b, &cancelled, &progress](float p) {
        checkCancelled(cancelled);
        progress(a + (b - a) * p);
    };
}

} // namespace detail

namespace {

using detail::checkCancelled;

// Holds only references to the arguments of analyse, so it must not outlive that call.
class Attempt {
public:
    Attempt(Acoustic& acoustic, const std::vector<short>& samples, const std::filesystem::path& modelDir,
            const Recorder& record, const std::function<bool()>& cancelled,
            const std::function<void(float)>& progress)
        : acoustic_(acoustic), samples_(samples), modelDir_(modelDir), record_(record), cancelled_(cancelled),
          progress_(progress) {}

    Transcription run();

private:
    bool recording() const { return static_cast<bool>(record_); }
    void report(float x) const {
        if (progress_) progress_(x);
    }
    void snap(const std::string& label, const std::vector<Note>& notes) const {
        if (record_) record_(label, notes);
    }
    std::function<void(float)> stage(float a, float b) const {
        return detail::makeStage(a, b, recording(), cancelled_, progress_);
    }

    void observationProgress(float p) const {
        checkCancelled(cancelled_);
        if (progress_) progress_(p * 0.58f + 0.01f);
    }
    std::vector<Note> harmonicPass(unsigned long n) const {
        const float f = static_cast<float>(n);
        return acoustic_.harmonic(samples_, n, cancelled_, stage(0.6f + 0.01f * f, 0.61f + 0.01f * f));
    }
    // Arguments 2, 1 give a copy twice as long and 3, 2 one half as long again; nothing here
    // scales the notes back to the original time. b also picks the progress span.
    std::vector<Note> speedPass(int a, int b) const {
        std::vector<short> r = resample(samples_, a, b, kSpeedBeta);
        Observation o = acoustic_.analyse(r, false, false, cancelled_,
                                          b == 1 ? stage(0.65f, 0.81f) : stage(0.81f, 0.90f));
        return decode(o.maps.at("ema"), kSpeedCutoff, kHeldCutoff, false);
    }
    // Analyses the reversed audio once and decodes it at three cut-offs. Each list is in reversed
    // time until restoreReverse, given the sample count, turns it back.
    void reversePass(Modes& modes) const {
        std::vector<short> r(samples_.rbegin(), samples_.rend());
        Observation o = acoustic_.analyse(r, false, false, cancelled_, stage(0.90f, 0.965f));
        r = {};
        const C11Maps& ema = o.maps.at("ema");
        const unsigned long n = samples_.size();
        modes.nativeRestored = restoreReverse(decode(ema, kNativeCutoff, kHeldCutoff, false), n);
        modes.softRestored = restoreReverse(decode(ema, kSoftCutoff, kHeldCutoff, false), n);
        modes.floorRestored = restoreReverse(decode(ema, kFloorCutoff, kHeldCutoff, false), n);
    }

    Acoustic& acoustic_;
    const std::vector<short>& samples_;
    const std::filesystem::path& modelDir_;
    const Recorder& record_;
    const std::function<bool()>& cancelled_;
    const std::function<void(float)>& progress_;
};

// Maps that later steps read once conversion and the deferred heads are done;
// the rest of the observation (blocks, embeddings, other maps) is released.
void keepLaterMaps(Observation& observation, bool recording) {
    static const std::array<const char*, 2> kRead{"ema", "risk4096"};
    static const std::array<const char*, 3> kRecorded{"risk2048", "risk3072", "transfer"};
    std::map<std::string, C11Maps> kept;
    const auto keep = [&](const char* key) {
        auto it = observation.maps.find(key);
        if (it != observation.maps.end()) kept.emplace(key, std::move(it->second));
    };
    for (const char* key : kRead) keep(key);
    if (recording)
        for (const char* key : kRecorded) keep(key);
    // The wanted maps have been moved out by now; resetting earlier would lose them. An absent key
    // is skipped above, so it is the later at calls that throw.
    observation = Observation{};
    observation.maps = std::move(kept);
}

Transcription Attempt::run() {
    Transcription result;
    checkCancelled(cancelled_);
    report(0.01f);

    const auto observationSink = [this](float p) { observationProgress(p); };
    // Recording takes analyse without a progress callback. The other route may leave heads
    // deferred, which shows as a non-empty deferredInputs.
    Observation observation = recording() ? acoustic_.analyse(samples_, true, true, cancelled_, {})
                                          : acoustic_.selected(samples_, cancelled_, observationSink);
    const bool deferred = !observation.deferredInputs.empty();
    checkCancelled(cancelled_);
    if (!deferred) report(0.6f);

    LeaderInput li = convert(samples_, observation, modelDir_, acoustic_, cancelled_);

    if (deferred) {
        // Has to follow convert, since li.home decides whether the heads are needed, and to
        // precede keepLaterMaps, which drops the observation data it works from.
        detail::completeDeferredHeads(acoustic_, observation, samples_.size(), li, cancelled_, observationSink);
        observation.deferredInputs.clear();
        observation.deferredInputs.shrink_to_fit();
        checkCancelled(cancelled_);
        report(0.6f);
    }
    keepLaterMaps(observation, recording());

    snap("link", li.link);
    snap("raw", li.raw);
    snap("home", li.home);
    for (std::size_t i = 0; i < li.stream.size(); ++i) snap("stream" + std::to_string(i), li.stream[i]);
    for (std::size_t i = 0; i < li.front.size(); ++i) snap("front" + std::to_string(i), li.front[i]);

    const LeadResult lr = [&] {
        // Only lead gets the rounded maps; the decodes further down read the full-precision ones.
        // The copy is freed when the lambda returns.
        const C11Maps leadMaps = detail::halfPrecisionCopy(observation.maps.at("ema"));
        std::function<std::vector<Note>(unsigned long)> front;
        if (!recording()) front = [this](unsigned long n) { return harmonicPass(n); };
        return lead(li, leadMaps, modelDir_, front);
    }();
    snap("masked", lr.masked);
    snap("cadence", lr.cadence);
    snap("retrace", lr.retrace);
    snap("ascend", lr.ascend);
    snap("direction", lr.direction);
    snap("leader", lr.leader);

    const std::array<std::vector<Note>, 3> witnesses = detail::witnesses(li);
    const bool shifted = li.linkShift != 0 || li.baseShift != 0 || li.homeShift != 0;
    MajorityResult mr = majority(lr.leader, witnesses, li.octaveEvidence, shifted, modelDir_);
    snap("shuffled", mr.shuffled);
    snap("drop", mr.drop);
    snap("base", mr.base);
    snap("guard", mr.guard);

    Modes modes;
    {
        const C11Maps& ema = observation.maps.at("ema");
        modes.native = decode(ema, kNativeCutoff, kHeldCutoff, false);
        modes.soft = decode(ema, kSoftCutoff, kHeldCutoff, false);
        modes.floor = decode(ema, kFloorCutoff, kHeldCutoff, false);
        modes.risk4096 = decode(observation.maps.at("risk4096"), kNativeCutoff, kHeldCutoff, false);
    }
    snap("risk4096", modes.risk4096);
    if (recording()) {
        snap("risk2048", decode(observation.maps.at("risk2048"), kNativeCutoff, kHeldCutoff, false));
        snap("risk3072", decode(observation.maps.at("risk3072"), kNativeCutoff, kHeldCutoff, false));
        const C11Maps& transfer = observation.maps.at("transfer");
        snap("pulse", decode(transfer, kNativeCutoff, kHeldCutoff, false));
        snap("pulse-floor", decode(transfer, kFloorCutoff, kHeldCutoff, false));
    }

    // shiftHome sets -12 only when baseShift is 12, so in that case the sum is 0.
    result.registerShift = li.baseShift + li.homeShift;
    // The ema map is moved, not copied, so the decodes that read it must stay above this line.
    result.maps = std::move(observation.maps.at("ema"));
    observation = Observation{};
    checkCancelled(cancelled_);
    report(0.65f);

    std::function<void(Modes&)> reverse;
    const unsigned long n = samples_.size();
    // A normal run hands the extra analyses over as callbacks, so they run only if the pass that
    // receives them asks. Recording runs them at once, because the snapshots need their lists, and
    // leaves reverse empty.
    if (!recording()) {
        modes.drypair = replacementEvidence(modes.native, mr.guard, n,
                                            [this](int a, int b) { return speedPass(a, b); });
        reverse = [this](Modes& m) { reversePass(m); };
    } else {
        reversePass(modes);
        snap("native_restored", modes.nativeRestored);
        snap("soft_restored", modes.softRestored);
        snap("floor_restored", modes.floorRestored);
        checkCancelled(cancelled_);
        report(0.72f);
        const std::vector<Note> half = speedPass(2, 1);
        checkCancelled(cancelled_);
        report(0.86f);
        const std::vector<Note> twoThirds = speedPass(3, 2);
        modes.drypair = speedPair(modes.native, half, twoThirds, n);
        snap("drypair", modes.drypair);
    }

    checkCancelled(cancelled_);
    report(0.9f);
    // If the reverse callback runs, it reports 0.90 to 0.965, which fits between the reports on
    // either side of this call.
    RiskResult rr = risk(samples_, mr.base, mr.guard, witnesses, modes, modelDir_, reverse);
    checkCancelled(cancelled_);
    report(0.97f);
    snap("paired", rr.paired);
    snap("replace", rr.replace);
    snap("control", rr.control);
    snap("all", rr.all);
    snap("risk-reverse", rr.riskReverse);

    AloneResult ar = alone(samples_, rr.riskReverse, modelDir_);
    snap("down", ar.down);
    snap("solo", ar.solo);
    snap("notes", ar.notes);
    // Moved only after the snapshot above has read the list.
    result.notes = std::move(ar.notes);

    checkCancelled(cancelled_);
    report(1.0f);
    return result;
}

} // namespace

Transcription analyse(Acoustic& acoustic, const std::vector<short>& samples, const std::filesystem::path& modelDir,
                      const Recorder& record, const std::function<bool()>& cancelled,
                      const std::function<void(float)>& progress) {
    return Attempt(acoustic, samples, modelDir, record, cancelled, progress).run();
}

} // namespace nuvra::engine1
