"""A played melody for the end-to-end conversion test: 16-bit mono samples at
22 050 Hz, little-endian, harmonic tones of four partials.

The notes (MIDI pitch, start s, end s) are listed in convert_test.cpp too.
"""
import pathlib
import sys

import numpy as np

RATE = 22050
SECONDS = 8.0
PLAYED = [(60, 0.5, 1.2), (64, 1.5, 2.2), (67, 2.5, 3.2), (72, 3.5, 4.5), (55, 5.6, 6.6)]


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    samples = np.zeros(int(SECONDS * RATE))
    for pitch, start, end in PLAYED:
        f0 = 440.0 * 2.0 ** ((pitch - 69) / 12.0)
        i = np.arange(int(start * RATE), int(end * RATE))
        t = i / RATE - start
        samples[i] += 8000.0 * sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, 5))
    pcm = np.clip(np.rint(samples), -32768, 32767).astype("<i2")
    (out / "melody.s16").write_bytes(pcm.tobytes())


if __name__ == "__main__":
    main()
