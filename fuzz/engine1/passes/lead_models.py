"""The model directory of the lead fuzz target: every branch active (the
test variants of kit_engine1_lead)."""
import pathlib
import sys

import kit_engine1_lead as lead


def main():
    d = pathlib.Path(sys.argv[1]) / "active"
    d.mkdir(parents=True, exist_ok=True)
    lead.write_masked_phrase(d / "masked-phrase.onnx", bias=20.0, weight=-40.0)
    lead.write_cadence_local(d / "cadence-local.onnx", weight=10.0)
    lead.write_add_tree(d / "add.tree", active=True)
    lead.write_tied_tree(d / "tied.tree", [(4.0, -1.0, 0.01)])


if __name__ == "__main__":
    main()
