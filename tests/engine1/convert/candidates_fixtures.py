"""Model directories for the octave-class, register and candidate tests.

Each directory holds the neutral kit data with one part replaced:
  neutral     the kit's own: class 0, estimate 0, heads with zero weights
  cls_stump   class 3 when feature 27 (notes per second) is above 6
  cls_tie     outputs (0, 0.7, 0, 0.7): the first largest is class 1
  cls_width   a class forest reading 220 values
  reg_stump   register scores (0.3, 0.5, 0.1, 0.1, 0.1) when register input 10
              (mean of the +12 attack-logit maximum minus the note's own) is
              above 0, else (1, 0, 0, 0, 0)
  reg3        a register forest with three outputs
  reg6        six outputs (0.3, 0.5, 0.1, 0.1, 0.1, 9): the sixth is ignored
  reg_overflow two trees of (-1e308, 1e308, 0, 0, 0): the sums overflow to
              (-inf, +inf, 0, 0, 0), so +12 is the largest score and its ratio
              +inf / -inf is not a number
  bias5       +12 on candidate 5 (decode 1, unshifted) in every head
  bias7       +12 on candidate 7 (decode 1, -12) in every head
  p7499/p7501 a bias on candidate 5 giving it 0.7499 / 0.7501 with the priors
              of four distinct decodes that every shift fits
  p7500       candidate 5 averages exactly 0.75: heads 0 and 1 give it all the
              weight (every other exponent underflows to 0), head 2 ties it
              with candidates 0, 10 and 15, so 1/3 + 1/3 + 1/12
  split       +20 on candidate 5 in head 0 only
  mixed       +20 on candidate 5 in heads 0 and 1, and 0.4 in head 2
  norm        weight 1 from feature 29 to candidate 5; mean 2, scale 0.5 there
  noslices    no selectors.bin
"""
import math
import pathlib
import sys

import numpy as np

import formats as f
import kit_engine1_convert as kit

# Sum of exp(prior) over every candidate but 5, when all twenty are allowed.
OTHERS = 1 + 4 * math.exp(-2) + 2 * math.exp(-1) + 12 * math.exp(-3)


def bias_for(p):
    """Logit on candidate 5 (prior -1) that gives it probability p."""
    return 1 + math.log(p * OTHERS / (1 - p))


def biases(values):
    out = []
    for v in values:
        b = np.zeros(kit.CANDIDATES, np.float32)
        b[5] = v
        out.append(b)
    return out


def main():
    root = pathlib.Path(sys.argv[1])
    root.mkdir(parents=True, exist_ok=True)

    def directory(name):
        d = root / name
        kit.write_neutral(d)
        return d

    directory("neutral")
    kit.write_class_forest(directory("cls_stump"), [f.stump(27, 6.0, [1, 0, 0, 0], [0, 0, 0, 1])])
    kit.write_class_forest(directory("cls_tie"), [f.constant_tree([0, 0.7, 0, 0.7])])
    f.write_tree_file(directory("cls_width") / "frozen-cls.tree", 0, 220, 4, 0.0,
                      [f.constant_tree([1, 0, 0, 0])])
    kit.write_register_forest(directory("reg_stump"),
                              trees=[f.stump(10, 0.0, [1, 0, 0, 0, 0], [0.3, 0.5, 0.1, 0.1, 0.1])])
    kit.write_register_forest(directory("reg3"), (1.0, 0.0, 0.0))
    kit.write_register_forest(directory("reg6"), (0.3, 0.5, 0.1, 0.1, 0.1, 9.0))
    huge = f.constant_tree([-1e308, 1e308, 0.0, 0.0, 0.0])
    kit.write_register_forest(directory("reg_overflow"), trees=[huge, huge])
    kit.write_candidate_heads(directory("bias5"), biases([12, 12, 12]))
    seven = np.zeros(kit.CANDIDATES, np.float32)
    seven[7] = 12
    kit.write_candidate_heads(directory("bias7"), [seven] * 3)
    for name, p in (("p7499", 0.7499), ("p7501", 0.7501)):
        kit.write_candidate_heads(directory(name), biases([bias_for(p)] * 3))
    # z = prior + logit: 1000 - 1 alone on top in heads 0 and 1; in head 2
    # candidates 0, 5, 10 and 15 all reach 1000.
    tied = np.zeros(kit.CANDIDATES, np.float32)
    tied[0], tied[5], tied[10], tied[15] = 1000, 1001, 1001, 1001
    kit.write_candidate_heads(directory("p7500"), biases([1000, 1000, 0])[:2] + [tied])
    kit.write_candidate_heads(directory("split"), biases([20, 0, 0]))
    kit.write_candidate_heads(directory("mixed"), biases([20, 20, bias_for(0.4)]))
    norm = directory("norm")
    w = np.zeros((kit.FEATURES, kit.CANDIDATES), np.float32)
    w[29, 5] = 1
    kit.write_candidate_heads(norm, weights=[w] * 3)
    means = np.zeros(kit.FEATURES, np.float32)
    scales = np.ones(kit.FEATURES, np.float32)
    means[29], scales[29] = 2.0, 0.5
    kit.write_candidate_normalisation(norm, [means] * 3, [scales] * 3)
    (directory("noslices") / "selectors.bin").unlink()


if __name__ == "__main__":
    main()
