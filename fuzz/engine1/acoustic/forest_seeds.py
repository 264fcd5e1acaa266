"""Seed tree files for the forest fuzz target: python3 forest_seeds.py OUTDIR."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "kit"))
import formats as f  # noqa: E402


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "constant": f.tree_bytes(1, 3, 1, 0.5, [f.constant_tree([2.0])]),
        "average": f.tree_bytes(0, 2, 3, 1.0, [f.constant_tree([1.0, 2.0, 3.0]),
                                               f.stump(1, 0.25, [1.0, 0.0, -1.0], [0.5, 0.5, 0.5])]),
        "logistic": f.tree_bytes(2, 4, 1, -0.5, [f.stump(3, 0.0, [-2.0], [2.0], missing_left=0),
                                                 f.stump(0, -1.0, [1.0], [0.0])]),
        "deep": f.tree_bytes(1, 2, 1, 0.0, [[
            f.node(0, 2, 1, 0, 0.0, [0.0]),
            f.node(1, 3, 4, 1, float("-inf"), [0.0]),
            f.leaf([1.0]), f.leaf([2.0]), f.leaf([3.0])]]),
    }
    for name, data in seeds.items():
        (out / (name + ".tree")).write_bytes(data)


if __name__ == "__main__":
    main()
