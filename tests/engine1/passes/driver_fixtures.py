"""Fixtures for the Engine 1.0 driver tests.

base/engine1: the kit's Engine 1.0 directory, written by every kit_engine1*
module in name order, as the kit does. Each variant is a directory of links
to base's files with some files of its own:
  register/  frozen-reg.tree votes +12 for every note set, so conversion
             lifts the part an octave (base shift 12) and confirms it;
  heads/     focus, joint, rl and supervised hear ema's onsets, each a
             different number of semitones up (HEAD_STEPS), so their streams
             are not empty once the deferred heads run and each shows which
             head it came from;
  lowup/      ema reports every tone below MIDI 48 an octave higher, so a
             part of tones in 48..59 heard at half speed (an octave lower)
             gives octave-up replacement candidates: the two-thirds-speed
             pass runs;
  fronts/    the start model marks features whose harmonic channel 0 or 2
             was attenuated (harmonic re-analyses 0, 1 and 2), and ema then
             hears tones of MIDI 64..67 an octave higher; on plain features
             both give exactly the kit's maps, so only the lead pass's
             harmonic fronts differ from the kit's;
  noforest/  frozen-cls.tree is missing.
Audio: WAVs at 22 050 Hz (mono 16-bit) of tones of the kit's timbre.
"""
import importlib
import pathlib
import sys

import numpy as np

import formats as f
import kit_c11
import kit_engine1

RATE = 22050


def write_base(out):
    kit = pathlib.Path(kit_engine1.__file__).resolve().parent
    for module in sorted(kit.glob("kit_engine1*.py")):
        importlib.import_module(module.stem).generate(out)
    return out / "engine1"


def variant(base, out, own):
    """out: links to every file of base not named in `own` (which the caller
    writes); safe to run again over an earlier run's output."""
    out.mkdir(parents=True, exist_ok=True)
    for item in base.iterdir():
        target = out / item.name
        if target.is_symlink():
            target.unlink()
        if item.name not in own:
            target.symlink_to(item)
    return out


def low_octave_up(g, x):
    """Keys below MIDI 48 move up 12; keys 48..59 keep the louder of theirs
    and the one 12 below."""
    k = np.arange(kit_engine1.K)
    shifted = g.slice(g.op("Pad", [x, g.const([0, 0, 12, 0, 0, 0, 0, 0], np.int64), g.const(np.float32(-20.0))]),
                      0, kit_engine1.K, 2)
    own = g.op("Add", [x, g.const(np.where(k < 27, -1000.0, 0.0).reshape(1, 1, -1, 1))])
    moved = g.op("Add", [shifted, g.const(np.where((k >= 12) & (k < 39), 0.0, -1000.0).reshape(1, 1, -1, 1))])
    return g.op("Max", [own, moved])


# Semitones each head variant moves ema's onsets up by.
HEAD_STEPS = {"focus": 1, "joint": 2, "rl": 3, "supervised": 4}
# Tones the fronts variant hears an octave up under attenuation.
FRONT_LIFTED = range(64, 68)


def keys_up(steps):
    """Every key's maps moved `steps` keys up (the top keys fall off)."""
    def keys(g, x):
        padded = g.op("Pad", [x, g.const([0, 0, steps, 0, 0, 0, 0, 0], np.int64), g.const(np.float32(-20.0))])
        return g.slice(padded, 0, kit_engine1.K, 2)
    return keys


def attenuated(g):
    """The start model's marker: 1 on every frame and key when harmonic
    channel 0 or 2 was attenuated, else 0. Channel 0 (harmonic 0.5) of a
    key hears what channel 1 (harmonic 1) hears an octave lower, and channel
    2 (harmonic 2) what channel 1 hears an octave higher, so the tile's
    largest values of the three are equal on plain features of these tones
    (measured: exactly); attenuation lowers loud values by 0.55."""
    def largest(c):
        return g.op("ReduceMax", [g.slice("spec", c, c + 1, 1)], keepdims=0)

    h1 = largest(1)
    drop = g.op("Max", [g.op("Sub", [h1, largest(0)]), g.op("Sub", [h1, largest(2)])])
    ramp = g.op("Mul", [g.op("Sub", [drop, g.const(np.float32(0.25))]), g.const(np.float32(20.0))])
    a = g.op("Min", [g.op("Max", [ramp, g.const(np.float32(0.0))]), g.const(np.float32(1.0))])
    return g.op("Expand", [g.op("Reshape", [a, g.const([1, 1, 1, 1], np.int64)]),
                           g.const([1, kit_engine1.T, kit_engine1.K, 1], np.int64)])


def lifted_when_attenuated(g, x):
    """Keys of FRONT_LIFTED move up 12 (their own keys fall silent) where
    the start model marks the features attenuated; elsewhere x as it is."""
    k = np.arange(kit_engine1.K) + 21
    source = np.isin(k, list(FRONT_LIFTED)).astype(np.float32).reshape(1, 1, -1, 1)
    target = np.isin(k - 12, list(FRONT_LIFTED)).astype(np.float32).reshape(1, 1, -1, 1)
    shifted = keys_up(12)(g, x)
    change = g.op("Add", [g.op("Mul", [g.op("Sub", [shifted, x]), g.const(target)]),
                          g.op("Mul", [g.op("Sub", [g.const(np.float32(-20.0)), x]), g.const(source)])])
    return g.op("Add", [x, g.op("Mul", [change, g.slice("fine", 5, 6, 3)])])


def write_wav(path, notes, seconds):
    y = kit_c11.melody(RATE, notes, tail=0.0)
    y = np.concatenate([y, np.zeros(max(0, int(seconds * RATE) - len(y)))])
    kit_c11.write_wav16(path, [y], RATE)


# Four triads 0.8 s apart, 0.6 s long: chord clusters in the home list.
CHORDS = [(0.3 + 0.8 * i + 0.0, 0.3 + 0.8 * i + 0.6, p)
          for i, chord in enumerate([(60, 64, 67), (57, 60, 64), (53, 57, 60), (55, 59, 62)]) for p in chord]
# Three notes in a part longer than eight tiles (50 s), so the heads
# run with the main observation.
LONG = [(1.0, 1.5, 64), (20.0, 20.5, 67), (40.0, 40.5, 60)]
LONG_SECONDS = 52.0
# Tones in 48..59, 0.5 s apart.
LOW = [(0.5 + 0.6 * i, 0.9 + 0.6 * i, p) for i, p in enumerate([48, 50, 52, 53, 55, 57, 59, 55])]


def main():
    out = pathlib.Path(sys.argv[1])
    base = write_base(out / "base")

    register = variant(base, out / "register", {"frozen-reg.tree"})
    f.write_tree_file(str(register / "frozen-reg.tree"), 0, 220, 5, 0.0, [f.constant_tree([0.1, 1.0, 0.0, 0.0, 0.0])])

    heads = variant(base, out / "heads", set(kit_engine1.HEADS[:4]))
    for name in kit_engine1.HEADS[:4]:
        kit_engine1.write_onset_head(heads / (name + ".onnx"), keys_up(HEAD_STEPS[name]))

    fronts = variant(base, out / "fronts", {"start.onnx", "ema.onnx"})
    kit_engine1.write_start(fronts / "start.onnx", attenuated)
    kit_engine1.write_ema(fronts / "ema.onnx", lifted_when_attenuated)

    lowup = variant(base, out / "lowup", {"ema.onnx"})
    kit_engine1.write_ema(lowup / "ema.onnx", low_octave_up)

    variant(base, out / "noforest", {"frozen-cls.tree"})

    write_wav(out / "chords.wav", CHORDS, 3.6)
    write_wav(out / "long.wav", LONG, LONG_SECONDS)
    write_wav(out / "melody.wav", kit_c11.MELODY, 12.4)
    write_wav(out / "low.wav", LOW, 6.0)


if __name__ == "__main__":
    main()
