"""The C11 transcription model of the kit, and a synthesised demo melody.

c11.onnx reads the 27-channel front-end tensor [B, 27, 690, 264] and gives
"attack_logit", "held_logit", "end_logit" and "offset", each [B, 690, 88].
Its weights are chosen by hand, not trained:

- pitch salience S(k) from the 4096-point filterbanks at each key's centre
  bin: the weakest of harmonics 1, 2 and 3 (a tone at key k feeds all three;
  the key an octave below sees nothing at harmonic 1), minus half of the
  sub-octave channel (0.5, lit for the key an octave above a tone);
- the keys a tone's partials land on (+12, +19, +24, +28) are explained away
  by subtracting the strongest salience 12, 19, 24 and 28 keys below;
- the weakest of the 1024-point harmonics 1, 2 and 3, g(k), is sharper in
  time, and taking three partials keeps it deaf to a neighbour's side lobes:
  held is the smaller of g and the salience, its rise over two frames marks
  the attack and its fall the end, each gated by the salience just after
  (attack) or just before (end) so that only the played key responds;
- "offset" is a constant: the attack peak's mean lead on the true onset.

Everything is in the log units of the front end, measured from its silence
floor, so silence gives low values on every key.
"""
import csv
import pathlib
import struct

import numpy as np
from onnx import TensorProto, helper

import onnxkit

FRAMES = 690
KEYS = 88
# The front end's value for an empty band: (ln 1e-4 + 4.6) / 2.5.
FLOOR = np.float32(-1.8441361)

HELD_GAIN, HELD_LEVEL = 8.0, 1.1
EDGE_GAIN, EDGE_LEVEL = 4.0, 1.0
GATE_LEVEL, GATE_SCALE = 0.9, 2.5
# The 4096-point window spans 16 frames, so its salience ramps up over the 8
# frames either side of an onset and down over those of a release: held and
# the attack gate take its maximum over the next 2 * SPREAD frames, the end
# gate over the last 2 * SPREAD.
SPREAD = 4
EXPLAINED = (12, 19, 24, 28)  # partials 2, 3, 4, 5 of a lower key
# The attack peak lies about 0.8 frames before the true onset (measured over
# the demo melody).
ONSET_OFFSET = 0.8

# Demo melody: (start s, end s, MIDI pitch), single notes from A2 to C6.
MELODY = [
    (0.25, 0.65, 60), (0.75, 1.15, 64), (1.25, 1.65, 67), (1.75, 2.55, 72), (2.70, 3.10, 71),
    (3.20, 3.60, 69), (3.70, 4.10, 67), (4.20, 5.00, 65), (5.20, 5.60, 64), (5.75, 6.30, 62),
    (6.40, 6.80, 60), (6.90, 7.30, 57), (7.40, 7.80, 55), (7.90, 8.70, 48), (8.90, 9.30, 52),
    (9.40, 9.80, 76), (9.90, 10.30, 79), (10.40, 11.20, 84), (11.40, 11.90, 45),
]


def _const(name, value, dtype=np.float32):
    return onnxkit.tensor(name, np.asarray(value, dtype=dtype))


def _ints(name, values):
    return onnxkit.tensor(name, np.asarray(values, dtype=np.int64))


def build(path, input_name="features"):
    """Writes the hand-weighted model with a free batch."""
    batch = "B"
    n = helper.make_node
    inits = [
        _const("floor", FLOOR), _const("zero", 0.0), _const("one", 1.0), _const("half", 0.5),
        _const("held_gain", HELD_GAIN), _const("held_level", HELD_LEVEL),
        _const("edge_gain", EDGE_GAIN), _const("edge_level", EDGE_LEVEL),
        _const("gate_level", GATE_LEVEL), _const("gate_scale", GATE_SCALE),
        # centre bin of each key, 4096-point channels 0..3 (harmonics 0.5, 1, 2, 3)
        _ints("wide_starts", [0, 1]), _ints("wide_ends", [4, 264]),
        # centre bin of each key, 1024-point channels 9..11 (harmonics 1, 2, 3)
        _ints("sharp_starts", [9, 1]), _ints("sharp_ends", [12, 264]),
        _ints("chan_key_axes", [1, 3]), _ints("chan_key_steps", [1, 3]),
        _ints("split4", [1, 1, 1, 1]),
        _ints("pad_keys", [0, 0, 0, max(EXPLAINED), 0, 0, 0, 0]),
        _ints("pad_time1", [0, 0, 1, 0, 0, 0, 1, 0]),
        _ints("axis1", [1]), _ints("axis2", [2]), _ints("axis3", [3]),
        _ints("t0", [0]), _ints("t2", [2]), _ints("tn", [FRAMES]), _ints("tn2", [FRAMES + 2]),
    ]
    nodes = [
        n("Slice", [input_name, "wide_starts", "wide_ends", "chan_key_axes", "chan_key_steps"], ["wide_raw"]),
        n("Sub", ["wide_raw", "floor"], ["wide"]),
        n("Split", ["wide", "split4"], ["y_sub", "y1", "y2", "y3"], axis=1),
        n("Min", ["y1", "y2", "y3"], ["y_min"]),
        n("Mul", ["y_sub", "half"], ["y_sub_half"]),
        n("Sub", ["y_min", "y_sub_half"], ["salience"]),
        n("Pad", ["salience", "pad_keys", "zero"], ["salience_padded"], mode="constant"),
    ]
    shifted = []
    for d in EXPLAINED:
        lo = max(EXPLAINED) - d
        nodes.append(n("Slice", ["salience_padded", f"k{d}_start", f"k{d}_end", "axis3"], [f"below{d}"]))
        inits += [_ints(f"k{d}_start", [lo]), _ints(f"k{d}_end", [lo + KEYS])]
        shifted.append(f"below{d}")
    nodes += [
        n("Max", ["zero"] + shifted, ["explained"]),
        n("Sub", ["salience", "explained"], ["pitch"]),

        n("Slice", [input_name, "sharp_starts", "sharp_ends", "chan_key_axes", "chan_key_steps"], ["sharp_raw"]),
        n("Sub", ["sharp_raw", "floor"], ["sharp3"]),
        n("ReduceMin", ["sharp3"], ["sharp"], axes=[1], keepdims=1),

        n("MaxPool", ["pitch"], ["pitch_after"], kernel_shape=[2 * SPREAD + 1, 1],
          pads=[0, 0, 2 * SPREAD, 0]),
        n("MaxPool", ["pitch"], ["pitch_before"], kernel_shape=[2 * SPREAD + 1, 1],
          pads=[2 * SPREAD, 0, 0, 0]),

        # held: salient pitch while the sharp channel still sounds
        n("Min", ["pitch_after", "sharp"], ["held_raw"]),
        n("Sub", ["held_raw", "held_level"], ["held_centred"]),
        n("Mul", ["held_centred", "held_gain"], ["held4"]),

        # rise of the sharp channel over two frames
        n("Pad", ["sharp", "pad_time1"], ["sharp_edges"], mode="edge"),
        n("Slice", ["sharp_edges", "t2", "tn2", "axis2"], ["sharp_next"]),
        n("Slice", ["sharp_edges", "t0", "tn", "axis2"], ["sharp_prev"]),
        n("Sub", ["sharp_next", "sharp_prev"], ["rise"]),
        n("Neg", ["rise"], ["fall"]),

        # salience gates: the frames after an attack, before an end
        n("Sub", ["pitch_after", "gate_level"], ["gate_after_raw"]),
        n("Clip", ["gate_after_raw", "zero", "one"], ["gate_after_unit"]),
        n("Mul", ["gate_after_unit", "gate_scale"], ["gate_after"]),
        n("Sub", ["pitch_before", "gate_level"], ["gate_before_raw"]),
        n("Clip", ["gate_before_raw", "zero", "one"], ["gate_before_unit"]),
        n("Mul", ["gate_before_unit", "gate_scale"], ["gate_before"]),

        n("Min", ["rise", "gate_after"], ["attack_raw"]),
        n("Sub", ["attack_raw", "edge_level"], ["attack_centred"]),
        n("Mul", ["attack_centred", "edge_gain"], ["attack4"]),
        n("Min", ["fall", "gate_before"], ["end_raw"]),
        n("Sub", ["end_raw", "edge_level"], ["end_centred"]),
        n("Mul", ["end_centred", "edge_gain"], ["end4"]),

        n("Squeeze", ["attack4", "axis1"], ["attack_logit"]),
        n("Squeeze", ["held4", "axis1"], ["held_logit"]),
        n("Squeeze", ["end4", "axis1"], ["end_logit"]),
        n("Shape", ["held_logit"], ["map_shape"]),
        n("ConstantOfShape", ["map_shape"], ["offset"],
          value=helper.make_tensor("offset_value", TensorProto.FLOAT, [1], [ONSET_OFFSET])),
    ]
    outputs = [onnxkit.value(name, [batch, FRAMES, KEYS])
               for name in ("attack_logit", "held_logit", "end_logit", "offset")]
    onnxkit.save(path, nodes, [onnxkit.value(input_name, [batch, 27, FRAMES, 264])], outputs, inits,
                 name="c11")


def tone(rate, pitch, duration, amplitude=0.3):
    """A harmonic tone: partials 1..10 below 9 kHz at 1/m, 5 ms attack,
    slow decay, 20 ms release."""
    f0 = 440.0 * 2.0 ** ((pitch - 69) / 12.0)
    count = int(round(duration * rate))
    t = np.arange(count) / rate
    x = np.zeros(count)
    m = 1
    while m <= 10 and m * f0 < min(9000.0, 0.45 * rate):
        x += np.sin(2.0 * np.pi * m * f0 * t) / m
        m += 1
    envelope = np.minimum(1.0, t / 0.005) * np.exp(-t / 1.5) * np.minimum(1.0, (duration - t) / 0.02)
    return amplitude * 0.5 * x * envelope


def melody(rate, notes=MELODY, tail=0.5):
    """The notes mixed into one mono float64 signal at rate."""
    total = int(round((max(end for _, end, _ in notes) + tail) * rate))
    y = np.zeros(total)
    for start, end, pitch in notes:
        x = tone(rate, pitch, end - start)
        i = int(round(start * rate))
        y[i:i + len(x)] += x
    return y


def write_wav16(path, channels, rate):
    """channels: list of equal-length float arrays in [-1, 1]."""
    data = np.stack(channels, axis=1)
    pcm = np.clip(np.rint(data * 32767.0), -32768, 32767).astype("<i2")
    raw = pcm.tobytes()
    block = 2 * len(channels)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, len(channels), rate, rate * block, block, 16))
        f.write(b"data" + struct.pack("<I", len(raw)) + raw)


def write_notes(path, notes=MELODY):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start", "end", "pitch"])
        for start, end, pitch in notes:
            w.writerow([f"{start:.3f}", f"{end:.3f}", pitch])


def generate(out_dir):
    out_dir = pathlib.Path(out_dir)
    (out_dir / "c11").mkdir(parents=True, exist_ok=True)
    build(out_dir / "c11" / "c11.onnx")
    demo = out_dir / "demo"
    demo.mkdir(parents=True, exist_ok=True)
    y = melody(48000)
    write_wav16(demo / "melody.wav", [y, y], 48000)
    write_notes(demo / "melody.csv")
