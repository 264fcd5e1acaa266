"""The kit's Engine 1.0 decision data for the pulse clean-up and the octave votes.

Writes into <kit>/engine1, neutral so that a clean melody keeps its notes and
no shift is taken:
  frozen-pulse.tree, pulseall.tree, guard.tree   40 -> 1, constant 0: nothing
                    reaches the removal thresholds 0.45 / 0.35
  chords.tree       18 -> 1, constant 0: nothing deleted would come back
  rebal.tree        135 -> 1, constant 0: below the vote's 0.1
  literal-0..2.onnx 62 -> 5, zero weights, bias (3, 0, 0, 0, 0): shift 0 wins
  drift-0..2.onnx   74 -> 5, zero weights and bias: uniform, never -12
  selectors.bin     the four prototype models' means 0 and scales 1 (a zero
                    scale would make a zero feature NaN); every prototype
                    flagged in classes 1 and 2 with target 0, so a vote that
                    is reached rejects (class 1 needs a mean below -0.7)
The writers take the values, so test fixtures write variants that vote
another way with the same code.
"""
import numpy as np

import formats as f

PULSE_WIDTH = 40
RESTORE_WIDTH = 18
REBALANCE_WIDTH = 135
LITERAL_WIDTH = 62
DRIFT_WIDTH = 74
SHIFTS = 5
PROTOTYPES = 1457
PULSE_FORESTS = ("frozen-pulse", "pulseall", "guard")


def write_forest(directory, name, width, trees=None, value=0.0, base=0.0):
    """name.tree: kind 0, one output; the trees given, or one constant leaf."""
    f.write_tree_file(directory / (name + ".tree"), 0, width, 1, base,
                      trees or [f.constant_tree([value])])


def write_heads(directory, stem, width, biases=None, weights=None):
    """stem-0..2: y = x . W + b with 5 outputs; biases / weights per head (default zero)."""
    for h in range(3):
        w = np.zeros((width, SHIFTS), np.float32) if weights is None else np.asarray(weights[h], np.float32)
        b = np.zeros(SHIFTS, np.float32) if biases is None else np.asarray(biases[h], np.float32)
        f.write_head(directory / ("%s-%d.onnx" % (stem, h)), w, b)


def prototype_tables(means=None, scales=None, rows=None, projections=None, projected=None,
                     flags=None, targets=None):
    """selectors.bin slices of the prototype vote. Per model m (0..3) an entry of
    means / scales / rows / projections / projected overrides the default
    (means 0, scales 1, the rest 0); flags (uint8, 1457 x 3) default to 1 in
    classes 1 and 2, targets (1457 x 3) to 0."""
    slices = []
    for m in range(4):
        width = 256 if m == 3 else 1152
        (mean_at, _), (scale_at, _), (rows_at, _), (proj_at, _), (projected_at, _) = f.prototype_slices(m)

        def pick(table, default):
            return default if table is None or table[m] is None else np.asarray(table[m], np.float64)

        slices.append((mean_at, pick(means, np.zeros(width)), "float64"))
        slices.append((scale_at, pick(scales, np.ones(width)), "float64"))
        for at, table, shape in ((rows_at, rows, (PROTOTYPES, width)), (proj_at, projections, (width, 48)),
                                 (projected_at, projected, (PROTOTYPES, 48))):
            if table is not None and table[m] is not None:
                slices.append((at, np.asarray(table[m], np.float64).reshape(shape), "float64"))
    if flags is None:
        flags = np.zeros((PROTOTYPES, 3), np.uint8)
        flags[:, 1:] = 1
    if targets is None:
        targets = np.zeros((PROTOTYPES, 3))
    slices.append((f.PROTOTYPE_FLAGS[0], np.asarray(flags, np.uint8).reshape(-1), "uint8"))
    slices.append((f.PROTOTYPE_TARGETS[0], np.asarray(targets, np.float64).reshape(-1), "float64"))
    return slices


def write_prototypes(directory, **tables):
    f.patch_selectors(directory / "selectors.bin", prototype_tables(**tables))


def write_neutral(directory):
    directory.mkdir(parents=True, exist_ok=True)
    for name in PULSE_FORESTS:
        write_forest(directory, name, PULSE_WIDTH)
    write_forest(directory, "chords", RESTORE_WIDTH)
    write_forest(directory, "rebal", REBALANCE_WIDTH)
    write_heads(directory, "literal", LITERAL_WIDTH, biases=[[3.0, 0, 0, 0, 0]] * 3)
    write_heads(directory, "drift", DRIFT_WIDTH)
    write_prototypes(directory)


def generate(out_dir):
    write_neutral(out_dir / "engine1")
