"""Model directories that steer each branch of the majority pass.

Every directory starts from the kit's neutral banks and forests and changes
only what its name says. The test melody's pitch median is 64.
"""
import pathlib
import sys

import numpy as np

import formats as f
import kit_engine1_majrisk as kit


def shuffle_biases(rows):
    out = []
    for r in rows:
        b = np.zeros(10, np.float32)
        b[:len(r)] = r
        out.append(b)
    return out


def main():
    root = pathlib.Path(sys.argv[1])

    def variant(name):
        return kit.variant(root, name)

    variant("neutral")
    # Three heads sure of +12, the fourth votes 0: averaged p(+12) about 0.82.
    kit.bank(variant("shuffle-up"), "shuffle", shuffle_biases([[0, 6]] * 3 + [[1, 0.9]]))
    # Two heads sure of +12, two tied between 0 and +12 (they vote 0): p(+12) = 0.75.
    kit.bank(variant("shuffle-two"), "shuffle", shuffle_biases([[0, 20, -20, -20, -20]] * 2 + [[5, 5, -20, -20, -20]] * 2))
    kit.bank(variant("shuffle-down"), "shuffle", shuffle_biases([[0, 0, 6]] * 4))
    # Output 4 of 0.5, 0.5, 0.5, -0.9 (mean 0.15): drop; 0.3, 0.3, -0.1, -0.1 (mean 0.1): keep.
    kit.bank(variant("guard-drop"), "guard", kit.output_bias("guard", [0.5, 0.5, 0.5, -0.9]))
    kit.bank(variant("guard-keep"), "guard", kit.output_bias("guard", [0.3, 0.3, -0.1, -0.1]))
    d = variant("guard-drop-noisy-up")
    kit.bank(d, "guard", kit.output_bias("guard", [0.5, 0.5, 0.5, -0.9]))
    kit.forests(d, [f.constant_tree([0.95])] * 4)
    # Guard by pitch: 0.1 pitch - 7.6 on every head (pitch enters scaled by 0.01).
    d = variant("guard-high")
    w = np.zeros((93, 5), np.float32)
    w[25, 4] = 10.0
    kit.bank(d, "guard", kit.output_bias("guard", [-7.6] * 4), [w] * 4)
    scales = np.ones(93, np.float32)
    scales[25] = 0.01
    kit.normalisation(d, "guard", scales=[scales] * 4)

    kit.forests(variant("noisy-up"), [f.constant_tree([0.95])] * 4)
    kit.forests(variant("noisy-down"), [f.constant_tree([0.02])] * 4)
    # Median pitch (feature 3) above 60 gives 0.95, else 0.02: both directions pass.
    kit.forests(variant("noisy-both"), [f.stump(3, 60.0, [0.02], [0.95])] * 4)
    # Sure of +12 only while the median stays at or below the threshold.
    kit.forests(variant("noisy-median-64.5"), [f.stump(3, 64.5, [0.95], [0.5])] * 4)
    kit.forests(variant("noisy-median-65.5"), [f.stump(3, 65.5, [0.95], [0.5])] * 4)
    # Sure of +12 only for mean durations at or below 0.19 s.
    kit.forests(variant("noisy-duration"), [f.stump(11, 0.19, [0.95], [0.5])] * 4)
    # A logistic forest: sigmoid(4) = 0.982 for every input.
    kit.forests(variant("noisy-logistic"), [f.constant_tree([4.0])] * 4, kind=2)

    d = variant("noisy-width")
    for k in range(4):
        f.write_tree_file(str(d / ("noisy-%d.tree" % k)), 0, 40, 1, 0.0, [f.constant_tree([0.5])])
    d = variant("no-forests")
    for k in range(4):
        (d / ("noisy-%d.tree" % k)).unlink()


if __name__ == "__main__":
    main()
