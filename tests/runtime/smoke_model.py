"""A tiny model, y = 2 x + 1 over [1, 4], for the runtime smoke test."""
import pathlib
import sys

import numpy as np
from onnx import helper

import onnxkit

out = pathlib.Path(sys.argv[1])
onnxkit.save(out / "affine.onnx",
             [helper.make_node("Mul", ["x", "two"], ["t"]),
              helper.make_node("Add", ["t", "one"], ["y"])],
             [onnxkit.value("x", [1, 4])], [onnxkit.value("y", [1, 4])],
             [onnxkit.tensor("two", np.float32(2.0)), onnxkit.tensor("one", np.float32(1.0))])
