"""The octave kit: the whole Engine 1.0 kit directory with two model variants,
and a melody written an octave low.

octave/ the kit's engine1 files, except
  ema.onnx  the kit's ema, but at the "lower" gain (gain[288] = 0.5) every
            logit map at key k + 12 comes from key k: "lower" hears the
            melody an octave up, "ema" and "upper" in place;
  raw.onnx  ema's onset maps from the features themselves, every map at key
            k + 12 from key k: stream 1 confirms the melody an octave up.
reg-<theta>/ (34, 36, 38, 40) the octave kit with frozen-reg.tree one stump on feature 30 (the
            mean site key): mean key <= theta confirms +12, above it does
            not. The melody's mean key is 33, its upper half's 39, and the
            +2 and +4 re-analyses raise the keys by 2 and 4.
melody.s16  8 notes alternating pitch 48 and 60, 16-bit mono at 22 050 Hz.
"""
import importlib
import pathlib
import shutil
import sys

import numpy as np

import formats as f
import kit_engine1 as kit

RATE = 22050
SECONDS = 7.9
# (pitch, start s, end s); listed in octave_kit_test.cpp too
PLAYED = [(60 if i % 2 else 48, 0.5 + 0.9 * i, 1.0 + 0.9 * i) for i in range(8)]
THETAS = [34, 36, 38, 40]
PASS = [0.2, 0.8, 0.0, 0.0, 0.0]
FAIL = [0.8, 0.2, 0.0, 0.0, 0.0]
MEAN_KEY = 30


def octave_up(g, x):
    """x [1, 690, 88, 1] with key k + 12 taken from key k (keys 0..11 shut)."""
    padded = g.op("Pad", [x, g.const([0, 0, 12, 0, 0, 0, 0, 0], np.int64), g.const(np.float32(-10.0))])
    return g.slice(padded, 0, kit.K, 2)


def lower_octave_up(g, x):
    """octave_up at the "lower" gain, x unchanged at any other."""
    a = g.op("Gather", ["gain", g.const([288], np.int64)], axis=0)
    w = g.op("Mul", [g.op("Sub", [g.const(np.float32(1.0)), a]), g.const(np.float32(2.0))])  # 1 for lower
    return g.op("Add", [x, g.op("Mul", [w, g.op("Sub", [octave_up(g, x), x])])])


def write_raw(path):
    g = kit.Graph()
    e = kit.evidence(g, "spec")
    r = kit.onset_flux(g, "spec")
    zero = g.fill(0.0, [1, kit.T, kit.K, 1])
    g.op("Concat", [e, zero, zero, r, g.fill(0.0, [1, kit.T, kit.K, 92])], "fine", axis=3)
    kit.onset_maps(g, keys=octave_up)
    g.save(path, [kit.onnxkit.value("spec", [1, 27, kit.T, 264])],
           [kit.onnxkit.value(n, [1, kit.T, kit.K]) for n in kit.MAP_OUTPUTS])


def write_octave_kit(out):
    here = pathlib.Path(kit.__file__).resolve().parent
    for module in sorted(here.glob("kit_engine1*.py")):
        importlib.import_module(module.stem).generate(out)
    engine1 = out / "engine1"
    kit.write_ema(engine1 / "ema.onnx", keys=lower_octave_up)
    write_raw(engine1 / "raw.onnx")
    return engine1


def write_melody(path):
    samples = np.zeros(int(SECONDS * RATE))
    for pitch, start, end in PLAYED:
        f0 = 440.0 * 2.0 ** ((pitch - 69) / 12.0)
        i = np.arange(int(start * RATE), int(end * RATE))
        t = i / RATE - start
        samples[i] += 6000.0 * sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, 5))
    pcm = np.clip(np.rint(samples), -32768, 32767).astype("<i2")
    path.write_bytes(pcm.tobytes())


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    build = out / "build"
    engine1 = write_octave_kit(build)
    shutil.copytree(engine1, out / "octave")
    for theta in THETAS:
        directory = out / f"reg-{theta}"
        shutil.copytree(engine1, directory)
        f.write_tree_file(directory / "frozen-reg.tree", 0, 220, 5, 0.0,
                          [f.stump(MEAN_KEY, float(theta), PASS, FAIL)])
    shutil.rmtree(build)
    write_melody(out / "melody.s16")


if __name__ == "__main__":
    main()
