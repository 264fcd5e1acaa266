"""Model directories for the lead benchmark.

"linear": the active test heads (masked-phrase by feature 61, cadence-local
by features 62/63), a 300-tree "add.tree" of depth 6 and the margin
"tied.tree". "mlp": the same decisions from heads as large as trained ones
(310-256-256-1 and 384-512-512-256-1), whose hidden branch is weighted 0, so
session creation costs what a real head's does.
"""
import pathlib
import random
import sys

import numpy as np
from onnx import helper

import formats as f
import kit_engine1_lead as lead
import onnxkit


def mlp_head(path, width, hidden, linear_weights, bias):
    rng = np.random.default_rng(width)
    nodes, inits = [], []
    inits += [onnxkit.tensor("W", linear_weights.astype(np.float32)),
              onnxkit.tensor("b", np.array([bias], dtype=np.float32))]
    nodes += [helper.make_node("MatMul", ["x", "W"], ["lin"]),
              helper.make_node("Add", ["lin", "b"], ["base"])]
    prev, size = "x", width
    for k, h in enumerate(hidden):
        w = (rng.standard_normal((size, h)) / np.sqrt(size)).astype(np.float32)
        inits += [onnxkit.tensor("H%d" % k, w), onnxkit.tensor("c%d" % k, np.zeros(h, dtype=np.float32))]
        nodes += [helper.make_node("MatMul", [prev, "H%d" % k], ["m%d" % k]),
                  helper.make_node("Add", ["m%d" % k, "c%d" % k], ["a%d" % k]),
                  helper.make_node("Relu", ["a%d" % k], ["r%d" % k])]
        prev, size = "r%d" % k, h
    inits += [onnxkit.tensor("O", np.zeros((size, 1), dtype=np.float32))]
    nodes += [helper.make_node("MatMul", [prev, "O"], ["deep"]),
              helper.make_node("Add", ["base", "deep"], ["y"])]
    onnxkit.save(path, nodes, [onnxkit.value("x", ["rows", width])], [onnxkit.value("y", ["rows", 1])], inits,
                 name="head")


def add_forest(path):
    rnd = random.Random(46)
    trees = []
    for _ in range(300):
        nodes = []
        internal = 2 ** 6 - 1
        for d in range(2 ** 7 - 1):
            if d >= internal:
                nodes.append(f.leaf([rnd.uniform(-0.05, 0.05)]))
            else:
                feature = 22 if d == 0 else rnd.randrange(46)
                nodes.append(f.node(feature, 2 * d + 1, 2 * d + 2, rnd.randrange(2), rnd.uniform(0, 0.6), [0.0]))
        trees.append(nodes)
    trees.append(f.stump(22, 0.5, [0.0], [5.0]))
    f.write_tree_file(path, 1, 46, 1, 0.0, trees)


def main():
    root = pathlib.Path(sys.argv[1])
    linear = root / "linear"
    linear.mkdir(parents=True, exist_ok=True)
    lead.write_masked_phrase(linear / "masked-phrase.onnx", bias=20.0, weight=-40.0)
    lead.write_cadence_local(linear / "cadence-local.onnx", weight=10.0)
    add_forest(linear / "add.tree")
    lead.write_tied_tree(linear / "tied.tree", [(2.0, -1.0, 0.27), (4.0, 0.0, 0.03)])

    mlp = root / "mlp"
    mlp.mkdir(parents=True, exist_ok=True)
    w = np.zeros((310, 1), dtype=np.float32)
    w[61, 0] = -40.0
    mlp_head(mlp / "masked-phrase.onnx", 310, [256, 256], w, 20.0)
    w = np.zeros((384, 1), dtype=np.float32)
    w[62, 0], w[63, 0] = -10.0, 10.0
    mlp_head(mlp / "cadence-local.onnx", 384, [512, 512, 256], w, 0.0)
    for name in ("add.tree", "tied.tree"):
        (mlp / name).write_bytes((linear / name).read_bytes())


if __name__ == "__main__":
    main()
