"""The kit's Engine 1.0 decision data for the first conversion phases.

Writes into <kit>/engine1, neutral so that a clean melody keeps its notes:
  frozen-cls.tree   252 -> 4, constant (1, 0, 0, 0): note-set class 0
  frozen-reg.tree   220 -> 5, constant (1, 0, 0, 0, 0): register estimate 0
  env-351..353.onnx 252 -> 20, zero weights and bias: the priors alone decide,
                    candidate 0 wins with about 0.31 < 0.75, so decode 0 is kept
  selectors.bin     the three heads' normalisation slices: means 0, scales 1
                    (a zero scale would make every zero feature NaN)
The writers take the values, so test fixtures write variants that vote
another way with the same code.
"""
import numpy as np

import formats as f

FEATURES = 252
REGISTER_FEATURES = 220
CLASSES = 4
REGISTER_OUTPUTS = 5
CANDIDATES = 20
HEADS = (351, 352, 353)


def write_class_forest(directory, trees=None, outputs=CLASSES):
    f.write_tree_file(directory / "frozen-cls.tree", 0, FEATURES, outputs, 0.0,
                      trees or [f.constant_tree([1.0] + [0.0] * (outputs - 1))])


def write_register_forest(directory, scores=(1.0, 0.0, 0.0, 0.0, 0.0), trees=None):
    """A constant forest giving the scores, or the trees given (kind 0, 220 inputs)."""
    outputs = len(scores) if trees is None else len(trees[0][0][5])
    f.write_tree_file(directory / "frozen-reg.tree", 0, REGISTER_FEATURES, outputs, 0.0,
                      trees or [f.constant_tree(list(scores))])


def write_candidate_heads(directory, biases=None, weights=None):
    """env-351..353: y = x . W + b; biases / weights per head (default zero)."""
    for h, name in enumerate(HEADS):
        w = np.zeros((FEATURES, CANDIDATES), np.float32) if weights is None else weights[h]
        b = np.zeros(CANDIDATES, np.float32) if biases is None else biases[h]
        f.write_head(directory / ("env-%d.onnx" % name), w, b)


def write_candidate_normalisation(directory, means=None, scales=None):
    """The heads' slices of selectors.bin, kept beside everyone else's."""
    slices = []
    for h in range(len(HEADS)):
        mean_at, scale_at, n = f.candidate_slices(h)
        m = np.zeros(n // 4, np.float32) if means is None else means[h]
        s = np.ones(n // 4, np.float32) if scales is None else scales[h]
        slices += [(mean_at, m), (scale_at, s)]
    f.patch_selectors(directory / "selectors.bin", slices)


def write_neutral(directory):
    directory.mkdir(parents=True, exist_ok=True)
    write_class_forest(directory)
    write_register_forest(directory)
    write_candidate_heads(directory)
    write_candidate_normalisation(directory)


def generate(out_dir):
    write_neutral(out_dir / "engine1")
