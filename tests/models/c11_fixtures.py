"""Fixtures of the C11 model tests: probe models that expose the batch slot and
frame of every output cell, broken variants of c11.onnx, and the kit's demo
melody as 44 100 Hz mono float32 with its notes.

Usage: c11_fixtures.py OUTDIR.
"""
import os
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

import kit_c11
import onnxkit

FRAMES, KEYS, BINS = 690, 88, 264
NAMES = ("attack_logit", "held_logit", "end_logit", "offset")


def ints(name, values):
    return onnxkit.tensor(name, np.asarray(values, dtype=np.int64))


def floats(name, values):
    return onnxkit.tensor(name, np.asarray(values, dtype=np.float32))


def probe(path, batch="B", order=NAMES, keys=KEYS, input_shape=None, input_type=TensorProto.FLOAT,
          names=None, sequence=False, output_type=None):
    """offset = 1000 * slot + frame; held_logit = frame / 100 - 3.45;
    end_logit = slot - 1; attack_logit = the 512-point harmonic-1 channel at
    each key's centre bin (so a click shows where its frame landed)."""
    n = helper.make_node
    inits = [
        ints("c17", [17, 1]), ints("c18", [18, 264]), ints("ax13", [1, 3]), ints("st13", [1, 3]),
        ints("b0", [0, 0]), ints("b1", [1, keys]), ints("axis1", [1]),
        floats("zero", 0.0), floats("one", 1.0), floats("thousand", 1000.0), floats("hundredth", 0.01),
        floats("shift", 3.45),
        floats("frame", np.arange(FRAMES, dtype=np.float32).reshape(FRAMES, 1)),
        onnxkit.tensor("cumsum_axis", np.asarray(0, dtype=np.int64)),
    ]
    nodes = []
    source = "input"
    if sequence:
        nodes.append(n("SequenceAt", ["inputs", "first_item"], ["input"]))
        inits.append(onnxkit.tensor("first_item", np.asarray(0, dtype=np.int64)))
    if input_type != TensorProto.FLOAT:
        nodes.append(n("Cast", ["input"], ["input_float"], to=TensorProto.FLOAT))
        source = "input_float"
    nodes += [
        # [B, 1, 690, keys] taken from channel 0 only to learn the batch size
        n("Slice", [source, "b0", "b1", "ax13"], ["any"]),
        n("Mul", ["any", "zero"], ["zeros"]),
        n("Add", ["zeros", "one"], ["ones"]),
        n("CumSum", ["ones", "cumsum_axis"], ["count"]),
        n("Sub", ["count", "one"], ["slot4"]),
        n("Squeeze", ["slot4", "axis1"], ["slot"]),
        n("Mul", ["slot", "thousand"], ["slot1000"]),
        n("Add", ["slot1000", "frame"], ["offset_v"]),
        n("Mul", ["frame", "hundredth"], ["frame100"]),
        n("Sub", ["frame100", "shift"], ["held_row"]),
        n("Squeeze", ["zeros", "axis1"], ["zeros_s"]),
        n("Add", ["zeros_s", "held_row"], ["held_v"]),
        n("Sub", ["slot", "one"], ["end_v"]),
        n("Slice", [source, "c17", "c18", "ax13", "st13"], ["click4"]),
        n("Squeeze", ["click4", "axis1"], ["click_full"]),
        n("Slice", ["click_full", "k0", "kn", "axis2"], ["attack_v"]),
    ]
    inits += [ints("k0", [0]), ints("kn", [keys]), ints("axis2", [2])]
    values = {"attack_logit": "attack_v", "held_logit": "held_v", "end_logit": "end_v", "offset": "offset_v"}
    names = names or {}
    outputs = []
    for name in order:
        out = names.get(name, name)
        if output_type is not None and name == "held_logit":
            nodes.append(n("Cast", [values[name]], [out], to=output_type))
            outputs.append(onnxkit.value(out, [batch, FRAMES, keys], output_type))
            continue
        nodes.append(n("Identity", [values[name]], [out]))
        outputs.append(onnxkit.value(out, [batch, FRAMES, keys]))
    shape = input_shape or [batch, 27, FRAMES, BINS]
    if sequence:
        inputs = [helper.make_tensor_sequence_value_info("inputs", input_type, shape)]
    else:
        inputs = [onnxkit.value("input", shape, input_type)]
    onnxkit.save(path, nodes, inputs, outputs, inits, name="probe")


def counted(path, inputs, outputs, channels=27):
    """A model with the given numbers of inputs and outputs, shapes valid
    unless channels says otherwise."""
    n = helper.make_node
    nodes, outs = [], []
    inits = [ints("b0", [0, 0]), ints("b1", [1, KEYS]), ints("ax13", [1, 3]), ints("axis1", [1])]
    nodes.append(n("Slice", ["in0", "b0", "b1", "ax13"], ["part"]))
    nodes.append(n("Squeeze", ["part", "axis1"], ["map"]))
    names = list(NAMES) + ["extra"]
    for i in range(outputs):
        nodes.append(n("Identity", ["map"], [names[i]]))
        outs.append(onnxkit.value(names[i], ["B", FRAMES, KEYS]))
    ins = [onnxkit.value(f"in{i}", ["B", channels, FRAMES, BINS]) for i in range(inputs)]
    onnxkit.save(path, nodes, ins, outs, inits, name="counted")


def shaped(path, input_shape, names=NAMES):
    """Valid outputs whatever the input's shape: constants plus 0 x its sum."""
    n = helper.make_node
    inits = [floats("zero", 0.0), floats("maps", np.zeros((1, FRAMES, KEYS), np.float32))]
    nodes = [n("ReduceSum", ["input"], ["sum"], keepdims=0), n("Mul", ["sum", "zero"], ["nothing"]),
             n("Add", ["maps", "nothing"], ["map"])]
    nodes += [n("Identity", ["map"], [name]) for name in names]
    outs = [onnxkit.value(name, [1, FRAMES, KEYS]) for name in names]
    onnxkit.save(path, nodes, [onnxkit.value("input", input_shape)], outs, inits, name="shaped")


def model_dir(root, name):
    d = root / name
    d.mkdir(parents=True, exist_ok=True)
    return d / "c11.onnx"


def main():
    root = pathlib.Path(sys.argv[1])
    root.mkdir(parents=True, exist_ok=True)

    probe(model_dir(root, "probe"))
    probe(model_dir(root, "probe_fixed4"), batch=4)
    probe(model_dir(root, "reordered"), order=("attack_logit", "offset", "held_logit", "end_logit"))
    shaped(model_dir(root, "bad_bins"), ["B", 27, FRAMES, 263])
    shaped(model_dir(root, "bad_channels"), [1, 26, FRAMES, BINS])
    shaped(model_dir(root, "three_dims"), [27, FRAMES, BINS])
    shaped(model_dir(root, "five_dims"), [1, 1, 27, FRAMES, BINS])
    probe(model_dir(root, "bad_name"), names={"held_logit": "held"})
    probe(model_dir(root, "bad_shape"), keys=87)
    probe(model_dir(root, "double_input"), input_type=TensorProto.DOUBLE)
    probe(model_dir(root, "sequence_input"), sequence=True)
    probe(model_dir(root, "half_output"), output_type=TensorProto.FLOAT16)
    counted(model_dir(root, "two_inputs"), 2, 4)
    counted(model_dir(root, "three_outputs"), 1, 3)
    counted(model_dir(root, "five_outputs"), 1, 5)
    # Two faults each: the counts are checked first, then the input shape, then the names.
    counted(model_dir(root, "three_outputs_bad_channels"), 1, 3, channels=26)
    shaped(model_dir(root, "bad_bins_bad_name"), ["B", 27, FRAMES, 263],
           names=("attack_logit", "held", "end_logit", "offset"))
    model_dir(root, "garbage").write_bytes(b"this is not an onnx model\n")
    (root / "empty").mkdir(exist_ok=True)
    (root / "dir_named_model" / "c11.onnx").mkdir(parents=True, exist_ok=True)
    link = root / "link" / "c11.onnx"
    link.parent.mkdir(exist_ok=True)
    if link.is_symlink() or link.exists():
        link.unlink()
    os.symlink("../probe/c11.onnx", link)
    dangling = root / "dangling" / "c11.onnx"
    dangling.parent.mkdir(exist_ok=True)
    if dangling.is_symlink() or dangling.exists():
        dangling.unlink()
    os.symlink("../nowhere/c11.onnx", dangling)

    melody = kit_c11.melody(44100).astype("<f4")
    (root / "melody44k.f32").write_bytes(melody.tobytes())
    kit_c11.write_notes(root / "melody.csv")


if __name__ == "__main__":
    main()
