"""The stem-separation kit model and the demo song.

stems.onnx takes the spectrum [1, 4, 2048, 348] (left re, left im, right re,
right im; bin-major) and gives "masks" [1, 4, 4, 2048, 348]: for each stem
(vocals, bass, drums, music) four planes of the same layout. The masks are
real (1 in the real planes of the stem that owns a bin's band, 0 elsewhere),
so the four stems add back up to the song. demo/song.wav is a 10 s stereo
song at 44 100 Hz with a bass line, a melody and noise bursts.
"""
import pathlib
import wave

import numpy as np
from onnx import TensorProto, helper

import onnxkit

RATE = 44100
BINS = 2048
FRAMES = 348
SPEC_SHAPE = [1, 4, BINS, FRAMES]
MASK_SHAPE = [1, 4, 4, BINS, FRAMES]
VOCALS, BASS, DRUMS, MUSIC = range(4)

# Bin b is centred on b × 44 100 / 4096 Hz (about 10.8 Hz a bin).
BASS_END = 39      # below about 420 Hz
VOCALS_END = 372   # below about 4 kHz
MUSIC_END = 930    # below about 10 kHz; drums take the rest


def band_masks():
    """Per-stem real gains [4 stems, 4 planes, 2048 bins], one owner per bin."""
    owner = np.full(BINS, DRUMS)
    owner[:BASS_END] = BASS
    owner[BASS_END:VOCALS_END] = VOCALS
    owner[VOCALS_END:MUSIC_END] = MUSIC
    gains = np.zeros((4, 4, BINS), np.float32)
    for stem in range(4):
        real = (owner == stem).astype(np.float32)
        gains[stem, 0] = real  # left real
        gains[stem, 2] = real  # right real
    return gains


def expand_nodes(constant, spec="spec", out="masks", frames=None):
    """Nodes that broadcast `constant` ([1, 4, 4, B or 1, 1]) to the mask shape.

    The shape is taken from the input, so the model reads its input; `frames`
    overrides the frame count (to build models whose output does not fit).
    """
    nodes = [helper.make_node("Shape", [spec], ["spec_shape"]),
             helper.make_node("Slice", ["spec_shape", "zero_i", "one_i"], ["lead_dim"]),
             helper.make_node("Slice", ["spec_shape", "one_i", "four_i"], ["tail_dims"])]
    parts = ["lead_dim", "four_i", "tail_dims"]
    inits = [onnxkit.tensor("zero_i", np.array([0], np.int64)),
             onnxkit.tensor("one_i", np.array([1], np.int64)),
             onnxkit.tensor("four_i", np.array([4], np.int64)),
             onnxkit.tensor("mask_gains", constant.astype(np.float32))]
    if frames is not None:
        nodes[2] = helper.make_node("Slice", ["spec_shape", "one_i", "three_i"], ["tail_dims"])
        inits += [onnxkit.tensor("three_i", np.array([3], np.int64)),
                  onnxkit.tensor("frames_i", np.array([frames], np.int64))]
        parts.append("frames_i")
    nodes += [helper.make_node("Concat", parts, ["mask_shape"], axis=0),
              helper.make_node("Expand", ["mask_gains", "mask_shape"], [out])]
    return nodes, inits


def save_mask_model(path, constant, spec_shape=None, out_shape=None, frames=None,
                    out="masks", spec="spec"):
    nodes, inits = expand_nodes(constant, spec=spec, out=out, frames=frames)
    onnxkit.save(path, nodes, [onnxkit.value(spec, spec_shape or SPEC_SHAPE)],
                 [onnxkit.value(out, out_shape or MASK_SHAPE)], inits, name="stems")


def envelope(length, attack, release):
    env = np.ones(length)
    a = min(attack, length)
    r = min(release, length - a)
    env[:a] = np.linspace(0.0, 1.0, a, endpoint=False)
    if r > 0:
        env[length - r:] = np.linspace(1.0, 0.0, r)
    return env


def song(seconds=10.0, seed=7):
    """Stereo float64 samples [2, n]: bass line, melody and noise bursts."""
    n = int(round(seconds * RATE))
    t = np.arange(n) / RATE
    left = np.zeros(n)
    right = np.zeros(n)
    # Bass: a 0.4 s note every half second (G2, A2, B2, C3) with two
    # overtones, all three below the bass band's edge, so the bass stem keeps
    # them; the rests let each note's onset stand out.
    bass = [98.0, 110.0, 123.47, 130.81]
    step = RATE // 2
    for i, start in enumerate(range(0, n, step)):
        length = min(step - RATE // 10, n - start)
        x = 2 * np.pi * bass[i % 4] * t[start:start + length]
        tone = 0.3 * np.sin(x) + 0.15 * np.sin(2 * x) + 0.1 * np.sin(3 * x)
        tone *= envelope(length, 441, 2205)
        left[start:start + length] += tone
        right[start:start + length] += tone
    # Melody: quarter-second notes with two overtones, a little left of centre.
    melody = [440.0, 493.88, 523.25, 587.33, 659.26, 587.33, 523.25, 493.88]
    step = RATE // 4
    for i, start in enumerate(range(0, n, step)):
        length = min(step, n - start)
        f = melody[i % len(melody)]
        x = t[start:start + length]
        tone = 0.2 * np.sin(2 * np.pi * f * x) + 0.06 * np.sin(4 * np.pi * f * x) \
            + 0.03 * np.sin(6 * np.pi * f * x)
        tone *= envelope(length, 220, 4410)
        left[start:start + length] += 0.6 * tone
        right[start:start + length] += 0.4 * tone
    # Noise bursts of 60 ms on every off-beat, smoothed so that little reaches
    # the top of the spectrum.
    rng = np.random.default_rng(seed)
    burst = int(0.06 * RATE)
    for start in range(RATE // 4, n - burst, RATE // 2):
        for channel in (left, right):
            noise = rng.standard_normal(burst + 4)
            for _ in range(4):
                noise = 0.5 * (noise[1:] + noise[:-1])
            decay = np.exp(-np.arange(burst) / (0.012 * RATE))
            channel[start:start + burst] += 0.25 * noise * decay
    return np.stack([left, right])


def write_wav16(path, samples):
    pcm = np.clip(np.round(samples.T * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as f:
        f.setnchannels(samples.shape[0])
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())


def generate(out_dir):
    out = pathlib.Path(out_dir)
    save_mask_model(out / "stems.onnx", band_masks()[None, :, :, :, None])
    demo = out / "demo"
    demo.mkdir(parents=True, exist_ok=True)
    write_wav16(demo / "song.wav", song())


if __name__ == "__main__":
    import sys
    generate(sys.argv[1])
