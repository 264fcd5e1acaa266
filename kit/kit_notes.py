"""The note model of the kit: a hand-built harmonic transcriber.

frontend.onnx: a 43 844-sample window -> [1, 172, 264, 8]: log magnitudes of
a windowed DFT on a third-semitone grid (bin 3k + 1 is key k's pitch), one
channel per harmonic 1..8, frames centred every 256 samples.
notes.onnx: [1, 172, 264, 8] -> "note", "onset" [1, 172, 88]: a weighted
count of the harmonics present (above a level that follows the frame's
loudest bin), less the fundamentals an octave and a twelfth below (so that
a tone's second and third harmonics do not pass for notes), through a
sigmoid; the onset is the sigmoid of the note posterior's rise over three
frames.
"""
import json
import pathlib

import numpy as np
from onnx import helper

import onnxkit

RATE = 22050.0
WINDOW = 43844
FRAMES = 172
HOP = 256
BINS = 264  # 88 keys, 3 bins per key
HARMONICS = 8
KEYS = 88
KERNEL = 4096  # longest analysis window (186 ms)
Q = 60.0  # cycles per analysis window: a semitone is 3.6 DFT bins away
EPS = 1e-3  # magnitude knee of the log compression (-60 dBFS)

# Presence of a harmonic: sigmoid(SLOPE * (log magnitude - level)), where
# level = max(FLOOR, loudest log magnitude of the frame - RANGE).
FLOOR = 1.5
RANGE = 3.0
SLOPE = 3.0
# Weights of harmonics 1..8 in the note score; they add up to 1 (see key_weights).
WEIGHTS = np.array([0.30, 0.15, 0.12, 0.10, 0.09, 0.08, 0.08, 0.08], np.float32)
GAIN = 16.0
CENTRE = 0.6
SUBHARMONIC = 10.0  # penalty for a fundamental an octave or a twelfth below
SUB_RANGE = 1.5  # ... that is at most this far below the key's own
ONSET_LAG = 3
ONSET_GAIN = 10.0
ONSET_BIAS = 4.0

OPERATING = {"onset_threshold": 0.5, "frame_threshold": 0.3, "min_frames": 3,
             "energy_tolerance": 11}


def grid_frequency(g):
    """Frequency of grid bin g: MIDI 21 + (g - 1) / 3."""
    return 440.0 * 2.0 ** ((21.0 + (g - 1) / 3.0 - 69.0) / 12.0)


def grid_size():
    g = 0
    while grid_frequency(g) < 0.95 * RATE / 2:
        g += 1
    return g


def dft_kernels(grid):
    """cos/sin kernels [2 * grid, 1, KERNEL]: a Hann window of Q cycles
    (at most KERNEL samples) centred in the kernel, scaled so that a sine of
    amplitude A at the bin's frequency gives magnitude A."""
    w = np.zeros((2 * grid, 1, KERNEL), np.float64)
    t = np.arange(KERNEL) - KERNEL / 2
    for g in range(grid):
        f = grid_frequency(g)
        n = min(KERNEL, 2 * int(round(Q * RATE / f / 2)))
        start = (KERNEL - n) // 2
        hann = 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(n) + 0.5) / n)
        window = np.zeros(KERNEL)
        window[start:start + n] = hann
        scale = 2.0 / hann.sum()
        phase = 2 * np.pi * f * t / RATE
        w[g, 0] = window * np.cos(phase) * scale
        w[grid + g, 0] = window * np.sin(phase) * scale
    return w.astype(np.float32)


def harmonic_index(grid):
    """Grid bin of harmonic h of output bin b, rounded; `grid` (a zero bin) above."""
    idx = np.zeros((BINS, HARMONICS), np.int64)
    for b in range(BINS):
        for h in range(HARMONICS):
            g = int(round(b + 36.0 * np.log2(h + 1)))
            idx[b, h] = g if g < grid else grid
    return idx.reshape(-1)


def frontend(path):
    grid = grid_size()
    c = onnxkit.tensor
    nodes = [
        helper.make_node("Reshape", ["audio", "shape_in"], ["x"]),
        helper.make_node("Conv", ["x", "kernels"], ["spectrum"], pads=[KERNEL // 2, KERNEL // 2],
                         strides=[HOP], kernel_shape=[KERNEL]),
        helper.make_node("Split", ["spectrum", "halves"], ["re", "im"], axis=1),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("Sqrt", ["power"], ["mag"]),
        helper.make_node("Mul", ["mag", "inv_eps"], ["scaled"]),
        helper.make_node("Add", ["scaled", "one"], ["shifted"]),
        helper.make_node("Log", ["shifted"], ["level"]),
        helper.make_node("Pad", ["level", "pad_top"], ["padded"]),
        helper.make_node("Gather", ["padded", "harmonics"], ["picked"], axis=1),
        helper.make_node("Reshape", ["picked", "shape_bh"], ["bhf"]),
        helper.make_node("Transpose", ["bhf"], ["features"], perm=[0, 3, 1, 2]),
    ]
    inits = [
        c("shape_in", np.array([1, 1, WINDOW], np.int64)),
        c("kernels", dft_kernels(grid)),
        c("halves", np.array([grid, grid], np.int64)),
        c("inv_eps", np.array(1.0 / EPS, np.float32)),
        c("one", np.array(1.0, np.float32)),
        c("pad_top", np.array([0, 0, 0, 0, 1, 0], np.int64)),
        c("harmonics", harmonic_index(grid)),
        c("shape_bh", np.array([1, BINS, HARMONICS, FRAMES], np.int64)),
    ]
    onnxkit.save(path, nodes, [onnxkit.value("audio", [1, WINDOW])],
                 [onnxkit.value("features", [1, FRAMES, BINS, HARMONICS])], inits,
                 name="notes_frontend")


def key_weights():
    """WEIGHTS per key [88, 8], over the harmonics below the grid's top only,
    so that a high key's full score is also 1."""
    grid = grid_size()
    index = harmonic_index(grid).reshape(BINS, HARMONICS)[np.arange(KEYS) * 3 + 1]
    w = np.where(index < grid, WEIGHTS[None, :], 0.0)
    return (w / w.sum(axis=1, keepdims=True)).astype(np.float32)


def notes(path):
    c = onnxkit.tensor
    centres = np.arange(KEYS, dtype=np.int64) * 3 + 1
    nodes = [
        # The presence level of each frame.
        helper.make_node("ReduceMax", ["features"], ["loudest"], axes=[2, 3], keepdims=1),
        helper.make_node("Sub", ["loudest", "range"], ["relative"]),
        helper.make_node("Max", ["relative", "floor"], ["level4"]),
        # Harmonic evidence at each key's centre bin.
        helper.make_node("Gather", ["features", "centres"], ["keyed"], axis=2),
        helper.make_node("Sub", ["keyed", "level4"], ["above"]),
        helper.make_node("Mul", ["above", "slope"], ["presence_logit"]),
        helper.make_node("Sigmoid", ["presence_logit"], ["presence"]),
        helper.make_node("Mul", ["presence", "weights"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "last_axis"], ["score"], keepdims=0),
        # Fundamentals 36 and 57 bins below each key (none below the grid).
        helper.make_node("Gather", ["features", "first"], ["fundamental"], axis=3),
        helper.make_node("Pad", ["fundamental", "pad_below"], ["lowered"]),
        helper.make_node("Gather", ["lowered", "below_bins"], ["below4"], axis=2),
        helper.make_node("Reshape", ["below4", "shape_fk2"], ["below"]),
        # Counted only near the key's own fundamental: an onset's spectral
        # splatter below a tone is much weaker than the tone.
        helper.make_node("Gather", ["keyed", "first"], ["own"], axis=3),
        helper.make_node("Sub", ["own", "sub_range"], ["own_relative"]),
        helper.make_node("Max", ["own_relative", "level4"], ["below_level"]),
        helper.make_node("Sub", ["below", "below_level"], ["below_above"]),
        helper.make_node("Mul", ["below_above", "slope"], ["below_logit"]),
        helper.make_node("Sigmoid", ["below_logit"], ["below_presence"]),
        helper.make_node("ReduceSum", ["below_presence", "last_axis"], ["below_sum"], keepdims=0),
        # note = sigmoid(GAIN (score - CENTRE) - SUBHARMONIC below)
        helper.make_node("Sub", ["score", "centre"], ["margin"]),
        helper.make_node("Mul", ["margin", "gain"], ["note_raw"]),
        helper.make_node("Mul", ["below_sum", "sub_gain"], ["penalty"]),
        helper.make_node("Sub", ["note_raw", "penalty"], ["note_logit"]),
        helper.make_node("Sigmoid", ["note_logit"], ["note"]),
        # onset = sigmoid(ONSET_GAIN (note[t] - note[t - lag]) - ONSET_BIAS)
        helper.make_node("Pad", ["note", "pad_lag"], ["note_padded"], mode="edge"),
        helper.make_node("Slice", ["note_padded", "zero", "frames", "one_axis"], ["earlier"]),
        helper.make_node("Sub", ["note", "earlier"], ["rise"]),
        helper.make_node("Mul", ["rise", "onset_gain"], ["rise_scaled"]),
        helper.make_node("Sub", ["rise_scaled", "onset_bias"], ["onset_logit"]),
        helper.make_node("Sigmoid", ["onset_logit"], ["onset"]),
    ]
    f32 = np.float32
    inits = [
        c("centres", centres),
        c("range", np.array(RANGE, f32)),
        c("floor", np.array(FLOOR, f32)),
        c("slope", np.array(SLOPE, f32)),
        c("weights", key_weights()),
        c("first", np.array([0], np.int64)),
        # In the padded grid, bin 3k + 1 lies 57 bins below key k's centre.
        c("pad_below", np.array([0, 0, 57, 0, 0, 0, 0, 0], np.int64)),
        c("below_bins", np.stack([centres + 57 - 36, centres]).T.reshape(-1)),
        c("shape_fk2", np.array([1, FRAMES, KEYS, 2], np.int64)),
        c("last_axis", np.array([3], np.int64)),
        c("centre", np.array(CENTRE, f32)),
        c("gain", np.array(GAIN, f32)),
        c("sub_gain", np.array(SUBHARMONIC, f32)),
        c("sub_range", np.array(SUB_RANGE, f32)),
        c("pad_lag", np.array([0, ONSET_LAG, 0, 0, 0, 0], np.int64)),
        c("zero", np.array([0], np.int64)),
        c("frames", np.array([FRAMES], np.int64)),
        c("one_axis", np.array([1], np.int64)),
        c("onset_gain", np.array(ONSET_GAIN, f32)),
        c("onset_bias", np.array(ONSET_BIAS, f32)),
    ]
    onnxkit.save(path, nodes, [onnxkit.value("features", [1, FRAMES, BINS, HARMONICS])],
                 [onnxkit.value("note", [1, FRAMES, KEYS]),
                  onnxkit.value("onset", [1, FRAMES, KEYS])], inits, name="notes_head")


def generate(out_dir):
    out = pathlib.Path(out_dir) / "notes"
    out.mkdir(parents=True, exist_ok=True)
    frontend(out / "frontend.onnx")
    notes(out / "notes.onnx")
    (out / "operating.json").write_text(json.dumps(OPERATING, indent=2) + "\n")


if __name__ == "__main__":
    import sys
    generate(sys.argv[1])
