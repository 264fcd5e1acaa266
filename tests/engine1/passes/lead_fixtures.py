"""Model directories for the lead pass tests: the kit's neutral set, and
variants that each turn one branch on (weights in kit_engine1_lead)."""
import pathlib
import sys

import kit_engine1_lead as lead


def variant(root, name, masked_bias=None, cadence=False, add=False, tied=None):
    d = root / name
    lead.write_neutral(d)
    if masked_bias is not None:
        lead.write_masked_phrase(d / "masked-phrase.onnx", bias=masked_bias, weight=-40.0)
    if cadence:
        lead.write_cadence_local(d / "cadence-local.onnx", weight=10.0)
    if add:
        lead.write_add_tree(d / "add.tree", active=True)
    if tied is not None:
        lead.write_tied_tree(d / "tied.tree", tied)


def main():
    root = pathlib.Path(sys.argv[1])
    root.mkdir(parents=True, exist_ok=True)
    lead.write_neutral(root / "neutral")
    # Removal at x[61] = 0.8 (y = bias - 32), addition at x[61] = 0.4 (y = bias - 16).
    for bias in (20.0, 29.3, 29.5, 17.3, 17.5):
        variant(root, "masked-%g" % bias, masked_bias=bias)
    variant(root, "cadence", cadence=True)
    variant(root, "add", add=True)
    add4 = root / "add-4"
    lead.write_neutral(add4)
    lead.write_add_tree(add4 / "add.tree", active=True, high=4.0)
    # Shift +12 reads 5 at x[69], -12 reads 3, +-24 read 0.
    variant(root, "tied-margin", tied=[(2.0, -1.0, 0.27), (4.0, 0.0, 0.03)])   # 0.30, 0.27, -1, -1
    variant(root, "tied-single", tied=[(4.0, -1.0, 0.01)])                      # 0.01, -1, -1, -1
    # 0.0625 + 0.05 is exact, so the margin is the double 0.05 itself.
    variant(root, "tied-wide", tied=[(2.0, -1.0, 0.0625), (4.0, 0.0, 0.05)])   # 0.1125, 0.0625, -1, -1
    variant(root, "tied-zero", tied=[(4.0, -1.0, 0.0)])                         # 0, -1, -1, -1
    (root / "empty").mkdir(exist_ok=True)
    bare = root / "no-tied"
    lead.write_neutral(bare)
    (bare / "tied.tree").unlink()


if __name__ == "__main__":
    main()
