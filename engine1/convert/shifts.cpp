/*
 * Settles two late octave corrections. shiftBase may raise the base list by 12 when another decode
 * or, failing that, the audio's spectrum supports it; shiftHome may then record a shift of -12
 * when the register forest rejects parts of the decode or a pitch-raised copy. upEvidence must be
 * filled before shiftBase runs, and shiftHome reads the baseShift and baseList it leaves. The
 * spectral test goes from spectralAddition through levelDifference for each note to
 * medianAddition.
 */
#include "engine1/convert/shifts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine1/acoustic/resample.h"

namespace nuvra::engine1::detail {

namespace {

constexpr double kRate = 22050.0;
constexpr std::int32_t kFftSize = 8192;
constexpr std::int32_t kEndBin = 4097;  // bins 0..4096
constexpr std::int32_t kMinWindowSamples = 1024;
constexpr std::int32_t kMaxWindow = 2048;
constexpr double kMaxNoteSeconds = 0.75;
constexpr double kEvenFloorRatio = 0.03162277660168379;  // -30 dB of the peak
constexpr double kEvenFloor = 0.032768;
constexpr double kLevelFloor = 3.2768e-5;
constexpr double kMedianRise = 3.0;  // dB

// The re-analyses: a copy resampled to up/down of its length sounds higher
// by the given semitones; notes above the top pitch leave the list.
struct Raise {
    std::int32_t semitones, topPitch, up, down;
    double timeScale;  // up / down
};
// Both pitch limits land on 96 after the raise, 94 + 2 and 92 + 4. The copies are shorter, so a
// note at 10 s is expected at about 8.91 s in the first.
constexpr std::array<Raise, 2> kRaises{{{2, 94, 3103, 3483, 0.8908986505885731},
                                        {4, 92, 2797, 3524, 0.7937003405221339}}};

bool inRange(const std::vector<Note>& notes, std::int32_t low, std::int32_t high) {
    return std::all_of(notes.begin(), notes.end(), [&](const Note& n) { return n.pitch >= low && n.pitch <= high; });
}

// max(0.25 |stream 0|, 4) flagged notes, spread over both halves in time.
bool octaveUpHeld(const std::vector<Note>& stream0, const std::set<int>& flagged) {
    return static_cast<double>(flagged.size()) >= std::max(0.25 * static_cast<double>(stream0.size()), 4.0) &&
           flaggedInBothHalves(stream0, flagged, false);
}

// Largest magnitude of each harmonic's bin range.
std::array<double, 4> harmonicPeaks(const std::vector<double>& m, const std::array<std::pair<int, int>, 4>& ranges) {
    std::array<double, 4> peaks{};
    for (std::size_t h = 0; h < 4; ++h) {
        double best = 0.0;
        for (int k = ranges[h].first; k <= ranges[h].second; ++k) best = std::max(best, m[static_cast<std::size_t>(k)]);
        peaks[h] = best;
    }
    return peaks;
}

} // namespace

std::optional<SpectralWindows> spectralWindows(const Note& note, std::size_t sampleCount) {
    // 64-bit until the clip by the sample count; int32 after it.
    std::int64_t a = static_cast<std::int64_t>(static_cast<std::int32_t>(std::rint(kRate * note.start)));
    if (a <= 0) a = 0;
    std::int64_t b = static_cast<std::int32_t>(std::rint(kRate * std::min(note.end, note.start + kMaxNoteSeconds)));
    b = std::min<std::int64_t>(b, static_cast<std::int64_t>(sampleCount));
    const std::int64_t len = b - a;
    if (len < kMinWindowSamples) return std::nullopt;
    SpectralWindows w{};
    w.a = static_cast<std::int32_t>(a);
    w.b = static_cast<std::int32_t>(b);
    w.half = static_cast<std::int32_t>(len / 2);
    w.win = std::min(w.half, kMaxWindow);
    w.d = (w.half - w.win) / 2;
    w.early = w.a + w.d;
    w.late = w.b - w.win - w.d;
    return w;
}

std::optional<double> levelDifference(const std::vector<Note>& stream0, int i, const std::vector<short>& samples,
                                      PlanCache& plans) {
    const Note& note = stream0[static_cast<std::size_t>(i)];
    const auto w = spectralWindows(note, samples.size());
    if (!w) return std::nullopt;
    // An overlapping note at the same pitch or whole octaves away shares harmonics with this one
    // and would be measured along with it. Notes that only touch do not count.
    for (std::size_t j = 0; j < stream0.size(); ++j) {
        const Note& other = stream0[j];
        if (static_cast<int>(j) != i && (other.pitch - note.pitch) % 12 == 0 && other.end > note.start &&
            other.start < note.end)
            return std::nullopt;
    }
    const double f0 = 440.0 * std::pow(2.0, static_cast<double>(note.pitch - 69) / 12.0);
    // The first limit keeps the bin ranges inside the spectrum: the fourth harmonic's range then
    // ends below bin 3920 of 4096. The window must also span three periods of the fundamental, so
    // 2048 samples serve pitches down to 24.
    if (4.0 * f0 >= 10363.5 || static_cast<double>(w->win) * f0 / kRate < 3.0) return std::nullopt;

    auto plan = plans.find(w->win);
    if (plan == plans.end()) plan = plans.emplace(w->win, FftPlan(w->win, kFftSize)).first;
    std::array<std::pair<int, int>, 4> ranges{};
    for (int h = 1; h <= 4; ++h) {
        const double k = (h * f0) * kFftSize / kRate;
        const double width = std::max(0.018 * k, 2.0);
        ranges[static_cast<std::size_t>(h - 1)] = {static_cast<int>(std::ceil(k - width)),
                                                   static_cast<int>(std::floor(k + width))};
    }
    auto odd = [](const std::array<double, 4>& m) { return std::sqrt(m[0] * m[0] + m[2] * m[2]); };
    auto level = [&](const std::array<double, 4>& m) { return 20.0 * std::log10(std::max(odd(m), kLevelFloor)); };

    // The frame starts exactly at the window start: centre = start + win / 2.
    const std::vector<double> early = magnitudes(plan->second, samples, w->early + w->win / 2, 0, kEndBin);
    const auto e = harmonicPeaks(early, ranges);
    const double peak = *std::max_element(early.begin(), early.end());
    // Both the odd and the even harmonic pair must stand out in the early window, against the
    // spectrum's peak and an absolute floor. The late window has no such test, so a fade there
    // shows up as a negative difference.
    const double weaker = std::min(e[0] * e[0] + e[2] * e[2], e[1] * e[1] + e[3] * e[3]);
    if (std::sqrt(weaker) < std::max(kEvenFloorRatio * peak, kEvenFloor)) return std::nullopt;
    const std::vector<double> late = magnitudes(plan->second, samples, w->late + w->win / 2, 0, kEndBin);
    return level(harmonicPeaks(late, ranges)) - level(e);
}

std::int32_t medianAddition(std::vector<double> differences) {
    if (differences.size() < 4) return 0;
    std::sort(differences.begin(), differences.end());
    const std::size_t n = differences.size();
    // An even count averages the middle two; for an odd count both indices are the same. Sorted
    // differences of 1, 2.5, 3.5 and 9 give 3.0, just enough for 12.
    const double median = (differences[n / 2] + differences[(n - 1) / 2]) / 2.0;
    return median >= kMedianRise ? 12 : 0;
}

std::int32_t spectralAddition(const std::vector<Note>& stream0, const std::set<int>& upEvidence,
                              const std::vector<short>& samples) {
    PlanCache plans;
    std::vector<double> differences;
    for (int i : upEvidence)
        if (auto d = levelDifference(stream0, i, samples, plans)) differences.push_back(*d);
    return medianAddition(std::move(differences));
}

void shiftBase(ConvertState& state) {
    LeaderInput& r = state.result;
    std::int32_t add = 0;
    if (r.linkShift == 0 && state.trimmedLink.size() >= 4 && inRange(state.trimmedLink, 9, 96)) {
        const std::vector<Note>& stream0 = r.stream[0];
        // The spectrum is consulted only when stream 7 does not settle the matter, and then only
        // if upEvidence is itself broad enough.
        if (octaveUpHeld(stream0, compareOctave(stream0, r.stream[7], 12).shifted))
            add = 12;
        else if (octaveUpHeld(stream0, state.upEvidence))
            add = spectralAddition(stream0, state.upEvidence, state.samples);
    }
    r.baseShift = r.linkShift + add;
    state.baseList = r.raw;
    for (Note& n : state.baseList) n.pitch += add;
}

bool registerTestPasses(const Forest& forest, const Observation& observation, const std::vector<Note>& notes) {
    const std::vector<double> s = forest.predict(noteSetFeatures(observation, notes, nullptr));
    if (s.size() < 2) throw std::out_of_range("vector");
    // Adding 0.01 damps the ratio of tiny outputs. 0.30 against 0.22 gives 0.31 / 0.23 = 1.35 and
    // passes; 0.10 against 0.08 gives 1.22 and fails.
    return (s[1] + 0.01) / (s[0] + 0.01) >= 1.25;  // a NaN ratio fails
}

void shiftHome(ConvertState& state) {
    LeaderInput& r = state.result;
    if (state.appliedShift != 12 || r.baseShift != 12 || state.baseList.size() < 4 || !inRange(state.baseList, 33, 120))
        return;
    if (!state.registerForest) state.registerForest.emplace(state.modelDir / "frozen-reg.tree");
    const Forest& forest = *state.registerForest;
    const std::vector<Note>& cand0 = state.candidates[0];
    const std::size_t n = cand0.size(), h = n / 2;
    auto passes = [&](const Observation& o, const std::vector<Note>& notes) { return registerTestPasses(forest, o, notes); };

    bool failed = false;
    // A half is tested only if it has 4 notes, so the first counts from n = 8 and the second from
    // n = 7, where h = 3 leaves 4. Either one failing is enough for -12.
    if (n >= 8) failed = !passes(state.observation, std::vector<Note>(cand0.begin(), cand0.begin() + static_cast<std::ptrdiff_t>(h)));
    if (!failed && n - h >= 4)
        failed = !passes(state.observation, std::vector<Note>(cand0.begin() + static_cast<std::ptrdiff_t>(h), cand0.end()));
    if (failed) {
        r.homeShift = -12;
        return;
    }
    std::vector<Note> upper = cand0;
    std::stable_sort(upper.begin(), upper.end(), [](const Note& x, const Note& y) { return x.pitch < y.pitch; });
    // Keeps the higher-pitched half. With six notes or fewer, under 4 remain and homeShift is left
    // alone. A failure on this half does not decide yet; it leads on to the raised copies.
    if (n >= 2) upper.erase(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(h));
    if (upper.size() < 4) return;
    sortNotes(upper);
    if (passes(state.observation, upper)) return;

    const double needed = std::max(0.75 * static_cast<double>(n), 4.0);
    for (const Raise& raise : kRaises) {
        std::vector<Note> raised;
        for (const Note& note : cand0)
            if (note.pitch <= raise.topPitch)
                raised.push_back({note.start * raise.timeScale, note.end * raise.timeScale, note.pitch + raise.semitones});
        // A raise that loses more than a quarter of the notes to its pitch limit is skipped, not
        // counted as a failure. If both raises are skipped or hold, homeShift stays as it was.
        if (static_cast<double>(raised.size()) < needed) continue;
        if (!state.acoustic) throw std::invalid_argument("conversion needs an observer for its re-analyses");
        bool held;
        {
            // The raised audio and its observation go before the next copy is made.
            const std::vector<short> audio = resample(state.samples, raise.up, raise.down, 8.0);
            const Observation o = state.acoustic->analyse(audio, false, true, state.cancelled, {});
            held = passes(o, raised);
        }
        if (!held) {
            r.homeShift = -12;
            return;
        }
    }
}

} // namespace nuvra::engine1::detail
