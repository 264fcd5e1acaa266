"""Variants of the kit's Engine 1.0 directory for the observer's tests."""
import pathlib
import shutil
import sys

import numpy as np
from onnx import TensorProto

import kit_engine1 as k
import onnxkit

T, K, C = k.T, k.K, k.C
out = pathlib.Path(sys.argv[1])
base = out / "base"
k.write_directory(base)


def variant(name, drop=()):
    d = out / name
    if d.exists():
        shutil.rmtree(d)
    shutil.copytree(base, d)
    for model in drop:
        (d / f"{model}.onnx").unlink()
    return d


EMA_INPUTS = [onnxkit.value("x8", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96]),
              onnxkit.value("gain", [1080])]
FOUR = [onnxkit.value(n, [1, T, K]) for n in k.MAP_OUTPUTS]
SEVEN = FOUR + [onnxkit.value("hidden", [1, T, K, 96]), onnxkit.value("block10", [1, C, K, 288]),
                onnxkit.value("guide", [128])]


def fine_channel(g, c):
    return k.squeeze(g, g.slice("fine", c, c + 1, 3), None)


def ema(path, attack=None, held=None, offset=None):
    """An ema model whose map outputs are fine channels (int), constants (float) or fixed arrays."""
    g = k.Graph()

    def source(spec, out_name):
        if isinstance(spec, np.ndarray):
            node = g.const(spec.reshape([1, T, K]))
        elif isinstance(spec, int):
            node = fine_channel(g, spec)
        else:
            node = g.fill(np.float32(spec), [1, T, K])
        g.op("Identity", [node], out_name)

    source(0.0 if attack is None else attack, "attack_logit")
    source(-6.0 if held is None else held, "held_logit")
    source(-6.0, "end_logit")
    source(0.0 if offset is None else offset, "offset")
    g.op("Identity", ["fine"], "hidden")
    g.op("Identity", ["x8"], "block10")
    g.op("Identity", [g.fill(0.0, [128])], "guide")
    g.save(path, EMA_INPUTS, SEVEN)


def passthrough_start(path):
    """fine[j, k, c] = feature channel c at key k's middle bin, c < 27."""
    g = k.Graph()
    middle = g.const(np.arange(1, 264, 3), np.int64)
    picked = g.op("Gather", ["spec", middle], axis=3)          # [1, 27, 690, 88]
    fine27 = g.op("Transpose", [picked], perm=[0, 2, 3, 1])    # [1, 690, 88, 27]
    g.op("Concat", [fine27, g.fill(0.0, [1, T, K, 69])], "fine", axis=3)
    g.op("Identity", [g.fill(0.0, [1, C, K, 288])], "x4")
    g.op("Identity", [g.fill(0.0, [1, C, K, 288])], "block2")
    g.save(path, [onnxkit.value("spec", [1, 27, T, 264])],
           [onnxkit.value("x4", [1, C, K, 288]), onnxkit.value("fine", [1, T, K, 96]),
            onnxkit.value("block2", [1, C, K, 288])])


# Offset map = frame index within the tile: shows the cross-fade.
ema(variant("traced") / "ema.onnx", attack=0, held=3, offset=1)
# One non-finite offset value.
d = variant("nonfinite")
g = k.Graph()
bad = np.zeros([1, T, K], np.float32)
bad[0, 50, 40] = np.inf  # inside the 79 frames of the test's part
g.op("Identity", [g.const(bad)], "offset")
for n in ["attack_logit", "end_logit", "held_logit"]:
    g.op("Identity", [g.fill(0.0, [1, T, K])], n)
g.save(d / "raw.onnx", [onnxkit.value("spec", [1, 27, T, 264])], FOUR)
# Outputs of a wrong element count or type.
d = variant("wrongcount")
g = k.Graph()
for n in k.MAP_OUTPUTS:
    g.op("Identity", [g.fill(0.0, [1, T, K - 1])], n)
g.save(d / "wide.onnx", [onnxkit.value("spec", [1, 27, T, 264])],
       [onnxkit.value(n, [1, T, K - 1]) for n in k.MAP_OUTPUTS])
d = variant("wrongtype")
g = k.Graph()
for n in k.MAP_OUTPUTS:
    g.op("Cast", [g.fill(0.0, [1, T, K])], n, to=TensorProto.DOUBLE)
g.save(d / "wide.onnx", [onnxkit.value("spec", [1, 27, T, 264])],
       [onnxkit.value(n, [1, T, K], TensorProto.DOUBLE) for n in k.MAP_OUTPUTS])
# Strong sites whose offsets put the onset far away, or nowhere.
ema(variant("faroffset") / "ema.onnx", attack=3.0, offset=5.0)
ema(variant("infoffset") / "ema.onnx", attack=3.0, offset=float("inf"))
# A head missing: no deferral.
variant("nojoint", drop=["joint"])
# Feature channels made visible: offset = channel a, attack logit = channel b.
for a, b in [(2, 3), (10, 24), (18, 16), (0, 1)]:
    d = variant(f"channels_{a}_{b}")
    passthrough_start(d / "start.onnx")
    ema(d / "ema.onnx", attack=b, offset=a)
# Site rules at their edges (the test's part has 79 frames): a peak at frame 0,
# a plateau of two frames, 0.0199 against 0.0201, a peak at the last frame and
# a strong site whose onset lies one frame later (offset 1).
def logit(p):
    return float(np.log(p / (1.0 - p)))


pattern = np.full([T, K], -10.0, np.float32)
pattern[0, 0], pattern[1, 0] = 0.0, -1.0
pattern[10, 1] = pattern[11, 1] = 1.0
pattern[20, 2] = logit(0.0199)
pattern[30, 3] = logit(0.0201)
pattern[41, 40] = 3.0
pattern[77, 4], pattern[78, 4] = 0.0, 2.0
ema(variant("sitepattern") / "ema.onnx", attack=pattern, offset=1.0)
