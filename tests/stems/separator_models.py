"""Stem-model variants for the separator tests: the model check's refusals,
accepted declarations, per-stem gains and a model gated by the right channel."""
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

import kit_stems
import onnxkit

out = pathlib.Path(sys.argv[1])
SPEC, MASKS = kit_stems.SPEC_SHAPE, kit_stems.MASK_SHAPE
unit = np.zeros((1, 4, 4, 1, 1), np.float32)
unit[0, 0, 0] = unit[0, 0, 2] = 1.0  # all of the song in the vocals


def save(name, nodes, inputs, outputs, inits=()):
    onnxkit.save(out / name, nodes, inputs, outputs, inits)


# Real gains per stem and channel: stem s, channel c gets gains[s][c] × channel c.
gains = np.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.25], [-1.0, 2.0]], np.float32)
constant = np.zeros((1, 4, 4, 1, 1), np.float32)
for s in range(4):
    constant[0, s, 0] = gains[s, 0]
    constant[0, s, 2] = gains[s, 1]
kit_stems.save_mask_model(out / "gains.onnx", constant)

# Vocals take every bin where the right channel's power exceeds 1, bass the rest.
gate_nodes = [
    helper.make_node("Slice", ["spec", "two_i", "four_i", "one_i"], ["right"]),
    helper.make_node("ReduceSumSquare", ["right"], ["power"], axes=[1], keepdims=1),
    helper.make_node("Greater", ["power", "one_f"], ["loud"]),
    helper.make_node("Cast", ["loud"], ["gate"], to=TensorProto.FLOAT),
    helper.make_node("Sub", ["one_f", "gate"], ["rest"]),
    helper.make_node("Mul", ["gate", "zero_f"], ["nil"]),
    helper.make_node("Concat", ["gate", "nil", "gate", "nil"], ["vocals"], axis=1),
    helper.make_node("Concat", ["rest", "nil", "rest", "nil"], ["bass"], axis=1),
    helper.make_node("Concat", ["nil", "nil", "nil", "nil"], ["none"], axis=1),
    helper.make_node("Concat", ["vocals", "bass", "none", "none"], ["stacked"], axis=1),
    helper.make_node("Reshape", ["stacked", "mask_shape"], ["masks"]),
]
save("right_gate.onnx", gate_nodes, [onnxkit.value("spec", SPEC)], [onnxkit.value("masks", MASKS)],
     [onnxkit.tensor("one_i", np.array([1], np.int64)), onnxkit.tensor("two_i", np.array([2], np.int64)),
      onnxkit.tensor("four_i", np.array([4], np.int64)), onnxkit.tensor("one_f", np.float32(1.0)),
      onnxkit.tensor("zero_f", np.float32(0.0)),
      onnxkit.tensor("mask_shape", np.array(MASKS, np.int64))])

# Accepted: a dynamic batch dimension; "masks" found behind another output.
kit_stems.save_mask_model(out / "dynamic.onnx", unit, spec_shape=["batch", 4, 2048, 348], spec="x")
nodes, inits = kit_stems.expand_nodes(unit)
save("logits_masks.onnx", nodes + [helper.make_node("ReduceSum", ["spec"], ["logits"], keepdims=0)],
     [onnxkit.value("spec", SPEC)], [onnxkit.value("logits", []), onnxkit.value("masks", MASKS)], inits)

# Refused.
nodes, inits = kit_stems.expand_nodes(unit)
save("two_inputs.onnx", nodes + [helper.make_node("Identity", ["extra"], ["echo"])],
     [onnxkit.value("spec", SPEC), onnxkit.value("extra", [1])],
     [onnxkit.value("masks", MASKS), onnxkit.value("echo", [1])], inits)
kit_stems.save_mask_model(out / "out_frames.onnx", unit, out="out", out_shape=[1, 4, 4, 2048, 347],
                          frames=347)
kit_stems.save_mask_model(out / "input_bins.onnx", unit, spec="x", spec_shape=[1, 4, 2048, 349])
kit_stems.save_mask_model(out / "input_dynamic_bins.onnx", unit, spec="x", spec_shape=["batch", 4, 2048, 349])
kit_stems.save_mask_model(out / "input_rank.onnx", unit, spec="x", spec_shape=[4, 2048, 348])
nodes, inits = kit_stems.expand_nodes(unit, out="full_masks")
save("output_rank.onnx", nodes + [helper.make_node("Reshape", ["full_masks", "rank4"], ["masks"])],
     [onnxkit.value("spec", SPEC)], [onnxkit.value("masks", [4, 4, 2048, 348])],
     inits + [onnxkit.tensor("rank4", np.array([4, 4, 2048, 348], np.int64))])

nodes, inits = kit_stems.expand_nodes(unit)
save("input_double.onnx", [helper.make_node("Cast", ["x"], ["spec"], to=TensorProto.FLOAT)] + nodes,
     [onnxkit.value("x", SPEC, TensorProto.DOUBLE)], [onnxkit.value("masks", MASKS)], inits)
nodes, inits = kit_stems.expand_nodes(unit, out="float_masks")
save("output_double.onnx", nodes + [helper.make_node("Cast", ["float_masks"], ["masks"], to=TensorProto.DOUBLE)],
     [onnxkit.value("spec", SPEC)], [onnxkit.value("masks", MASKS, TensorProto.DOUBLE)], inits)

nodes, inits = kit_stems.expand_nodes(unit, out="tensor_masks")
save("output_sequence.onnx", nodes + [helper.make_node("SequenceConstruct", ["tensor_masks"], ["masks"])],
     [onnxkit.value("spec", SPEC)],
     [helper.make_tensor_sequence_value_info("masks", TensorProto.FLOAT, MASKS)], inits)
nodes, inits = kit_stems.expand_nodes(unit)
save("input_sequence.onnx", [helper.make_node("SequenceAt", ["x", "zero_at"], ["spec"])] + nodes,
     [helper.make_tensor_sequence_value_info("x", TensorProto.FLOAT, SPEC)], [onnxkit.value("masks", MASKS)],
     inits + [onnxkit.tensor("zero_at", np.int64(0))])

# Passes the check but fails when run: the masks come out one frame short,
# by a count that depends on the data, so that loading cannot foresee it.
short = [helper.make_node("Mul", ["spec", "zero_f"], ["nothing"]),
         helper.make_node("ReduceSum", ["nothing"], ["total"], keepdims=0),
         helper.make_node("Cast", ["total"], ["total_i"], to=TensorProto.INT64),
         helper.make_node("Add", ["total_i", "frames_347"], ["frames_i"]),
         helper.make_node("Unsqueeze", ["frames_i", "zero_axis"], ["frames_v"]),
         helper.make_node("Concat", ["lead_dims", "frames_v"], ["short_shape"], axis=0),
         helper.make_node("Expand", ["unit_gains", "short_shape"], ["masks"])]
save("run_fails.onnx", short, [onnxkit.value("spec", SPEC)], [onnxkit.value("masks", MASKS)],
     [onnxkit.tensor("zero_f", np.float32(0.0)), onnxkit.tensor("frames_347", np.int64(347)),
      onnxkit.tensor("zero_axis", np.array([0], np.int64)),
      onnxkit.tensor("lead_dims", np.array([1, 4, 4, 2048], np.int64)), onnxkit.tensor("unit_gains", unit)])

(out / "garbage.onnx").write_bytes(b"this is not a model\n")
(out / "directory.onnx").mkdir(exist_ok=True)
