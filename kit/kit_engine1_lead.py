"""The lead pass's models in the kit's Engine 1.0 directory, neutral so that
the demo keeps its notes: both heads give logit 0 (p = 0.5: no removal,
addition, tie, split or add), "add.tree" gives 0 (no octave copy is above 4)
and "tied.tree" gives -1 (no whole-list shift).

The writers of active variants live here too, for test fixtures; each steers
one branch by one named feature:
  masked-phrase  y = bias - 40 x[61]  (x[61] = 0.2 per other pitch of the cluster)
  cadence-local  y = 10 (x[63] - x[62])  (pitches below minus pitches above)
  add.tree       5.0 when x[22] (the octave-up attack peak) > 0.5, else 0
  tied.tree      stumps on x[69] (mean of the shift's first evidence value)
"""
import pathlib

import numpy as np

import formats as f

MASKED_WIDTH = 310
CADENCE_WIDTH = 384
ADD_WIDTH = 46
TIED_WIDTH = 251


def write_masked_phrase(path, bias=0.0, weight=0.0):
    w = np.zeros((MASKED_WIDTH, 1), dtype=np.float32)
    w[61, 0] = weight
    f.write_head(path, w, np.array([bias], dtype=np.float32))


def write_cadence_local(path, weight=0.0):
    w = np.zeros((CADENCE_WIDTH, 1), dtype=np.float32)
    w[62, 0] = -weight
    w[63, 0] = weight
    f.write_head(path, w, np.array([0.0], dtype=np.float32))


def write_add_tree(path, active=False, high=5.0):
    trees = [f.stump(22, 0.5, [0.0], [high])] if active else [f.constant_tree([0.0])]
    f.write_tree_file(path, 1, ADD_WIDTH, 1, 0.0, trees)


def write_tied_tree(path, stumps=None):
    """stumps: (threshold, left, right) on x[69], summed; None: constant -1."""
    if stumps is None:
        trees = [f.constant_tree([-1.0])]
    else:
        trees = [f.stump(69, t, [left], [right]) for t, left, right in stumps]
    f.write_tree_file(path, 1, TIED_WIDTH, 1, 0.0, trees)


def write_neutral(directory):
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    write_masked_phrase(d / "masked-phrase.onnx")
    write_cadence_local(d / "cadence-local.onnx")
    write_add_tree(d / "add.tree")
    write_tied_tree(d / "tied.tree")


def generate(out_dir):
    write_neutral(pathlib.Path(out_dir) / "engine1")
