"""The kit's Engine 1.0 model directory: the thirteen acoustic models.

Weights are chosen by hand. Pitch evidence comes from the C11 features at
each key's middle bin: E = h1 + h2 - 2 h0.5 of the 4096-point filterbank is
high only at a tone's own key (the key an octave below sees no harmonic 1,
the key an octave above sees the fundamental at harmonic 0.5 and is pushed
down), and 0 in silence. Onsets are the positive flux of harmonic 1 of the
1024- and 512-point filterbanks at the key (sharp in time: one or two
frames at the onset, 0 in steady tones and silence). The flux reaches
every key at once, so ema keeps an onset only at a key whose E, looked at
over the next eight frames, is the strongest of its frame: one onset per
played tone.

Traceable values, for tests:
  fine[j, k, :]   = E, j (frame in tile), k (key), onset flux O, 0 ...
  x4/x8 rows      = c (coarse frame), k, coarse E, marker, 0 ...
  block2/6/10     = the same rows with marker 2, 6, 10 in value 3
  hidden[j, k, :] = fine with marker 7 in value 4
  guide           = mean E of the tile, mean coarse frame of x8, 0 ...
The gain input scales ema's held logit by gain[288] * gain[720]^2, so the
"lower" and "upper" variants differ visibly from "ema" and from each other.
raw, wide and the eight heads give constant attack and end logits and an
offset equal to their own number, so their maps can be told apart.
"""
import numpy as np
from onnx import helper

import onnxkit

T, K, C = 690, 88, 173
HEADS = ["focus", "joint", "rl", "supervised", "risk2048", "risk3072", "risk4096", "transfer"]
# (attack/end logit, offset) of each constant-output model
CONSTANTS = {"raw": (-1.0, 1.0), "wide": (-1.5, 2.0)}
CONSTANTS.update({h: (-2.0 - 0.5 * i, 3.0 + i) for i, h in enumerate(HEADS)})
MAP_OUTPUTS = ["attack_logit", "held_logit", "end_logit", "offset"]
# ema: frames of look-ahead for held and the onset gate, and the gate (on the
# kit's tones a played key's E leads every other key of its onset frame by
# more than 1.0; keys that the flux reaches at the same time lie 0.8 or more
# below the frame's strongest).
HELD_AHEAD = 8
GATE_MARGIN, GATE_FLOOR, GATE_SLOPE = 0.4, 1.5, 40.0


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, dtype=np.float32):
        n = self.name("c")
        self.inits.append(onnxkit.tensor(n, np.asarray(array, dtype=dtype)))
        return n

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def slice(self, x, start, end, axis):
        return self.op("Slice", [x, self.const([start], np.int64), self.const([end], np.int64),
                                 self.const([axis], np.int64)])

    def fill(self, value, shape):
        return self.op("Expand", [self.const(np.float32(value)), self.const(shape, np.int64)])

    def save(self, path, inputs, outputs):
        onnxkit.save(path, self.nodes, inputs, outputs, self.inits)


def evidence(g, spec):
    """E [1, 690, 88, 1] from the features [1, 27, 690, 264]."""
    middle = g.const(np.arange(1, 264, 3), np.int64)

    def channel(c):
        x = g.slice(spec, c, c + 1, 1)             # [1, 1, 690, 264]
        return g.op("Gather", [x, middle], axis=3)  # [1, 1, 690, 88]

    h0, h1, h2 = channel(0), channel(1), channel(2)
    e = g.op("Sub", [g.op("Add", [h1, h2]), g.op("Mul", [h0, g.const(np.float32(2.0))])])
    return g.op("Transpose", [e], perm=[0, 2, 3, 1])


def onset_flux(g, spec):
    """O [1, 690, 88, 1]: flux channels 25 + 26 at each key's middle bin."""
    middle = g.const(np.arange(1, 264, 3), np.int64)
    flux = g.op("Gather", [g.slice(spec, 25, 27, 1), middle], axis=3)  # [1, 2, 690, 88]
    flux = g.op("ReduceSum", [flux, g.const([1], np.int64)], keepdims=1)
    return g.op("Transpose", [flux], perm=[0, 2, 3, 1])


def index_plane(g, values, shape_one, full):
    return g.op("Expand", [g.const(np.asarray(values, np.float32).reshape(shape_one)), g.const(full, np.int64)])


def coarse_rows(g, e, marker):
    ec = g.op("AveragePool", [g.op("Transpose", [e], perm=[0, 3, 1, 2])], kernel_shape=[4, 1],
              strides=[4, 1], pads=[0, 0, 2, 0], count_include_pad=0)  # [1, 1, 173, 88]
    ec = g.op("Transpose", [ec], perm=[0, 2, 3, 1])                    # [1, 173, 88, 1]
    cs = index_plane(g, np.arange(C), [1, C, 1, 1], [1, C, K, 1])
    ks = index_plane(g, np.arange(K), [1, 1, K, 1], [1, C, K, 1])
    rows = [cs, ks, ec, g.fill(marker, [1, C, K, 1]), g.fill(0.0, [1, C, K, 284])]
    return rows


def with_marker(g, x, marker, at, total, shape3):
    parts = [g.slice(x, 0, at, 3), g.fill(marker, shape3 + [1]), g.slice(x, at + 1, total, 3)]
    return g.op("Concat", parts, axis=3)


def squeeze(g, x, out):
    return g.op("Reshape", [x, g.const([1, T, K], np.int64)], out)


def write_start(path, marker=None):
    """`marker`, when given, makes a [1, 690, 88, 1] plane from "spec" that
    goes into value 5 of "fine" (test variants)."""
    g = Graph()
    e = evidence(g, "spec")
    r = onset_flux(g, "spec")
    js = index_plane(g, np.arange(T), [1, T, 1, 1], [1, T, K, 1])
    ks = index_plane(g, np.arange(K), [1, 1, K, 1], [1, T, K, 1])
    rest = [g.fill(0.0, [1, T, K, 92])]
    if marker is not None:
        rest = [g.fill(0.0, [1, T, K, 1]), marker(g), g.fill(0.0, [1, T, K, 90])]
    g.op("Concat", [e, js, ks, r] + rest, "fine", axis=3)
    rows = coarse_rows(g, e, 4.0)
    x4 = g.op("Concat", rows, "x4", axis=3)
    rows[3] = g.fill(2.0, [1, C, K, 1])
    g.op("Concat", rows, "block2", axis=3)
    del x4
    g.save(path, [onnxkit.value("spec", [1, 27, T, 264])],
           [onnxkit.value("x4", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96]),
            onnxkit.value("block2", [1, C, K, 288])])


def gain_factor(g, gain, indices_a, indices_b):
    a = g.op("Gather", [gain, g.const(indices_a, np.int64)], axis=0)
    b = g.op("Gather", [gain, g.const(indices_b, np.int64)], axis=0)
    return g.op("Mul", [a, g.op("Mul", [b, b])])


def write_middle(path):
    g = Graph()
    r = np.arange(288) % 72
    factor = gain_factor(g, "gain", 288 + r, 720 + r)  # [288]
    x8 = g.op("Mul", ["x4", factor], "x8")
    with_marker_out = with_marker(g, x8, 6.0, 3, 288, [1, C, K])
    g.op("Identity", [with_marker_out], "block6")
    g.save(path, [onnxkit.value("x4", [1, C, K, 288]), onnxkit.value("gain", [1080])],
           [onnxkit.value("x8", [1, C, K, 288]), onnxkit.value("block6", [1, C, K, 288])])


def future_max(g, x, frames):
    """The maximum of x [1, 690, 88, 1] over each frame and the next `frames`."""
    planes = g.op("Transpose", [x], perm=[0, 3, 1, 2])  # [1, 1, 690, 88]
    pooled = g.op("MaxPool", [planes], kernel_shape=[frames + 1, 1], pads=[0, 0, frames, 0])
    return g.op("Transpose", [pooled], perm=[0, 2, 3, 1])


def onset_maps(g, factor=None, keys=None):
    """ema's four maps from "fine" (held scaled by `factor` when given);
    `keys`, when given, rearranges each logit map [1, 690, 88, 1] over the
    keys before it is output (test variants)."""
    def emit(x, name):
        squeeze(g, keys(g, x) if keys else x, name)

    e = g.slice("fine", 0, 1, 3)
    r = g.slice("fine", 3, 4, 3)
    # The 4096-point evidence needs about eight frames to rise after an
    # onset, so held and the onset gate look that far ahead.
    ahead = future_max(g, e, HELD_AHEAD)
    held = g.op("Mul", [g.op("Sub", [ahead, g.const(np.float32(4.0))]), g.const(np.float32(2.0))])
    if factor is not None:
        held = g.op("Mul", [held, factor])
    emit(held, "held_logit")
    # The onset flux is broadband; only a key whose own evidence is, within
    # GATE_MARGIN, the strongest of its frame keeps it, so each tone gives
    # one onset at any level (silence stays shut by GATE_FLOOR).
    flux = g.op("Mul", [g.op("Sub", [r, g.const(np.float32(1.5))]), g.const(np.float32(3.0))])
    strongest = g.op("ReduceMax", [ahead], axes=[2], keepdims=1)  # [1, 690, 1, 1]
    near = g.op("Sub", [ahead, g.op("Sub", [strongest, g.const(np.float32(GATE_MARGIN))])])
    above = g.op("Sub", [ahead, g.const(np.float32(GATE_FLOOR))])
    gate = g.op("Mul", [g.op("Min", [near, above]), g.const(np.float32(GATE_SLOPE))])
    emit(g.op("Min", [flux, gate]), "attack_logit")
    # A release is the fall of E over four frames.
    padded = g.op("Pad", [e, g.const([0, 4, 0, 0, 0, 0, 0, 0], np.int64)])
    fall = g.op("Sub", [g.slice(padded, 0, T, 1), e])
    end = g.op("Mul", [g.op("Sub", [fall, g.const(np.float32(3.0))]), g.const(np.float32(2.0))])
    emit(end, "end_logit")
    g.op("Identity", [g.fill(0.0, [1, T, K])], "offset")
    return e


def write_onset_head(path, keys=None):
    """A head ("x8", "fine") that hears ema's onsets, for test variants
    (`keys` as for onset_maps)."""
    g = Graph()
    onset_maps(g, keys=keys)
    g.save(path, [onnxkit.value("x8", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96])],
           [onnxkit.value(n, [1, T, K]) for n in MAP_OUTPUTS])


def write_ema(path, keys=None):
    g = Graph()
    factor = gain_factor(g, "gain", [288], [720])  # [1]
    e = onset_maps(g, factor, keys)
    g.op("Identity", [with_marker(g, "fine", 7.0, 4, 96, [1, T, K])], "hidden")
    g.op("Identity", [with_marker(g, "x8", 10.0, 3, 288, [1, C, K])], "block10")
    mean_e = g.op("ReduceMean", [e], keepdims=0)
    mean_c = g.op("ReduceMean", [g.slice("x8", 0, 1, 3)], keepdims=0)
    parts = [g.op("Reshape", [mean_e, g.const([1], np.int64)]), g.op("Reshape", [mean_c, g.const([1], np.int64)]),
             g.fill(0.0, [126])]
    g.op("Concat", parts, "guide", axis=0)
    outs = [onnxkit.value(n, [1, T, K]) for n in MAP_OUTPUTS]
    outs += [onnxkit.value("hidden", [1, T, K, 96]), onnxkit.value("block10", [1, C, K, 288]),
             onnxkit.value("guide", [128])]
    g.save(path, [onnxkit.value("x8", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96]),
                  onnxkit.value("gain", [1080])], outs)


def write_constant_model(path, name, inputs):
    """raw, wide and the heads: held logit from the evidence, the rest constant."""
    g = Graph()
    logit, offset = CONSTANTS[name]
    if inputs[0].name == "spec":
        e = evidence(g, "spec")
    else:
        e = g.slice("fine", 0, 1, 3)
    held = g.op("Mul", [g.op("Sub", [e, g.const(np.float32(4.0))]), g.const(np.float32(2.0))])
    squeeze(g, held, "held_logit")
    g.op("Identity", [g.fill(logit, [1, T, K])], "attack_logit")
    g.op("Identity", [g.fill(logit, [1, T, K])], "end_logit")
    g.op("Identity", [g.fill(offset, [1, T, K])], "offset")
    g.save(path, inputs, [onnxkit.value(n, [1, T, K]) for n in MAP_OUTPUTS])


def write_directory(out):
    out.mkdir(parents=True, exist_ok=True)
    write_start(out / "start.onnx")
    write_middle(out / "middle.onnx")
    write_ema(out / "ema.onnx")
    spec = [onnxkit.value("spec", [1, 27, T, 264])]
    pair = [onnxkit.value("x8", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96])]
    for name in ["raw", "wide"]:
        write_constant_model(out / f"{name}.onnx", name, spec)
    for name in HEADS:
        write_constant_model(out / f"{name}.onnx", name, pair)


def generate(out_dir):
    write_directory(out_dir / "engine1")
