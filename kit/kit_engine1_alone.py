"""The interval models of Engine 1.0's octave-down pass and their "interval.norm".

Both models are a "count gate": of each pair's three rows (hypotheses -12, 0,
+12) only the -12 row gets a logit, gamma * x[0], where x[0] is the owner
pitch's note count after normalisation; the other two rows give 0. So the
pass lowers a pitch exactly when its count, normalised, reaches
ln(4.25) / gamma. The kit's "interval.norm" puts the count's mean at 1000, so
no part moves anything; a test opens the gate at count T by writing a norm
with mean T - 0.5 (gate_norm) and leaving the models as they are.

Variants for tests (write_gate variant=...):
  "zeros"   every logit 0 (softmax 1/3 each)
  "shape"   one value too many
  "nan"     the logits multiplied by NaN
  "inf"     +inf added to every -12 logit
  "half"    y cast to float16
  "badname" the input is called "z"
"""
import struct

import numpy as np
from onnx import TensorProto, helper

import onnxkit

COLUMNS = 44
GAMMA = 4.0
CLOSED_MEAN = 1000.0


def norm_bytes(means, scales):
    means = np.asarray(means, dtype="<f4").reshape(COLUMNS)
    scales = np.asarray(scales, dtype="<f4").reshape(COLUMNS)
    return means.tobytes() + scales.tobytes()


def gate_norm(threshold):
    """Means and scales that let counts >= threshold through the gate."""
    means = np.zeros(COLUMNS, dtype=np.float32)
    means[0] = means[22] = threshold - 0.5
    return means, np.ones(COLUMNS, dtype=np.float32)


def write_norm(path, means, scales, extra=b""):
    with open(path, "wb") as f:
        f.write(norm_bytes(means, scales) + extra)


def write_gate(path, gamma=GAMMA, variant=None):
    inits, nodes = [], []

    def const(name, array, dtype=np.float32):
        inits.append(onnxkit.tensor(name, np.asarray(array, dtype=dtype)))
        return name

    x = "z" if variant == "badname" else "x"
    weights = [0.0, 0.0, 0.0] if variant == "zeros" else [gamma, 0.0, 0.0]
    nodes.append(helper.make_node("Reshape", [x, const("rows3", [-1, 3, COLUMNS], np.int64)], ["r"]))
    nodes.append(helper.make_node("Slice", ["r", const("s0", [0], np.int64), const("s1", [1], np.int64),
                                            const("s2", [2], np.int64)], ["c"]))
    nodes.append(helper.make_node("Mul", ["c", const("w", np.array(weights).reshape(1, 3, 1))], ["l"]))
    last = "l"
    if variant == "nan":
        nodes.append(helper.make_node("Mul", [last, const("nan", np.float32(np.nan))], ["ln"]))
        last = "ln"
    if variant == "inf":
        nodes.append(helper.make_node("Add", [last, const("inf", np.array([np.inf, 0, 0]).reshape(1, 3, 1))], ["li"]))
        last = "li"
    flat = "y"
    if variant in ("shape", "half"):
        flat = "flat"
    nodes.append(helper.make_node("Reshape", [last, const("all", [-1], np.int64)], [flat]))
    elem = TensorProto.FLOAT
    if variant == "shape":
        nodes.append(helper.make_node("Concat", [flat, const("one", [1.0])], ["y"], axis=0))
    if variant == "half":
        nodes.append(helper.make_node("Cast", [flat], ["y"], to=TensorProto.FLOAT16))
        elem = TensorProto.FLOAT16
    onnxkit.save(path, nodes, [onnxkit.value(x, ["rows", COLUMNS])], [onnxkit.value("y", ["n"], elem)],
                 inits, name="interval")


def write_interval_directory(out, means, scales, variants=(None, None)):
    out.mkdir(parents=True, exist_ok=True)
    write_norm(out / "interval.norm", means, scales)
    for k, variant in enumerate(variants):
        write_gate(out / ("interval-full-%d.onnx" % k), variant=variant)


def generate(out_dir):
    means = np.zeros(COLUMNS, dtype=np.float32)
    means[0] = means[22] = CLOSED_MEAN
    write_interval_directory(out_dir / "engine1", means, np.ones(COLUMNS, dtype=np.float32))
