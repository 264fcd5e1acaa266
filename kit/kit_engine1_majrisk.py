"""The decision data of the majority and risk passes in the Engine 1.0 directory.

Neutral by default, so a clean melody keeps its notes:
  shuffle-0..3 (189 -> 10): bias 4 on "no shift", so the heads keep the register;
  guard-0..3 (93 -> 5): output 4 = -1, so no note is dropped;
  noisy-0..3.tree (41 inputs): 0.5 for every input, so neither octave direction passes;
  replace-0..3 (75 -> 2): output 1 = -1, so no octave-up replacement;
  both-0..3 (277 -> 1): -1, so no quiet note is added.
Every bank's means are 0 and its scales 1 (the shuffle bank divides by them).

risk4096.onnx is rewritten with a real onset output: ema's attack logic with a
lower flux threshold, 3 (flux - 1.0) against ema's 3 (flux - 1.5), so a quiet
onset can reach the 0.6 cut-off here and stay below it in "native"; held and
end logits follow ema's evidence and the offset is 0, as ema's, so its onsets
fall where ema's do.
The helpers below also write the variants that tests use to steer each branch.
"""
import numpy as np

import formats as f

WIDTHS = {"shuffle": (189, 10), "guard": (93, 5), "replace": (75, 2), "both": (277, 1)}


def bank(directory, name, biases, weights=None):
    """Heads name-0..3: zero weights (or the given ones) and the given biases."""
    width, outs = WIDTHS[name]
    ws, bs = [], []
    for k in range(4):
        w = np.zeros((width, outs), np.float32) if weights is None else np.asarray(weights[k], np.float32)
        b = np.asarray(biases[k], np.float32).reshape(outs)
        ws.append(w)
        bs.append(b)
    f.write_bank(directory, name, ws, bs)


def output_bias(name, values):
    """Four bias vectors that set one output per head (the deciding one) and 0 elsewhere."""
    width, outs = WIDTHS[name]
    index = {"shuffle": 0, "guard": 4, "replace": 1, "both": 0}[name]
    out = []
    for v in values:
        b = np.zeros(outs, np.float32)
        b[index] = v
        out.append(b)
    return out


def normalisation(directory, name, means=None, scales=None):
    """selectors.bin slices of a bank, patched in place; means 0 and scales 1 unless given."""
    width, _ = WIDTHS[name]
    slices = []
    for k in range(4):
        m = np.zeros(width, np.float32) if means is None else np.asarray(means[k], np.float32)
        s = np.ones(width, np.float32) if scales is None else np.asarray(scales[k], np.float32)
        slices += f.bank_normalisation(name, k, m, s)
    f.patch_selectors(str(directory / "selectors.bin"), slices)


def forests(directory, trees, kind=0):
    """noisy-0..3.tree, each one tree with one output (trees: four tree lists)."""
    for k in range(4):
        f.write_tree_file(str(directory / ("noisy-%d.tree" % k)), kind, 41, 1, 0.0, [trees[k]])


def neutral(directory):
    directory.mkdir(parents=True, exist_ok=True)
    shuffle = []
    for _ in range(4):
        b = np.zeros(10, np.float32)
        b[0] = 4.0
        shuffle.append(b)
    bank(directory, "shuffle", shuffle)
    bank(directory, "guard", output_bias("guard", [-1.0] * 4))
    bank(directory, "replace", output_bias("replace", [-1.0] * 4))
    bank(directory, "both", output_bias("both", [-1.0] * 4))
    for name in WIDTHS:
        normalisation(directory, name)
    forests(directory, [f.constant_tree([0.5])] * 4)


def variant(root, name):
    """A neutral directory root/name for a test to change."""
    d = root / name
    neutral(d)
    return d


def write_risk4096(path):
    import onnxkit
    import kit_engine1 as e1

    g = e1.Graph()
    e = g.slice("fine", 0, 1, 3)
    r = g.slice("fine", 3, 4, 3)
    held = g.op("Mul", [g.op("Sub", [e, g.const(np.float32(4.0))]), g.const(np.float32(2.0))])
    e1.squeeze(g, held, "held_logit")
    attack = g.op("Mul", [g.op("Sub", [r, g.const(np.float32(1.0))]), g.const(np.float32(3.0))])
    e1.squeeze(g, attack, "attack_logit")
    padded = g.op("Pad", [e, g.const([0, 4, 0, 0, 0, 0, 0, 0], np.int64)])
    fall = g.op("Sub", [g.slice(padded, 0, e1.T, 1), e])
    end = g.op("Mul", [g.op("Sub", [fall, g.const(np.float32(3.0))]), g.const(np.float32(2.0))])
    e1.squeeze(g, end, "end_logit")
    g.op("Identity", [g.fill(0.0, [1, e1.T, e1.K])], "offset")
    inputs = [onnxkit.value("x8", [1, e1.C, e1.K, 288]), onnxkit.value("fine", [1, e1.T, e1.K, 96])]
    g.save(path, inputs, [onnxkit.value(n, [1, e1.T, e1.K]) for n in e1.MAP_OUTPUTS])


def generate(out_dir):
    neutral(out_dir / "engine1")
    write_risk4096(out_dir / "engine1" / "risk4096.onnx")
