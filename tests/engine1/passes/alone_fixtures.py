"""Interval-model directories for the octave-down and alone tests.

"gate" opens the kit's count gate at 5 notes (a pitch with 5 or more notes
and enough partners is lowered); the others break one thing each.
"""
import os
import pathlib
import sys

import numpy as np

import kit_engine1_alone as k

THRESHOLD = 5


def directory(out, name, means=None, scales=None, variants=(None, None)):
    d = out / name
    if means is None:
        means, scales = k.gate_norm(THRESHOLD)
    k.write_interval_directory(d, means, scales, variants)
    return d


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    means, scales = k.gate_norm(THRESHOLD)

    directory(out, "gate")
    directory(out, "zeros1", variants=(None, "zeros"))
    for variant in ("shape", "nan", "inf", "half", "badname"):
        directory(out, variant, variants=(variant, None))
    directory(out, "shape1", variants=(None, "shape"))

    nan_mean = means.copy()
    nan_mean[0] = np.nan
    directory(out, "nanmean", nan_mean, scales)
    for name, value in (("scale0", 0.0), ("scaleneg", -1.0), ("scalenan", np.nan)):
        bad = scales.copy()
        bad[30] = value
        directory(out, name, means, bad)

    # Bytes after the first 352 are never read, whatever they hold.
    d = directory(out, "long")
    k.write_norm(d / "interval.norm", means, scales, extra=b"\xff" * 48)
    d = directory(out, "short")
    (d / "interval.norm").write_bytes(k.norm_bytes(means, scales)[:351])
    d = directory(out, "nonorm")
    (d / "interval.norm").unlink()
    d = directory(out, "normdir")
    (d / "interval.norm").unlink()
    (d / "interval.norm").mkdir()
    # An endless device: only a bounded read returns (352 zero bytes: scale 0).
    d = directory(out, "devzero")
    (d / "interval.norm").unlink()
    os.symlink("/dev/zero", d / "interval.norm")
    d = directory(out, "nomodel1")
    (d / "interval-full-1.onnx").unlink()


if __name__ == "__main__":
    main()
