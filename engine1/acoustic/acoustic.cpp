/*
 * Turns a recording into C11 evidence maps by cutting it into overlapping tiles and passing the
 * features of each through a chain of ONNX models. For each tile a start model feeds a middle
 * model, which feeds a final one, and extra heads reuse the intermediate tensors. The per-tile
 * maps are cross-faded into whole-recording maps, so tiles must arrive in ascending order. The
 * same pass can also find note sites, which needs the outputs of the current tile and the one
 * before it. A selected run on a short recording may leave four heads undone and store their
 * inputs; `complete` then runs them on that same observation.
 */
#include "engine1/acoustic/acoustic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "engine1/acoustic/acoustic_impl.h"
#include "engine1/acoustic/decode.h"
#include "engine1/acoustic/heads.h"
#include "models/c11_front.h"

namespace nuvra::engine1 {

namespace {

namespace fs = std::filesystem;

// Bit b of a mask picks channels b, b + 8 and b + 16. So 84 (bits 2, 4 and 6) touches nine
// channels, while 4 touches channels 2, 10 and 18. Entry i belongs to the map key at index i of
// the next array.
constexpr std::array<unsigned, 4> kHarmonicMasks{1, 84, 4, 168};
constexpr std::array<const char*, 4> kHarmonicKeys{"sub", "even", "second", "odd"};
constexpr std::array<const char*, 8> kHeads{"focus", "joint", "rl", "supervised",
                                            "risk2048", "risk3072", "risk4096", "transfer"};
// The heads a selected run may leave to `complete`. Each must also appear in `kHeads`, because a
// run that does not defer computes them from there.
constexpr std::array<const char*, 4> kDeferrableHeads{"focus", "joint", "rl", "supervised"};
// Order matters: callers ask for the first four names or for all seven, and results are then read
// by index.
constexpr const char* kMapOutputs[] = {"attack_logit", "held_logit", "end_logit", "offset",
                                       "hidden", "block10", "guide"};

constexpr std::array<std::int64_t, 4> kSpecShape{1, 27, 690, 264};
constexpr std::array<std::int64_t, 4> kBlockShape{1, 173, 88, 288};
constexpr std::array<std::int64_t, 4> kFineShape{1, 690, 88, 96};
constexpr std::array<std::int64_t, 1> kGainShape{kGainValues};

// An empty test means the job cannot be cancelled. The test is polled between model runs, so a run
// already under way finishes first.
void checkCancelled(const CancelTest& cancelled) {
    if (cancelled && cancelled()) throw Error("analysis cancelled");
}

// Attenuates channels p < 24 whose bit p mod 8 is set in mask.
void attenuate(std::vector<float>& features, unsigned mask) {
    constexpr std::size_t channelValues = std::size_t(kC11Frames) * kC11Bins;
    for (int p = 0; p < 24; ++p) {
        if (!(mask & (1u << (p % 8)))) continue;
        float* x = features.data() + std::size_t(p) * channelValues;
        // Undoes the log scaling, quarters the value and scales it again. The added 7.5e-5 keeps
        // the floor fixed: an unscaled 1e-4 becomes 0.25e-4 + 0.75e-4 = 1e-4. Large values drop by
        // about ln 4 / 2.5 = 0.55.
        for (std::size_t i = 0; i < channelValues; ++i)
            x[i] = (std::log(0.25f * std::exp(2.5f * x[i] - 4.6f) + 7.5e-5f) + 4.6f) / 2.5f;
    }
}

// For a very negative x the exponential overflows to infinity and the result is 0, which is still
// finite.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// A map set being built tile by tile with the linear cross-fade.
struct MapSet {
    C11Maps maps;
    bool started = false;

    // Adds one tile to the maps, allocating them on the first call. Each pointer must hold a full
    // tile of frames by keys. Attack, held and end arrive as logits and are stored as
    // probabilities; offset is stored as it comes.
    void accumulate(std::int64_t frames, std::int64_t tile, const float* attack, const float* held, const float* end,
                    const float* offset) {
        if (!started) {
            started = true;
            maps.frames = static_cast<std::int32_t>(frames);
            const std::size_t size = static_cast<std::size_t>(frames) * kKeys;
            maps.attack.assign(size, 0.0f);
            maps.held.assign(size, 0.0f);
            maps.end.assign(size, 0.0f);
            maps.offset.assign(size, 0.0f);
            maps.attackLogit.assign(size, 0.0f);
        }
        const std::int64_t first = tile * kTileStride;
        // The last tile usually runs past the recording; its surplus frames are dropped here.
        const std::int64_t count = std::min<std::int64_t>(frames - first, kTileFrames);
        for (std::int64_t j = 0; j < count; ++j) {
            const std::size_t src = static_cast<std::size_t>(j) * kKeys;
            const std::size_t dst = static_cast<std::size_t>(first + j) * kKeys;
            // Tile 0 has nothing before it to blend with. For later tiles the overlap must already
            // hold the previous tile's values, or the fade would mix in the initial zeros.
            const bool blend = tile > 0 && j < kOverlapFrames;
            // The weights cross over the overlap: at j = 0 the new tile counts 1 part in 174 and
            // the old one 173, and at j = 86 both count 87.
            const double up = static_cast<double>(j + 1), down = static_cast<double>(173 - j);
            auto put = [&](std::vector<float>& map, std::size_t k, float value) {
                if (blend) {
                    // Left to right as written: new * (j + 1) / 173, not new * ((j + 1) / 173).
                    const double nv = value, ov = map[dst + k];
                    map[dst + k] = static_cast<float>((nv * up / 173.0 + ov * down / 173.0) /
                                                      (up / 173.0 + down / 173.0));
                } else {
                    map[dst + k] = value;
                }
            };
            for (std::size_t k = 0; k < std::size_t(kKeys); ++k) {
                put(maps.attack, k, logistic(attack[src + k]));
                put(maps.held, k, logistic(held[src + k]));
                put(maps.end, k, logistic(end[src + k]));
                put(maps.offset, k, offset[src + k]);
                // Blended as a logit in its own right, so within an overlap it is not exactly the
                // logit of the blended attack probability.
                put(maps.attackLogit, k, attack[src + k]);
            }
        }
    }
};

void checkFinite(const C11Maps& maps) {
    for (const auto* map : {&maps.attack, &maps.held, &maps.end, &maps.offset, &maps.attackLogit})
        for (float v : *map)
            if (!std::isfinite(v)) throw ModelError("nonfinite acoustic map");
}

// The tensor refers to `data` without copying it, so the buffer must outlive the returned value
// and any run that uses it.
Ort::Value wrap(const Ort::MemoryInfo& memory, float* data, std::size_t count, const std::int64_t* shape,
                std::size_t rank) {
    return Ort::Value::CreateTensor<float>(memory, data, count, shape, rank);
}

// The outputs of one tile that site detection and strong-site rows read.
struct TileOutputs {
    // -1 means no tile is held, and the tensors are then null.
    std::int64_t tile = -1;
    Ort::Value hidden{nullptr};
    Ort::Value block2{nullptr};
    Ort::Value block6{nullptr};
    Ort::Value block10{nullptr};
};

// One observation run; lives for one call of the common run.
class Run {
public:
    // Keeps references to the samples, the cancel test and the progress sink, so these must
    // outlive the object. `run` may be called once, since it moves the result out.
    Run(Acoustic::Impl& impl, const std::vector<short>& samples, bool variants, bool sites, const CancelTest& cancelled,
        bool selected, unsigned mask, const ProgressSink& progress)
        : impl_(impl), samples_(samples), variants_(variants), sites_(sites), cancelled_(cancelled),
          selected_(selected), mask_(mask), progress_(progress) {}

    Observation run() {
        if (samples_.empty()) throw Error("empty waveform");
        checkCancelled(cancelled_);
        obs_.compactBlocks = selected_;
        n_ = samples_.size();
        frames_ = frameCount(n_);
        tiles_ = tileCount(n_);
        // Deferring needs all four model files up front, so that `complete` does not fail on an
        // absent one. The limit of 8 tiles bounds the copied tensors and matches the check in
        // `complete`.
        defer_ = selected_ && tiles_ <= 8 &&
                 std::all_of(kDeferrableHeads.begin(), kDeferrableHeads.end(),
                             [&](const char* h) { return impl_.hasModel(h); });
        scan_ = detail::SiteScan(frames_, tiles_);
        // Sized once: small blocks that grow tile by tile would settle in the
        // holes the tiles' large outputs leave and split them, so every tile
        // would take fresh memory for its outputs.
        if (sites_) obs_.guide.reserve(static_cast<std::size_t>(tiles_) * kGuideValues);
        if (obs_.compactBlocks) rowOf_.assign(static_cast<std::size_t>(tiles_) * kTileRows, 0);
        // A deferring run does 10 of the 14 model runs per tile, which is 5/7 of the work;
        // `complete` reports the remaining 2/7.
        scale_ = defer_ ? 5.0f / 7.0f : 1.0f;
        // Model runs per tile. A plain run has start, middle and ema. A selected one has start,
        // three middle and ema pairs, raw, wide and risk4096, which makes 10, plus the four
        // deferrable heads if they run now. Adding or dropping a model run means changing these
        // numbers.
        steps_ = !selected_ ? 3 : (defer_ ? 10 : 14);
        // A run with variants that is not selected makes far more than 3 steps per tile, so it
        // reports nothing.
        reports_ = progress_ && (selected_ || !variants_);

        std::vector<short> window(kTileSamples);
        std::vector<float> features; // one buffer for every tile: no fresh 19.7 MB per tile
        // Consecutive tiles share a quarter of their frames; the stream computes them once.
        C11FrontStream front;
        static_assert(kTileAdvance == kC11StreamAdvance);
        for (std::int64_t t = 0; t < tiles_; ++t) {
            checkCancelled(cancelled_);
            tile_ = t;
            step_ = 0;
            const std::size_t begin = static_cast<std::size_t>(t) * kTileAdvance;
            // Clearing first leaves silence after the samples of a short last tile, instead of the
            // previous tile's audio.
            std::fill(window.begin(), window.end(), short(0));
            std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(begin), std::min(n_ - begin, kTileSamples),
                        window.begin());
            front.next(window.data(), features);
            if (mask_ != 0) attenuate(features, mask_);
            chain(features, "ema");
            if (variants_) {
                for (const char* name : {"raw", "wide"}) {
                    checkCancelled(cancelled_);
                    Ort::Value spec = wrap(impl_.memory, features.data(), features.size(), kSpecShape.data(), 4);
                    const char* in[] = {"spec"};
                    auto out = impl_.runModel(name, in, &spec, 1, kMapOutputs, 4);
                    accumulate(name, out);
                    stepDone();
                }
            }
            if (variants_ && !selected_) {
                for (std::size_t i = 0; i < kHarmonicMasks.size(); ++i) {
                    // Each mask must start from the unattenuated features, so the work is done on
                    // a copy.
                    std::vector<float> copy = features;
                    attenuate(copy, kHarmonicMasks[i]);
                    chain(copy, kHarmonicKeys[i]);
                }
            }
        }
        // Frees the last tile's tensors before the rows are packed below, which needs memory of
        // its own.
        previous_ = {};
        current_ = {};
        if (obs_.compactBlocks) {
            // Sessions beyond the three of the basic chain are dropped to free their memory.
            // `runModel` loads a dropped one again if it is asked for.
            impl_.rawWideSessions.clear();
            for (auto it = impl_.sessions.begin(); it != impl_.sessions.end();)
                it = (it->first == "start" || it->first == "middle" || it->first == "ema") ? std::next(it)
                                                                                           : impl_.sessions.erase(it);
            // Ascending positions, so each entry goes in at the end.
            for (std::size_t i = 0; i < rowOf_.size(); ++i)
                if (rowOf_[i] != 0)
                    obs_.blockRows.emplace_hint(obs_.blockRows.end(),
                                                i / kTileRows * kBlockValues + i % kTileRows * kRowValues,
                                                (std::size_t(rowOf_[i]) - 1) * kRowValues);
            rowOf_ = {};
            rows2_.moveInto(obs_.block2);
            rows6_.moveInto(obs_.block6);
            rows10_.moveInto(obs_.block10);
        }
        for (auto& [key, set] : sets_) {
            set.maps.samples = static_cast<std::int64_t>(n_);
            // Checked before the set is moved, so no map with a NaN or an infinity reaches the
            // caller.
            checkFinite(set.maps);
            obs_.maps[key] = std::move(set.maps);
        }
        // A member is not moved implicitly on return; without the explicit move the large maps and
        // blocks would be copied.
        return std::move(obs_);
    }

private:
    void stepDone() {
        ++step_;
        if (!reports_) return;
        const float k = static_cast<float>(step_), s = static_cast<float>(steps_);
        // With 2 tiles and deferral, step 5 of 10 in tile 1 gives (0.5 + 1) * 5/7 / 2, or about
        // 0.54.
        progress_((k / s + static_cast<float>(tile_)) * scale_ / static_cast<float>(tiles_));
    }

    void accumulate(const std::string& key, std::vector<Ort::Value>& out) {
        const float* a = Acoustic::Impl::tensorData(out[0], kMapValues);
        const float* h = Acoustic::Impl::tensorData(out[1], kMapValues);
        const float* e = Acoustic::Impl::tensorData(out[2], kMapValues);
        const float* o = Acoustic::Impl::tensorData(out[3], kMapValues);
        sets_[key].accumulate(frames_, tile_, a, h, e, o);
    }

    // Runs start, middle and ema on one tile and adds the result to the maps under `key`. For
    // "ema" with variants it also repeats the last two models with changed gains, giving "lower"
    // and "upper", and runs the heads. Start runs once, as its outputs do not depend on the gain.
    void chain(std::vector<float>& features, const std::string& key) {
        checkCancelled(cancelled_);
        Ort::Value spec = wrap(impl_.memory, features.data(), features.size(), kSpecShape.data(), 4);
        const char* startIn[] = {"spec"};
        const char* startOut[] = {"x4", "fine", "block2"};
        auto start = impl_.runModel("start", startIn, &spec, 1, startOut, 3);
        float* x4 = Acoustic::Impl::tensorData(start[0], kBlockValues);
        float* fine = Acoustic::Impl::tensorData(start[1], kFineValues);
        // Called for its check alone: block2 is read later through a plain data pointer that does
        // not test the size. The same goes for block6, hidden and block10 below.
        Acoustic::Impl::tensorData(start[2], kBlockValues);
        stepDone();

        const bool shifts = variants_ && key == "ema";
        // The unshifted pass comes first, so a chain without shifts can stop after it.
        for (int s : {0, -12, 12}) {
            if (s != 0 && !shifts) break;
            checkCancelled(cancelled_);
            std::vector<float> gain(kGainValues, 1.0f);
            if (s == -12) std::fill(gain.begin() + 288, gain.begin() + 360, 0.5f);
            if (s == 12) std::fill(gain.begin() + 720, gain.begin() + 792, 0.5f);

            Ort::Value middleIn[] = {wrap(impl_.memory, x4, kBlockValues, kBlockShape.data(), 4),
                                     wrap(impl_.memory, gain.data(), gain.size(), kGainShape.data(), 1)};
            const char* middleNames[] = {"x4", "gain"};
            const char* middleOut[] = {"x8", "block6"};
            auto middle = impl_.runModel("middle", middleNames, middleIn, 2, middleOut, 2);
            float* x8 = Acoustic::Impl::tensorData(middle[0], kBlockValues);
            Acoustic::Impl::tensorData(middle[1], kBlockValues);
            stepDone();

            const std::string mapKey = s == -12 ? "lower" : s == 12 ? "upper" : key;
            // The three extra outputs are requested for the unshifted ema pass alone, and only
            // when sites are wanted.
            const bool seven = sites_ && mapKey == "ema";
            Ort::Value emaIn[] = {wrap(impl_.memory, x8, kBlockValues, kBlockShape.data(), 4),
                                  wrap(impl_.memory, fine, kFineValues, kFineShape.data(), 4),
                                  wrap(impl_.memory, gain.data(), gain.size(), kGainShape.data(), 1)};
            const char* emaNames[] = {"x8", "fine", "gain"};
            auto ema = impl_.runModel("ema", emaNames, emaIn, 3, kMapOutputs, seven ? 7 : 4);
            // Must precede `tileSites`, which reads this tile's attack and offset from the
            // accumulated maps.
            accumulate(mapKey, ema);
            stepDone();

            if (seven) {
                Acoustic::Impl::tensorData(ema[4], kFineValues);
                Acoustic::Impl::tensorData(ema[5], kBlockValues);
                const float* guide = Acoustic::Impl::tensorData(ema[6], kGuideValues);
                // The old current tile becomes the previous one before its slots are refilled. On
                // the first tile this passes on tile -1, which tells `tileSites` that there is no
                // previous output.
                previous_ = std::move(current_);
                current_.tile = tile_;
                current_.hidden = std::move(ema[4]);
                if (obs_.compactBlocks) {
                    // Moving these tensors leaves x4, fine and x8 valid, because those pointers
                    // belong to other elements of the same results.
                    current_.block2 = std::move(start[2]);
                    current_.block6 = std::move(middle[1]);
                    current_.block10 = std::move(ema[5]);
                }
                tileSites();
                // The scans of later tiles read this tile and the next only.
                previous_ = {};
                obs_.guide.insert(obs_.guide.end(), guide, guide + kGuideValues);
                // Without compact storage the whole blocks are kept, tile after tile. They have
                // not been moved away in this case.
                if (variants_ && !obs_.compactBlocks) {
                    for (auto [target, value] : {std::pair{&obs_.block2, &start[2]}, std::pair{&obs_.block6, &middle[1]},
                                                 std::pair{&obs_.block10, &ema[5]}}) {
                        const float* data = value->GetTensorData<float>();
                        target->insert(target->end(), data, data + kBlockValues);
                    }
                }
            }

            if (variants_ && mapKey == "ema") {
                for (const char* head : kHeads) {
                    const std::string h = head;
                    const bool risk4096 = h == "risk4096";
                    // A selected run skips these three heads altogether; the deferrable ones are
                    // skipped next if they are left to `complete`.
                    if (selected_ && (h == "risk2048" || h == "risk3072" || h == "transfer")) continue;
                    if (defer_ && !risk4096) continue;
                    checkCancelled(cancelled_);
                    Ort::Value headIn[] = {wrap(impl_.memory, x8, kBlockValues, kBlockShape.data(), 4),
                                           wrap(impl_.memory, fine, kFineValues, kFineShape.data(), 4)};
                    const char* headNames[] = {"x8", "fine"};
                    auto out = impl_.runModel(h, headNames, headIn, 2, kMapOutputs, 4);
                    accumulate(h, out);
                    stepDone();
                }
                // Copied because x8 and fine point into tensors that are freed when this pass and
                // this call end.
                if (defer_)
                    obs_.deferredInputs.emplace_back(std::vector<float>(x8, x8 + kBlockValues),
                                                     std::vector<float>(fine, fine + kFineValues));
            }
        }
    }

    // Every run with sites finds them as its tiles come in, holding the
    // outputs of two tiles at most.
    void tileSites() {
        const C11Maps& ema = sets_.at("ema").maps;
        const float* previous = previous_.tile >= 0 ? previous_.hidden.GetTensorData<float>() : nullptr;
        scan_.tileDone(tile_, ema.attack, previous, current_.hidden.GetTensorData<float>(), obs_.sites,
                       obs_.embeddings, [&](std::int64_t f, int k, float v) {
                           // Strong sites have their rows copied now, while the tensors of the
                           // tiles around them are still held.
                           if (obs_.compactBlocks && v >= 0.6f) strongRows(ema, f, k);
                       });
    }

    // Finds the frame where a strong site's note starts and stores the block rows around it, for
    // the same key in every octave. Rows already stored are skipped.
    void strongRows(const C11Maps& ema, std::int64_t f, int k) {
        const float offset = ema.offset[static_cast<std::size_t>(f) * kKeys + k];
        // A non-finite offset must never reach an integer conversion.
        if (!std::isfinite(offset)) throw ModelError("unexpected note offset");
        // Converts the onset to samples at 256 per frame, rounds it to whole milliseconds and
        // returns to frames. For f = 100 and offset 0.6 that is 25753.6 samples, 1168 ms, then
        // 100.6, which rounds to frame 101.
        double s = (static_cast<double>(offset) + static_cast<double>(f)) * 256.0;
        if (s < 0) s = 0;
        const double m = std::rint(s / 22050.0 * 1000.0);
        double g = std::rint(m / 1000.0 * 22050.0 / 256.0);
        g = std::min(g, static_cast<double>(frames_ - 1));
        // More than one frame away is refused; the two tiles held need not cover a more distant
        // onset.
        if (g < 0 || std::abs(g - static_cast<double>(f)) > 1.0) throw ModelError("unexpected note offset");
        const std::int64_t onset = static_cast<std::int64_t>(g);
        detail::tilesOfFrame(onset, tiles_, [&](std::int64_t j, std::int64_t a) {
            // Any tile other than the current one is taken to be the previous one, so
            // `tilesOfFrame` must name no tile outside these two.
            const TileOutputs& outputs = j == current_.tile ? current_ : previous_;
            // Finds the two coarse rows on either side of the frame, at four frames per coarse
            // row. Frame 10 lies at 2.125 and gives rows 2 and 3; frame 0 lies at -0.375 and is
            // clamped to rows 0 and 1.
            const int c0 = static_cast<int>(std::floor(std::clamp((a + 0.5) * 0.25 - 0.5, 0.0, 172.0)));
            const int c1 = std::min(c0 + 1, 172);
            for (int c : {c0, c1}) {
                // Key 39 gives 3, 15, 27 and so on up to 87, eight keys in all; key 40 gives 4 to
                // 76, seven keys.
                for (int q = k % 12; q < kKeys; q += 12) {
                    const std::size_t row = (static_cast<std::size_t>(c) * kKeys + q) * kRowValues;
                    std::uint32_t& stored = rowOf_[static_cast<std::size_t>(j) * kTileRows + row / kRowValues];
                    if (stored != 0) continue;
                    // Numbered from 1, since 0 means not stored, and taken before the append. The
                    // three row stores grow together, so one number serves them all.
                    stored = static_cast<std::uint32_t>(rows2_.size() / kRowValues + 1);
                    for (auto [target, value] : {std::pair{&rows2_, &outputs.block2},
                                                 std::pair{&rows6_, &outputs.block6},
                                                 std::pair{&rows10_, &outputs.block10}})
                        target->append(value->GetTensorData<float>() + row);
                }
            }
        });
    }

    Acoustic::Impl& impl_;
    const std::vector<short>& samples_;
    const bool variants_, sites_;
    const CancelTest& cancelled_;
    const bool selected_;
    const unsigned mask_;
    const ProgressSink& progress_;

    Observation obs_;
    // Keyed by map name; an entry appears when its first tile is accumulated.
    std::map<std::string, MapSet> sets_;
    std::size_t n_ = 0;
    std::int64_t frames_ = 0, tiles_ = 0, tile_ = 0;
    detail::SiteScan scan_{0, 0};
    bool defer_ = false, reports_ = false;
    float scale_ = 1.0f;
    int steps_ = 3, step_ = 0;
    TileOutputs previous_, current_;
    detail::RowChunks rows2_, rows6_, rows10_;
    // Per tile and coarse row (173 x 88): 1 + the stored row's number, 0 if
    // none; becomes `blockRows` at the end.
    std::vector<std::uint32_t> rowOf_;
    static constexpr std::size_t kTileRows = std::size_t(kCoarseFrames) * kKeys;
};

} // namespace

// Prepares the session options but loads no model. Any provider or cache this build cannot serve
// is refused here, not at the first run.
Acoustic::Impl::Impl(const fs::path& dir, int threadCount, const fs::path& cache, Provider chosen)
    : env(ORT_LOGGING_LEVEL_WARNING, "nuvra-engine1"),
      memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)), coremlCache(cache),
      provider(chosen), threads(threadCount), modelDir(dir) {
    if (provider == Provider::directML) throw ModelError("DirectML support was not built");
    if (!coremlCache.empty()) throw ModelError("Core ML requires Apple silicon");
    // ONNX Runtime reads 0 as its own default thread count, so 0 and negative values are raised to
    // 1.
    options.SetIntraOpNumThreads(std::max(threads, 1));
    options.SetInterOpNumThreads(1);
    options.DisableMemPattern();
    // Without the arena, freed tensor memory goes back to the allocator instead of staying in a
    // pool between runs.
    options.DisableCpuMemArena();
    // Idle worker threads sleep instead of spinning on the processor between operators.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
}

// The error code keeps a missing directory from throwing. A true result says that the file exists,
// not that it loads.
bool Acoustic::Impl::hasModel(const std::string& name) const {
    std::error_code ec;
    return fs::is_regular_file(fs::status(modelDir / (name + ".onnx"), ec));
}

Ort::Session& Acoustic::Impl::createSession(const std::string& name, bool rawOrWide) {
    auto& table = rawOrWide ? rawWideSessions : sessions;
    const fs::path path = modelDir / (name + ".onnx");
    requireModelFile(path);
    return table.emplace(name, Ort::Session(env, path.c_str(), options)).first->second;
}

// Loads the session on first use and keeps it for later tiles. Raw and wide live in a table of
// their own, which `run` clears as a whole.
std::vector<Ort::Value> Acoustic::Impl::runModel(const std::string& name, const char* const* inputNames,
                                                 const Ort::Value* inputs, std::size_t inputCount,
                                                 const char* const* outputNames, std::size_t outputCount) {
    const bool rawOrWide = name == "raw" || name == "wide";
    auto& table = rawOrWide ? rawWideSessions : sessions;
    auto it = table.find(name);
    Ort::Session& session = it != table.end() ? it->second : createSession(name, rawOrWide);
    return session.Run(Ort::RunOptions{nullptr}, inputNames, inputs, inputCount, outputNames, outputCount);
}

// Checks type and total element count, not the shape, and throws on a mismatch. The pointer is
// valid as long as the tensor lives.
float* Acoustic::Impl::tensorData(Ort::Value& tensor, std::size_t expected) {
    if (!tensor.IsTensor()) throw ModelError("unexpected acoustic tensor");
    auto info = tensor.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != expected)
        throw ModelError("unexpected acoustic tensor");
    return tensor.GetTensorMutableData<float>();
}

Observation Acoustic::Impl::analyse(const std::vector<short>& samples, bool variants, bool sites,
                                    const CancelTest& cancelled, bool selected, unsigned mask,
                                    const ProgressSink& progress) {
    return Run(*this, samples, variants, sites, cancelled, selected, mask, progress).run();
}

Acoustic::Acoustic(const fs::path& modelDir, int threads) : Acoustic(modelDir, threads, fs::path{}, Provider::cpu) {}

Acoustic::Acoustic(const fs::path& modelDir, int threads, const fs::path& coremlCache)
    : Acoustic(modelDir, threads, coremlCache, Provider::cpu) {}

Acoustic::Acoustic(const fs::path& modelDir, int threads, const fs::path& coremlCache, Provider provider)
    : impl_(std::make_unique<Impl>(modelDir, threads, coremlCache, provider)) {}

Acoustic::~Acoustic() = default;

Provider Acoustic::provider() const { return impl_->provider; }

bool Acoustic::pipelines(std::size_t) const { return false; }

void Acoustic::fallback() {
    // Built before the swap, so a constructor that throws leaves the old state in use. Models load
    // again on demand.
    auto fresh = std::make_unique<Impl>(impl_->modelDir, impl_->threads, fs::path{}, Provider::cpu);
    impl_.swap(fresh); // the old state goes when `fresh` does
}

Observation Acoustic::analyse(const std::vector<short>& samples, bool variants, bool sites,
                              const CancelTest& cancelled, const ProgressSink& progress) {
    return impl_->analyse(samples, variants, sites, cancelled, false, 0, progress);
}

// The result keeps block rows for strong sites only. If it carries deferred inputs, the four
// deferred maps are absent until `complete` has run.
Observation Acoustic::selected(const std::vector<short>& samples, const CancelTest& cancelled,
                               const ProgressSink& progress) {
    return impl_->analyse(samples, true, true, cancelled, true, 0, progress);
}

void Acoustic::complete(Observation& observation, std::size_t samples, const CancelTest& cancelled,
                        const ProgressSink& progress) {
    const std::size_t n = observation.deferredInputs.size();
    // Refuses an observation with nothing deferred, and one whose tile count does not match the
    // given sample count.
    if (samples == 0 || n == 0 || n > 8 || static_cast<std::int64_t>(n) != tileCount(samples))
        throw Error("invalid deferred tile count");
    const std::int64_t frames = frameCount(samples);
    std::size_t k = 0;
    // One head at a time over all tiles, so its session can be dropped before the next loads. If a
    // later head fails or is cancelled, the maps of the finished ones stay in the observation.
    for (const char* head : kDeferrableHeads) {
        MapSet set;
        for (std::size_t i = 0; i < n; ++i) {
            checkCancelled(cancelled);
            auto& [x8, fine] = observation.deferredInputs[i];
            if (x8.size() != kBlockValues || fine.size() != kFineValues) throw Error("invalid deferred tensor");
            Ort::Value in[] = {wrap(impl_->memory, x8.data(), x8.size(), kBlockShape.data(), 4),
                               wrap(impl_->memory, fine.data(), fine.size(), kFineShape.data(), 4)};
            const char* names[] = {"x8", "fine"};
            auto out = impl_->runModel(head, names, in, 2, kMapOutputs, 4);
            set.accumulate(frames, static_cast<std::int64_t>(i), Impl::tensorData(out[0], kMapValues),
                           Impl::tensorData(out[1], kMapValues), Impl::tensorData(out[2], kMapValues),
                           Impl::tensorData(out[3], kMapValues));
            ++k;
            if (progress)
                progress(static_cast<float>(k) * (2.0f / 7.0f) / static_cast<float>(4 * n) + 5.0f / 7.0f);
        }
        set.maps.samples = static_cast<std::int64_t>(samples);
        checkFinite(set.maps);
        observation.maps[head] = std::move(set.maps);
        impl_->sessions.erase(head);
    }
}

// Decodes notes from a plain run whose features were attenuated by the chosen mask. The mask is
// applied before the chain, so the map is found under "ema" and not under a harmonic key.
std::vector<Note> Acoustic::harmonic(const std::vector<short>& samples, std::size_t index,
                                     const CancelTest& cancelled, const ProgressSink& progress) {
    if (index > 3) throw std::out_of_range("array::at");
    Observation o = impl_->analyse(samples, false, false, cancelled, false, kHarmonicMasks[index], progress);
    return decode(o.maps["ema"], 0.6, 0.5, false);
}

} // namespace nuvra::engine1
