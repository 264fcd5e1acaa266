"""Seed "interval.norm" files for the fuzz target: python3 interval_norm_seeds.py OUTDIR."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "kit"))
import numpy as np  # noqa: E402

import kit_engine1_alone as k  # noqa: E402


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    means, scales = k.gate_norm(5)
    seeds = {
        "gate": k.norm_bytes(means, scales),
        "long": k.norm_bytes(means, scales) + b"\x01" * 40,
        "short": k.norm_bytes(means, scales)[:351],
        "zero-scale": k.norm_bytes(means, np.zeros(44)),
    }
    for name, data in seeds.items():
        (out / (name + ".norm")).write_bytes(data)


if __name__ == "__main__":
    main()
