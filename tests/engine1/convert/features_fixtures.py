"""A small forest for the row-scoring test: output 0 is 0.25 for x[1] <= 0.5, else 0.75."""
import pathlib
import sys

import formats as f


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    f.write_tree_file(out / "probe.tree", 0, 2, 2, 0.0, [f.stump(1, 0.5, [0.25, 9.0], [0.75, 9.0])])


if __name__ == "__main__":
    main()
